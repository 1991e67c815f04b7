/*
 * Cuts an upgrade short at its file-changing calls, lets a plain run follow, and compares the
 * files and modes with those of an upgrade that was not cut. MakeSweepBoard writes a sample board
 * to disk, loads it into a MemoryEnv and records the expected end state and the number of calls;
 * SweepInMemory and CutAfterTheRun then work on copies of that image. SweepKilled does the same on
 * a real directory with a separate runner program that stops itself. Each mismatch becomes a
 * SweepFinding, which Describe puts into words.
 */
#include "tests/support/crash_sweep.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/fault_env.h"
#include "tools/sample_writer/installation.h"

namespace vantor::testing {

namespace fs = std::filesystem;

// Unset, unreadable, zero and negative values all give 1, which SweepKilled needs: its loop would
// not advance with a stride of 0.
int KillSweepStride() {
  const char* stride = std::getenv("VANTOR_KILL_SWEEP_STRIDE");
  const int n = stride == nullptr ? 1 : std::atoi(stride);
  return n >= 1 ? n : 1;
}

// Only the exact text "0" turns the sweeps off; "no" or "00" leaves them on.
bool CrashSweepsEnabled() {
  const char* wanted = std::getenv("VANTOR_CRASH_SWEEPS");
  return wanted == nullptr || std::string(wanted) != "0";
}

// Thins a sweep without losing its ends: the first call, the last one and anything past it are cut
// for each kind. Between them the kind shifts the turn, so with stride 4 call 6 is cut for kind 2
// (8 % 4 is 0) and call 7 for kind 1, and different kinds cover different calls.
bool CutsAt(int call, int kind, int last) {
  // Read once, at the first call; a later change of the environment has no effect in this process.
  static const int stride = [] {
    const char* text = std::getenv("VANTOR_MEMORY_SWEEP_STRIDE");
    const int n = text == nullptr ? 1 : std::atoi(text);
    return n >= 1 ? n : 1;
  }();
  return stride == 1 || call == 1 || call >= last || (call + kind) % stride == 0;
}

// Accepts the first `count` entries of StartVersions: with 2, "1.10 A11" and "1.12 A3". When the
// variable is unset the count is the whole list, and a version that is not listed gets the index
// past its end and is refused.
bool WindowsRulesSweepFrom(const std::string& version) {
  static const size_t count = [] {
    const char* text = std::getenv("VANTOR_WINDOWS_RULES_START_VERSIONS");
    const int n = text == nullptr ? 0 : std::atoi(text);
    return n >= 1 ? static_cast<size_t>(n) : StartVersions().size();
  }();
  const std::vector<std::string>& versions = StartVersions();
  const auto at = std::find(versions.begin(), versions.end(), version);
  return static_cast<size_t>(at - versions.begin()) < count;
}

// "1.12 A19" becomes "112A19".
std::string VersionTestName(std::string_view version) {
  std::string name;
  for (char c : version) {
    if (c != ' ' && c != '.') name += c;
  }
  return name;
}

// The order matters to WindowsRulesSweepFrom, which takes versions from the front.
const std::vector<std::string>& StartVersions() {
  static const std::vector<std::string> versions = {"1.10 A11", "1.12 A3", "1.12 A19",
                                                    "1.12 A37"};
  return versions;
}

// Everything but the directory and the version is fixed here, the seed included, so boards differ
// between sweeps only by their start version. Throws when the sample cannot be written.
void WriteSweepBoard(const std::string& directory, const std::string& version) {
  sample::SampleOptions options;
  options.dir = directory;
  options.version = version;
  options.seed = 11;
  options.users = 4;
  options.mbases = 2;
  options.fbases = 2;
  options.per_base = 3;
  options.events = 2;
  options.servers = 2;
  std::string message;
  if (!sample::WriteInstallation(options, message)) throw std::runtime_error(message);
  // Neighbouring files get different modes, 0600 and 0640 in turn, so that an upgrade which gives
  // a file some default mode shows up in ModeDifference.
  int turn = 0;
  for (const auto& [name, bytes] : SnapshotTree(directory)) {
    const auto mode = turn++ % 2 == 0 ? fs::perms(0600) : fs::perms(0640);
    fs::permissions(directory + name, mode, fs::perm_options::replace);
  }
}

// Ways for a run to end early other than a crash. An ending either puts a directory where the
// upgrade expects a file, which stays in place for the next run too, or carries fault rules, which
// are dropped before the next run. MakeSweepBoard expects exit status 0 for the first sort and a
// failure for the second.
const std::vector<SweepEnding>& UnhappyEndings() {
  static const std::vector<SweepEnding> endings = {
      {"ThemeEndsTheRun", {"data/theme.dat"}, {}, {"1.10 A11", "1.12 A3"}},
      // Rung 1's lastread step retries the user file for two seconds.
      {"ScanStepFails", {"data/users.dat"}, {}, {"1.10 A11", "1.12 A3", "1.12 A19"}, "1.12 A19"},
      // Killed only where rung 4 comes first: the rungs before it are the
      // plain sweep's.
      {"BatchStepFails", {"data/users.new"}, {}, {}, "1.12 A37"},
      // The first stamp of the run; the write lands nothing.
      {"StampFails", {}, {"write:vantor.dat:1:5"}, {}},
      // Users go in first, message bases fail.
      {"CommitFails", {}, {"rename:mbases.new:1+:5"}, {}, "1.12 A37"},
  };
  return endings;
}

void WriteSweepBoard(const std::string& directory, const std::string& version,
                     const SweepEnding& ending) {
  WriteSweepBoard(directory, version);
  for (const std::string& name : ending.directories) {
    // Removing a name that does not exist is no error, so an ending may also block a file that
    // only the upgrade would create. The parent directory must be there already.
    fs::remove(directory + name);
    fs::create_directory(directory + name);
  }
}

// The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops whatever
// else the library may report.
Modes ModesOnDisk(const std::string& directory) {
  Modes modes;
  for (const auto& [name, bytes] : SnapshotTree(directory)) {
    modes[name] = static_cast<uint32_t>(fs::status(directory + name).permissions()) & 07777;
  }
  return modes;
}

// The read-only flag is folded into the mode value, so a file that lost or gained it is found by
// the same comparison as a changed mode.
Modes ModesInMemory(const MemoryEnv& env, const std::string& directory) {
  Modes modes;
  for (const auto& [name, bytes] : env.Snapshot(directory)) {
    modes[name] = env.ModeOf(directory + name) | (env.IsReadOnly(directory + name) ? kReadOnly : 0);
  }
  return modes;
}

// Looks only at names present on both sides. A missing or extra file is left to TreeDifference, so
// callers compare the trees as well.
std::string ModeDifference(const Modes& expected, const Modes& actual) {
  for (const auto& [name, mode] : expected) {
    auto it = actual.find(name);
    if (it != actual.end() && it->second != mode) {
      char text[64];
      std::snprintf(text, sizeof text, " has mode %04o instead of %04o", it->second, mode);
      return name + text;
    }
  }
  return "";
}

// Prepares the image and does a trial run on a copy, so that the sweep knows how many calls there
// are to cut and what must come out. Throws when the board cannot be built or the trial run does
// not end as the ending demands, since a sweep against a wrong expectation would prove nothing.
SweepBoard MakeSweepBoard(const std::string& version, SweepPlatform platform,
                          const SweepEnding& ending,
                          const std::function<void(const std::string&)>& reshape) {
  SweepBoard board;
  board.version = version;
  ScratchDir dir;
  WriteSweepBoard(dir.path(), version, ending);
  // Has to come before LoadTree, or the changes would stay on disk and never reach the image.
  if (reshape) reshape(dir.path());
  board.root = dir.path();
  if (!board.image.LoadTree(board.root)) throw std::runtime_error("cannot load " + board.root);
  switch (platform) {
    case SweepPlatform::kOneFileSystem:
      break;
    case SweepPlatform::kThreeFileSystems:
      board.image.SetFileSystem(board.root + "data", 2);
      board.image.SetFileSystem(board.root + "msgs", 3);
      break;
    case SweepPlatform::kNoHardLinks:
      board.image.hard_links_supported = false;
      break;
    case SweepPlatform::kWindowsRules:
      board.image.windows_rules = true;
      // Read-only files that the ladder keeps and replaces.
      for (const char* name : {"data/groups_g.dat", "data/fbase002.scn"}) {
        board.image.SetReadOnly(board.root + name);
      }
      break;
  }
  // The upgrade is started without a path, so the current directory is what points it to the
  // board.
  board.image.SetCurrentDirectory(board.root);
  // The rules become part of the image and are copied with it into each run; plain_next_run
  // reminds the sweeps to clear them before the run that must succeed.
  for (const std::string& text : ending.faults) {
    FaultRule rule;
    if (!ParseFaultRule(text, &rule)) throw std::runtime_error("bad fault rule " + text);
    board.image.faults.push_back(rule);
  }
  board.plain_next_run = !ending.faults.empty();
  MemoryEnv run = board.image;
  const int status = RunUpgradeIn(run);
  // A run ended by a fault rule fails; one ended by the board does not.
  if (status != 0 && !board.plain_next_run) {
    throw std::runtime_error("uninterrupted run failed: " + run.output);
  }
  // Taken before the plain run below, because the sweep cuts only the first run and needs the
  // calls of that one alone.
  board.changing_calls = run.changing_calls();
  // With fault rules the expected state is that of a failed run followed by a plain one, so the
  // first must fail and the second must not.
  if (board.plain_next_run) {
    if (status == 0) throw std::runtime_error("the fault rules changed nothing: " + run.output);
    run.faults.clear();
    if (RunUpgradeIn(run) != 0) throw std::runtime_error("plain run failed: " + run.output);
  }
  board.expected = run.Snapshot(board.root);
  board.expected_modes = ModesInMemory(run, board.root);
  return board;
}

std::string Describe(const SweepFinding& finding) {
  std::string text = finding.version + ", " + finding.crash + " at call " +
                     std::to_string(finding.call) + " (" + finding.call_text + ")";
  // A recovery_call of 0 marks a finding with a single cut; calls count from 1.
  if (finding.recovery_call != 0) {
    text += ", then at call " + std::to_string(finding.recovery_call) + " of the next run (" +
            finding.recovery_call_text + ")";
  }
  return text + ": " + finding.difference;
}

// Merges the two lists by name, which needs both in ascending order, and stops at the first
// difference. With a, c expected and a, b, c found, the second step sees b before c and reports b
// as left behind.
std::string TreeDifference(const Tree& expected, const Tree& actual) {
  size_t i = 0;
  size_t j = 0;
  while (i < expected.size() || j < actual.size()) {
    if (j == actual.size() || (i < expected.size() && expected[i].first < actual[j].first)) {
      return expected[i].first + " missing";
    }
    if (i == expected.size() || actual[j].first < expected[i].first) {
      return actual[j].first + " left behind (" + std::to_string(actual[j].second.size()) +
             " bytes)";
    }
    const Bytes& want = expected[i].second;
    const Bytes& got = actual[j].second;
    if (want != got) {
      // If one content is the start of the other, this ends at the shorter length: 10 bytes where
      // 12 were wanted, otherwise equal, differ first at byte 10.
      size_t at = 0;
      while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
      return expected[i].first + " differs: " + std::to_string(got.size()) + " bytes instead of " +
             std::to_string(want.size()) + ", first at byte " + std::to_string(at);
    }
    ++i;
    ++j;
  }
  return "";
}

const char* CrashName(CrashKind kind) {
  switch (kind) {
    case CrashKind::kKill:
      return "kill";
    case CrashKind::kPowerLoss:
      return "power loss";
    case CrashKind::kPowerLossKeepingPrefix:
      return "power loss keeping a prefix";
    case CrashKind::kPowerLossKeepingSomeNames:
      return "power loss keeping some names";
  }
  return "";
}

namespace {

// The second, plain run and its comparison; "" when it ended as expected.
std::string FinishAndCompare(const SweepBoard& board, MemoryEnv& env) {
  // The caller must have applied the crash and cleared any fault rules already. Modes are compared
  // only once the trees match, because ModeDifference passes over missing names.
  const int status = RunUpgradeIn(env);
  if (status != 0) {
    return "exit status " + std::to_string(status) + " of the next run, output:\n" + env.output;
  }
  std::string difference = TreeDifference(board.expected, env.Snapshot(board.root));
  if (difference.empty()) difference = ModeDifference(board.expected_modes, ModesInMemory(env, board.root));
  return difference;
}

}  // namespace

// Each cut starts from a fresh copy of the image, so cuts do not affect one another. Every
// `recovery_stride`-th call (0 for none) also has its recovery cut, at up to `recovery_calls`
// calls. `runs` counts the comparisons made, nested ones included.
SweepResult SweepInMemory(const SweepBoard& board, int recovery_stride, int recovery_calls) {
  SweepResult result;
  std::vector<SweepFinding>& findings = result.findings;
  const CrashKind kinds[] = {CrashKind::kKill, CrashKind::kPowerLoss,
                             CrashKind::kPowerLossKeepingPrefix,
                             CrashKind::kPowerLossKeepingSomeNames};
  // One past the last call: the power is cut after the run has ended, with
  // whatever it had not synced.
  for (int call = 1; call <= board.changing_calls + 1; ++call) {
    for (CrashKind kind : kinds) {
      // A kill loses nothing that the run has already done, so after the end of the run only a
      // power cut is of interest.
      if (call > board.changing_calls && kind == CrashKind::kKill) continue;
      if (!CutsAt(call, static_cast<int>(kind), board.changing_calls)) continue;
      MemoryEnv env = board.image;
      // Only this kind of cut needs the names after every change.
      env.keep_name_history = kind == CrashKind::kPowerLossKeepingSomeNames;
      env.StopAtCall(call);
      RunUpgradeIn(env);
      SweepFinding finding;
      finding.version = board.version;
      finding.crash = CrashName(kind);
      finding.call = call;
      // At the call past the last one the run ends by itself before the stop is reached.
      finding.call_text = env.stopped() ? env.stopped_call() : "after the run";
      // The call number doubles as the seed, so a finding can be repeated from what Describe
      // prints.
      env.Crash(kind, static_cast<uint64_t>(call));
      env.keep_name_history = false;
      if (board.plain_next_run) env.faults.clear();
      // Kept before FinishAndCompare moves env on, as each nested cut needs the state right after
      // the crash.
      const MemoryEnv crashed = env;
      finding.difference = FinishAndCompare(board, env);
      ++result.runs;
      if (!finding.difference.empty()) findings.push_back(finding);

      // The test for 0 has to stand before the remainder, which would otherwise divide by zero.
      // With a stride of 5, the power losses at calls 5, 10, 15 and so on are followed up.
      if (kind != CrashKind::kPowerLoss || recovery_stride == 0 || call % recovery_stride != 0) {
        continue;
      }
      // The run after the crash is itself cut short, at each of its calls.
      for (int second = 1; second <= recovery_calls; ++second) {
        MemoryEnv again = crashed;
        again.StopAtCall(second);
        RunUpgradeIn(again);
        // The recovery ended before reaching this call, so higher numbers would not stop it
        // either.
        if (!again.stopped()) break;
        // Copies the version and the first cut; the difference is replaced below by that of the
        // third run.
        SweepFinding nested = finding;
        nested.recovery_call = second;
        nested.recovery_call_text = again.stopped_call();
        again.Crash(CrashKind::kPowerLoss, static_cast<uint64_t>(second));
        nested.difference = FinishAndCompare(board, again);
        ++result.runs;
        if (!nested.difference.empty()) findings.push_back(nested);
      }
    }
  }
  return result;
}

// Lets the run end and then varies only the seed, to try many outcomes of what a power cut keeps
// of unsynced data and names. SweepInMemory tries a single seed at that point.
SweepResult CutAfterTheRun(const SweepBoard& board, int seeds) {
  SweepResult result;
  for (CrashKind kind :
       {CrashKind::kPowerLossKeepingPrefix, CrashKind::kPowerLossKeepingSomeNames}) {
    for (int seed = 1; seed <= seeds; ++seed) {
      MemoryEnv env = board.image;
      env.keep_name_history = kind == CrashKind::kPowerLossKeepingSomeNames;
      RunUpgradeIn(env);
      env.Crash(kind, static_cast<uint64_t>(seed));
      env.keep_name_history = false;
      if (board.plain_next_run) env.faults.clear();
      SweepFinding finding;
      finding.version = board.version;
      finding.crash = CrashName(kind) + std::string(", seed ") + std::to_string(seed);
      finding.call_text = "after the run";
      finding.difference = FinishAndCompare(board, env);
      ++result.runs;
      if (!finding.difference.empty()) result.findings.push_back(finding);
    }
  }
  return result;
}

// Runs the upgrade as a real process, once to count its calls and then once for each chosen call
// with a crash rule, followed by a plain run. The same directory serves all runs and is put back
// each time. Kills only: the disk keeps all that the process wrote.
SweepResult SweepKilled(const std::string& runner, const std::string& version,
                        const SweepEnding& ending, int stride) {
  // One fixed time for all runs, so that anything the upgrade dates comes out the same in the
  // expected tree and in each cut one.
  const std::string now = "--now=2026-12-20 10:30:00";
  ScratchDir dir;
  auto run = [&](const std::vector<std::string>& rules, std::string* errors) {
    std::vector<std::string> args = {now};
    args.insert(args.end(), rules.begin(), rules.end());
    return RunProgram(runner, args, dir.path(), errors);
  };
  WriteSweepBoard(dir.path(), version, ending);
  const Tree original = SnapshotTree(dir.path());
  const Modes original_modes = ModesOnDisk(dir.path());
  // Empties the directory first, so that leftovers of the previous cut cannot pass into the next.
  // The blocking directories come after the files because create_directory does not make missing
  // parents.
  auto restore = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original) {
      WriteFileBytes(dir / name, bytes);
      fs::permissions(dir / name, fs::perms(original_modes.at(name)), fs::perm_options::replace);
    }
    for (const std::string& name : ending.directories) fs::create_directory(dir.path() + name);
  };
  const bool plain_next_run = !ending.faults.empty();
  // The crash rule first: it counts every call, those that a fault rule
  // fails too.
  auto faulty = [&](const std::string& crash) {
    std::vector<std::string> rules = {crash};
    rules.insert(rules.end(), ending.faults.begin(), ending.faults.end());
    return rules;
  };
  auto fail = [](const std::string& text) { throw std::runtime_error(text); };

  SweepResult result;
  std::string errors;
  // The crash call lies far beyond the end of the run; the rule is given for the count of calls
  // that the runner then prints, which is read below.
  const RunResult uninterrupted = run(faulty("crash::100000000"), &errors);
  // The run must fail exactly when the ending has fault rules.
  if ((uninterrupted.exit_status != 0) != plain_next_run) {
    fail("uninterrupted run: exit status " + std::to_string(uninterrupted.exit_status) + ", " +
         uninterrupted.output + errors);
  }
  int total = 0;
  if (std::sscanf(errors.c_str(), "file-changing calls: %d", &total) != 1) fail(errors);
  if (plain_next_run && run({}, &errors).exit_status != 0) fail("plain run failed: " + errors);
  const Tree expected = SnapshotTree(dir.path());
  const Modes expected_modes = ModesOnDisk(dir.path());

  // The step is clamped so that the last call is always cut: 10 calls with stride 4 give 1, 5, 9,
  // 10, and then 11 ends the loop. The stride must be at least 1.
  for (int call = 1; call <= total;
       call = call == total ? total + 1 : std::min(total, call + stride)) {
    restore();
    SweepFinding finding;
    finding.version = version;
    finding.crash = "kill";
    finding.call = call;
    ++result.runs;
    const RunResult killed = run(faulty("crash::" + std::to_string(call)), &errors);
    const std::string prefix = "crashed before file-changing call " + std::to_string(call) + ": ";
    // Both the status and the message must fit, or a run that failed for another reason would
    // count as killed at this call. rfind from position 0 tests whether the text starts with the
    // prefix.
    if (killed.exit_status != kCrashExitStatus || errors.rfind(prefix, 0) != 0) {
      finding.difference = "the runner did not stop there: exit status " +
                           std::to_string(killed.exit_status) + ", " + errors;
      result.findings.push_back(finding);
      continue;
    }
    // Takes the rest of the first line. Without a line end the length is still huge after the
    // subtraction, and substr stops at the end of the text.
    finding.call_text = errors.substr(prefix.size(), errors.find('\n') - prefix.size());
    const RunResult next = run({}, &errors);
    finding.difference = next.exit_status != 0
                             ? "exit status " + std::to_string(next.exit_status) +
                                   " of the next run, output:\n" + next.output
                             : TreeDifference(expected, SnapshotTree(dir.path()));
    if (finding.difference.empty()) {
      finding.difference = ModeDifference(expected_modes, ModesOnDisk(dir.path()));
    }
    if (!finding.difference.empty()) result.findings.push_back(finding);
  }
  return result;
}

// Appends, so that several sweeps can gather their findings in one file, one after another.
void AppendFindings(const std::string& path, const std::vector<SweepFinding>& findings) {
  std::ofstream out(path, std::ios::app);
  for (const SweepFinding& finding : findings) out << Describe(finding) << "\n";
}

}  // namespace vantor::testing
