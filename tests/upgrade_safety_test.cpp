// What an upgrade keeps of the operator's board, through the real binaries:
// modes and owners of replaced files, board files that are symbolic links,
// stale temporary names that are links, one upgrader at a time, and how few
// syncs a rung costs.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/upgrade_driver.h"
#include "tests/support/in_process.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::pair<std::string, Bytes>>;

const char kNow[] = "--now=2026-12-20 10:30:00";

void WriteSample(const std::string& dir, const std::string& version, int users = 12,
                 int bases = 3) {
  RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                              {dir, "--version", version, "--users", std::to_string(users),
                               "--mbases", std::to_string(bases), "--fbases",
                               std::to_string(bases), "--per-base", "4", "--seed", "5"},
                              "/");
  ASSERT_EQ(made.exit_status, 0) << made.output;
}

// The names whose bytes differ, or that only one tree has.
std::vector<std::string> Differences(const Tree& got, const Tree& want) {
  std::map<std::string, const Bytes*> wanted;
  for (const auto& [name, bytes] : want) wanted[name] = &bytes;
  std::vector<std::string> differ;
  for (const auto& [name, bytes] : got) {
    auto it = wanted.find(name);
    if (it == wanted.end() || *it->second != bytes) differ.push_back(name);
    if (it != wanted.end()) wanted.erase(it);
  }
  for (const auto& entry : wanted) differ.push_back(entry.first + " (missing)");
  return differ;
}

RunResult Upgrade(const std::string& dir) {
  return RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow}, dir);
}

// Writes a sample board into `dir` and gives the tree one plain run makes
// of it; the board is then back as written. The records name their
// directories, so the reference is made where the board lives.
Tree SampleAndReference(const std::string& dir, const std::string& version) {
  WriteSample(dir, version);
  const Tree original = SnapshotTree(dir);
  EXPECT_EQ(Upgrade(dir).exit_status, 0);
  const Tree reference = SnapshotTree(dir);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  for (const auto& [name, bytes] : original) WriteFileBytes(dir + name, bytes);
  return reference;
}

// The bytes behind each name of `names` (through links).
Tree Follow(const std::string& dir, const Tree& names) {
  Tree tree;
  for (const auto& entry : names) {
    tree.emplace_back(entry.first, FileExists(dir + entry.first) ? ReadFileBytes(dir + entry.first)
                                                                 : Bytes{});
  }
  return tree;
}

std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      names.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  return names;
}

#ifdef _WIN32
// What keeps a file private on Windows, its hidden attribute here, comes
// back on every replaced file.
TEST(UpgradeSafetyTest, ReplacedFilesKeepTheirAttributes) {
  ScratchDir dir;
  WriteSample(dir.path(), "1.10 A11");
  const std::vector<std::string> before = RegularFiles(dir.path());
  for (const std::string& name : before) {
    ASSERT_TRUE(SetFileAttributesA((dir / name).c_str(), FILE_ATTRIBUTE_HIDDEN)) << name;
  }
  ASSERT_EQ(Upgrade(dir.path()).exit_status, 0);
  for (const std::string& name : before) {
    const DWORD attributes = GetFileAttributesA((dir / name).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << name;
  }
}
#else
// Run as root, so that the owner can be given away and must come back. The
// board stays root's ("vantor.dat" and its directory), so the run acts as
// root among files of another owner.
TEST(UpgradeSafetyTest, ReplacedFilesKeepTheirModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ScratchDir dir;
  WriteSample(dir.path(), "1.10 A11");
  std::vector<std::string> before = RegularFiles(dir.path());
  std::erase(before, "vantor.dat");
  for (const std::string& name : before) {
    ASSERT_EQ(chmod((dir / name).c_str(), 0600), 0);
    ASSERT_EQ(chown((dir / name).c_str(), 1234, 2345), 0);
  }
  ASSERT_EQ(Upgrade(dir.path()).exit_status, 0);
  for (const std::string& name : before) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }
}
#endif

// Board files that are links stay links; their targets, outside the board's
// directories, get exactly the bytes a board without links gets.
TEST(UpgradeSafetyTest, BoardFilesThatAreLinksStayLinks) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ScratchDir dir;
  const Tree expected = SampleAndReference(dir.path(), "1.10 A11");
  MakeDirectory(dir / "elsewhere/");
  const std::vector<std::string> linked = {"vantor.dat",         "data/users.dat",
                                           "data/theme.dat",     "data/groups_g.dat",
                                           "data/fbase002.scn",  "msgs/mbase001.jlr",
                                           "msgs/mbase003.scn"};
  for (size_t i = 0; i < linked.size(); ++i) {
    const std::string target = dir / ("elsewhere/" + std::to_string(i));
    fs::rename(dir / linked[i], target);
    fs::create_symlink(target, dir / linked[i]);
  }
  RunResult run = Upgrade(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(Differences(Follow(dir.path(), expected), expected), std::vector<std::string>{});
  for (const std::string& name : linked) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
  EXPECT_EQ(RegularFiles(dir / "elsewhere/").size(), linked.size());
}

// A stale temporary name that is a link, dangling or pointing outside the
// board, is removed, never written through.
TEST(UpgradeSafetyTest, StaleTemporaryLinksAreNeverWrittenThrough) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ScratchDir outside;
  const Bytes precious(40, 0x77);
  WriteFileBytes(outside / "precious", precious);
  ScratchDir dir;
  const Tree expected = SampleAndReference(dir.path(), "1.10 A11");
  fs::create_symlink(outside / "precious", dir / "data/theme.new");
  fs::create_symlink(outside / "precious", dir / "data/newgroups.temp");
  fs::create_symlink(outside / "precious", dir / "msgs/mbase003.newscn");
  fs::create_symlink(outside / "made-by-upgrade-1", dir / "data/users.new");
  fs::create_symlink(outside / "made-by-upgrade-2", dir / "vantor.new");
  fs::create_symlink(outside / "made-by-upgrade-3", dir / "data/fbase002.newscn");

  RunResult run = Upgrade(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(Differences(SnapshotTree(dir.path()), expected), std::vector<std::string>{});
  EXPECT_EQ(SnapshotTree(outside.path()), (Tree{{"precious", precious}}));
  for (const char* name : {"data/theme.new", "data/newgroups.temp", "msgs/mbase003.newscn",
                           "data/users.new", "vantor.new", "data/fbase002.newscn"}) {
    EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
  }
}

// A run that finds the lock held changes nothing, recovers nothing and says so.
TEST(UpgradeSafetyTest, SecondUpgraderChangesNothing) {
  ScratchDir dir;
  WriteSample(dir.path(), "1.10 A11");
  // A journal as a live run has it: the second one must not roll it back.
  WriteFileBytes(dir / "vantor-upgrade.journal", Bytes(10, 1));
#ifdef _WIN32
  // The platform's own lock: a byte range lock, which another process sees.
  FileHandle held = kNoFile;
  ASSERT_EQ(SystemEnvInstance().LockName(dir / "vantor-upgrade.lock", &held), kStatusOk);
#else
  const int fd = open((dir / "vantor-upgrade.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
#endif
  const Tree before = SnapshotTree(dir.path());
  RunResult run = Upgrade(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, "\nVantor BBS Data File Updater v1.12 A39\n"
                        "Copyright (C) 2026 The Vantor BBS Project\n\n"
                        "Another upgrade is running in this directory; nothing was changed\n");
  EXPECT_EQ(SnapshotTree(dir.path()), before);
#ifdef _WIN32
  SystemEnvInstance().Close(held);
#else
  close(fd);
#endif

  // Once the lock is free, the journal (torn here) is found and dealt with.
  run = Upgrade(dir.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.output.find("An interrupted upgrade had changed nothing yet"), std::string::npos);
  EXPECT_FALSE(FileExists(dir / "vantor-upgrade.journal"));
  EXPECT_FALSE(FileExists(dir / "vantor-upgrade.lock"));
}

// The syncs of a whole ladder do not grow with the board: a handful a rung.
class SyncCountTest : public InProcessTest {
 protected:
  std::map<std::string, int> SyncsOfALadder(int bases) {
    const std::string board = dir_ / ("board" + std::to_string(bases) + "/");
    WriteSample(board, "1.10 A11", 12, bases);
    fs::current_path(board);
    ResetProcessState();
    FaultEnv env;
    env.capture_output = true;
    env.skip_sleep = true;
    env.fixed_now = DateTimeParts{2026, 12, 20, 10, 30, 0};
    SetEnv(&env);
    EXPECT_EQ(UpgradeDriver(), 0);
    SetEnv(&env_);
    EXPECT_NE(env.output.find("Complete!"), std::string::npos) << env.output;
    return {{"sync", env.calls["sync"]},
            {"syncfs", env.calls["syncfs"]},
            {"syncall", env.calls["syncall"]}};
  }
};

TEST_F(SyncCountTest, SyncsDoNotGrowWithTheBoard) {
  const auto small = SyncsOfALadder(2);
  const auto large = SyncsOfALadder(40);
  EXPECT_EQ(small, large);
  // Per rung: the journal's file system once it is written, the file
  // systems of the kept originals, the arming, the file systems before the
  // stamp, and the stamp.
  EXPECT_LE(small.at("sync") + small.at("syncfs") + small.at("syncall"), 4 * 5);
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

#ifndef _WIN32
// Small scan files are replaced faster than their old files are freed, and
// each waits to be freed through a descriptor held open: under a low limit
// of descriptors those never take the ones the steps need.
TEST(UpgradeSafetyTest, FewDescriptorsStillConvertEveryScanFile) {
  ScratchDir dir;
  WriteSample(dir.path(), "1.12 A19", 4, 300);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit few{100, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  // The real binary: it converts bases side by side, faster than one.
  const RunResult limited = RunProgram(VANTOR_UPGRADE_BIN, {}, dir.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(limited.exit_status, 0);
  EXPECT_EQ(limited.output.find("CANNOT"), std::string::npos) << limited.output;
  // Every scan file holds the new records of the four users.
  size_t scan_files = 0;
  for (const auto& [name, bytes] : SnapshotTree(dir.path())) {
    if (!name.ends_with(".scn")) continue;
    ++scan_files;
    EXPECT_TRUE(bytes.size() == 4 * 6 || bytes.size() == 4 * 9) << name << ": " << bytes.size();
  }
  EXPECT_EQ(scan_files, 600u);
}
#endif

// A new file that cannot be renamed into place leaves the old one under its
// name, whichever way the rung's journal keeps it (by copy at 16 KiB or
// less, by a link above): the run goes on as the step's failure lets it,
// and every other file ends as in a plain run.
struct FailedRenameCase {
  const char* name;
  const char* version;
  int users;
  // Old group records "groups_g.dat" is given (0: the sample's own).
  size_t groups;
  const char* fault;
  const char* file;
  // What the output shows of the failure ("": it is the plain run's).
  const char* shown;
};

const FailedRenameCase kFailedRenames[] = {
    {"small scan file", "1.12 A19", 12, 0, "rename:mbase001.newscn:1:5", "msgs/mbase001.scn",
     "CANNOT CREATE NEW SCAN FILE"},
    // 1,850 users: a new file scan file of 16,650 bytes.
    {"large scan file", "1.12 A19", 1850, 0, "rename:fbase001.newscn:1:5", "data/fbase001.scn",
     "CANNOT CREATE NEW SCAN FILE"},
    // 300 groups: 18,900 bytes before, 20,100 after.
    {"large group file", "1.10 A11", 12, 300, "rename:newgroups.temp:1:5", "data/groups_g.dat",
     ""},
};

TEST(UpgradeSafetyTest, FailedRenameInsideARungKeepsTheOldFile) {
  for (const FailedRenameCase& c : kFailedRenames) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteSample(dir.path(), c.version, c.users);
    if (c.groups > 0) {
      Bytes groups;
      for (size_t i = 0; i < c.groups; ++i) {
        Bytes record(63, static_cast<uint8_t>(i));
        record[0] = 5;
        record[31] = 3;
        groups.insert(groups.end(), record.begin(), record.end());
      }
      WriteFileBytes(dir / "data/groups_g.dat", groups);
    }
    const Tree original = SnapshotTree(dir.path());
    const RunResult plain = Upgrade(dir.path());
    ASSERT_EQ(plain.exit_status, 0);
    Tree expected = SnapshotTree(dir.path());
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original) WriteFileBytes(dir / name, bytes);
    const Bytes old_file = ReadFileBytes(dir / c.file);
    for (auto& [name, bytes] : expected) {
      if (name == c.file) bytes = old_file;
    }

    const RunResult run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, c.fault}, dir.path());
    EXPECT_EQ(run.exit_status, 0);
    if (*c.shown == '\0') {
      EXPECT_EQ(run.output, plain.output);
    } else {
      EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("Complete!"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(FileExists(dir / c.file)) << "the old file is gone";
    EXPECT_EQ(Differences(SnapshotTree(dir.path()), expected), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vantor::testing
