// Backup, upgrade and restore through the binary: the restore gives back
// every byte, mode and modification time of the board, also after an upgrade
// that stopped part way; a backup that cannot be completed changes nothing;
// directories and manifests that cannot be used, and backups cut short, are
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch.h"
#include "util/text.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

const char kNow[] = "--now=2026-12-20 10:30:00";

// The tree without its times: what a restore must give back.
std::vector<TreeEntry> Contents(const std::string& dir) {
  std::vector<TreeEntry> entries = SnapshotTreeState(dir);
  for (TreeEntry& entry : entries) {
    entry.mtime_ns = entry.ctime_ns = 0;
    if (entry.kind == 'd' && entry.name == ".") entry.mode = 0;
  }
  return entries;
}

// The tree with every time but the root directory's: the upgraders' lock
// file comes and goes there even when the run changes nothing.
std::vector<TreeEntry> FilesAndTimes(const std::string& dir) {
  std::vector<TreeEntry> entries = SnapshotTreeState(dir);
  for (TreeEntry& entry : entries) {
    if (entry.name == ".") entry.mtime_ns = entry.ctime_ns = 0;
  }
  return entries;
}

// Every file's modification time.
std::vector<std::pair<std::string, int64_t>> FileTimes(const std::string& dir) {
  std::vector<std::pair<std::string, int64_t>> times;
  for (const TreeEntry& entry : SnapshotTreeState(dir)) {
    if (entry.kind == 'f') times.emplace_back(entry.name, entry.mtime_ns);
  }
  return times;
}

// Gives every file of `dir` a modification time of its own, years back.
void AgeFiles(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++n;
    const auto back = std::chrono::hours(24 * 365 * 3) + std::chrono::seconds(n * 61) +
                      std::chrono::nanoseconds(n * 1234567);
    fs::last_write_time(entry.path(), entry.last_write_time() - back);
  }
}

// The checksum line of a manifest whose body is `body`.
std::string EndLine(const std::string& body) {
  char end[32];
  std::snprintf(end, sizeof end, "end %016llx\n",
                static_cast<unsigned long long>(Crc64Update(
                    Crc64Update(0, nullptr, 0), body.data(), static_cast<uint32_t>(body.size()))));
  return end;
}

// The manifest `text` under another first line (another format version),
// its checksum line made anew, so that only the version tells it apart.
std::string WithFirstLine(const std::string& text, const std::string& first_line) {
  const std::string body = first_line + text.substr(text.find('\n'));
  const std::string kept = body.substr(0, body.rfind("\nend ") + 1);
  return kept + EndLine(kept);
}

// The manifest `text` as the first format wrote it: no times on its file
// lines, and its checksum line made anew.
std::string WithoutTimes(const std::string& text) {
  std::istringstream lines(text);
  std::string body;
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "vantor-upgrade backup 2") line = "vantor-upgrade backup 1";
    if (line.rfind("end ", 0) == 0) break;
    if (line.rfind("file ", 0) == 0) {
      // file MODE SIZE CRC MTIME COPY NAME: the fifth word goes.
      size_t at = 0;
      for (int word = 0; word < 4; ++word) at = line.find(' ', at) + 1;
      line.erase(at, line.find(' ', at) + 1 - at);
    }
    body += line + "\n";
  }
  return body + EndLine(body);
}

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The tree without the lock file, which a killed run leaves and the next
// run's lock takes away.
std::vector<TreeEntry> WithoutLockFile(std::vector<TreeEntry> entries) {
  std::erase_if(entries, [](const TreeEntry& entry) { return entry.name == "vantor-upgrade.lock"; });
  return entries;
}

// The upgrade's own output, without the lines of the backup.
std::string WithoutBackupLines(const std::string& output) {
  const size_t start = output.find("Backup: ");
  if (start == std::string::npos) return output;
  const size_t end = output.find("\n\n", start);
  return output.substr(0, start) + output.substr(end + 2);
}

class BackupTest : public ::testing::Test {
 protected:
  void WriteSample(const std::string& root, const std::string& version) {
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                {root, "--version", version, "--users", "9", "--mbases", "3",
                                 "--fbases", "3", "--per-base", "5", "--seed", "5"},
                                root);
    ASSERT_EQ(made.exit_status, 0) << made.output;
  }
  RunResult Run(const std::string& root, std::vector<std::string> runner_args,
                const std::vector<std::string>& program_args) {
    runner_args.insert(runner_args.begin(), kNow);
    runner_args.push_back("--");
    runner_args.insert(runner_args.end(), program_args.begin(), program_args.end());
    return RunProgramKeepingErrors(VANTOR_FAULT_RUNNER_BIN, runner_args, root);
  }
  std::string Board() const { return dir_ / "board/"; }
  std::string Saved() const { return dir_ / "saved"; }
  void Reset() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    MakeDirectory(Board());
  }
  // Gives the board the files and modes of `tree` and nothing else.
  void PutBack(const std::vector<TreeEntry>& tree) {
    for (const auto& entry : fs::directory_iterator(Board())) fs::remove_all(entry.path());
    for (const TreeEntry& entry : tree) {
      const std::string name = Board() + entry.name;
      if (entry.kind == 'd' && entry.name != ".") MakeDirectory(name);
      if (entry.kind != 'f') continue;
      WriteFileBytes(name, entry.bytes);
      ASSERT_TRUE(PutMode(name, entry.mode));
    }
  }
  ScratchDir dir_;
};

TEST_F(BackupTest, RestoreAfterAFullUpgradeGivesBackTheBoardFromEveryStartVersion) {
  for (const std::string version : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"}) {
    SCOPED_TRACE(version);
    Reset();
    WriteSample(Board(), version);
    // A private file keeps its mode through the upgrade and the restore.
    fs::permissions(Board() + "data/users.dat", fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<TreeEntry> original = Contents(Board());
    // The bare run first, for comparison; then the board as it was again.
    RunResult bare = Run(Board(), {}, {});
    const std::vector<TreeEntry> upgraded = Contents(Board());
    PutBack(original);
    ASSERT_EQ(Contents(Board()), original);
    AgeFiles(Board());
    const auto times = FileTimes(Board());

    RunResult backed_up = Run(Board(), {}, {"--backup", Saved()});
    EXPECT_EQ(backed_up.exit_status, bare.exit_status);
    EXPECT_NE(backed_up.output.find("Backup: "), std::string::npos) << backed_up.output;
    EXPECT_EQ(WithoutBackupLines(backed_up.output), bare.output);
    EXPECT_EQ(Contents(Board()), upgraded) << "the upgrade after the backup differs";
    EXPECT_TRUE(FileExists(Saved() + "/vantor-upgrade.manifest"));

    RunResult restored = Run(Board(), {}, {"--restore", Saved()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output << restored.error_output;
    EXPECT_NE(restored.output.find("Restore complete: "), std::string::npos) << restored.output;
    EXPECT_EQ(Contents(Board()), original);
    EXPECT_EQ(FileTimes(Board()), times) << "a restored file has another modification time";
  }
}

// A backup taken before the manifest kept times still restores every byte.
TEST_F(BackupTest, ManifestWithoutTimesStillRestores) {
  Reset();
  WriteSample(Board(), "1.10 A11");
  const std::vector<TreeEntry> original = Contents(Board());
  ASSERT_EQ(Run(Board(), {}, {"--backup", Saved()}).exit_status, 0);
  const std::string manifest = Saved() + "/vantor-upgrade.manifest";
  const Bytes current = ReadFileBytes(manifest);
  const std::string old = WithoutTimes(std::string(current.begin(), current.end()));
  ASSERT_EQ(old.rfind("vantor-upgrade backup 1\n", 0), 0u);
  fs::remove(manifest);
  WriteFileBytes(manifest, AsBytes(old));
  RunResult restored = Run(Board(), {}, {"--restore", Saved()});
  EXPECT_EQ(restored.exit_status, 0) << restored.output << restored.error_output;
  EXPECT_EQ(Contents(Board()), original);
}

// A backup cut short while it copied leaves its mark: neither another
// backup into the directory nor a restore from it goes on, and each says
// why; the board stays as it was.
TEST_F(BackupTest, BackupCutShortIsRefusedAsUnfinished) {
  Reset();
  WriteSample(Board(), "1.10 A11");
  const std::vector<TreeEntry> original = Contents(Board());
  // Killed at the write of the third copy.
  ASSERT_EQ(Run(Board(), {"crash:saved/00003:2"}, {"--backup", Saved()}).exit_status, 86);
  ASSERT_TRUE(FileExists(Saved() + "/vantor-upgrade.unfinished"));
  ASSERT_FALSE(FileExists(Saved() + "/vantor-upgrade.manifest"));
  EXPECT_EQ(WithoutLockFile(Contents(Board())), WithoutLockFile(original));
  struct Refusal {
    std::string option;
    std::string message;
  };
  const Refusal refusals[] = {
      {"--backup", "vantor-upgrade: backup directory '" + Saved() +
                       "' holds an unfinished backup (a backup was interrupted before its "
                       "manifest was complete); remove it or give another directory\n"},
      {"--restore", "vantor-upgrade: '" + Saved() +
                        "' holds an unfinished backup (a backup was interrupted before its "
                        "manifest was complete), which cannot be restored; the board was not "
                        "changed by it\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.option);
    RunResult refused = Run(Board(), {}, {r.option, Saved()});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error_output, r.message);
    EXPECT_EQ(WithoutLockFile(Contents(Board())), WithoutLockFile(original));
  }
}

// Bases whose directory is gone: the names the upgrade may create there are
// listed, and the restore, with nothing to put back there, neither syncs
// nor fails on it.
TEST_F(BackupTest, BaseInAMissingDirectoryRestores) {
  Reset();
  WriteSample(Board(), "1.10 A11");
  fs::remove_all(Board() + "msgs");
  const std::vector<TreeEntry> original = Contents(Board());
  ASSERT_EQ(Run(Board(), {}, {"--backup", Saved()}).exit_status, 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "restore" : "the same restore again");
    RunResult restored = Run(Board(), {}, {"--restore", Saved()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output << restored.error_output;
    EXPECT_EQ(restored.output.find("FAILED"), std::string::npos) << restored.output;
    const size_t complete = restored.output.find("Restore complete: ");
    EXPECT_NE(complete, std::string::npos) << restored.output;
    EXPECT_EQ(restored.output.find("Restore complete: ", complete + 1), std::string::npos);
    EXPECT_EQ(Contents(Board()), original);
  }
}

TEST_F(BackupTest, RestoreAfterAnUpgradeThatStoppedPartWay) {
  struct Case {
    std::string name;
    std::string version;
    std::string fault;
  };
  const Case cases[] = {
      // The batch stops at the user step: ".new" files stay, "vantor.dat"
      // holds its new record.
      {"batch step fails", "1.12 A37", "create:users.new:1+:5"},
      // Rung 1 is stamped, then the theme step ends the program. The
      // backup's own copy is the first open of the theme file.
      {"theme step ends the run", "1.10 A11", "open:theme.dat:2+:5"},
      // Rung 3 is stamped, then the batch stops at the event step, after
      // "vantor.dat" was rewritten and four ".new" files were made.
      {"last batch step fails", "1.12 A19", "create:event.new:1+:5"},
      // Killed in the scan step, after the backup's own calls: rungs 1 and
      // 2 are stamped and a temporary scan file stays behind.
      {"killed part way", "1.10 A11", "crash::90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteSample(Board(), c.version);
    const std::vector<TreeEntry> original = Contents(Board());
    RunResult upgraded = Run(Board(), {c.fault}, {"--backup", Saved()});
    EXPECT_NE(upgraded.output.find("Backup: "), std::string::npos) << upgraded.output;
    EXPECT_NE(Contents(Board()), original) << "the upgrade changed nothing";
    RunResult restored = Run(Board(), {}, {"--restore", Saved()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output << restored.error_output;
    EXPECT_EQ(Contents(Board()), original);
  }
}

// A restore killed part way leaves a board that is half the backed-up one:
// nothing may work on it but the same restore run again, and no journal of
// the run it undoes may roll a rung back over the files it put back.
TEST_F(BackupTest, InterruptedRestoreIsFinishedOnlyByTheSameRestore) {
  Reset();
  WriteSample(Board(), "1.10 A11");
  const std::vector<TreeEntry> original = Contents(Board());
  RunResult bare = Run(Board(), {}, {});
  ASSERT_EQ(bare.exit_status, 0) << bare.output;
  const std::vector<TreeEntry> upgraded = Contents(Board());
  PutBack(original);

  // Killed in rung 2, before its stamp: the journal is armed.
  ASSERT_EQ(Run(Board(), {"crash:vantor.dat:3"}, {"--backup", Saved()}).exit_status, 86);
  ASSERT_TRUE(FileExists(Board() + "vantor-upgrade.journal"));
  // Killed after putting back seven files (six calls each).
  ASSERT_EQ(Run(Board(), {"crash:vantor-upgrade-restore.tmp:43"}, {"--restore", Saved()})
                .exit_status,
            86);
  const std::string saved = fs::canonical(Saved()).string();
  const std::string line = "An interrupted restore from " + saved +
                           " is not finished; run vantor-upgrade --restore " + saved +
                           " again; nothing was changed\n";
  const std::vector<TreeEntry> half = WithoutLockFile(Contents(Board()));

  RunResult check = Run(Board(), {}, {"--check"});
  EXPECT_EQ(check.exit_status, 1) << check.output;
  EXPECT_NE(check.output.find("failure  the run prints \"An interrupted restore from " + saved +
                              " is not finished"),
            std::string::npos)
      << check.output;
  MakeDirectory(dir_ / "other");
  for (const auto& entry : fs::directory_iterator(Saved()))
    fs::copy_file(entry.path(), dir_ / ("other/" + entry.path().filename().string()));
  struct Refusal {
    std::vector<std::string> args;
    std::string output_end;
  };
  const Refusal refusals[] = {
      {{}, line},
      {{"--backup", dir_ / "saved-again"}, line},
      // Another backup of the same board cannot finish what this one began.
      {{"--restore", dir_ / "other"},
       "Restore FAILED: an interrupted restore from " + saved +
           " is not finished; run vantor-upgrade --restore " + saved +
           " again; nothing was changed\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.empty() ? "bare run" : r.args[0]);
    RunResult refused = Run(Board(), {}, r.args);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_TRUE(refused.output.ends_with(r.output_end)) << refused.output;
    EXPECT_EQ(WithoutLockFile(Contents(Board())), half);
  }
  EXPECT_FALSE(FileExists(dir_ / "saved-again/vantor-upgrade.manifest"));

  RunResult restored = Run(Board(), {}, {"--restore", Saved()});
  EXPECT_EQ(restored.exit_status, 0) << restored.output;
  EXPECT_EQ(Contents(Board()), original);
  RunResult after = Run(Board(), {}, {});
  EXPECT_EQ(after.exit_status, 0);
  EXPECT_EQ(after.output, bare.output);
  EXPECT_EQ(Contents(Board()), upgraded);
}

// A restore that fails on its way leaves its mark once it may have changed
// a file; the plain run then refuses, and the restore run again finishes.
TEST_F(BackupTest, FailedRestoreLeavesItsMarkOnceItMayHaveChangedAFile) {
  struct Case {
    std::string fault;
    std::string message;
    bool marked;
  };
  const Case cases[] = {
      {"create:vantor-upgrade.restore:1:101",
       "vantor-upgrade.restore cannot be written (the disk is full); nothing was changed", false},
      {"delete:vantor-upgrade.journal:1:5",
       "vantor-upgrade.journal cannot be removed (locked by another program, or no permission); "
       "run the restore again",
       true},
      // The sync of the data directory after every file is back.
      {"syncfs:data:1:5", "the restored files cannot be pushed to the disk; run the restore again",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Reset();
    WriteSample(Board(), "1.10 A11");
    const std::vector<TreeEntry> original = Contents(Board());
    ASSERT_EQ(Run(Board(), {"crash:vantor.dat:3"}, {"--backup", Saved()}).exit_status, 86);
    const std::vector<TreeEntry> interrupted = WithoutLockFile(Contents(Board()));

    RunResult failed = Run(Board(), {c.fault}, {"--restore", Saved()});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(failed.output.ends_with("Restore FAILED: " + c.message + "\n")) << failed.output;
    EXPECT_EQ(FileExists(Board() + "vantor-upgrade.restore"), c.marked);
    if (!c.marked) {
      EXPECT_EQ(WithoutLockFile(Contents(Board())), interrupted);
    } else {
      RunResult refused = Run(Board(), {}, {});
      EXPECT_EQ(refused.exit_status, 1);
      EXPECT_NE(refused.output.find("An interrupted restore from "), std::string::npos)
          << refused.output;
    }
    RunResult restored = Run(Board(), {}, {"--restore", Saved()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    EXPECT_EQ(Contents(Board()), original);
  }
}

TEST_F(BackupTest, BackupThatCannotBeCompletedChangesNothing) {
  struct Case {
    std::string fault;
    std::string reason;
  };
  const Case cases[] = {
      // The disk fills up with the second copy, after the mark.
      {"write:saved/:3+:101", "the disk is full"},
      // The mark of the unfinished backup stays after a whole manifest.
      {"delete:vantor-upgrade.unfinished:1:5", "vantor-upgrade.unfinished: cannot be removed"},
      // A base file that opens but cannot be read through: which files the
      // upgrade would touch is unknown, so no backup can vouch for them.
      {"read:mbases.dat:1:5", "the message or file bases cannot be read through"},
      {"read:fbases.dat:1:5", "the message or file bases cannot be read through"},
  };
  for (const Case& c : cases) {
    for (const bool directory_exists : {false, true}) {
      SCOPED_TRACE(c.fault + (directory_exists ? ", empty directory given" : ", new directory"));
      Reset();
      WriteSample(Board(), "1.10 A11");
      if (directory_exists) MakeDirectory(Saved());
      const std::vector<TreeEntry> before = FilesAndTimes(Board());
      RunResult result = Run(Board(), {c.fault}, {"--backup", Saved()});
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_NE(result.output.find("Backup FAILED: "), std::string::npos) << result.output;
      EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find("Updating"), std::string::npos) << "a step ran";
      EXPECT_EQ(FilesAndTimes(Board()), before);
      // What the backup wrote is gone again, so that the next try may use it.
      EXPECT_EQ(FileExists(Saved()), directory_exists);
      if (directory_exists) {
        EXPECT_TRUE(fs::is_empty(Saved()));
      }
    }
  }
}

TEST_F(BackupTest, UnusableDirectoriesAndManifestsAreRefused) {
  Reset();
  WriteSample(Board(), "1.12 A37");
  const std::vector<TreeEntry> before = SnapshotTreeState(Board());
  MakeDirectory(dir_ / "full");
  WriteFileBytes(dir_ / "full/keep.txt", {1, 2, 3});
  WriteFileBytes(dir_ / "plain-file", {4});

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--backup", dir_ / "full"}, "is not empty"},
      {{"--backup", dir_ / "plain-file"}, "is not a directory"},
      {{"--restore", dir_ / "full"}, "holds no backup to restore"},
      {{"--restore", dir_ / "nowhere"}, "holds no backup to restore"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    RunResult result = Run(Board(), {}, r.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.error_output.find(r.message), std::string::npos) << result.error_output;
    EXPECT_EQ(SnapshotTreeState(Board()), before);
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "full/keep.txt"), Bytes({1, 2, 3}));
}

TEST_F(BackupTest, DamagedBackupIsRefusedBeforeAnythingIsPutBack) {
  Reset();
  WriteSample(Board(), "1.12 A37");
  ASSERT_EQ(Run(Board(), {}, {"--backup", Saved()}).exit_status, 0);
  const std::vector<TreeEntry> upgraded = SnapshotTreeState(Board());
  const std::string manifest = Saved() + "/vantor-upgrade.manifest";
  const Bytes good_manifest = ReadFileBytes(manifest);

  // An edited manifest no longer matches its own checksum.
  Bytes edited = good_manifest;
  edited[edited.size() / 2] ^= 1;
  WriteFileBytes(manifest, edited);
  RunResult refused = Run(Board(), {}, {"--restore", Saved()});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.error_output.find("damaged"), std::string::npos) << refused.error_output;
  EXPECT_EQ(SnapshotTreeState(Board()), upgraded);

  // A manifest of a format this program does not know, whole by its own
  // checksum: its lines may mean something else, in either layout of them.
  const std::string good_text(good_manifest.begin(), good_manifest.end());
  for (const std::string& other : {WithFirstLine(good_text, "vantor-upgrade backup 3"),
                                   WithFirstLine(WithoutTimes(good_text), "vantor-upgrade backup 3"),
                                   WithFirstLine(good_text, "vantor-upgrade backup 0"),
                                   WithFirstLine(good_text, "vantor-upgrade backup 22")}) {
    SCOPED_TRACE(other.substr(0, other.find('\n')));
    WriteFileBytes(manifest, AsBytes(other));
    RunResult unknown = Run(Board(), {}, {"--restore", Saved()});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_EQ(unknown.output, "");
    EXPECT_NE(unknown.error_output.find("not a manifest of vantor-upgrade"), std::string::npos)
        << unknown.error_output;
    EXPECT_EQ(SnapshotTreeState(Board()), upgraded);
  }

  // A copy that changed after the backup stops the restore before its start.
  WriteFileBytes(manifest, good_manifest);
  Bytes copy = ReadFileBytes(Saved() + "/00003");
  copy[0] ^= 1;
  WriteFileBytes(Saved() + "/00003", copy);
  RunResult failed = Run(Board(), {}, {"--restore", Saved()});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.output.find("does not match the manifest; nothing was changed"),
            std::string::npos)
      << failed.output;
  EXPECT_EQ(SnapshotTreeState(Board()), upgraded);
}

TEST_F(BackupTest, BoardFileBehindALinkIsPutBackBehindItsLink) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  Reset();
  WriteSample(Board(), "1.12 A37");
  // The user file lives elsewhere; the board names it through a link.
  const std::string elsewhere = dir_ / "elsewhere/";
  MakeDirectory(elsewhere);
  fs::rename(Board() + "data/users.dat", elsewhere + "users.dat");
  fs::create_symlink(elsewhere + "users.dat", Board() + "data/users.dat");
  const std::vector<TreeEntry> board = Contents(Board());
  const Bytes users = ReadFileBytes(elsewhere + "users.dat");

  ASSERT_EQ(Run(Board(), {}, {"--backup", Saved()}).exit_status, 0);
  EXPECT_NE(ReadFileBytes(elsewhere + "users.dat"), users) << "the users were not upgraded";
  RunResult restored = Run(Board(), {}, {"--restore", Saved()});
  EXPECT_EQ(restored.exit_status, 0) << restored.output;
  EXPECT_TRUE(fs::is_symlink(Board() + "data/users.dat"));
  EXPECT_EQ(Contents(Board()), board);
  EXPECT_EQ(ReadFileBytes(elsewhere + "users.dat"), users);
  EXPECT_EQ(Contents(elsewhere).size(), 2u) << "a temporary file was left beside the target";
}

}  // namespace
}  // namespace vantor::testing
