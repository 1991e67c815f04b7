/*
 * Calls the upgrade as a function inside the test process, with a FaultEnv installed as its
 * environment. RunHere moves the whole process into the board's directory and resets the globals
 * before and after the run. BoardAndReference uses it to learn what a good run produces, then
 * rebuilds the board from the snapshot taken before.
 */
#include "tests/support/run_here.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/upgrade_driver.h"
#include "tests/support/fault_env.h"
#include "tests/support/process_state.h"

namespace vantor::testing {

namespace fs = std::filesystem;

InProcessRun RunHere(const std::string& board, Env* platform) {
  const fs::path saved = fs::current_path();
  fs::current_path(board);
  ResetProcessState();
  FaultEnv env;
  env.capture_output = true;
  env.skip_sleep = true;
  env.fixed_now = DateTimeParts{2026, 12, 20, 10, 30, 0};
  env.base = platform;
  SetEnv(&env);
  InProcessRun run;
  run.status = UpgradeDriver();
  run.output = env.output;
  // The installed pointer refers to a local, so it has to be cleared before this function returns.
  SetEnv(nullptr);
  ResetProcessState();
  fs::current_path(saved);
  return run;
}

Tree BoardAndReference(const ScratchDir& dir, std::string* output) {
  WriteSweepBoard(dir.path(), "1.10 A11");
  const Tree original = SnapshotTree(dir.path());
  const InProcessRun reference = RunHere(dir.path());
  EXPECT_EQ(reference.status, 0) << reference.output;
  *output = reference.output;
  const Tree expected = SnapshotTree(dir.path());
  // Emptying the directory first also removes files that only the run created.
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
  for (const auto& [name, bytes] : original) WriteFileBytes(dir / name, bytes);
  return expected;
}

}  // namespace vantor::testing
