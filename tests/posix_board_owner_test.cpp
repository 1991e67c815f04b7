// Root on a board that belongs to another user: the run takes that user's
// identity before it reads the board, so what it creates belongs to the
// board's user, and a link planted among the board's files is followed
// with that user's rights only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

const char kNow[] = "--now=2026-12-20 10:30:00";
// A user and group no account has.
constexpr uid_t kBoardUser = 4321;
constexpr gid_t kBoardGroup = 4321;
const char kRunningAs[] = "Running as uid 4321 (gid 4321), the owner of VANTOR.DAT\n";

void GiveAway(const std::string& dir) {
  ASSERT_EQ(lchown(dir.c_str(), kBoardUser, kBoardGroup), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
  }
}

// Every name below `dir` that does not belong to the board's user.
std::vector<std::string> NotTheBoardUsers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0 || st.st_uid != kBoardUser ||
        st.st_gid != kBoardGroup) {
      names.push_back(fs::relative(entry.path(), dir).string() + " (" +
                      std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ")");
    }
  }
  return names;
}

// The tree's state but for the root directory's times, which the lock file,
// made and removed again, changes.
std::vector<TreeEntry> StateBesideTheLock(const std::string& dir) {
  std::vector<TreeEntry> state = SnapshotTreeState(dir);
  std::erase_if(state, [](const TreeEntry& entry) { return entry.name == "."; });
  return state;
}

class BoardOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, which alone can act as another user";
    board_ = dir_ / "board/";
    WriteSweepBoard(board_, "1.10 A11");
    original_ = SnapshotTree(board_);
    GiveAway(board_);
  }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kNow);
    return RunProgramKeepingErrors(VANTOR_FAULT_RUNNER_BIN, args, board_);
  }

  void Restore() {
    for (const auto& entry : fs::directory_iterator(board_)) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original_) WriteFileBytes(board_ + name, bytes);
    GiveAway(board_);
  }

  ScratchDir dir_;
  std::string board_;
  Tree original_;
};

// New indexes, scan files of bases that had none, the journal and the kept
// originals: all the board user's, as are the files replaced.
TEST_F(BoardOwnerTest, EveryFileTheRunMakesBelongsToTheBoardsUser) {
  // Killed in the middle of its second rung, the run has its journal and
  // kept files beside files its first rung created.
  const RunResult killed = Run({"crash:theme:1"});
  ASSERT_EQ(killed.exit_status, 86) << killed.output << killed.error_output;
  EXPECT_TRUE(killed.output.starts_with("\nVantor BBS Data File Updater v1.12 A39\n"
                                        "Copyright (C) 2026 The Vantor BBS Project\n\n" +
                                        std::string(kRunningAs) +
                                        "Current data file version.....: v1.10 A11\n"))
      << killed.output;
  EXPECT_TRUE(FileExists(board_ + "vantor-upgrade.journal"));
  EXPECT_TRUE(FileExists(board_ + "data/fbase002.dfx"));
  EXPECT_EQ(NotTheBoardUsers(board_), std::vector<std::string>{});

  const RunResult run = Run({});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find(kRunningAs), std::string::npos) << run.output;
  for (const char* made : {"data/fbase001.scn", "msgs/mbase002.scn", "data/fbase002.dfx"}) {
    EXPECT_TRUE(FileExists(board_ + made)) << made;
  }
  EXPECT_EQ(NotTheBoardUsers(board_), std::vector<std::string>{});

  // The dry run reads the board as its owner too, and says so.
  const RunResult check = Run({"--", "--check"});
  EXPECT_NE(check.output.find("output   Running as uid 4321 (gid 4321), the owner of VANTOR.DAT"),
            std::string::npos)
      << check.output;
}

// A link that the board's user planted among its files, to a file of root's
// that only root may read or write: the run follows it as that user, so the
// file is never read nor written.
TEST_F(BoardOwnerTest, APlantedLinkIsNotWrittenThrough) {
  ScratchDir outside;
  const Bytes secret(96, 0x5a);
  for (const char* name : {"rewritten", "replaced"}) {
    WriteFileBytes(outside / name, secret);
    ASSERT_EQ(chmod((outside / name).c_str(), 0600), 0);
  }
  const std::vector<TreeEntry> before = SnapshotTreeState(outside.path());
  // A lastread file is rewritten in place, a group file replaced.
  for (const auto& [link, target] : {std::pair{"msgs/mbase001.jlr", "rewritten"},
                                     std::pair{"data/groups_g.dat", "replaced"}}) {
    fs::remove(board_ + link);
    fs::create_symlink(outside / target, board_ + link);
    ASSERT_EQ(lchown((board_ + link).c_str(), kBoardUser, kBoardGroup), 0);
  }
  const RunResult run = Run({});
  EXPECT_NE(run.output.find(kRunningAs), std::string::npos) << run.output;
  EXPECT_EQ(SnapshotTreeState(outside.path()), before) << run.output;
  EXPECT_EQ(NotTheBoardUsers(board_), std::vector<std::string>{});
}

// An identity that cannot be taken stops the run before it reads the
// board: one line, exit 1, nothing touched.
TEST_F(BoardOwnerTest, AnIdentityThatCannotBeTakenStopsTheRun) {
  const std::vector<TreeEntry> before = SnapshotTreeState(board_);
  const RunResult run = Run({"owner:4321:1:5"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, "\nVantor BBS Data File Updater v1.12 A39\n"
                        "Copyright (C) 2026 The Vantor BBS Project\n\n"
                        "Cannot run as uid 4321 (gid 4321), the owner of VANTOR.DAT (status 5); "
                        "nothing was changed\n");
  EXPECT_EQ(SnapshotTreeState(board_), before);
}

// The backup is written as the board's user: a directory only root may
// write is refused before anything changes, and the message says whose
// rights the backup needs.
TEST_F(BoardOwnerTest, ABackupDirectoryMustBeWritableByTheBoardsUser) {
  const std::string root_only = dir_ / "root-only/";
  MakeDirectory(root_only);
  ASSERT_EQ(chmod(root_only.c_str(), 0700), 0);
  const std::vector<TreeEntry> before = StateBesideTheLock(board_);
  const RunResult run = Run({"--", "--backup", root_only + "backup"});
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find("Backup FAILED: " + root_only +
                            "backup: cannot be created (locked by another program, or no "
                            "permission); the backup is written as uid 4321 (gid 4321), the "
                            "board's owner, who must be able to write there; nothing was changed"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(StateBesideTheLock(board_), before);

  // A directory the board's user may write takes the backup, and the
  // restore puts the board back, as that user too.
  const std::string shared = dir_ / "shared/";
  MakeDirectory(shared);
  ASSERT_EQ(chown(shared.c_str(), kBoardUser, kBoardGroup), 0);
  ASSERT_EQ(Run({"--", "--backup", shared + "backup"}).exit_status, 0);
  EXPECT_EQ(NotTheBoardUsers(shared), std::vector<std::string>{});
  const RunResult restore = Run({"--", "--restore", shared + "backup"});
  EXPECT_EQ(restore.exit_status, 0) << restore.output;
  EXPECT_TRUE(restore.output.starts_with("Running as uid 4321 (gid 4321), the board's owner\n"))
      << restore.output;
  EXPECT_EQ(TreeDifference(original_, SnapshotTree(board_)), "");
  EXPECT_EQ(NotTheBoardUsers(board_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

// A root directory that the board's user may not write: the lock cannot be
// made, and the run says so (not that another upgrade runs); a board with
// nothing to do is still read, to say that.
TEST_F(BoardOwnerTest, ARootTheBoardsUserCannotWriteIsReportedAsSuch) {
  ASSERT_EQ(lchown(board_.c_str(), 0, 0), 0);
  const std::vector<TreeEntry> before = SnapshotTreeState(board_);
  const RunResult run = Run({});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.output.ends_with(
      "Running as uid 4321 (gid 4321), the owner of VANTOR.DAT\n"
      "No permission to create or write VANTOR-UPGRADE.LOCK in this directory as uid 4321 "
      "(gid 4321), the board's owner; nothing was changed\n"))
      << run.output;
  EXPECT_EQ(SnapshotTreeState(board_), before);

  GiveAway(board_);
  ASSERT_EQ(Run({}).exit_status, 0);
  ASSERT_EQ(lchown(board_.c_str(), 0, 0), 0);
  const std::vector<TreeEntry> current = SnapshotTreeState(board_);
  const RunResult again = Run({});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_TRUE(again.output.ends_with("No actions to take, your data files are up to date\n"))
      << again.output;
  EXPECT_EQ(SnapshotTreeState(board_), current);
}

}  // namespace
}  // namespace vantor::testing
