/*
 * Gives tests a throwaway directory, ways to record what is in it, and the data and text an
 * upgrade run is compared with. ScratchDir owns the directory, and its path ends in a separator,
 * so joining a name is plain concatenation. SnapshotTree records contents only, while
 * SnapshotTreeState adds kinds, modes and times through a DescribeEntry written once for each
 * platform. MakeSystemConfig builds a configuration image, and ExpectedPreamble and
 * ExpectedClosing hold the fixed text around an upgrade's output.
 */
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>


namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The environment variable that hands the current test's next scratch
// directory to its death tests' processes.
std::string NextInheritedName() {
  static std::string test;
  static int made = 0;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string current = info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
  // A new test starts again at 0, so its directories are VANTOR_SCRATCH_0, VANTOR_SCRATCH_1 and so
  // on. A death test's process that repeats the test counts the same way and arrives at the same
  // names.
  if (current != test) {
    test = current;
    made = 0;
  }
  return "VANTOR_SCRATCH_" + std::to_string(made++);
}
#endif

}  // namespace

ScratchDir::ScratchDir() {
#ifdef _WIN32
  // Taken in the parent as well as in the death test's process, because the parent publishes its
  // path under this name further down.
  const std::string inherited = NextInheritedName();
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
    if (const char* parent = std::getenv(inherited.c_str()); parent != nullptr) {
      path_ = parent;
      inherited_ = true;
      return;
    }
  }
#endif
  static std::mt19937_64 random(std::random_device{}());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("vantor-test-" + std::to_string(random() % 1000000000));
    std::error_code code;
    // create_directory gives false for a name that already exists, so a directory left by someone
    // else is not adopted; the loop draws another number, up to 100 times.
    if (fs::create_directory(candidate, code)) {
      path_ = candidate.string() + static_cast<char>(fs::path::preferred_separator);
#ifdef _WIN32
      _putenv_s(inherited.c_str(), path_.c_str());
#endif
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory in " + base.string());
}

ScratchDir::~ScratchDir() {
  // An inherited directory belongs to the parent process, which still has to look at it and
  // removes it itself.
  if (inherited_) return;
  std::error_code ignored;
  // A test may have left a read-only tree behind; give write access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator yields a directory before it descends into it, so the added permissions are in
    // place by the time its entries are read.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

bool FileExists(const std::string& path) { return fs::exists(path); }

void MakeDirectory(const std::string& path) { fs::create_directories(path); }

std::vector<std::pair<std::string, Bytes>> SnapshotTree(const std::string& dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files.emplace_back(fs::relative(entry.path(), dir).generic_string(),
                         ReadFileBytes(entry.path().string()));
    }
  }
  // Directory iteration has no defined order; sorting lets two snapshots be compared with ==.
  std::sort(files.begin(), files.end());
  return files;
}

RunResult RunProgramKeepingErrors(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir) {
  // The result does not exist until RunProgram returns, so the text is gathered in a separate
  // string and moved in afterwards.
  std::string error_output;
  RunResult result = RunProgram(program, args, working_dir, &error_output);
  result.error_output = std::move(error_output);
  return result;
}

// GoogleTest finds this overload by its name and argument type when a comparison fails. The mode
// is printed in octal, and the stream is put back to decimal for the numbers after it.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << "\n  " << entry.name << " " << entry.kind << " mode " << std::oct << entry.mode
       << std::dec << " mtime " << entry.mtime_ns << " ctime " << entry.ctime_ns << " "
       << entry.bytes.size() << " bytes";
}

// One entry of a snapshot, named relative to `dir`.
#ifdef _WIN32
// The attributes stand for the mode, and the change time is the one NTFS
// keeps beside the modification time.
static TreeEntry DescribeEntry(const fs::path& path, const std::string& dir) {
  // Asking for attributes only, and sharing everything, lets an entry be described while another
  // handle has it open. FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  FILE_BASIC_INFO info{};
  const bool known = handle != INVALID_HANDLE_VALUE &&
                     GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!known) throw std::runtime_error("cannot stat " + path.string());
  TreeEntry entry;
  entry.name = fs::relative(path, dir).generic_string();
  // The reparse test comes first because a link to a directory carries the directory attribute as
  // well.
  entry.kind = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 'l'
               : (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0  ? 'd'
                                                                        : 'f';
  entry.mode = static_cast<unsigned>(info.FileAttributes);
  entry.mtime_ns = info.LastWriteTime.QuadPart * 100;
  entry.ctime_ns = info.ChangeTime.QuadPart * 100;
  if (entry.kind == 'f') entry.bytes = ReadFileBytes(path.string());
  return entry;
}
#else
static TreeEntry DescribeEntry(const fs::path& path, const std::string& dir) {
  struct stat st {};
  // lstat describes a link itself, so a link whose target is missing is still recorded and does
  // not throw.
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  TreeEntry entry;
  entry.name = fs::relative(path, dir).generic_string();
  entry.kind = S_ISDIR(st.st_mode)   ? 'd'
               : S_ISLNK(st.st_mode) ? 'l'
               : S_ISREG(st.st_mode) ? 'f'
                                     : 'p';
  // Keeps the permission, set-ID and sticky bits; the file type bits are dropped because `kind`
  // already tells them. A regular file without the owner's read bit is recorded with empty bytes.
  entry.mode = static_cast<unsigned>(st.st_mode & 07777);
  // Widened to 64 bits before multiplying, since seconds times 1000000000 does not fit in 32.
  entry.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  entry.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  // A FIFO or a socket has no bytes to compare, and reading a FIFO waits.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR)) entry.bytes = ReadFileBytes(path.string());
  return entry;
}
#endif

std::vector<TreeEntry> SnapshotTreeState(const std::string& dir) {
  std::vector<TreeEntry> entries;
  // The directory itself is an entry too, named ".", so a change to its own mode or times also
  // shows.
  entries.push_back(DescribeEntry(dir, dir));
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries.push_back(DescribeEntry(entry.path(), dir));
  }
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return entries;
}

#ifdef _WIN32
bool PutMode(const std::string& name, unsigned mode) {
  return SetFileAttributesA(name.c_str(), mode) != 0;
}

HeldByAnotherProgram::HeldByAnotherProgram(const std::string& path) {
  // Sharing only reads makes another open for writing fail while this handle lives. OPEN_EXISTING
  // means a missing file is not created, and held() is then false.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<intptr_t>(handle);
  held_ = handle != INVALID_HANDLE_VALUE;
}

HeldByAnotherProgram::~HeldByAnotherProgram() {
  if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
#else
bool PutMode(const std::string& name, unsigned mode) { return chmod(name.c_str(), mode) == 0; }

HeldByAnotherProgram::HeldByAnotherProgram(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  handle_ = fd;
  // LOCK_NB makes a lock that is already taken fail at once instead of waiting. The descriptor
  // then stays open with held() false.
  held_ = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

HeldByAnotherProgram::~HeldByAnotherProgram() {
  // Tests the descriptor and not held_, so a file that was opened but not locked is closed too.
  // Closing it releases the lock.
  if (handle_ >= 0) close(static_cast<int>(handle_));
}
#endif

bool MakeSymbolicLink(const std::string& target, const std::string& link) {
  std::error_code code;
  fs::create_symlink(target, link, code);
  // The link is looked up even after a reported success, because the error code alone does not
  // prove that one was made.
  return !code && fs::is_symlink(link, code);
}

bool SymbolicLinksWorkHere() {
  // Tried once per process and remembered. The target does not exist, which a symbolic link
  // permits.
  static const bool work = [] {
    ScratchDir dir;
    return MakeSymbolicLink(dir / "target", dir / "link");
  }();
  return work;
}

RunResult RunUpgrade(const std::string& root) { return RunProgram(VANTOR_UPGRADE_BIN, {}, root); }

Bytes MakeSystemConfig(const std::string& version, const std::string& system_path,
                       const std::string& data_path) {
  Bytes config(5282);
  // Neighbouring bytes differ by 7, modulo 256: bytes 0, 1 and 2 are 3, 10 and 17, and byte 37
  // wraps round to 6.
  for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i * 7 + 3);
  // Writes a length byte followed by the text, cut to `capacity`. What lies beyond a short text
  // keeps the pattern, with no padding or terminator.
  auto put_text = [&](size_t offset, size_t capacity, const std::string& text) {
    size_t n = std::min(capacity, text.size());
    config[offset] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) config[offset + 1 + i] = static_cast<uint8_t>(text[i]);
  };
  // "1.10 A11" puts 8 in byte 0 and its characters in bytes 1 to 8. The system path can reach from
  // 17 to 97, so the data path's length byte at 98 follows directly.
  put_text(0, 8, version);
  put_text(17, 80, system_path);
  put_text(98, 80, data_path);
  return config;
}

// The version is inserted whole, whereas MakeSystemConfig keeps only its first 8 characters; a
// longer one would not match the image made from it.
std::string ExpectedPreamble(const std::string& version) {
  return "\nVantor BBS Data File Updater v1.12 A39\n"
         "Copyright (C) 2026 The Vantor BBS Project\n\n"
         "Current data file version.....: v" + version + "\n"
         "Latest data file revision is..: v1.12 A39\n\n";
}

std::string ExpectedClosing() {
  return "\nComplete!\n\n"
         "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
         "      additional steps depending on the version you are upgrading from.\n";
}

}  // namespace vantor::testing
