// A platform that lets a whole run happen without changing the board: the
// dry run. Every read is answered from the board below, every change
// (writes, creates, truncations, renames, links, removals, permission
// changes, syncs) lands in a private overlay that later calls see, and every
// question that decides what a call would answer is asked of the board below
// without changing it (the Probe calls of Env): whether a name exists or is
// a directory, whether this user may create in a directory or open a file
// for writing, whether another process holds a lock that conflicts. No
// board file is ever opened for writing.
//
// Names are told apart by the identity of their directory and their last
// part, so two spellings of one directory ("data/", "./data//", a link to
// it) lead to one overlay entry. The run creates no directories; the
// directories are those of the board below.
//
// Bytes written live in memory up to a budget and beyond it in one scratch
// file (removed as soon as it is made, so nothing is left behind even when
// the process is killed), so memory stays flat on a large board.
//
// Links are followed through the overlay: a board link leads to whatever
// the overlay holds at its target now. A link that leads nowhere on the
// board is followed no further (the platform tells no link's target): a
// file created through it is found through the link alone. Renaming one
// name of a file over another name of the same file does nothing, as on
// POSIX. Whether the file systems swap names and make hard links cannot be
// asked without changing them: the caller says it (both assumed).
//
// Calls run one after the other: RunEach and DeleteEach keep the base
// class's sequential defaults here, so the overlay needs no lock of its own.
// Sleeps return at once (a retry asks the board again straight away), and
// standard output is kept for the report, not written.
//
// Space is counted as the file system would allocate it: each file the run
// makes takes whole blocks of its file system; a board file stops taking
// space once its last name is gone (its other names, such as a kept
// original, keep it). A write that would take more than the free space the
// file system had when the dry run began fails as a full disk fails (101),
// at the same step the run would fail in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor {

// What the overlay saw the run do, for the dry run's report; one per call
// that reached the board or the overlay, in order.
struct OverlayEvent {
  enum class Kind {
    kOpened,      // an existing file opened (`status` 0) or refused
    kCreated,     // a file created or emptied (`status` 0) or refused
    kClosed,      // a file closed: `read` and `written` tell what it saw
    kRemoved,     // a name removed (`status` 0) or refused
    kRenamed,     // `name` renamed to `other` (`status` 0) or refused
    kLinked,      // `other` made a second name of `name`, or refused
    kOutput,      // standard output: `name` holds the text
    kSpaceShort,  // a write refused for want of space on the file system
  };
  Kind kind = Kind::kOpened;
  std::string name;
  std::string other;
  PlatformStatus status = kStatusOk;
  FileAccess access;
  // The file existed on the board before the run (kOpened, kCreated).
  bool existed = false;
  // kClosed: bytes read (the furthest offset reached), the file's length at
  // close, and whether it was written.
  uint64_t read = 0;
  uint64_t length = 0;
  bool written = false;
  // kOutput: the text went to standard error, not standard output.
  bool standard_error = false;
};

// The space the run takes on one file system, as the overlay counted it.
struct OverlaySpace {
  uint64_t file_system = 0;
  // The first directory the run used there, for the report.
  std::string directory;
  uint64_t block_size = 4096;
  // Free space for this process when the dry run first looked.
  uint64_t free_at_start = 0;
  bool free_known = false;
  // Bytes (whole blocks) taken beyond what the board held at the start:
  // now, and at most since the last ResetPeaks.
  int64_t taken_now = 0;
  int64_t peak = 0;
};

class OverlayEnv final : public Env {
 public:
  // `board`: the platform of the real board (not owned), asked and read,
  // never changed. `scratch`: the platform that holds the scratch file in
  // `scratch_directory` (not owned); null: everything stays in memory.
  OverlayEnv(Env& board, Env* scratch, std::string scratch_directory);
  ~OverlayEnv() override;
  OverlayEnv(const OverlayEnv&) = delete;
  OverlayEnv& operator=(const OverlayEnv&) = delete;

  // Called with each event as it happens.
  std::function<void(const OverlayEvent&)> listener;
  // Bytes of file contents held in memory before the scratch file is used.
  uint64_t memory_budget = uint64_t{4} << 20;
  // Whether the board's file systems swap two names in one step and give a
  // file a second name: no question tells it without changing the board,
  // so the caller says it (the run takes another way where they cannot).
  bool exchange_supported = true;
  bool hard_links_supported = true;

  // The space counted so far, one entry per file system the run touched.
  std::vector<OverlaySpace> Space() const;
  // Starts a new peak on every file system (a rung begins).
  void ResetPeaks();
  // The bytes the file `name` holds as the run left it; false when the name
  // leads to no file.
  bool Contents(const std::string& name, std::string* bytes);
  // What the run wrote to standard output and to standard error.
  const std::string& output() const;
  const std::string& error_output() const;
  // The most bytes of file contents held in memory at once, and the chunks
  // of the scratch file in use now (0: none made).
  uint64_t peak_memory() const;
  size_t scratch_chunks() const;

  // --- The platform ---------------------------------------------------------
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override;
  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override;
  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override;
  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override;
  PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer, size_t count,
                         size_t* done) override;
  PlatformStatus Length(FileHandle file, int64_t* length) override;
  PlatformStatus Truncate(FileHandle file, int64_t length) override;
  PlatformStatus Sync(FileHandle file) override;
  PlatformStatus SyncFileSystem(const std::string& name) override;
  void SyncAll() override;
  PlatformStatus Close(FileHandle file) override;
  PlatformStatus Delete(const std::string& name) override;
  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override;
  PlatformStatus RenameOver(const std::string& from, const std::string& to) override;
  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override;
  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override;
  NameKind KindOf(const std::string& name) override;
  NameKind KindAndLengthOf(const std::string& name, int64_t* length) override;
  bool IsSymbolicLink(const std::string& name) override;
  std::string ResolveLinks(const std::string& name) override;
  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override;
  PlatformStatus LockName(const std::string& name, FileHandle* file) override;
  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override;
  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override;
  PlatformStatus IdentityOf(const std::string& name, FileIdentity* id) override;
  bool CanCreateIn(const std::string& directory) override;
  PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access) override;
  PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive) override;
  PlatformStatus ProbeLockName(const std::string& name) override;
  PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts) override;
  void SleepMilliseconds(uint32_t ms) override;
  DateTimeParts LocalNow() override;
  // Kept for the report (a kOutput event); nothing reaches standard output.
  void WriteOutput(const std::string& text) override;
  void WriteErrorOutput(const std::string& text) override;
  PlatformStatus CreateDirectory(const std::string& name) override;
  PlatformStatus RemoveDirectory(const std::string& name) override;
  PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) override;
  PlatformStatus FileMode(FileHandle file, uint32_t* mode) override;
  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override;
  PlatformStatus OwnerOfFile(FileHandle file, FileOwner* owner) override;
  PlatformStatus SetOwner(FileHandle file, FileOwner owner) override;
  [[noreturn]] void ExitProcess(int status) override;
  // The dry run catches no signal: stopped, it has changed nothing.
  void IgnoreBrokenPipe() override;
  void CatchInterrupts() override {}
  int InterruptSignal() override { return 0; }
  bool MayActAsAnyUser() override;
  PlatformStatus OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                         uint32_t* group) override;
  PlatformStatus BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantor
