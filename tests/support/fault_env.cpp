/*
 * Stands between the code under test and a real platform, counting calls and letting rules make
 * chosen ones fail, raise a signal or end the process. The methods that take part in this first
 * ask Injected, or InjectedInProbe for a probe; a status other than 0 goes back to the caller, as
 * a rule without the real call, and 0 lets the call through to Real(). The counts in `calls` and
 * `changing_calls` and each rule's `seen` last from call to call, so what a rule hits depends on
 * the order of calls. Handles carry no name, so opening calls note it in open_names_, where later
 * calls on the handle look it up for matching.
 */
#include "tests/support/fault_env.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string_view>

namespace vantor::testing {
namespace {

// Two rule words that are no operations: they hit file-changing calls of whatever operation, so
// both parsing and matching treat them apart from the table.
constexpr std::string_view kCrash = "crash";
constexpr std::string_view kSignal = "signal";

// `changing` decides whether a call advances changing_calls and whether crash and signal rules can
// hit it.
struct OperationRow {
  std::string_view name;
  bool changing;
};

// The vocabulary of the rules. An operation passed to Injected but absent here would be refused in
// a rule's text and would count as not changing, so no crash or signal rule could stop at it.
// Syncs and locks count as changing too; changing a flag here renumbers the calls at which crashes
// are placed.
constexpr OperationRow kOperations[] = {
    {"open", false},   {"create", true},      {"read", false},    {"write", true},
    {"length", false}, {"truncate", true},    {"sync", true},     {"syncfs", true},
    {"syncall", true}, {"close", false},      {"delete", true},   {"rename", true},
    {"exchange", true}, {"link", true},       {"lock", true},     {"permissions", true},
    {"mkdir", true},    {"rmdir", true},      {"list", false},    {"mode", false},
    {"setmode", true},  {"cancreate", false}, {"owner", false},   {"fileowner", false},
    {"setowner", true}, {"mtime", false},     {"setmtime", true},
};

const OperationRow* FindOperation(std::string_view name) {
  for (const OperationRow& row : kOperations) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// A whole number from 1 to `limit`, digits only.
bool ParseCount(const std::string& text, long limit, long* value) {
  // Nine digits at most keep the value within a 32-bit long, so strtol can't overflow before the
  // limit is checked.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *value = std::strtol(text.c_str(), nullptr, 10);
  // 0 is refused: calls are counted from 1, and a status of 0 would mean success.
  return *value >= 1 && *value <= limit;
}

// A "/" of a rule matches either separator of a Windows name, so that one
// rule serves both systems.
bool Contains(const std::string& name, const std::string& part) {
#ifdef _WIN32
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.find(part) != std::string::npos;
#else
  return name.find(part) != std::string::npos;
#endif
}

// An empty name part is found in every name, so such a rule hits every call of its operation.
// "syncall" passes an empty name, so only a rule with an empty part can match it.
bool Matches(const FaultRule& rule, const std::string& name, const std::string& other_name) {
  return Contains(name, rule.name_part) || (!other_name.empty() && Contains(other_name, rule.name_part));
}

}  // namespace

// An unknown operation counts as not changing.
bool IsFileChanging(const std::string& operation) {
  const OperationRow* row = FindOperation(operation);
  return row != nullptr && row->changing;
}

// Splits the text at its colons: "sync:data/:2+:5" fails the second and every later sync of a name
// containing "data/" with status 5, and "crash:data/:3" ends the process at the third changing
// call on such a name. A name part can't hold a colon itself, since the extra part makes the count
// wrong. On failure `*rule` is left as it was.
bool ParseFaultRule(const std::string& text, FaultRule* rule) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    // For the last part `colon` is npos; npos less `start` is still at least the length that
    // remains, and substr stops at the end of the text.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const bool crash = !parts.empty() && parts[0] == kCrash;
  const bool signal = !parts.empty() && parts[0] == kSignal;
  if (!crash && !signal && (parts.empty() || FindOperation(parts[0]) == nullptr)) return false;
  // A crash has no status, so it takes three parts; the others need four.
  if (parts.size() != (crash ? 3u : 4u)) return false;
  FaultRule parsed;
  parsed.operation = parts[0];
  parsed.name_part = parts[1];
  std::string count = parts[2];
  // The "+" is left in place for a crash, so ParseCount then refuses "crash:data/:2+". For the
  // others a lone "+" leaves an empty count, which is refused as well.
  parsed.and_later = !crash && !count.empty() && count.back() == '+';
  if (parsed.and_later) count.pop_back();
  long nth = 0;
  if (!ParseCount(count, 100000000, &nth)) return false;
  parsed.nth = static_cast<int>(nth);
  if (crash) {
    parsed.status = 0;
  } else {
    long status = 0;
    // For a signal rule this number is the signal to raise.
    if (!ParseCount(parts[3], 65535, &status)) return false;
    parsed.status = static_cast<PlatformStatus>(status);
  }
  *rule = parsed;
  return true;
}

// Finds the first rule whose operation is not in the table, which would otherwise never match and
// let a test pass without its fault. ParseFaultRule refuses such rules, so this serves those built
// in another way. The pointer is into rules_ and holds only while that is not changed; null means
// all are known.
const FaultRule* FaultEnv::UnknownRule() const {
  for (const FaultRule& rule : rules_) {
    if (rule.operation != kCrash && rule.operation != kSignal &&
        FindOperation(rule.operation) == nullptr) {
      return &rule;
    }
  }
  return nullptr;
}

void CrashProcess(int number, const std::string& call) {
  // Straight to the descriptor: nothing buffered may reach the output.
  const std::string line =
      "crashed before file-changing call " + std::to_string(number) + ": " + call + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so the files stay as
  // the calls so far left them, much as after a kill.
  _exit(kCrashExitStatus);
}

// Counts the call, then tries the rules in order and returns the status of the first that fails
// it, or 0. The rules behind that one don't see the call, so their `seen` stays put. `also_as`
// names a second operation under which the call is counted and matched.
PlatformStatus FaultEnv::Injected(const std::string& operation, const std::string& name,
                                  const std::string& other_name, const char* also_as) {
  ++calls[operation];
  if (also_as != nullptr) ++calls[also_as];
  const bool changing = IsFileChanging(operation);
  // Counted before the rules are tried, so a call that a rule then fails still has its number.
  if (changing) ++changing_calls;
  for (FaultRule& rule : rules_) {
    if (rule.operation == kCrash) {
      if (!changing || !Matches(rule, name, other_name)) continue;
      // Counts matching changing calls of all operations together, whereas the number reported
      // below is that among all changing calls, whatever their names.
      if (++rule.seen != rule.nth) continue;
      std::string call = operation + " " + name;
      if (!other_name.empty()) call += " " + other_name;
      // With a handler the process lives on: once it returns, the remaining rules are tried and
      // the call may still go through.
      if (crash_handler != nullptr) {
        crash_handler(changing_calls, call);
        continue;
      }
      CrashProcess(changing_calls, call);
    }
    if (rule.operation == kSignal) {
      // Raised before the real call. If the signal is caught or ignored, raise returns and the
      // call goes on as if no rule had hit.
      if (changing && Matches(rule, name, other_name) && ++rule.seen == rule.nth) {
        std::raise(rule.status);
      }
      continue;
    }
    // An exchange comes with "rename" as its second name, so rules for either word hit it; a plain
    // rename is not hit by an "exchange" rule.
    if (rule.operation != operation && (also_as == nullptr || rule.operation != also_as)) continue;
    if (!Matches(rule, name, other_name)) continue;
    ++rule.seen;
    // With nth 3 the third match fails and the fourth passes; with "3+" the fourth and later ones
    // fail too.
    if (rule.seen == rule.nth || (rule.and_later && rule.seen > rule.nth)) return rule.status;
  }
  return 0;
}

// Probes advance the same `seen` as real calls: under "open:data/:2:5" one probe and then one open
// of a matching name make the open fail. They are counted under a name of their own, leave
// changing_calls alone and set off no crash or signal rule.
PlatformStatus FaultEnv::InjectedInProbe(const std::string& operation, const std::string& name) {
  ++calls["probe " + operation];
  for (FaultRule& rule : rules_) {
    if (rule.operation != operation || !Matches(rule, name, "")) continue;
    ++rule.seen;
    if (rule.seen == rule.nth || (rule.and_later && rule.seen > rule.nth)) return rule.status;
  }
  return 0;
}

// A handle not in the map gives an empty name, which only rules with an empty name part match.
std::string FaultEnv::NameOf(FileHandle file) const {
  auto it = open_names_.find(file);
  return it == open_names_.end() ? std::string() : it->second;
}

PlatformStatus FaultEnv::OpenExisting(const std::string& name, FileAccess access,
                                      FileHandle* file) {
  *file = kNoFile;
  // Counted apart, for tests of a platform's user that must never write.
  if (access.write) ++calls["open for writing"];
  if (PlatformStatus status = Injected("open", name)) return status;
  PlatformStatus status = Real().OpenExisting(name, access, file);
  // Noted only on success, since a failed open gives no handle to look up later.
  if (status == 0) open_names_[*file] = name;
  return status;
}

PlatformStatus FaultEnv::CreateTruncating(const std::string& name, FileAccess access,
                                          FileHandle* file) {
  *file = kNoFile;
  if (PlatformStatus status = Injected("create", name)) return status;
  PlatformStatus status = Real().CreateTruncating(name, access, file);
  if (status == 0) open_names_[*file] = name;
  return status;
}

PlatformStatus FaultEnv::CreateExclusive(const std::string& name, FileAccess access,
                                         FileHandle* file) {
  *file = kNoFile;
  // Counted and failed as any other create.
  if (PlatformStatus status = Injected("create", name)) return status;
  PlatformStatus status = Real().CreateExclusive(name, access, file);
  if (status == 0) open_names_[*file] = name;
  return status;
}

PlatformStatus FaultEnv::ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                                size_t* done) {
  *done = 0;
  if (PlatformStatus status = Injected("read", NameOf(file))) return status;
  return Real().ReadAt(file, offset, buffer, count, done);
}

PlatformStatus FaultEnv::WriteAt(FileHandle file, int64_t offset, const void* buffer,
                                 size_t count, size_t* done) {
  *done = 0;
  if (PlatformStatus status = Injected("write", NameOf(file))) {
    // An injected failure still writes the first half, so callers meet a torn write: of 100 bytes
    // 50 are attempted, of 1 none. `done` tells what was really written, while the rule's status
    // is returned whatever this write gave.
    Real().WriteAt(file, offset, buffer, count / 2, done);
    return status;
  }
  return Real().WriteAt(file, offset, buffer, count, done);
}

PlatformStatus FaultEnv::Length(FileHandle file, int64_t* length) {
  if (PlatformStatus status = Injected("length", NameOf(file))) return status;
  return Real().Length(file, length);
}

PlatformStatus FaultEnv::Truncate(FileHandle file, int64_t length) {
  if (PlatformStatus status = Injected("truncate", NameOf(file))) return status;
  return Real().Truncate(file, length);
}

PlatformStatus FaultEnv::Sync(FileHandle file) {
  if (PlatformStatus status = Injected("sync", NameOf(file))) return status;
  return Real().Sync(file);
}

PlatformStatus FaultEnv::SyncFileSystem(const std::string& name) {
  if (PlatformStatus status = Injected("syncfs", name)) return status;
  return Real().SyncFileSystem(name);
}

void FaultEnv::SyncAll() {
  // There is no status to return, so a failing rule changes nothing here, but the call is counted
  // and can be the point of a crash or signal.
  Injected("syncall", "");
  Real().SyncAll();
}

PlatformStatus FaultEnv::Close(FileHandle file) {
  // The name is taken before the entry goes, as a later file may get the same handle value.
  std::string name = NameOf(file);
  open_names_.erase(file);
  // The real close comes before the rules, unlike in the other calls, so an injected failure leaks
  // no handle. The rule's status then hides the real one.
  PlatformStatus real = Real().Close(file);
  if (PlatformStatus status = Injected("close", name)) return status;
  return real;
}

PlatformStatus FaultEnv::Delete(const std::string& name) {
  if (PlatformStatus status = Injected("delete", name)) return status;
  return Real().Delete(name);
}

PlatformStatus FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  // Either name can match, so a rule may name the source or the target. All three renames count as
  // "rename".
  if (PlatformStatus status = Injected("rename", from, to)) return status;
  return Real().RenameNoReplace(from, to);
}

PlatformStatus FaultEnv::RenameOver(const std::string& from, const std::string& to) {
  if (PlatformStatus status = Injected("rename", from, to)) return status;
  return Real().RenameOver(from, to);
}

PlatformStatus FaultEnv::RenameOverFreeingLater(const std::string& from, const std::string& to) {
  if (PlatformStatus status = Injected("rename", from, to)) return status;
  return Real().RenameOverFreeingLater(from, to);
}

void FaultEnv::FinishFreeing() { Real().FinishFreeing(); }

PlatformStatus FaultEnv::ExchangeNames(const std::string& first, const std::string& second) {
  if (PlatformStatus status = Injected("exchange", first, second, "rename")) return status;
  return Real().ExchangeNames(first, second);
}

PlatformStatus FaultEnv::HardLink(const std::string& existing, const std::string& link_name) {
  if (PlatformStatus status = Injected("link", existing, link_name)) return status;
  return Real().HardLink(existing, link_name);
}

PlatformStatus FaultEnv::LockName(const std::string& name, FileHandle* file) {
  *file = kNoFile;
  if (PlatformStatus status = Injected("lock", name)) return status;
  PlatformStatus status = Real().LockName(name, file);
  // A lock's handle is noted like an opened file's, so that closing it can be matched by name.
  if (status == 0) open_names_[*file] = name;
  return status;
}

PlatformStatus FaultEnv::FreeSpace(const std::string& name, uint64_t* bytes) {
  PlatformStatus status = Real().FreeSpace(name, bytes);
  // Replaces only a successful answer; a real failure still reaches the caller.
  if (status == kStatusOk && fixed_free_space) *bytes = *fixed_free_space;
  return status;
}
PlatformStatus FaultEnv::FileSystemId(const std::string& name, uint64_t* id) {
  return Real().FileSystemId(name, id);
}
PlatformStatus FaultEnv::IdentityOf(const std::string& name, FileIdentity* id) {
  return Real().IdentityOf(name, id);
}
// Runs the tasks one after another on the calling thread, so the numbering of calls, and with it
// the place of each fault, is the same in every run. With reverse_tasks and `at_once` above 1,
// three tasks run as 2, 1, 0, which shows up code that leans on their order.
void FaultEnv::RunEach(size_t count, size_t at_once, const std::function<void(size_t)>& task) {
  side_by_side_asked.push_back(at_once);
  const bool reverse = reverse_tasks && at_once > 1;
  for (size_t i = 0; i < count; ++i) task(reverse ? count - 1 - i : i);
}
bool FaultEnv::CanCreateIn(const std::string& directory) {
  // The caller learns only yes or no, so whatever status a rule carries becomes "no".
  if (Injected("cancreate", directory) != kStatusOk) return false;
  return Real().CanCreateIn(directory);
}
PlatformStatus FaultEnv::ProbeOpenExisting(const std::string& name, FileAccess access) {
  if (PlatformStatus status = InjectedInProbe("open", name)) return status;
  return Real().ProbeOpenExisting(name, access);
}
PlatformStatus FaultEnv::ProbeCreate(const std::string& name, FileAccess access, bool exclusive) {
  if (PlatformStatus status = InjectedInProbe("create", name)) return status;
  return Real().ProbeCreate(name, access, exclusive);
}
PlatformStatus FaultEnv::ProbeLockName(const std::string& name) {
  if (PlatformStatus status = InjectedInProbe("lock", name)) return status;
  return Real().ProbeLockName(name);
}
PlatformStatus FaultEnv::SpaceOf(const std::string& name, SpaceFacts* facts) {
  return Real().SpaceOf(name, facts);
}
bool FaultEnv::IsSymbolicLink(const std::string& name) { return Real().IsSymbolicLink(name); }

NameKind FaultEnv::KindOf(const std::string& name) { return Real().KindOf(name); }
NameKind FaultEnv::KindAndLengthOf(const std::string& name, int64_t* length) {
  return Real().KindAndLengthOf(name, length);
}
std::string FaultEnv::ResolveLinks(const std::string& name) { return Real().ResolveLinks(name); }
PlatformStatus FaultEnv::CopyPermissions(FileHandle source, FileHandle target) {
  // Only the target's name is matched, as that is the file being changed.
  if (PlatformStatus status = Injected("permissions", NameOf(target))) return status;
  return Real().CopyPermissions(source, target);
}
void FaultEnv::SleepMilliseconds(uint32_t ms) {
  // Counted even when the wait is skipped, so tests can check retries without spending the time.
  ++sleeps;
  if (!skip_sleep) Real().SleepMilliseconds(ms);
}
DateTimeParts FaultEnv::LocalNow() { return fixed_now ? *fixed_now : Real().LocalNow(); }
void FaultEnv::WriteOutput(const std::string& text) {
  if (capture_output) {
    output += text;
  } else {
    Real().WriteOutput(text);
  }
}
void FaultEnv::WriteErrorOutput(const std::string& text) {
  if (capture_output) {
    error_output += text;
  } else {
    Real().WriteErrorOutput(text);
  }
}
PlatformStatus FaultEnv::CreateDirectory(const std::string& name) {
  if (PlatformStatus status = Injected("mkdir", name)) return status;
  return Real().CreateDirectory(name);
}
PlatformStatus FaultEnv::RemoveDirectory(const std::string& name) {
  if (PlatformStatus status = Injected("rmdir", name)) return status;
  return Real().RemoveDirectory(name);
}
PlatformStatus FaultEnv::ListDirectory(const std::string& name, std::vector<std::string>* names) {
  // Cleared first, so an injected failure leaves an empty list and not an earlier one.
  names->clear();
  if (PlatformStatus status = Injected("list", name)) return status;
  return Real().ListDirectory(name, names);
}
PlatformStatus FaultEnv::FileMode(FileHandle file, uint32_t* mode) {
  *mode = 0;
  if (PlatformStatus status = Injected("mode", NameOf(file))) return status;
  return Real().FileMode(file, mode);
}
PlatformStatus FaultEnv::SetFileMode(FileHandle file, uint32_t mode) {
  if (PlatformStatus status = Injected("setmode", NameOf(file))) return status;
  return Real().SetFileMode(file, mode);
}
PlatformStatus FaultEnv::ModificationTime(FileHandle file, int64_t* nanoseconds) {
  *nanoseconds = 0;
  if (PlatformStatus status = Injected("mtime", NameOf(file))) return status;
  return Real().ModificationTime(file, nanoseconds);
}
PlatformStatus FaultEnv::SetModificationTime(FileHandle file, int64_t nanoseconds) {
  if (PlatformStatus status = Injected("setmtime", NameOf(file))) return status;
  return Real().SetModificationTime(file, nanoseconds);
}
void FaultEnv::IgnoreBrokenPipe() { Real().IgnoreBrokenPipe(); }
void FaultEnv::CatchInterrupts() { Real().CatchInterrupts(); }
int FaultEnv::InterruptSignal() {
  // A set interrupt_signal stands in for a real interrupt; 0 leaves the answer to the platform.
  return interrupt_signal != 0 ? interrupt_signal : Real().InterruptSignal();
}
bool FaultEnv::MayActAsAnyUser() { return Real().MayActAsAnyUser(); }
PlatformStatus FaultEnv::OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                                 uint32_t* group) {
  return Real().OwnerOf(name, follow_links, user, group);
}
PlatformStatus FaultEnv::BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) {
  *became = {};
  // The name matched is the user's number in decimal, and by part: a rule with "10" also hits user
  // 100. On an injected failure `became` still tells which user and group were asked for.
  if (PlatformStatus status = Injected("owner", std::to_string(user))) {
    became->user = user;
    became->group = group;
    return status;
  }
  return Real().BecomeUser(user, group, became);
}
PlatformStatus FaultEnv::OwnerOfFile(FileHandle file, FileOwner* owner) {
  *owner = {};
  if (PlatformStatus status = Injected("fileowner", NameOf(file))) return status;
  return Real().OwnerOfFile(file, owner);
}
PlatformStatus FaultEnv::SetOwner(FileHandle file, FileOwner owner) {
  if (PlatformStatus status = Injected("setowner", NameOf(file))) return status;
  return Real().SetOwner(file, owner);
}
void FaultEnv::ExitProcess(int status) {
  Real().ExitProcess(status);
  // Keeps this from returning to the caller should the real exit ever return.
  std::abort();
}

}  // namespace vantor::testing
