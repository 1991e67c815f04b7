// A platform that behaves like the real one except for chosen operations,
// which fail with a chosen status: a refused open, a short write on a full
// disk, a failed rename.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::testing {

struct FaultRule {
  // open, create (also create-exclusive), read, write, length, truncate,
  // sync, syncfs, syncall, close, delete, rename (also exchange), exchange,
  // link, lock, permissions, mkdir, rmdir, list, mode (reading the
  // permission bits), setmode, mtime (reading a file's modification time),
  // setmtime, fileowner (reading a file's owner), setowner, cancreate (the answer becomes no); or
  // crash, which ends the process at the nth file-changing call (see
  // IsFileChanging); signal, which sends the process the signal numbered
  // `status` (2 SIGINT, 15 SIGTERM) just before the nth file-changing call;
  // owner (taking the identity of a board's owner; the name is the user's
  // number).
  std::string operation;
  // The rule applies to names containing this text ("" matches all); for
  // rename, the source or the target.
  std::string name_part;
  // Fails the nth matching call, counted from 1, and with `and_later` every
  // matching call after it too.
  int nth = 1;
  bool and_later = false;
  PlatformStatus status = 101;
  int seen = 0;
};

// Parses "operation:name_part:nth[+]:status", for example
// "write:users.new:3:101" or "rename:.new:1+:5", "crash:name_part:nth",
// for example "crash::17", or "signal:name_part:nth:signal", for example
// "signal::17:2". False on an unknown operation or a malformed
// rule (a count or status that is not a whole positive number, a missing or
// extra field), so that a misspelt rule cannot pass a test that injects
// nothing.
bool ParseFaultRule(const std::string& text, FaultRule* rule);

// The calls that can change what is on the disk, or how much of it would
// survive a power cut: create (also create-exclusive), write, truncate,
// sync, syncfs, syncall, delete, rename, exchange, link, lock, permissions. Opens, reads, lengths, closes and
// name queries change nothing; a kill or a power cut before one of them
// leaves the same files as one right after the call before. Crash rules and
// crash sweeps count these calls.
bool IsFileChanging(const std::string& operation);

// Ends the process at once, as a kill does: no output is flushed and no
// destructor runs. `call` describes the call that was not made.
[[noreturn]] void CrashProcess(int number, const std::string& call);
// The exit status of a process ended by CrashProcess.
inline constexpr int kCrashExitStatus = 86;

class FaultEnv final : public Env {
 public:
  explicit FaultEnv(std::vector<FaultRule> rules = {}) : rules_(std::move(rules)) {}

  // For tests that run the upgrade in-process: keep the output instead of
  // printing it, and count the pauses instead of waiting them out.
  bool capture_output = false;
  bool skip_sleep = false;
  std::string output;
  int sleeps = 0;
  // The local clock's reading, for tests that write the time into files;
  // empty: the real clock.
  std::optional<DateTimeParts> fixed_now;
  // The free space every file system reports; empty: the real figure.
  std::optional<uint64_t> fixed_free_space;
  // Standard error, kept when `capture_output` is set.
  std::string error_output;
  // A rule to fill in, for tests that build the platform before the rule.
  FaultRule& rules_for_test() { return rules_.emplace_back(); }
  // The first rule filled in by hand whose operation no call has, or null:
  // such a rule would inject nothing.
  const FaultRule* UnknownRule() const;
  // Calls per operation name ("open", "create", ...), failed ones included;
  // "open for writing" counts the opens that asked to write.
  std::map<std::string, int> calls;
  // File-changing calls so far, the one a crash rule stops at included.
  int changing_calls = 0;
  // Runs the tasks of RunEach last first where it may run more than one at
  // once, as a platform that runs them side by side may: a step whose
  // result depends on their order shows it.
  bool reverse_tasks = false;
  // What each RunEach asked for: at most how many tasks side by side (the
  // threads a platform may give it, and so the work buffers held at once).
  std::vector<size_t> side_by_side_asked;
  // Called instead of CrashProcess when set, for tests of the rules.
  void (*crash_handler)(int number, const std::string& call) = nullptr;
  // The platform below (not owned); null: the system's own.
  Env* base = nullptr;
  // What InterruptSignal answers when not 0; 0: the real platform's answer.
  int interrupt_signal = 0;

  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override;
  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override;
  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override;
  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override;
  // A failing write lands half of its bytes first, as a full disk does.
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
  // A rename, as RenameOver counts and fails; the platform below frees the
  // replaced file as it would.
  PlatformStatus RenameOverFreeingLater(const std::string& from, const std::string& to) override;
  void FinishFreeing() override;
  // Failed by "exchange" rules, and counted and failed as a rename too.
  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override;
  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override;
  PlatformStatus LockName(const std::string& name, FileHandle* file) override;
  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override;
  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override;
  PlatformStatus IdentityOf(const std::string& name, FileIdentity* id) override;
  // In order (or last first), on the calling thread: the calls are counted
  // one after the other.
  void RunEach(size_t count, size_t at_once, const std::function<void(size_t)>& task) override;
  bool CanCreateIn(const std::string& directory) override;
  // Failed by the rules of the calls they stand for: "open", "create"
  // (either kind) and "lock"; counted in `calls` as "probe open", "probe
  // create" and "probe lock", and never as file-changing calls, so no
  // crash or signal rule counts them.
  PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access) override;
  PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive) override;
  PlatformStatus ProbeLockName(const std::string& name) override;
  PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts) override;
  NameFeatures ProbeNameFeatures(const std::string& directory) override {
    return Real().ProbeNameFeatures(directory);
  }
  bool IsSymbolicLink(const std::string& name) override;
  NameKind KindOf(const std::string& name) override;
  NameKind KindAndLengthOf(const std::string& name, int64_t* length) override;
  std::string ResolveLinks(const std::string& name) override;
  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override;
  void SleepMilliseconds(uint32_t ms) override;
  DateTimeParts LocalNow() override;
  void WriteOutput(const std::string& text) override;
  void WriteErrorOutput(const std::string& text) override;
  PlatformStatus CreateDirectory(const std::string& name) override;
  PlatformStatus RemoveDirectory(const std::string& name) override;
  PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) override;
  PlatformStatus FileMode(FileHandle file, uint32_t* mode) override;
  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override;
  PlatformStatus ModificationTime(FileHandle file, int64_t* nanoseconds) override;
  PlatformStatus SetModificationTime(FileHandle file, int64_t nanoseconds) override;
  PlatformStatus OwnerOfFile(FileHandle file, FileOwner* owner) override;
  PlatformStatus SetOwner(FileHandle file, FileOwner owner) override;
  [[noreturn]] void ExitProcess(int status) override;
  void IgnoreBrokenPipe() override;
  void CatchInterrupts() override;
  int InterruptSignal() override;
  bool MayActAsAnyUser() override;
  PlatformStatus OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                         uint32_t* group) override;
  // Failed by "owner" rules, whose name part matches the user number.
  PlatformStatus BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) override;

 private:
  Env& Real() const { return base != nullptr ? *base : SystemEnvInstance(); }
  // The status a rule imposes on this call, or 0; rules of `also_as` apply
  // to it too. A crash rule that is due ends the process here.
  PlatformStatus Injected(const std::string& operation, const std::string& name,
                          const std::string& other_name = "", const char* also_as = nullptr);
  // The status the rules of `operation` impose on a probe of that call, or
  // 0; the probe is counted as "probe <operation>".
  PlatformStatus InjectedInProbe(const std::string& operation, const std::string& name);
  std::string NameOf(FileHandle file) const;

  std::vector<FaultRule> rules_;
  std::map<FileHandle, std::string> open_names_;
};

}  // namespace vantor::testing
