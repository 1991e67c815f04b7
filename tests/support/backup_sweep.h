// Power-loss sweeps over the operator's backup and restore, in memory: the
// backup or the restore is stopped at each file-changing call, hit by each
// kind of crash there, and the board is then restored again; the restore
// must give the backed-up board back exactly, and the plain run after it
// must leave the files of one uninterrupted upgrade of that board.
#pragma once

#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"

namespace vantor::testing {

// The whole program with `args` on `env` as one process, as RunUpgradeIn
// runs the upgrade; the exit status.
int RunProgramIn(MemoryEnv& env, const std::vector<std::string>& args);

// Whether a restore's error output refuses a backup that was cut short before
// it was whole: one that left nothing to go by, or its mark of being
// unfinished.
bool RefusesCutShortBackup(const std::string& error_output);

struct BackupSweepBoard {
  std::string version;
  std::string root;   // absolute, ends with "/"
  std::string saved;  // the backup directory, beside the board
  MemoryEnv image;    // before any run, everything durable
  Tree original;
  Modes original_modes;
  // After one uninterrupted plain run.
  Tree upgraded;
  Modes upgraded_modes;
  // File-changing calls of the plain run and of the backup with its upgrade.
  int upgrade_calls = 0;
  int backup_calls = 0;
};
// With `file_systems_apart`, the root, "data/", "msgs/" and the backup
// directory are each on a file system of their own.
BackupSweepBoard MakeBackupSweepBoard(const std::string& version, bool file_systems_apart = false);

// "--backup" cut at every call of the backup (with `into_the_upgrade`, of
// the upgrade after it too), then "--restore": the board as it was backed
// up; or, where the backup was not whole yet, a restore that refuses with
// status 2 and a board that the plain run upgrades as one run.
SweepResult SweepBackupInMemory(const BackupSweepBoard& board, bool into_the_upgrade);

// "--restore" of an upgrade that a kill stopped inside a rung (its journal
// armed), cut at every call. The plain run right after the cut must refuse
// and change nothing while the restore's mark is there, and upgrade as one
// run without it. Then "--restore" again, and once for each call the plain
// run after it. For
// every `nested_stride`-th call (0: none) the second restore after a power
// cut is cut in its turn at each of its calls.
SweepResult SweepRestoreInMemory(const BackupSweepBoard& board, int nested_stride);

}  // namespace vantor::testing
