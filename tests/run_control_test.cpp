// When a run may read the board and when it must stop, in memory: the lock
// comes before the first read, a signal stops the run only where the board
// is whole, and a lock that cannot be taken says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/upgrade_driver.h"
#include "fileio/config_header.h"
#include "fileio/io_status.h"
#include "fileio/rung_journal.h"
#include "fileio/upgrade_lock.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

// Runs a whole other upgrade on `env` from inside a run that is paused in
// one of its calls, as a second process would: the paused run's
// process-wide values are its own again afterwards.
int RunAnotherProcess(MemoryEnv& env, std::string* output) {
  const ConfigHeader config = Config;
  const uint16_t status = IoStatus;
  const uint8_t mode = OpenMode;
  const std::string paused_output = env.output;
  env.output.clear();
  const int exit_status = RunUpgradeIn(env);
  *output = env.output;
  env.output = paused_output;
  Config = config;
  IoStatus = status;
  OpenMode = mode;
  SetEnv(&env);
  return exit_status;
}

Tree WithoutLockFile(Tree tree) {
  std::erase_if(tree, [](const auto& entry) { return entry.first == kLockFileName; });
  return tree;
}

// A second run that stalls just before its lock (stopped by the operator,
// or a loaded machine) while a first run climbs the whole ladder: once it
// has the lock it must read what the first one left and change nothing.
TEST(LockFirstTest, ASecondRunStalledAtItsLockFindsTheBoardUpToDate) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.10 A11");
  MemoryEnv env = board.image;
  int first_status = -1;
  std::string first_output;
  env.before_changing_call = [&](const std::string& operation, const std::string&) {
    if (operation == "lock" && first_status == -1) {
      first_status = RunAnotherProcess(env, &first_output);
    }
  };
  const int second_status = RunUpgradeIn(env);
  ASSERT_EQ(first_status, 0) << first_output;
  EXPECT_NE(first_output.find("Complete!"), std::string::npos) << first_output;
  EXPECT_EQ(second_status, 0);
  EXPECT_EQ(env.output, "\nVantor BBS Data File Updater v1.12 A39\n"
                        "Copyright (C) 2026 The Vantor BBS Project\n\n"
                        "Current data file version.....: v1.12 A39\n"
                        "Latest data file revision is..: v1.12 A39\n\n"
                        "No actions to take, your data files are up to date\n");
  EXPECT_EQ(TreeDifference(board.expected, env.Snapshot(board.root)), "");
}

// The same for a journal: a run stalled at its lock while another one
// recovered the interrupted rung and climbed on does not act on the
// journal it might have seen before.
TEST(LockFirstTest, ASecondRunStalledAtItsLockDoesNotRecoverAJournalTwice) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.12 A19");
  MemoryEnv env = board.image;
  // A run killed in the middle of its first rung leaves its journal.
  env.StopAtCall(board.changing_calls / 2);
  RunUpgradeIn(env);
  env.Crash(CrashKind::kKill);
  env.output.clear();
  ASSERT_TRUE(env.KindOf(board.root + kJournalFileName) == NameKind::kFile);
  int first_status = -1;
  std::string first_output;
  env.before_changing_call = [&](const std::string& operation, const std::string&) {
    if (operation == "lock" && first_status == -1) {
      first_status = RunAnotherProcess(env, &first_output);
    }
  };
  EXPECT_EQ(RunUpgradeIn(env), 0) << env.output;
  ASSERT_EQ(first_status, 0) << first_output;
  EXPECT_NE(first_output.find("An interrupted upgrade"), std::string::npos) << first_output;
  EXPECT_EQ(env.output.find("interrupted upgrade"), std::string::npos) << env.output;
  EXPECT_NE(env.output.find("No actions to take"), std::string::npos) << env.output;
  EXPECT_EQ(TreeDifference(board.expected, env.Snapshot(board.root)), "");
}

// The board between rungs: before each rung's journal is made, the files
// the rungs before it left (the first entry is the board as it was, the
// last the board of a whole run).
std::vector<Tree> TreesBetweenRungs(const SweepBoard& board) {
  std::vector<Tree> trees;
  MemoryEnv env = board.image;
  env.before_changing_call = [&](const std::string& operation, const std::string& name) {
    if (operation != "create" || name.find(kJournalFileName) == std::string::npos) return;
    Tree now = WithoutLockFile(env.Snapshot(board.root));
    if (trees.empty() || trees.back() != now) trees.push_back(now);
  };
  EXPECT_EQ(RunUpgradeIn(env), 0) << env.output;
  trees.push_back(board.expected);
  return trees;
}

// A signal at any call of a run: the rung under way goes back (or, once
// stamped, is finished), the run ends with 128 + the signal's number and
// one line, and leaves no journal, kept file or lock; the next run then
// finishes as one run does.
TEST(InterruptTest, ASignalAtAnyCallLeavesTheBoardBetweenRungs) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.10 A11");
  const std::vector<Tree> between = TreesBetweenRungs(board);
  ASSERT_EQ(between.size(), kLadderVersions.size());
  for (int call = 1; call <= board.changing_calls; ++call) {
    SCOPED_TRACE("signal before call " + std::to_string(call));
    const int signal = call % 2 == 0 ? 15 : 2;
    MemoryEnv env = board.image;
    int seen = 0;
    std::string at;
    env.before_changing_call = [&](const std::string& operation, const std::string& name) {
      if (++seen == call) {
        env.interrupt_signal = signal;
        at = operation + " " + name;
      }
    };
    const int status = RunUpgradeIn(env);
    SCOPED_TRACE(at);
    // The lock's removal comes once the run has ended: a signal then ends
    // nothing.
    if (at == std::string("delete ") + kLockFileName) continue;
    ASSERT_EQ(status, 128 + signal) << env.output;
    const Tree left = env.Snapshot(board.root);
    size_t rungs = 0;
    while (rungs < between.size() && between[rungs] != left) ++rungs;
    ASSERT_LT(rungs, between.size()) << "a board no rung leaves: "
                                     << TreeDifference(between.front(), left) << " / "
                                     << TreeDifference(between.back(), left);
    const std::string name = signal == 2 ? "SIGINT" : "SIGTERM";
    const std::string version(kLadderVersions[rungs]);
    const std::string rolled_back = "Interrupted by " + name +
                                    ": the rung under way was rolled back; the data version is v" +
                                    version + "\n";
    const std::string between_rungs =
        "Interrupted by " + name + ": the data version is v" + version + "\n";
    EXPECT_TRUE(env.output.ends_with(rolled_back) || env.output.ends_with(between_rungs))
        << env.output;

    env.output.clear();
    const int again = RunUpgradeIn(env);
    ASSERT_EQ(again, 0) << env.output;
    EXPECT_EQ(TreeDifference(board.expected, env.Snapshot(board.root)), "");
  }
}

// Why a lock cannot be taken, each in its own words; none of them is
// another upgrader, and the board is left as it was.
struct LockCase {
  const char* name;
  void (*arrange)(MemoryEnv& env, const std::string& root);
  const char* line;
};

const LockCase kLockCases[] = {
    {"LockFileIsALink",
     [](MemoryEnv& env, const std::string& root) {
       env.PutFile("/elsewhere/target", Bytes{1, 2});
       env.PutSymbolicLink(root + kLockFileName, "/elsewhere/target");
     },
     "VANTOR-UPGRADE.LOCK is a symbolic link or no plain file; remove it; nothing was changed"},
    {"LockFileIsADirectory",
     [](MemoryEnv& env, const std::string& root) { env.MakeDirectories(root + kLockFileName); },
     "VANTOR-UPGRADE.LOCK is a symbolic link or no plain file; remove it; nothing was changed"},
    {"RootIsNotWritable",
     [](MemoryEnv& env, const std::string& root) { env.SetReadOnly(root); },
     "No permission to create or write VANTOR-UPGRADE.LOCK in this directory; nothing was "
     "changed"},
    {"LockFileIsNotWritable",
     [](MemoryEnv& env, const std::string& root) {
       env.PutFile(root + kLockFileName, {});
       env.SetReadOnly(root + kLockFileName);
     },
     "No permission to create or write VANTOR-UPGRADE.LOCK in this directory; nothing was "
     "changed"},
};

class LockRefusalTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockRefusalTest, SaysTheRealCauseAndChangesNothing) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.12 A19");
  MemoryEnv env = board.image;
  GetParam().arrange(env, board.root);
  const Tree before = env.Snapshot("/");
  EXPECT_EQ(RunUpgradeIn(env), 1);
  EXPECT_EQ(env.output, "\nVantor BBS Data File Updater v1.12 A39\n"
                        "Copyright (C) 2026 The Vantor BBS Project\n\n" +
                            std::string(GetParam().line) + "\n");
  EXPECT_EQ(TreeDifference(before, env.Snapshot("/")), "");
}

INSTANTIATE_TEST_SUITE_P(Causes, LockRefusalTest, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A board that is up to date needs no lock: where none can be taken it is
// still read, to say so, as it was before the lock came first; a board
// with work to do is refused with the cause.
TEST(LockRefusalTest, AnUpToDateBoardThatCannotBeLockedIsStillUpToDate) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.12 A37");
  MemoryEnv env = board.image;
  ASSERT_EQ(RunUpgradeIn(env), 0);
  env.SetReadOnly(board.root);
  const Tree before = env.Snapshot("/");
  env.output.clear();
  EXPECT_EQ(RunUpgradeIn(env), 0);
  EXPECT_EQ(env.output, ExpectedPreamble("1.12 A39") +
                            "No actions to take, your data files are up to date\n");
  EXPECT_EQ(TreeDifference(before, env.Snapshot("/")), "");

  // And a directory that holds no board says so, not that it cannot be locked.
  MemoryEnv empty;
  empty.MakeDirectories("/nothing/");
  empty.SetCurrentDirectory("/nothing/");
  empty.SetReadOnly("/nothing/");
  EXPECT_EQ(RunUpgradeIn(empty), 1);
  EXPECT_NE(empty.output.find("Error opening VANTOR.DAT run this in root Vantor directory"),
            std::string::npos)
      << empty.output;
}

// An up-to-date board that can be locked is locked, and the lock file goes
// again: the run leaves every file as it found it.
TEST(LockFirstTest, AnUpToDateBoardIsLeftAsItWas) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepBoard board = MakeSweepBoard("1.12 A37");
  MemoryEnv env = board.image;
  ASSERT_EQ(RunUpgradeIn(env), 0);
  MemoryEnv again = env;
  const std::vector<std::string> names = again.ListNames("/");
  EXPECT_EQ(RunUpgradeIn(again), 0);
  EXPECT_EQ(again.ListNames("/"), names);
  EXPECT_EQ(TreeDifference(board.expected, again.Snapshot(board.root)), "");
}

}  // namespace
}  // namespace vantor::testing
