// How the journal keeps an original never changes what the steps do: a
// small scan file (kept by copy) that another process holds locked is kept
// by a link instead, as a large one is, and the run ends exactly as it does
// for a large one.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

#ifndef _WIN32

// Another process that holds an exclusive flock on a file for as long as
// the object lives, as a BBS node holding its scan file would.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDONLY);
      const char done = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &done, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char done = 'n';
    locked_ = read(ready[0], &done, 1) == 1 && done == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

struct LockedRun {
  RunResult run;
  std::vector<std::pair<std::string, Bytes>> files;
};

// A board at 1.12 A19 (the scan step's rung first) in `dir`, whose message
// base scan file has `scan_bytes` old bytes, upgraded while another process
// holds that file.
LockedRun UpgradeWithLockedScanFile(const ScratchDir& dir, size_t scan_bytes) {
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path());
  WriteSweepBoard(dir.path(), "1.12 A19");
  const std::string scan = dir / "msgs/mbase001.scn";
  if (!FileExists(scan)) throw std::runtime_error("the board has no " + scan);
  WriteFileBytes(scan, Bytes(scan_bytes, 0x11));
  LockHolder holder(scan);
  if (!holder.locked()) throw std::runtime_error("cannot lock " + scan);
  LockedRun result;
  result.run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {"--now=2026-12-20 10:30:00"}, dir.path());
  result.files = SnapshotTree(dir.path());
  return result;
}

TEST(KeepingTest, LockedSmallScanFileEndsAsALargeOne) {
  ScratchDir dir;
  const LockedRun large = UpgradeWithLockedScanFile(dir, 20 * 1024);
  ASSERT_EQ(large.run.exit_status, 0) << large.run.output;
  for (size_t bytes : {size_t{0}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(bytes);
    const LockedRun small = UpgradeWithLockedScanFile(dir, bytes);
    EXPECT_EQ(small.run.exit_status, large.run.exit_status);
    EXPECT_EQ(small.run.output, large.run.output);
    EXPECT_EQ(TreeDifference(large.files, small.files), "");
  }
}

#endif

}  // namespace
}  // namespace vantor::testing
