// The rollback journal in process: a small board of files, a rung's worth
// of changes to them, and every byte of the tree after a roll-back, a
// recovery or a clean-up.
#include "fileio/rung_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::pair<std::string, Bytes>>;

constexpr char kFrom[] = "1.10 A11";
constexpr char kTo[] = "1.12 A3";

class RungJournalTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    WriteFileBytes(dir_ / "vantor.dat", Bytes(64, 1));
    WriteFileBytes(D("a.dat"), Bytes(100, 2));
    WriteFileBytes(D("l.jlr"), Bytes(32, 3));
    before_ = SnapshotTree(dir_.path());
  }
  std::string D(const std::string& name) const { return data_dir_ + name; }

  std::vector<JournalFile> Files() const {
    return {{"vantor.dat", JournalChange::kRewrittenInPlace},
            {D("l.jlr"), JournalChange::kRewrittenInPlace},
            {D("a.dat"), JournalChange::kReplaced},
            {D("a.new"), JournalChange::kCreated},
            {D("c.dat"), JournalChange::kReplaced}};
  }

  void Begin(RungJournal& journal) {
    std::string failed;
    ASSERT_TRUE(journal.Begin(kFrom, kTo, Files(), &failed)) << failed;
  }

  // What a rung does: in-place writes, a replacement by rename, a new file.
  void Change() {
    Bytes config = ReadFileBytes(dir_ / "vantor.dat");
    config[0] = 9;
    WriteFileBytes(dir_ / "vantor.dat", config);
    Bytes lastread = ReadFileBytes(D("l.jlr"));
    lastread[5] = 7;
    // In place, as the lastread step writes: the same file, not a new one.
    FILE* f = std::fopen(D("l.jlr").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(lastread.data(), 1, lastread.size(), f);
    std::fclose(f);
    WriteFileBytes(D("a.new"), Bytes(120, 4));
    fs::rename(D("a.new"), D("a.dat"));
    WriteFileBytes(D("c.dat"), Bytes(8, 5));
  }

  // The tree without the journal and kept originals.
  static Tree BoardOnly(const Tree& tree) {
    Tree board;
    for (const auto& entry : tree) {
      if (entry.first.find("vantor-upgrade") == std::string::npos) board.push_back(entry);
    }
    return board;
  }

  RecoveryReport Recover(const std::string& stamped) {
    return RecoverInterruptedRung([&] { return stamped; });
  }

  Tree before_;
};

using Outcome = RecoveryReport::Outcome;

TEST_F(RungJournalTest, RollBackPutsEveryFileBack) {
  RungJournal journal;
  Begin(journal);
  Change();
  std::string failed;
  ASSERT_TRUE(journal.RollBack(&failed)) << failed;
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
}

TEST_F(RungJournalTest, FinishKeepsTheRungsFilesAndRemovesTheRest) {
  RungJournal journal;
  Begin(journal);
  Change();
  const Tree changed = BoardOnly(SnapshotTree(dir_.path()));
  journal.Finish();
  EXPECT_EQ(SnapshotTree(dir_.path()), changed);
}

TEST_F(RungJournalTest, RecoveryRollsBackAnUnstampedRungOrFinishesAStampedOne) {
  {
    RungJournal interrupted;
    Begin(interrupted);
    Change();
  }  // the run ends here, as a killed one would
  RecoveryReport report = Recover(kFrom);
  EXPECT_EQ(report.outcome, Outcome::kRolledBack);
  EXPECT_EQ(report.from, kFrom);
  EXPECT_EQ(report.to, kTo);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kNoJournal);

  {
    RungJournal stamped;
    Begin(stamped);
    Change();
  }
  const Tree changed = BoardOnly(SnapshotTree(dir_.path()));
  EXPECT_EQ(Recover(kTo).outcome, Outcome::kFinished);
  EXPECT_EQ(SnapshotTree(dir_.path()), changed);
}

TEST_F(RungJournalTest, OriginalsAreCopiedWhereLinksAreRefused) {
  ASSERT_TRUE(ParseFaultRule("link::1+:50", &env_.rules_for_test()));
  {
    RungJournal interrupted;
    Begin(interrupted);
    Change();
  }
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
}

// A journal cut anywhere, or with a changed byte, was never finished: no
// original had been kept, no file changed. One without its state byte was
// finished but not armed: its originals exist, no file changed yet.
TEST_F(RungJournalTest, TornOrUnarmedJournalMeansNothingChanged) {
  Bytes whole;
  {
    RungJournal journal;
    Begin(journal);
    whole = ReadFileBytes(kJournalFileName);
    journal.Finish();
  }
  ASSERT_GT(whole.size(), 40u);
  const size_t body = whole.size() - 1;
  for (size_t cut : {size_t{0}, size_t{5}, size_t{30}, body - 9, body - 1}) {
    SCOPED_TRACE(cut);
    WriteFileBytes(dir_ / kJournalFileName, Bytes(whole.begin(), whole.begin() + cut));
    EXPECT_EQ(Recover(kFrom).outcome, Outcome::kNothingChanged);
    EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  }
  Bytes flipped = whole;
  flipped[20] ^= 1;
  WriteFileBytes(dir_ / kJournalFileName, flipped);
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kNothingChanged);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);

  {
    RungJournal unarmed;
    Begin(unarmed);
    Bytes bytes = ReadFileBytes(kJournalFileName);
    bytes.pop_back();
    WriteFileBytes(dir_ / kJournalFileName, bytes);
  }
  ASSERT_TRUE(FileExists(D("vantor-upgrade-keep.2")));
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kNothingChanged);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
}

TEST_F(RungJournalTest, MissingOriginalStopsRecoveryAndTouchesNothing) {
  {
    RungJournal interrupted;
    Begin(interrupted);
    Change();
  }
  ASSERT_EQ(unlink(D("vantor-upgrade-keep.2").c_str()), 0);
  const Tree found = SnapshotTree(dir_.path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    RecoveryReport report = Recover(kFrom);
    EXPECT_EQ(report.outcome, Outcome::kCannotAct);
    EXPECT_TRUE(report.kept_missing);
    EXPECT_EQ(report.file, D("vantor-upgrade-keep.2"));
    EXPECT_EQ(SnapshotTree(dir_.path()), found);
  }
}

// A roll-back that stops half way is finished by the next recovery, which
// knows that an original already put back is missing for that reason.
TEST_F(RungJournalTest, InterruptedRollBackIsFinishedByTheNextRecovery) {
  for (const char* rule : {"rename:vantor-upgrade-keep:1:5", "rename:vantor-upgrade-keep:2:5",
                           "delete:c.dat:1:5", "syncfs::1:5"}) {
    SCOPED_TRACE(rule);
    {
      RungJournal interrupted;
      Begin(interrupted);
      Change();
    }
    FaultEnv faulty = QuietFaultEnv(rule);
    SetEnv(&faulty);
    RecoveryReport report = Recover(kFrom);
    SetEnv(&env_);
    EXPECT_EQ(report.outcome, Outcome::kCannotAct);
    EXPECT_FALSE(report.kept_missing);
    EXPECT_TRUE(FileExists(kJournalFileName));
    EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
    EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  }
}

// A rung that cannot keep its originals does not start: nothing of the
// journal is left and no file changed.
TEST_F(RungJournalTest, BeginThatCannotKeepAnOriginalLeavesNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"create:vantor-upgrade-keep.0:1:101", "vantor.dat"},
      {"write:vantor-upgrade-keep.1:1:101", D("l.jlr")},
      {"link:a.dat:1:5", D("a.dat")},
      {"create:vantor-upgrade.journal:1:101", kJournalFileName},
      {"sync:vantor-upgrade.journal:1:5", kJournalFileName},
  };
  for (const auto& [rule, file] : cases) {
    SCOPED_TRACE(rule);
    FaultEnv faulty = QuietFaultEnv(rule);
    SetEnv(&faulty);
    RungJournal journal;
    std::string failed;
    EXPECT_FALSE(journal.Begin(kFrom, kTo, Files(), &failed));
    SetEnv(&env_);
    EXPECT_EQ(failed, file);
    EXPECT_FALSE(journal.active());
    EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  }
}

}  // namespace
}  // namespace vantor::testing
