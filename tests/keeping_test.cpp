// How the journal keeps an original never changes what the steps do: a
// small scan file (kept by copy) that another process holds locked is kept
// by a link instead, as a large one is, and the run ends exactly as it does
// for a large one.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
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

// Which way the journal keeps a scan file's original, seen at a cut just
// before the scan step writes its first new file: a hard link (no bytes
// written; the file then has two names) when the new file would be larger
// than 16 KiB or the old one is, else a copy in the directory's copy file
// (freed in the background after its replacement). The way decides the
// rung's disk space and how fast a board of thousands of small bases goes.
struct KeptWayCase {
  const char* name;
  size_t users;
  // Old bytes of "msgs/mbase001.scn", which the sample leaves without one.
  size_t old_message_scan;
  // Whether each of msgs/mbase001.scn, msgs/mbase002.scn and
  // data/fbase002.scn is kept by a link.
  bool linked[3];
};

const KeptWayCase kKeptWays[] = {
    // New message scans of 16,380 bytes, file scans of 24,570.
    {"2730 users", 2730, 200, {false, false, true}},
    {"old file of 16 KiB", 2730, 16384, {false, false, true}},
    {"old file above 16 KiB", 2730, 16386, {true, false, true}},
    // New message scans of 16,386 bytes.
    {"2731 users", 2731, 200, {true, true, true}},
    // New file scans of 16,380 bytes.
    {"1820 users", 1820, 200, {false, false, false}},
};

TEST(KeepingTest, ScanFilesAreCopiedUpTo16KiBAndLinkedAbove) {
  const char* const scans[] = {"msgs/mbase001.scn", "msgs/mbase002.scn", "data/fbase002.scn"};
  for (const KeptWayCase& c : kKeptWays) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const RunResult made = RunProgram(
        VANTOR_SAMPLE_BIN,
        {dir.path(), "--version", "1.12 A19", "--users", std::to_string(c.users), "--mbases", "2",
         "--fbases", "2", "--per-base", "1"},
        "/");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    WriteFileBytes(dir / scans[0], Bytes(c.old_message_scan, 1));
    const RunResult cut = RunProgram(
        VANTOR_FAULT_RUNNER_BIN, {"--now=2026-12-20 10:30:00", "crash:mbase001.newscn:1"},
        dir.path());
    ASSERT_EQ(cut.exit_status, kCrashExitStatus) << cut.output;
    bool any_copied[2] = {false, false};
    for (size_t i = 0; i < 3; ++i) {
      struct stat st {};
      ASSERT_EQ(stat((dir / scans[i]).c_str(), &st), 0) << scans[i];
      EXPECT_EQ(st.st_nlink, c.linked[i] ? 2u : 1u) << scans[i];
      any_copied[i < 2 ? 0 : 1] |= !c.linked[i];
    }
    // A copy file where an original is kept by copy, and only there.
    EXPECT_EQ(FileExists(dir / "msgs/vantor-upgrade-keep.copies"), any_copied[0]);
    EXPECT_EQ(FileExists(dir / "data/vantor-upgrade-keep.copies"), any_copied[1]);
  }
}

#endif

// The root's copy file keeps one original, "vantor.dat". Cut so that the
// record of it is gone, whole or in part, after a run was killed inside
// its first rung, the next run must refuse the roll-back, saying which
// original is missing, and change nothing, the journal included: a roll-back
// without it would leave "vantor.dat" as the rung left it.
TEST(KeepingTest, CopyFileWithoutItsOnlyRecordRefusesTheRecovery) {
  const std::string kNow = "--now=2026-12-20 10:30:00";
  // The copy file's head is 16 bytes, a record's head 24.
  for (const uintmax_t kept : {uintmax_t{16}, uintmax_t{16 + 12}}) {
    SCOPED_TRACE(kept);
    ScratchDir dir;
    WriteSweepBoard(dir.path(), "1.10 A11");
    const RunResult killed =
        RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, "crash:newgroups.temp:1"}, dir.path());
    ASSERT_EQ(killed.exit_status, kCrashExitStatus);
    const std::string copies = dir / "vantor-upgrade-keep.copies";
    ASSERT_GT(std::filesystem::file_size(copies), kept);
    std::filesystem::resize_file(copies, kept);
    // The killed run's lock file goes with the next run's lock.
    std::filesystem::remove(dir / "vantor-upgrade.lock");
    const auto before = SnapshotTree(dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const RunResult refused = RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow}, dir.path());
      EXPECT_EQ(refused.exit_status, 1);
      EXPECT_NE(refused.output.find(
                    "Cannot recover the interrupted upgrade: its kept original "
                    "vantor-upgrade-keep.copies (the copy of vantor.dat) is missing; nothing was "
                    "changed"),
                std::string::npos)
          << refused.output;
      EXPECT_EQ(TreeDifference(before, SnapshotTree(dir.path())), "");
    }
  }
}

}  // namespace
}  // namespace vantor::testing
