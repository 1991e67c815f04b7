// The rollback journal in process: a small board of files, a rung's worth
// of changes to them, and every byte of the tree after a roll-back, a
// recovery or a clean-up.
#include "fileio/rung_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/file_replacement.h"
#include "platform/env.h"
#include "tests/support/in_process.h"
#include "tests/support/memory_env.h"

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
    // The names here are the test's own, not a rung's: each one passes.
    return RecoverInterruptedRung([&] { return stamped; },
                                  [](std::string_view, std::string_view) { return true; });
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
// knows that an original already put back is missing for that reason, and
// writes the originals kept by copy back once more.
TEST_F(RungJournalTest, InterruptedRollBackIsFinishedByTheNextRecovery) {
  // The tenth read of a copy file is the first of l.jlr's bytes: the check
  // before the roll-back reads each file's head and record heads (4 reads),
  // the roll-back then vantor.dat's record (3) and l.jlr's head and record.
  for (const char* rule : {"write:vantor.dat:1:5", "truncate:l.jlr:1:5",
                           "read:vantor-upgrade-keep.copies:10:5", "rename:vantor-upgrade-keep:1:5",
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

// A directory of several files rewritten in place keeps their originals in
// its one copy file: one larger than a block of the copy, one empty, one
// private. The rung grows, shrinks and rewrites them; the roll-back writes
// each back into its own file, which keeps its inode and mode.
class InPlaceDirectoryTest : public RungJournalTest {
 protected:
  void SetUp() override {
    RungJournalTest::SetUp();
    Bytes large(600 * 1024 + 7);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    WriteFileBytes(D("m1.jlr"), large);
    WriteFileBytes(D("m2.jlr"), Bytes());
    WriteFileBytes(D("m3.jlr"), Bytes(40, 6));
#ifndef _WIN32
    ASSERT_TRUE(PutMode(D("m3.jlr"), 0600));
#endif
    before_ = SnapshotTree(dir_.path());
  }

  std::vector<JournalFile> InPlaceFiles() const {
    std::vector<JournalFile> files = Files();
    for (const char* name : {"m1.jlr", "m2.jlr", "m3.jlr"}) {
      files.push_back({D(name), JournalChange::kRewrittenInPlace});
    }
    return files;
  }

  void BeginInPlace(RungJournal& journal) {
    std::string failed;
    ASSERT_TRUE(journal.Begin(kFrom, kTo, InPlaceFiles(), &failed)) << failed;
  }

  void ChangeInPlace() {
    Change();
    fs::resize_file(D("m1.jlr"), 10);
    WriteInPlace(D("m2.jlr"), Bytes(100, 8));
    WriteInPlace(D("m3.jlr"), Bytes(40, 9));
  }

  static void WriteInPlace(const std::string& name, const Bytes& bytes) {
    FILE* f = std::fopen(name.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The originals kept in the data directory, by name.
  std::vector<std::string> KeptNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kKeptFilePrefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(InPlaceDirectoryTest, OriginalsOfADirectoryShareOneCopyFileAndComeBackInPlace) {
#ifndef _WIN32
  struct stat original {};
  ASSERT_EQ(stat(D("m3.jlr").c_str(), &original), 0);
#endif
  {
    RungJournal interrupted;
    BeginInPlace(interrupted);
    // a.dat's link, and one copy file for l.jlr and the three others.
    EXPECT_EQ(KeptNames(), (std::vector<std::string>{"vantor-upgrade-keep.2", kKeptCopiesName}));
    ChangeInPlace();
  }
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
#ifndef _WIN32
  struct stat restored {};
  ASSERT_EQ(stat(D("m3.jlr").c_str(), &restored), 0);
  EXPECT_EQ(restored.st_ino, original.st_ino);
  EXPECT_EQ(restored.st_mode & 07777, 0600u);
#endif

  // In process, and after a stamp: the copy file goes with the rest.
  RungJournal failed_rung;
  BeginInPlace(failed_rung);
  ChangeInPlace();
  std::string failed;
  ASSERT_TRUE(failed_rung.RollBack(&failed)) << failed;
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  RungJournal stamped;
  BeginInPlace(stamped);
  ChangeInPlace();
  const Tree changed = BoardOnly(SnapshotTree(dir_.path()));
  stamped.Finish();
  EXPECT_EQ(SnapshotTree(dir_.path()), changed);
}

#ifndef _WIN32
// The copy file holds the originals of several files, perhaps of several
// owners: it belongs to the process and no one else may read it, whoever
// owns the first original. As root, the first original of the directory
// (l.jlr) belongs to another user.
TEST_F(InPlaceDirectoryTest, CopyFileBelongsToTheProcessAlone) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(D("l.jlr").c_str(), 1234, 1234), 0);
  }
  ASSERT_TRUE(PutMode(D("l.jlr"), 0600));
  ASSERT_TRUE(PutMode(D("m1.jlr"), 0644));
  RungJournal journal;
  BeginInPlace(journal);
  struct stat copies {};
  ASSERT_EQ(stat(D(kKeptCopiesName).c_str(), &copies), 0);
  EXPECT_EQ(copies.st_mode & 07777, 0600u);
  EXPECT_EQ(copies.st_uid, geteuid());
  journal.Finish();
}

// A file kept by copy whose name is gone when the rung rolls back is made
// anew with its original's mode and, where the process may give it, owner.
TEST_F(InPlaceDirectoryTest, FileMadeAnewByARollBackGetsItsOriginalsModeAndOwner) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(D("m3.jlr").c_str(), 1234, 1235), 0);
  }
  ASSERT_TRUE(PutMode(D("m3.jlr"), 0640));
  before_ = SnapshotTree(dir_.path());
  {
    RungJournal interrupted;
    BeginInPlace(interrupted);
    ChangeInPlace();
    ASSERT_EQ(unlink(D("m3.jlr").c_str()), 0);
  }
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  struct stat restored {};
  ASSERT_EQ(stat(D("m3.jlr").c_str(), &restored), 0);
  EXPECT_EQ(restored.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(restored.st_uid, 1234u);
    EXPECT_EQ(restored.st_gid, 1235u);
  }
}
#endif

// Before the first file is put back, the record of every original kept by
// copy must be there and whole; a copy file that is gone, cut short or left
// by another journal stops the recovery with nothing touched.
TEST_F(InPlaceDirectoryTest, MissingOrTornCopyRecordStopsRecoveryAndTouchesNothing) {
  struct Damage {
    const char* what;
    std::string copies;
    // Bytes kept of the copy file, counted from its end; -1: the file goes.
    int64_t cut_from_end;
    // Byte flipped in the copy file's head; -1: none.
    int flipped;
    std::string missing;
    // Bytes kept of the copy file, counted from its start; -1: as above.
    int64_t kept_from_start = -1;
  };
  // The root's copy file: its head (16 bytes), then the one record, of
  // "vantor.dat" (a head of 24 bytes, then its bytes).
  const Damage damages[] = {
      {"data copy file gone", D(kKeptCopiesName), -1, -1, D("l.jlr")},
      {"root copy file gone", kKeptCopiesName, -1, -1, "vantor.dat"},
      {"last byte of the last record gone", D(kKeptCopiesName), 1, -1, D("m3.jlr")},
      {"last record head cut", D(kKeptCopiesName), 40 + 5, -1, D("m3.jlr")},
      {"copy file of another journal", D(kKeptCopiesName), 0, 9, D("l.jlr")},
      {"not a copy file", D(kKeptCopiesName), 0, 0, D("l.jlr")},
      {"only record gone", kKeptCopiesName, 0, -1, "vantor.dat", 16},
      {"only record's head cut", kKeptCopiesName, 0, -1, "vantor.dat", 16 + 12},
      {"only record's last byte gone", kKeptCopiesName, 1, -1, "vantor.dat"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    {
      RungJournal interrupted;
      BeginInPlace(interrupted);
      ChangeInPlace();
    }
    if (damage.cut_from_end < 0) {
      ASSERT_EQ(unlink(damage.copies.c_str()), 0);
    } else {
      Bytes bytes = ReadFileBytes(damage.copies);
      bytes.resize(damage.kept_from_start >= 0
                       ? static_cast<size_t>(damage.kept_from_start)
                       : bytes.size() - static_cast<size_t>(damage.cut_from_end));
      if (damage.flipped >= 0) bytes[static_cast<size_t>(damage.flipped)] ^= 1;
      WriteFileBytes(fs::absolute(damage.copies).string(), bytes);
    }
    const Tree found = SnapshotTree(dir_.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecoveryReport report = Recover(kFrom);
      EXPECT_EQ(report.outcome, Outcome::kCannotAct);
      EXPECT_TRUE(report.kept_missing);
      EXPECT_EQ(report.file, damage.copies + " (the copy of " + damage.missing + ")");
      EXPECT_EQ(SnapshotTree(dir_.path()), found);
    }
    // The operator's way out here: the backup, and the journal removed.
    for (const auto& [name, bytes] : before_) WriteFileBytes(dir_ / name, bytes);
    for (const std::string& name : KeptNames()) fs::remove(D(name));
    fs::remove(dir_ / kKeptCopiesName);
    fs::remove(dir_ / kJournalFileName);
    fs::remove(D("c.dat"));
    ASSERT_EQ(SnapshotTree(dir_.path()), before_);
  }
}

// A journal of another format keeps its originals in ways this run does not
// know: it is left for the operator, as is every file.
TEST_F(RungJournalTest, JournalOfAnotherFormatIsLeftAlone) {
  {
    RungJournal interrupted;
    Begin(interrupted);
    Change();
  }
  Bytes journal = ReadFileBytes(kJournalFileName);
  journal[8] = 1;
  WriteFileBytes(dir_ / kJournalFileName, journal);
  const Tree found = SnapshotTree(dir_.path());
  RecoveryReport report = Recover(kFrom);
  EXPECT_EQ(report.outcome, Outcome::kCannotAct);
  EXPECT_FALSE(report.kept_missing);
  EXPECT_EQ(report.file, kJournalFileName);
  EXPECT_EQ(SnapshotTree(dir_.path()), found);
}

// A rung that cannot keep its originals does not start: nothing of the
// journal is left and no file changed.
TEST_F(RungJournalTest, BeginThatCannotKeepAnOriginalLeavesNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"create:vantor-upgrade-keep.copies:1:101", "vantor.dat"},
      {"write:vantor-upgrade-keep.copies:2:101", D("l.jlr")},
      {"read:l.jlr:1:101", D("l.jlr")},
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

// A small file that only a rename replaces (a scan file) is kept in its
// directory's copy file, not by a link: its replacement is renamed over it
// and the old file is freed in the background. Whatever point the
// replacement had reached, a roll-back gives the file back with its bytes
// and mode; after the stamp the new file stays.
class ReplacedInCopyTest : public RungJournalTest {
 protected:
  void SetUp() override {
    RungJournalTest::SetUp();
    WriteFileBytes(D("s.scn"), Bytes(30, 8));
    // A file above the size kept by copy is kept by link, as any other.
    WriteFileBytes(D("big.scn"), Bytes(20 * 1024, 9));
#ifndef _WIN32
    ASSERT_TRUE(PutMode(D("s.scn"), 0600));
#endif
    before_ = SnapshotTree(dir_.path());
  }

  void BeginWithScanFiles(RungJournal& journal) {
    std::vector<JournalFile> files = Files();
    files.push_back({D("s.scn"), JournalChange::kReplacedByRename});
    files.push_back({D("s.newscn"), JournalChange::kCreated});
    files.push_back({D("big.scn"), JournalChange::kReplacedByRename});
    std::string failed;
    ASSERT_TRUE(journal.Begin(kFrom, kTo, files, &failed)) << failed;
  }

  // The new scan file beside the old one, with its mode, as the step
  // creates it.
  void WriteNewScanFile() {
    WriteFileBytes(D("s.newscn"), Bytes(90, 10));
#ifndef _WIN32
    ASSERT_TRUE(PutMode(D("s.newscn"), 0600));
#endif
  }

  void ExpectOldScanFile() {
    EXPECT_EQ(ReadFileBytes(D("s.scn")), Bytes(30, 8));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(D("s.scn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  }
};

TEST_F(ReplacedInCopyTest, SmallReplacedFileIsCopiedNotLinkedAndReplacedInOneStep) {
  RungJournal journal;
  BeginWithScanFiles(journal);
  EXPECT_TRUE(IsKeptInCopy(D("s.scn")));
  EXPECT_FALSE(FileExists(KeptFileName(D("s.scn"), 5)));
  EXPECT_TRUE(FileExists(D(kKeptCopiesName)));
  // Only small files replaced by a rename are kept so.
  EXPECT_FALSE(IsKeptInCopy(D("big.scn")));
  EXPECT_FALSE(IsKeptInCopy(D("a.dat")));
  EXPECT_TRUE(FileExists(KeptFileName(D("big.scn"), 7)));

  WriteNewScanFile();
  ASSERT_EQ(PutReplacementInPlace({D("s.scn"), D("s.newscn")}), 0);
  CurrentEnv().FinishFreeing();
  EXPECT_EQ(ReadFileBytes(D("s.scn")), Bytes(90, 10));
  EXPECT_FALSE(FileExists(D("s.newscn")));
  const Tree changed = BoardOnly(SnapshotTree(dir_.path()));
  journal.Finish();
  EXPECT_EQ(SnapshotTree(dir_.path()), changed);
}

// A small scan file that cannot be read for its copy (another process
// holds it locked) is kept by a link, as a large one is; the journal says
// so, and a roll-back puts it back. Only when it can be neither copied nor
// linked does the rung refuse to start, whatever its size.
TEST_F(ReplacedInCopyTest, UnreadableSmallFileIsKeptByALinkAsALargeOne) {
  {
    FaultEnv faulty = QuietFaultEnv("open:s.scn:1+:5");
    SetEnv(&faulty);
    RungJournal interrupted;
    BeginWithScanFiles(interrupted);
    EXPECT_TRUE(FileExists(KeptFileName(D("s.scn"), 5)));
    EXPECT_TRUE(IsJournalled(D("s.scn")));
    SetEnv(&env_);
    Change();
    WriteNewScanFile();
    fs::rename(D("s.newscn"), D("s.scn"));
  }
  EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
  EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  ExpectOldScanFile();

  std::vector<JournalFile> files = Files();
  files.push_back({D("s.scn"), JournalChange::kReplacedByRename});
  files.push_back({D("big.scn"), JournalChange::kReplacedByRename});
  for (const char* name : {"s.scn", "big.scn"}) {
    SCOPED_TRACE(name);
    FaultEnv faulty = QuietFaultEnv(std::string("open:") + name + ":1+:5");
    ASSERT_TRUE(ParseFaultRule(std::string("link:") + name + ":1+:50", &faulty.rules_for_test()));
    SetEnv(&faulty);
    RungJournal journal;
    std::string failed;
    EXPECT_FALSE(journal.Begin(kFrom, kTo, files, &failed));
    SetEnv(&env_);
    EXPECT_EQ(failed, D(name));
    EXPECT_EQ(SnapshotTree(dir_.path()), before_);
  }
}

TEST_F(ReplacedInCopyTest, EveryStepOfTheReplacementRollsBackOrStaysWhenStamped) {
  enum Reached { kNothing, kNewWritten, kNewIn, kEnd };
  for (const char* stamped : {kFrom, kTo}) {
    for (int reached = kNothing; reached < kEnd; ++reached) {
      SCOPED_TRACE(std::string(stamped) + " " + std::to_string(reached));
      {
        RungJournal interrupted;
        BeginWithScanFiles(interrupted);
        Change();
        if (reached >= kNewWritten) WriteNewScanFile();
        if (reached >= kNewIn) fs::rename(D("s.newscn"), D("s.scn"));
      }
      const Tree changed = BoardOnly(SnapshotTree(dir_.path()));
      if (stamped == kFrom) {
        EXPECT_EQ(Recover(kFrom).outcome, Outcome::kRolledBack);
        EXPECT_EQ(SnapshotTree(dir_.path()), before_);
        ExpectOldScanFile();
      } else {
        EXPECT_EQ(Recover(kTo).outcome, Outcome::kFinished);
        EXPECT_EQ(SnapshotTree(dir_.path()), changed);
        // Back to the board before the rung for the next round.
        fs::remove(D("s.newscn"));
        WriteFileBytes(D("s.scn"), Bytes(30, 8));
        WriteFileBytes(dir_ / "vantor.dat", Bytes(64, 1));
        WriteFileBytes(D("a.dat"), Bytes(100, 2));
        WriteFileBytes(D("l.jlr"), Bytes(32, 3));
        fs::remove(D("c.dat"));
        ASSERT_EQ(SnapshotTree(dir_.path()), before_);
      }
    }
  }
}

// A disk with room for the journal and one copy file: the second
// directory's original is the one that cannot be kept, whichever copy file
// a platform that runs them side by side happens to write first, and
// nothing of the journal is left.
TEST(CopyFilesOnAFullDiskTest, TheFailureNamesTheOriginalOfWritingThemInTurn) {
  constexpr uint64_t kBlock = 4096;
  for (bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "last first" : "in turn");
    MemoryEnv memory;
    memory.block_size = kBlock;
    memory.MakeDirectories("/board/msgs");
    memory.MakeDirectories("/board/data");
    memory.SetCurrentDirectory("/board");
    memory.PutFile("/board/msgs/m.scn", Bytes(100, 1));
    memory.PutFile("/board/data/f.scn", Bytes(100, 2));
    memory.capacity = 4 * kBlock;
    const auto before = memory.Snapshot("/");
    FaultEnv faulty;
    faulty.base = &memory;
    faulty.reverse_tasks = last_first;
    SetEnv(&faulty);
    RungJournal journal;
    std::string failed;
    const bool begun = journal.Begin(kFrom, kTo,
                                     {{"msgs/m.scn", JournalChange::kReplacedByRename},
                                      {"data/f.scn", JournalChange::kReplacedByRename}},
                                     &failed);
    SetEnv(nullptr);
    EXPECT_FALSE(begun);
    EXPECT_EQ(failed, "data/f.scn");
    EXPECT_EQ(memory.Snapshot("/"), before);
  }
}

}  // namespace vantor::testing

namespace vantor::testing {
namespace {

// A directory of many small originals has its copy file written in runs,
// side by side, at the places the plan's lengths give them: the roll-back
// finds every original as it was whichever run went first, and originals
// whose length changed between the plan and the keeping send the directory
// back to being written in turn, with their new bytes.
TEST(CopyFilesInRunsTest, EveryOriginalComesBackWhicheverRunWentFirst) {
  constexpr int kOriginals = 200;
  const auto name = [](int i) { return "msgs/m" + std::to_string(i) + ".jlr"; };
  for (const bool last_first : {false, true}) {
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(std::string(last_first ? "last first" : "in turn") +
                   (changed ? ", lengths changed after the plan" : ""));
      MemoryEnv memory;
      memory.MakeDirectories("/board/msgs");
      memory.SetCurrentDirectory("/board");
      for (int i = 0; i < kOriginals; ++i) {
        // Empty ones, small ones, and one longer than a run's block.
        const size_t length = i == 7 ? 70000 : static_cast<size_t>(i * 37 % 300);
        memory.PutFile("/board/" + name(i), Bytes(length, static_cast<uint8_t>(i)),
                       i % 3 == 0 ? 0600 : 0644);
      }
      FaultEnv faulty;
      faulty.base = &memory;
      faulty.reverse_tasks = last_first;
      SetEnv(&faulty);
      RungJournal journal;
      journal.Plan(kFrom, kTo);
      for (int i = 0; i < kOriginals; ++i) journal.Add(name(i), JournalChange::kRewrittenInPlace);
      if (changed) {
        memory.PutFile("/board/" + name(5), Bytes(41, 0xEE));
        memory.PutFile("/board/" + name(150), Bytes(2, 0xDD));
      }
      const auto before = memory.Snapshot("/");
      std::string failed;
      ASSERT_TRUE(journal.Begin(&failed)) << failed;
      for (int i = 0; i < kOriginals; i += 2) memory.PutFile("/board/" + name(i), Bytes(9, 0x55));
      ASSERT_TRUE(journal.RollBack(&failed)) << failed;
      SetEnv(nullptr);
      EXPECT_EQ(memory.Snapshot("/"), before);
    }
  }
}

}  // namespace
}  // namespace vantor::testing
