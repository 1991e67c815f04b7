#include "tests/support/backup_sweep.h"

#include <stdexcept>

#include "driver/program.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

constexpr char kJournalName[] = "vantor-upgrade.journal";
constexpr char kMarkerName[] = "vantor-upgrade.restore";
constexpr char kLockName[] = "vantor-upgrade.lock";

const CrashKind kKinds[] = {CrashKind::kKill, CrashKind::kPowerLoss,
                            CrashKind::kPowerLossKeepingPrefix,
                            CrashKind::kPowerLossKeepingSomeNames};

// "" when the board in `env` holds `files` with `modes`, else the first
// difference; the lock file that a crashed run leaves counts only when
// `lock_file_counts`.
std::string Difference(const Tree& files, const Modes& modes, const MemoryEnv& env,
                       const std::string& root, bool lock_file_counts = true) {
  Tree actual = env.Snapshot(root);
  Modes actual_modes = ModesInMemory(env, root);
  if (!lock_file_counts) {
    std::erase_if(actual, [](const auto& file) { return file.first == kLockName; });
    actual_modes.erase(kLockName);
  }
  std::string difference = TreeDifference(files, actual);
  if (difference.empty()) difference = ModeDifference(modes, actual_modes);
  return difference;
}

bool Exists(MemoryEnv& env, const std::string& name) {
  return env.KindOf(name) != NameKind::kMissing;
}

// `env` stopped at `call` of a run of `args` and crashed by `kind`; the call
// it stopped at.
std::string CutShort(MemoryEnv& env, const std::vector<std::string>& args, int call,
                     CrashKind kind) {
  env.keep_name_history = kind == CrashKind::kPowerLossKeepingSomeNames;
  env.StopAtCall(call);
  RunProgramIn(env, args);
  const std::string stopped = env.stopped_call();
  env.Crash(kind, static_cast<uint64_t>(call));
  env.keep_name_history = false;
  return stopped;
}

std::string StatusText(const char* run, int status, const MemoryEnv& env) {
  return "exit status " + std::to_string(status) + " of " + run + ", output:\n" + env.output +
         env.error_output;
}

// The plain run: one uninterrupted upgrade of the backed-up board.
std::string UpgradeAsOneRun(const BackupSweepBoard& board, MemoryEnv& env) {
  const int status = RunProgramIn(env, {});
  if (status != 0) return StatusText("the plain run", status, env);
  return Difference(board.upgraded, board.upgraded_modes, env, board.root);
}

// The restore run again, and with `then_upgrade` the plain run after it.
std::string RestoreAgain(const BackupSweepBoard& board, MemoryEnv& env, bool then_upgrade) {
  const int status = RunProgramIn(env, {"--restore", board.saved});
  if (status != 0) return StatusText("the restore run again", status, env);
  std::string difference = Difference(board.original, board.original_modes, env, board.root);
  return difference.empty() && then_upgrade ? UpgradeAsOneRun(board, env) : difference;
}

// The plain run right after the cut. While the restore's mark is there it
// refuses and changes nothing; without the mark the restore had either put
// nothing back yet or was finished, and the plain run upgrades as one run.
std::string PlainRunAfterCut(const BackupSweepBoard& board, const MemoryEnv& crashed) {
  MemoryEnv env = crashed;
  if (!Exists(env, board.root + kMarkerName)) {
    const std::string difference = UpgradeAsOneRun(board, env);
    return difference.empty() ? "" : "without the mark, the plain run: " + difference;
  }
  const int status = RunProgramIn(env, {});
  if (status != 1 || env.output.find("An interrupted restore ") == std::string::npos) {
    return "the plain run did not refuse: " + StatusText("it", status, env);
  }
  Tree files = crashed.Snapshot(board.root);
  Modes modes = ModesInMemory(crashed, board.root);
  std::erase_if(files, [](const auto& file) { return file.first == kLockName; });
  modes.erase(kLockName);
  const std::string changed = Difference(files, modes, env, board.root, false);
  return changed.empty() ? "" : "the refusal changed the board: " + changed;
}

}  // namespace

int RunProgramIn(MemoryEnv& env, const std::vector<std::string>& args) {
  return RunProcessIn(env, [&] { return vantor::RunProgram(args); });
}

bool RefusesCutShortBackup(const std::string& error_output) {
  return error_output.find("holds no backup to restore") != std::string::npos ||
         error_output.find("holds an unfinished backup") != std::string::npos;
}

BackupSweepBoard MakeBackupSweepBoard(const std::string& version, bool file_systems_apart) {
  BackupSweepBoard board;
  board.version = version;
  ScratchDir dir;
  board.root = dir / "board/";
  board.saved = dir / "saved";
  MakeDirectory(board.root);
  WriteSweepBoard(board.root, version);
  if (!board.image.LoadTree(board.root)) throw std::runtime_error("cannot load " + board.root);
  board.image.SetCurrentDirectory(board.root);
  if (file_systems_apart) {
    board.image.SetFileSystem(board.root + "data", 2);
    board.image.SetFileSystem(board.root + "msgs", 3);
    board.image.SetFileSystem(board.saved, 4);
  }
  board.original = board.image.Snapshot(board.root);
  board.original_modes = ModesInMemory(board.image, board.root);
  MemoryEnv plain = board.image;
  if (RunProgramIn(plain, {}) != 0) throw std::runtime_error("plain run failed: " + plain.output);
  board.upgraded = plain.Snapshot(board.root);
  board.upgraded_modes = ModesInMemory(plain, board.root);
  board.upgrade_calls = plain.changing_calls();
  MemoryEnv backup = board.image;
  if (RunProgramIn(backup, {"--backup", board.saved}) != 0 ||
      !Difference(board.upgraded, board.upgraded_modes, backup, board.root).empty()) {
    throw std::runtime_error("the backup and its upgrade failed: " + backup.output);
  }
  board.backup_calls = backup.changing_calls();
  return board;
}

SweepResult SweepBackupInMemory(const BackupSweepBoard& board, bool into_the_upgrade) {
  SweepResult result;
  // The lock, then the backup's own calls; the upgrade's after them.
  const int backup_end = board.backup_calls - board.upgrade_calls + 1;
  const int last = into_the_upgrade ? board.backup_calls : backup_end + 1;
  for (int call = 1; call <= last; ++call) {
    for (CrashKind kind : kKinds) {
      // Inside the upgrade the restore puts back every file whatever the
      // cut left: the cuts that leave the most varied boards are enough.
      if (call > backup_end && kind != CrashKind::kPowerLossKeepingSomeNames) continue;
      if (!CutsAt(call, static_cast<int>(kind), last)) continue;
      MemoryEnv env = board.image;
      SweepFinding finding;
      finding.version = board.version;
      finding.crash = std::string(CrashName(kind)) + " in --backup";
      finding.call = call;
      finding.call_text = CutShort(env, {"--backup", board.saved}, call, kind);
      ++result.runs;
      const int status = RunProgramIn(env, {"--restore", board.saved});
      const bool refused =
          status == 2 && call <= backup_end && RefusesCutShortBackup(env.error_output);
      std::vector<std::string> saved;
      env.ListDirectory(board.saved, &saved);
      if (status != 0 && !refused) {
        finding.difference = StatusText("the restore", status, env);
      } else if (refused && !saved.empty() &&
                 env.error_output.find("holds an unfinished backup") == std::string::npos) {
        // A directory the backup wrote into must say that it is unfinished.
        finding.difference = "refused without a word of the unfinished backup: " +
                             env.error_output;
      } else {
        finding.difference =
            Difference(board.original, board.original_modes, env, board.root, !refused);
        if (finding.difference.empty() && call <= backup_end) {
          finding.difference = UpgradeAsOneRun(board, env);
        }
      }
      if (!finding.difference.empty()) result.findings.push_back(finding);
    }
  }
  return result;
}

SweepResult SweepRestoreInMemory(const BackupSweepBoard& board, int nested_stride) {
  SweepResult result;
  // An upgrade killed before the stamp of the rung under way in its middle:
  // every file of that rung is changed, its journal armed. Then everything
  // it left reaches the disk, so that only the restore's own writes can be
  // lost.
  const int middle = board.backup_calls - board.upgrade_calls / 2;
  MemoryEnv interrupted;
  bool before_stamp = false;
  for (int call = middle; call < board.backup_calls && !before_stamp; ++call) {
    interrupted = board.image;
    before_stamp = CutShort(interrupted, {"--backup", board.saved}, call, CrashKind::kKill) ==
                   "write " + board.root + "vantor.dat";
  }
  if (!before_stamp || !Exists(interrupted, board.root + kJournalName)) {
    throw std::runtime_error("no stamp after the middle of the upgrade");
  }
  interrupted.MakeDurable();
  MemoryEnv whole = interrupted;
  if (RunProgramIn(whole, {"--restore", board.saved}) != 0) {
    throw std::runtime_error("the restore failed: " + whole.output);
  }
  const int restore_calls = whole.changing_calls();
  for (int call = 1; call <= restore_calls; ++call) {
    for (CrashKind kind : kKinds) {
      if (!CutsAt(call, static_cast<int>(kind), restore_calls)) continue;
      MemoryEnv env = interrupted;
      SweepFinding finding;
      finding.version = board.version;
      finding.crash = std::string(CrashName(kind)) + " in --restore";
      finding.call = call;
      finding.call_text = CutShort(env, {"--restore", board.saved}, call, kind);
      const MemoryEnv crashed = env;
      ++result.runs;
      finding.difference = PlainRunAfterCut(board, crashed);
      // The restored board is compared whole; the plain run after it once
      // for each call.
      if (finding.difference.empty()) {
        finding.difference = RestoreAgain(board, env, kind == CrashKind::kPowerLoss);
      }
      if (!finding.difference.empty()) result.findings.push_back(finding);

      if (kind != CrashKind::kPowerLoss || nested_stride == 0 || call % nested_stride != 0) {
        continue;
      }
      // The restore after the cut is itself cut short, at each of its calls.
      for (int second = 1;; ++second) {
        MemoryEnv again = crashed;
        again.StopAtCall(second);
        RunProgramIn(again, {"--restore", board.saved});
        if (!again.stopped()) break;
        SweepFinding nested = finding;
        nested.recovery_call = second;
        nested.recovery_call_text = again.stopped_call();
        again.Crash(CrashKind::kPowerLoss, static_cast<uint64_t>(second));
        ++result.runs;
        nested.difference = RestoreAgain(board, again, false);
        if (!nested.difference.empty()) result.findings.push_back(nested);
      }
    }
  }
  return result;
}

}  // namespace vantor::testing
