// Whole upgrades on platforms that lack what most file systems have: locks
// as an NFS client takes them, a syncfs that syncs nothing (FUSE), and
// file systems without hard links whose link() says ENOSYS. Each must end
// as one run on an ordinary disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "driver/upgrade_driver.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/fault_env.h"
#include "tests/support/process_state.h"
#include "tests/support/run_here.h"
#include "tests/support/scratch.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <map>
#include <memory>
#include <mutex>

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
// What the replaced calls saw, by inode: the order of the last write and
// the last fsync of each file, and the directories fsynced.
struct Durability {
  std::mutex mutex;
  int order = 0;
  std::map<ino_t, int> written;
  std::map<ino_t, int> synced;
  int syncfs_calls = 0;
};
Durability durability;

ino_t InodeOf(int fd) {
  struct stat st {};
  RealSystemCalls().fstat(fd, &st);
  return st.st_ino;
}

// A FUSE file system answers syncfs without syncing anything: every file
// the run writes is fsynced after its last write, and every directory whose
// names changed, and the run ends as on any disk.
TEST(SyncfsNoBarrier, EveryWrittenFileAndChangedDirectoryIsSyncedInstead) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);
  durability.written.clear();
  durability.synced.clear();
  durability.syncfs_calls = 0;
  PosixCalls& calls = SystemCalls();
  calls.fstatfs = [](int fd, struct statfs* about) {
    const int result = RealSystemCalls().fstatfs(fd, about);
    about->f_type = 0x65735546;
    return result;
  };
  calls.statfs = [](const char* path, struct statfs* about) {
    const int result = RealSystemCalls().statfs(path, about);
    about->f_type = 0x65735546;
    return result;
  };
  calls.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
    std::lock_guard lock(durability.mutex);
    durability.written[InodeOf(fd)] = ++durability.order;
    return RealSystemCalls().pwrite(fd, buffer, count, offset);
  };
  calls.fsync = [](int fd) {
    std::lock_guard lock(durability.mutex);
    durability.synced[InodeOf(fd)] = ++durability.order;
    return RealSystemCalls().fsync(fd);
  };
  calls.syncfs = [](int fd) {
    ++durability.syncfs_calls;
    return RealSystemCalls().syncfs(fd);
  };
  InProcessRun run;
  {
    const std::unique_ptr<Env> fuse = NewPosixEnv();
    run = RunHere(dir.path(), fuse.get());
  }
  SystemCalls() = RealSystemCalls();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, reference_output);
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
  EXPECT_EQ(durability.syncfs_calls, 0);
  ASSERT_FALSE(durability.written.empty());
  for (const auto& [inode, when] : durability.written) {
    EXPECT_GT(durability.synced[inode], when) << "inode " << inode;
  }
  for (const char* directory : {"", "data", "msgs"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / directory).c_str(), &st), 0);
    EXPECT_GT(durability.synced.count(st.st_ino), 0u) << "directory " << directory;
  }
}

// A descriptor's open mode, for replaced calls that answer by it.
int AccessModeOf(int fd) { return RealSystemCalls().fcntl(fd, F_GETFL, 0) & O_ACCMODE; }

// The same on the real platform: an upgrade killed part way (in a process
// of its own), then recovered by a run whose flock refuses an exclusive
// lock on a read-only descriptor with EBADF, as an NFS client does.
TEST(NfsLocks, KilledUpgradeIsRecoveredThroughTheSystemPlatform) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);
  const Tree original = SnapshotTree(dir.path());
  std::string errors;
  const char kNow[] = "--now=2026-12-20 10:30:00";
  ASSERT_EQ(RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, "crash::100000000"}, dir.path(), &errors)
                .exit_status,
            0);
  int total = 0;
  ASSERT_EQ(std::sscanf(errors.c_str(), "file-changing calls: %d", &total), 1) << errors;
  // A dozen points of the ladder; those that leave a journal are recovered.
  int recovered = 0;
  for (int call = 1; call <= total; call += std::max(1, total / 12)) {
    SCOPED_TRACE("killed before call " + std::to_string(call));
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original) WriteFileBytes(dir / name, bytes);
    ASSERT_EQ(RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, "crash::" + std::to_string(call)},
                         dir.path(), &errors)
                  .exit_status,
              kCrashExitStatus);
    if (!FileExists(dir / "vantor-upgrade.journal")) continue;
    ++recovered;
    SystemCalls().flock = [](int fd, int operation) {
      if ((operation & LOCK_EX) != 0 && AccessModeOf(fd) == O_RDONLY) {
        errno = EBADF;
        return -1;
      }
      return RealSystemCalls().flock(fd, operation);
    };
    const InProcessRun run = RunHere(dir.path());
    SystemCalls() = RealSystemCalls();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
  }
  EXPECT_GE(recovered, 3);
}

// Some FUSE file systems have neither hard links (link() says ENOSYS) nor
// the no-replace rename: originals are kept by copying, and names that must
// not replace anything are still given.
TEST(LinkWithoutSystemSupport, UpgradeKeepsCopiesAndEndsAsOnARegularDisk) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);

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
  EXPECT_EQ(run.output, reference_output);
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
}
#endif

}  // namespace
}  // namespace vantor::testing
