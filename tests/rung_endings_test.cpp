// The endings of a rung that keep its files without a stamp: the files go
// to the disk before the journal is marked finishing, and only then do the
// kept originals go. A sync that fails there rolls the rung back, with a
// line saying so; a journal left marked finishing is cleaned up by the next
// run, which says so too.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"

namespace vantor::testing {
namespace {

const SweepEnding& ThemeEndsTheRun() {
  for (const SweepEnding& ending : UnhappyEndings()) {
    if (std::string(ending.name) == "ThemeEndsTheRun") return ending;
  }
  throw std::runtime_error("no such ending");
}

FaultRule Rule(const std::string& text) {
  FaultRule rule;
  EXPECT_TRUE(ParseFaultRule(text, &rule)) << text;
  return rule;
}

class RungEndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
    board_ = MakeSweepBoard("1.12 A3", SweepPlatform::kOneFileSystem, ThemeEndsTheRun());
    MemoryEnv run = board_.image;
    RunUpgradeIn(run);
    ending_output_ = run.output;
    syncfs_calls_ = run.calls["syncfs"];
  }

  SweepBoard board_;
  std::string ending_output_;
  int syncfs_calls_ = 0;
};

// The rung's own files not durable, or the finishing mark not written: the
// rung is rolled back (here: the board as it was), exit 1.
TEST_F(RungEndingTest, FailedSyncOfTheEndingRollsTheRungBack) {
  // The last file system sync of the run follows the journal's removal;
  // the one before it is the ending's. The journal's last sync is its mark.
  for (const std::string& rule : {"syncfs::" + std::to_string(syncfs_calls_ - 1) + ":5",
                                  std::string("write:vantor-upgrade.journal:3:5")}) {
    SCOPED_TRACE(rule);
    MemoryEnv env = board_.image;
    env.faults.push_back(Rule(rule));
    EXPECT_EQ(RunUpgradeIn(env), 1);
    const std::string theme_line = "Updating Theme definitions";
    ASSERT_NE(env.output.find(theme_line), std::string::npos) << env.output;
    EXPECT_EQ(env.output.substr(env.output.find('\n', env.output.find(theme_line)) + 1),
              "Error writing the converted files to the disk, they are put back\n");
    EXPECT_EQ(TreeDifference(board_.image.Snapshot(board_.root), env.Snapshot(board_.root)), "");
  }
}

// A run whose clean-up could not remove the kept files and the journal
// leaves the journal marked finishing: the next run removes them, says so,
// and then ends as one run does.
TEST_F(RungEndingTest, JournalLeftFinishingIsCleanedUpByTheNextRun) {
  MemoryEnv env = board_.image;
  env.faults.push_back(Rule("delete:vantor-upgrade-keep:1+:5"));
  env.faults.push_back(Rule("delete:vantor-upgrade.journal:1+:5"));
  EXPECT_EQ(RunUpgradeIn(env), 0);
  EXPECT_EQ(env.output, ending_output_);
  Bytes journal;
  ASSERT_TRUE(env.GetFile(board_.root + "vantor-upgrade.journal", &journal));
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), 'F');
  env.faults.clear();
  EXPECT_EQ(RunUpgradeIn(env), 0);
  EXPECT_NE(env.output.find("\nAn interrupted upgrade from v1.12 A3 had ended short of v1.12 A19; "
                            "its kept files were removed\n"),
            std::string::npos)
      << env.output;
  EXPECT_EQ(TreeDifference(board_.expected, env.Snapshot(board_.root)), "");
}

}  // namespace
}  // namespace vantor::testing
