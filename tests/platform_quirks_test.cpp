// Whole upgrades on platforms that lack what most file systems have: locks
// as an NFS client takes them, and file systems without hard links whose
// link() says ENOSYS. Each must end as one run on an ordinary disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "driver/upgrade_driver.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/fault_env.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch.h"
#ifndef _WIN32
#include "platform/posix_calls.h"
#endif

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// The journal is read through a handle that keeps writers out; an NFS
// client cannot lock that handle exclusively. Interrupted anywhere, by a
// kill or a power cut, the upgrade must still be recovered.
TEST(NfsLocks, InterruptedUpgradeIsRecovered) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  SweepBoard board = MakeSweepBoard("1.10 A11");
  board.image.nfs_locks = true;
  MemoryEnv plain = board.image;
  ASSERT_EQ(RunUpgradeIn(plain), 0) << plain.output;
  EXPECT_EQ(TreeDifference(board.expected, plain.Snapshot(board.root)), "");
  const SweepResult result =
      SweepInMemory(board, std::max(1, board.changing_calls / 8), board.changing_calls * 4);
  EXPECT_GT(result.runs, 0);
  for (size_t i = 0; i < result.findings.size() && i < 12; ++i) {
    ADD_FAILURE() << Describe(result.findings[i]);
  }
}

#ifndef _WIN32
// The upgrade run in this process on the real platform, in `board`.
struct InProcessRun {
  int status = -1;
  std::string output;
};

InProcessRun RunHere(const std::string& board) {
  const fs::path saved = fs::current_path();
  fs::current_path(board);
  ResetProcessState();
  FaultEnv env;
  env.capture_output = true;
  env.skip_sleep = true;
  env.fixed_now = DateTimeParts{2026, 12, 20, 10, 30, 0};
  SetEnv(&env);
  InProcessRun run;
  run.status = UpgradeDriver();
  run.output = env.output;
  SetEnv(nullptr);
  ResetProcessState();
  fs::current_path(saved);
  return run;
}

// Some FUSE file systems have neither hard links (link() says ENOSYS) nor
// the no-replace rename: originals are kept by copying, and names that must
// not replace anything are still given.
TEST(LinkWithoutSystemSupport, UpgradeKeepsCopiesAndEndsAsOnARegularDisk) {
  ScratchDir dir;
  WriteSweepBoard(dir.path(), "1.10 A11");
  const Tree original = SnapshotTree(dir.path());
  const InProcessRun reference = RunHere(dir.path());
  ASSERT_EQ(reference.status, 0) << reference.output;
  const Tree expected = SnapshotTree(dir.path());
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
  for (const auto& [name, bytes] : original) WriteFileBytes(dir / name, bytes);

  SystemCalls().link = [](const char*, const char*) {
    errno = ENOSYS;
    return -1;
  };
  SystemCalls().renameat2 = [](int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
  };
  const InProcessRun run = RunHere(dir.path());
  SystemCalls() = RealSystemCalls();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, reference.output);
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
}
#endif

}  // namespace
}  // namespace vantor::testing
