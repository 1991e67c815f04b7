// Scratch installations for tests: a fresh directory, whole-file reads and
// writes, and runs of the real binaries inside it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

namespace vantor::testing {

// A directory under the system's temporary directory, removed with all its
// contents when the object goes away. On Windows a death test runs its
// statement in a new process that runs the whole test again: there each
// scratch directory is the parent's of the same order, left in place, so
// the files the statement leaves are the parent's to check.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Absolute path, ending with the system's separator ("\" on Windows).
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
  bool inherited_ = false;
};

bool FileExists(const std::string& path);
void MakeDirectory(const std::string& path);
// Every regular file below `dir`, relative name to contents.
std::vector<std::pair<std::string, Bytes>> SnapshotTree(const std::string& dir);

// Every name below `dir` (directories and links included) with its kind,
// permission bits, size, modification and change times and, for files, its
// bytes: equal snapshots mean that nothing was written, created, removed or
// given another mode, not even for a moment.
struct TreeEntry {
  std::string name;
  // 'f' file, 'd' directory, 'l' symbolic link, 'p' a FIFO or another
  // special file (whose bytes are not read: a FIFO's read would wait).
  char kind;
  unsigned mode;
  int64_t mtime_ns;
  int64_t ctime_ns;
  Bytes bytes;
  bool operator==(const TreeEntry&) const = default;
};
std::vector<TreeEntry> SnapshotTreeState(const std::string& dir);
// For test messages: the name, kind, mode, times and size, not the bytes.
void PrintTo(const TreeEntry& entry, std::ostream* out);

struct RunResult {
  int exit_status = -1;
  std::string output;  // standard output
  std::string error_output;  // standard error, when kept
};

// Gives `name` the mode of a TreeEntry (its attributes on Windows).
bool PutMode(const std::string& name, unsigned mode);

// Holds `path` open as the board's own program does while it runs: under an
// exclusive flock on POSIX; on Windows for reading and writing, letting
// others only read, as its open mode 2 does.
class HeldByAnotherProgram {
 public:
  explicit HeldByAnotherProgram(const std::string& path);
  ~HeldByAnotherProgram();
  HeldByAnotherProgram(const HeldByAnotherProgram&) = delete;
  HeldByAnotherProgram& operator=(const HeldByAnotherProgram&) = delete;
  bool held() const { return held_; }

 private:
  intptr_t handle_ = -1;
  bool held_ = false;
};

// Makes `link` a symbolic link to `target` (a relative target counts from
// the link's directory); false where this system makes none: Windows
// without the privilege, and Wine, whose call reports success and makes
// nothing.
bool MakeSymbolicLink(const std::string& target, const std::string& link);
// Whether MakeSymbolicLink makes links here.
bool SymbolicLinksWorkHere();
// What tests that need symbolic links say when they skip.
inline constexpr char kNoSymbolicLinks[] =
    "no symbolic links here (Windows without the privilege, or Wine)";

// Runs `program` with `args` in `working_dir`, standard input empty. Its
// standard error goes to the test's own unless `error_output` is given. On
// Windows a bare program name is one beside the test binary, and the CR LF
// line ends of the output read as "\n".
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, std::string* error_output = nullptr);
// The same, keeping standard error in the result.
RunResult RunProgramKeepingErrors(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir);

#ifndef _WIN32
// RunProgram with the descriptors `closed` (0, 1, 2) closed in the program,
// as a shell's "<&-" closes standard input. With 1 closed the output read
// is empty.
RunResult RunProgramWithClosed(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir, const std::vector<int>& closed);
#endif

// Runs the upgrader in `root`.
RunResult RunUpgrade(const std::string& root);

// A 5282-byte "vantor.dat" image: the version, the two directories, every
// other byte from a fixed pattern so that stray changes show.
Bytes MakeSystemConfig(const std::string& version, const std::string& system_path,
                       const std::string& data_path);

// The banner and version lines the upgrader prints before any rung.
std::string ExpectedPreamble(const std::string& version);
// The closing note after the rungs.
std::string ExpectedClosing();

}  // namespace vantor::testing
