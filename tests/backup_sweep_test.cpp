// The operator's backup and restore killed at their file-changing calls,
// through real processes. A backup killed at any call, then the restore:
// the backed-up board, or, when the backup never became whole, a restore
// that refuses and a board the plain run upgrades as one run. A restore
// killed at any call, then the restore again: the backed-up board exactly;
// the plain run after it: the files of one uninterrupted upgrade of that
// board. The same sweeps run in memory with power cuts as well as kills.
// VANTOR_CRASH_SWEEPS=0 switches the sweeps off, and
// VANTOR_KILL_SWEEP_STRIDE=<n> makes the process sweeps kill at every n-th
// call only (and at the last).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/backup_sweep.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/fault_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

const char kNow[] = "--now=2026-12-20 10:30:00";
const char kAllCalls[] = "crash::100000000";

// The files and their modes: what a restore must give back.
struct BoardState {
  Tree files;
  Modes modes;
};

// The lock file that a killed run leaves comes and goes with the next run.
BoardState WithoutLockFile(BoardState state) {
  std::erase_if(state.files, [](const auto& file) { return file.first == "vantor-upgrade.lock"; });
  state.modes.erase("vantor-upgrade.lock");
  return state;
}

// "" when the board holds exactly `expected`, else the first difference; a
// lock file counts only when `lock_file_counts`.
std::string StateDifference(const BoardState& expected, const std::string& root,
                            bool lock_file_counts = true) {
  BoardState actual{SnapshotTree(root), ModesOnDisk(root)};
  if (!lock_file_counts) actual = WithoutLockFile(std::move(actual));
  std::string difference = TreeDifference(expected.files, actual.files);
  if (difference.empty()) difference = ModeDifference(expected.modes, actual.modes);
  return difference;
}

class BackupSweepTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!CrashSweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
    MakeDirectory(Board());
    WriteSweepBoard(Board(), GetParam());
    original_ = State();
    std::string errors;
    const RunResult bare = Run({kAllCalls}, {}, &errors);
    ASSERT_EQ(bare.exit_status, 0) << bare.output << errors;
    ASSERT_EQ(std::sscanf(errors.c_str(), "file-changing calls: %d", &bare_calls_), 1) << errors;
    upgraded_ = State();
    PutBoard(original_);
  }

  std::string Board() const { return dir_ / "board/"; }
  std::string Saved() const { return dir_ / "saved"; }
  BoardState State() const { return {SnapshotTree(Board()), ModesOnDisk(Board())}; }

  RunResult Run(const std::vector<std::string>& rules, const std::vector<std::string>& program_args,
                std::string* errors) {
    std::vector<std::string> args = {kNow};
    args.insert(args.end(), rules.begin(), rules.end());
    args.push_back("--");
    args.insert(args.end(), program_args.begin(), program_args.end());
    return RunProgram(VANTOR_FAULT_RUNNER_BIN, args, Board(), errors);
  }
  // The calls of an uninterrupted run of `program_args`, which must succeed.
  int CountCalls(const std::vector<std::string>& program_args) {
    std::string errors;
    const RunResult run = Run({kAllCalls}, program_args, &errors);
    int calls = 0;
    EXPECT_EQ(run.exit_status, 0) << run.output << errors;
    EXPECT_EQ(std::sscanf(errors.c_str(), "file-changing calls: %d", &calls), 1) << errors;
    return calls;
  }
  // Killed at `call`; false, with a finding, when the runner did not stop
  // there.
  bool Kill(int call, const std::vector<std::string>& program_args, SweepFinding* finding) {
    std::string errors;
    const RunResult killed = Run({"crash::" + std::to_string(call)}, program_args, &errors);
    const std::string prefix = "crashed before file-changing call " + std::to_string(call) + ": ";
    if (killed.exit_status != kCrashExitStatus || errors.rfind(prefix, 0) != 0) {
      finding->difference = "the runner did not stop there: exit status " +
                            std::to_string(killed.exit_status) + ", " + errors;
      return false;
    }
    finding->call_text = errors.substr(prefix.size(), errors.find('\n') - prefix.size());
    return true;
  }
  // The plain run after the board was given back: one uninterrupted upgrade.
  std::string UpgradeAsOneRun() {
    std::string errors;
    const RunResult bare = Run({}, {}, &errors);
    if (bare.exit_status != 0) {
      return "exit status " + std::to_string(bare.exit_status) + " of the plain run, output:\n" +
             bare.output;
    }
    return StateDifference(upgraded_, Board());
  }
  // The board's directories stay the same ones: a journal in `state` names
  // them by identity, and would be refused in directories made anew.
  void PutBoard(const BoardState& state) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(Board())) {
      if (entry.is_symlink() || !entry.is_directory()) files.push_back(entry.path());
    }
    for (const fs::path& file : files) fs::remove(file);
    for (const auto& [name, bytes] : state.files) {
      WriteFileBytes(Board() + name, bytes);
      fs::permissions(Board() + name, fs::perms(state.modes.at(name)), fs::perm_options::replace);
    }
  }
  void Report(const std::string& sweep, int runs, const std::vector<SweepFinding>& findings) {
    std::printf("%s from %s: %zu of %d interrupted runs did not end as expected\n",
                sweep.c_str(), GetParam().c_str(), findings.size(), runs);
    if (findings.empty()) return;
    std::string text = sweep + " from " + GetParam() + ": " + std::to_string(findings.size()) +
                       " of " + std::to_string(runs) + " interrupted runs did not end as expected";
    for (size_t i = 0; i < findings.size() && i < 12; ++i) text += "\n  " + Describe(findings[i]);
    ADD_FAILURE() << text;
  }

  ScratchDir dir_;
  BoardState original_;
  BoardState upgraded_;
  int bare_calls_ = 0;
};

// The calls a sweep kills at: every `stride`-th up to `dense`, every
// `sparse`-th after it, and the last.
std::vector<int> SweptCalls(int total, int stride, int dense = 0, int sparse = 1) {
  std::vector<int> calls;
  for (int call = stride; call < total; call += call < dense ? stride : stride * sparse) {
    calls.push_back(call);
  }
  calls.push_back(total);
  return calls;
}

// Every fourth call of a sweep, and its last.
bool EveryFourth(int call, int total) { return call % 4 == 0 || call == total; }

// Before the backup is whole nothing of the board has changed, and its
// restore must say so; once its manifest is on the disk, the restore gives
// the board back from wherever the upgrade was stopped.
TEST_P(BackupSweepTest, KilledBackupThenRestore) {
  const int total = CountCalls({"--backup", Saved()});
  // The lock, then the backup's own calls, then the upgrade's.
  const int backup_end = total - bare_calls_ + 1;
  ASSERT_EQ(StateDifference(upgraded_, Board()), "") << "the upgrade after the backup differs";
  std::vector<SweepFinding> findings;
  // Every call of the backup itself; of the upgrade after it every third,
  // as the in-memory sweep below covers each of them.
  const std::vector<int> calls = SweptCalls(total, KillSweepStride(), backup_end + 1, 3);
  for (int call : calls) {
    PutBoard(original_);
    fs::remove_all(Saved());
    SweepFinding finding;
    finding.version = GetParam();
    finding.crash = "kill of --backup";
    finding.call = call;
    if (!Kill(call, {"--backup", Saved()}, &finding)) {
      findings.push_back(finding);
      continue;
    }
    std::string errors;
    const RunResult restored = Run({}, {"--restore", Saved()}, &errors);
    const bool refused = restored.exit_status == 2 && RefusesCutShortBackup(errors);
    if (restored.exit_status != 0 && !(refused && call <= backup_end)) {
      finding.difference = "exit status " + std::to_string(restored.exit_status) +
                           " of the restore: " + restored.output + errors;
    } else {
      // A restore that refuses leaves the lock file of the killed run.
      finding.difference = StateDifference(original_, Board(), !refused);
      // A backup stopped before the upgrade began leaves a board the plain
      // run upgrades as one run, whether or not it can be restored. The
      // board is compared whole already; the run itself at every fourth call
      // (the in-memory sweep runs it at each).
      if (finding.difference.empty() && call <= backup_end && EveryFourth(call, total)) {
        finding.difference = UpgradeAsOneRun();
      }
    }
    if (!finding.difference.empty()) findings.push_back(finding);
  }
  Report("killed backup, then restore", static_cast<int>(calls.size()), findings);
}

// The restore undoes an upgrade that a kill stopped inside a rung, with its
// journal armed and originals kept; it is itself killed at each call.
TEST_P(BackupSweepTest, KilledRestoreThenRestoreAgain) {
  const int total_backup = CountCalls({"--backup", Saved()});
  // Killed before the stamp of the rung under way in the middle of the
  // upgrade: every file of that rung is changed, and its journal armed.
  const int middle = total_backup - bare_calls_ / 2;
  for (int nth = 1;; ++nth) {
    PutBoard(original_);
    fs::remove_all(Saved());
    std::string errors;
    const RunResult killed = Run({"crash:vantor.dat:" + std::to_string(nth)}, {"--backup", Saved()},
                                 &errors);
    ASSERT_EQ(killed.exit_status, kCrashExitStatus) << "no stamp after call " << middle;
    int call = 0;
    char text[64] = {};
    ASSERT_EQ(std::sscanf(errors.c_str(), "crashed before file-changing call %d: %63[^\n]", &call,
                          text),
              2)
        << errors;
    if (call >= middle && std::string(text) == "write vantor.dat") break;
  }
  ASSERT_TRUE(FileExists(Board() + "vantor-upgrade.journal"));
  const BoardState interrupted = State();

  const int total = CountCalls({"--restore", Saved()});
  ASSERT_EQ(StateDifference(original_, Board()), "");
  std::vector<SweepFinding> findings;
  const std::vector<int> calls = SweptCalls(total, KillSweepStride());
  for (int call : calls) {
    PutBoard(interrupted);
    SweepFinding finding;
    finding.version = GetParam();
    finding.crash = "kill of --restore";
    finding.call = call;
    if (!Kill(call, {"--restore", Saved()}, &finding)) {
      findings.push_back(finding);
      continue;
    }
    std::string errors;
    // The board after the restore run again is compared whole; the plain
    // runs around it at every fourth call (the in-memory sweep runs them at
    // each).
    const bool plain_runs = EveryFourth(call, total);
    if (!FileExists(Board() + "vantor-upgrade.restore")) {
      // Without it nothing was put back yet, or all of it: the upgrade runs
      // as one run.
      const BoardState killed = State();
      finding.difference = UpgradeAsOneRun();
      if (!finding.difference.empty()) finding.difference = "without the mark: " + finding.difference;
      PutBoard(killed);
    } else if (plain_runs) {
      // While its mark is there the upgrade refuses, and changes nothing.
      const BoardState half = WithoutLockFile(State());
      const RunResult bare = Run({}, {}, &errors);
      if (bare.exit_status != 1 ||
          bare.output.find("An interrupted restore ") == std::string::npos) {
        finding.difference = "the plain run did not refuse: exit status " +
                             std::to_string(bare.exit_status) + ", output:\n" + bare.output;
      } else {
        finding.difference = StateDifference(half, Board(), false);
        if (!finding.difference.empty()) finding.difference = "the refusal changed " + finding.difference;
      }
    }
    if (finding.difference.empty()) {
      const RunResult again = Run({}, {"--restore", Saved()}, &errors);
      finding.difference = again.exit_status != 0
                               ? "exit status " + std::to_string(again.exit_status) +
                                     " of the restore run again: " + again.output + errors
                               : StateDifference(original_, Board());
    }
    if (finding.difference.empty() && plain_runs) finding.difference = UpgradeAsOneRun();
    if (!finding.difference.empty()) findings.push_back(finding);
  }
  Report("killed restore, then restore and upgrade", static_cast<int>(calls.size()), findings);
}

// In memory, with the power cuts too: kills, cuts, cuts keeping part of the
// unsynced writes, cuts keeping some of the unsynced names; for a sample of
// the restore's calls the restore after the cut is cut in its turn.
class BackupPowerLossSweepTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!CrashSweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
    if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  }
  void Report(const std::string& sweep, const SweepResult& result) {
    std::printf("%s from %s: %zu of %d interrupted runs did not end as expected\n",
                sweep.c_str(), GetParam().c_str(), result.findings.size(), result.runs);
    if (result.findings.empty()) return;
    std::string text = sweep + " from " + GetParam() + ": " +
                       std::to_string(result.findings.size()) + " of " +
                       std::to_string(result.runs) + " interrupted runs did not end as expected";
    for (size_t i = 0; i < result.findings.size() && i < 12; ++i)
      text += "\n  " + Describe(result.findings[i]);
    ADD_FAILURE() << text;
  }
};

TEST_P(BackupPowerLossSweepTest, BackupAndRestoreCutAtEveryCall) {
  const BackupSweepBoard board = MakeBackupSweepBoard(GetParam());
  Report("backup cut short, then restore", SweepBackupInMemory(board, true));
  Report("restore cut short, then restore and upgrade", SweepRestoreInMemory(board, 20));
}

// Every file system the restore put files back on must be synced before
// its mark goes, and the backup's own before the upgrade starts (so the
// backup is cut in its own calls only).
class BackupPowerLossSweepApartTest : public BackupPowerLossSweepTest {};

TEST_P(BackupPowerLossSweepApartTest, OnFourFileSystems) {
  const BackupSweepBoard board = MakeBackupSweepBoard(GetParam(), true);
  Report("backup cut short, then restore, on four file systems",
         SweepBackupInMemory(board, false));
  Report("restore cut short, then restore and upgrade, on four file systems",
         SweepRestoreInMemory(board, 20));
}

// The whole ladder is enough.
INSTANTIATE_TEST_SUITE_P(FromTheFirstVersion, BackupPowerLossSweepApartTest,
                         ::testing::Values(StartVersions().front()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return VersionTestName(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(FromEveryStartVersion, BackupPowerLossSweepTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return VersionTestName(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(FromEveryStartVersion, BackupSweepTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return VersionTestName(info.param);
                         });

}  // namespace
}  // namespace vantor::testing
