// The driver end to end: the binary in a scratch installation, its output,
// exit status and the bytes of "vantor.dat".
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "driver/system_config.h"
#include "driver/upgrade_driver.h"
#include "fileio/io_status.h"
#include "tests/support/in_process.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

// Runs that fail before any step print just this banner and one error line, so those tests build
// the whole expected output from it.
const char kBanner[] =
    "\nVantor BBS Data File Updater v1.12 A39\n"
    "Copyright (C) 2026 The Vantor BBS Project\n\n";

// The one-entry snapshot shows that the run leaves no temporary or backup file beside the
// configuration.
TEST(DriverRun, CurrentVersionChangesNothing) {
  ScratchDir dir;
  Bytes config = MakeSystemConfig("1.12 A39", dir.path(), dir / "data/");
  WriteFileBytes(dir / "vantor.dat", config);
  RunResult run = RunUpgrade(dir.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output,
            ExpectedPreamble("1.12 A39") + "No actions to take, your data files are up to date\n");
  EXPECT_EQ(ReadFileBytes(dir / "vantor.dat"), config);
  EXPECT_EQ(SnapshotTree(dir.path()).size(), 1u);
}

// A version must match exactly: a change of case, a trailing blank or an extra character is enough
// to match nothing. Such a run still ends with status 0 and the normal closing text, and the
// configuration keeps its bytes.
TEST(DriverRun, VersionsNoRungKnowsRunNothing) {
  for (std::string version : {"1.12 a39", "1.12 A39 ", "1.12 A37x", "1.11 A1", "", "1.12 A3x"}) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    Bytes config = MakeSystemConfig(version, dir.path(), dir / "data/");
    // Byte 0 is the length and bytes 1 to 8 are the field. For "1.12 A37x" the length becomes 9
    // and byte 9 becomes 'x', so the text differs from "1.12 A37" only behind the field.
    if (version.size() == 9) {
      // Longer than the field: the ninth character lies behind it.
      config[0] = 9;
      config[9] = static_cast<uint8_t>(version[8]);
    }
    WriteFileBytes(dir / "vantor.dat", config);
    RunResult run = RunUpgrade(dir.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, ExpectedPreamble(version) + ExpectedClosing());
    EXPECT_EQ(ReadFileBytes(dir / "vantor.dat"), config);
    EXPECT_EQ(SnapshotTree(dir.path()).size(), 1u);
  }
}

TEST(DriverRun, MissingConfigurationEndsWithStatusOne) {
  ScratchDir dir;
  RunResult run = RunUpgrade(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output,
            std::string(kBanner) + "Error opening VANTOR.DAT run this in root Vantor directory\n");
  EXPECT_TRUE(SnapshotTree(dir.path()).empty());
}

// Nine bytes already hold the complete version, its length and eight characters, yet the run must
// refuse the file rather than act on "1.12 A37".
TEST(DriverRun, ConfigurationShorterThanItsHeaderIsReportedAndLeftAlone) {
  for (size_t size : {0, 9, 340}) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    Bytes config = MakeSystemConfig("1.12 A37", dir.path(), dir / "data/");
    config.resize(size);
    WriteFileBytes(dir / "vantor.dat", config);
    RunResult run = RunUpgrade(dir.path());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, std::string(kBanner) + "Error reading VANTOR.DAT, the file is damaged\n");
    EXPECT_EQ(ReadFileBytes(dir / "vantor.dat"), config);
    EXPECT_EQ(SnapshotTree(dir.path()).size(), 1u);
  }
}

TEST(DriverRun, ConfigurationThatCannotBeOpenedIsReported) {
  ScratchDir dir;
  // A directory of that name exists but cannot be opened as a file, which must give the same
  // message and status as a missing one.
  MakeDirectory(dir / "vantor.dat");
  RunResult run = RunUpgrade(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output,
            std::string(kBanner) + "Error opening VANTOR.DAT run this in root Vantor directory\n");
}

// The configuration step and the stamps, run in-process.
class SystemConfigTest : public InProcessTest {};

// The record as the configuration step must leave it, written out by hand.
Bytes ExpectedConfig(Bytes record) {
  // Cuts a longer record and fills a shorter one with zeros, so the fixed offsets below exist
  // whatever size the caller passes.
  record.resize(kSystemConfigSize, 0);
  auto clear = [&](size_t offset, size_t size) {
    for (size_t i = 0; i < size; ++i) record[offset + i] = 0;
  };
  clear(13, 4);
  clear(1137, 21);
  clear(2586, 210);
  clear(4391, 22);
  clear(4414, 22);
  clear(4471, 33);
  clear(4525, 1);
  clear(4639, 7);
  // The only byte set to a constant other than zero; it lies directly before a cleared one.
  record[4727] = 1;
  clear(4728, 1);
  clear(4735, 31);
  clear(4883, 399);
  // The text at 503, a length byte and its characters, is copied to 4558. The cap of 80 ends the
  // copy at 4638, just before the region cleared from 4639; a length byte of 200 therefore copies
  // 80 characters and stores 80.
  size_t length = std::min<size_t>(record[503], 80);
  record[4558] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) record[4559 + i] = record[504 + i];
  return record;
}

// The three-character text fills 4558 to 4561, which leaves a tail where bytes wrongly cleared or
// copied would show.
TEST_F(SystemConfigTest, RewritesEveryChangedRegionAndKeepsTheRest) {
  Bytes config = MakeSystemConfig("1.12 A37", dir_.path(), data_dir_);
  config[503] = 3;
  config[504] = 'a';
  config[505] = 'b';
  config[506] = 'c';
  WriteFileBytes(dir_ / "vantor.dat", config);
  ASSERT_TRUE(UpdateSystemConfig());
  EXPECT_EQ(env_.output, "Updating Base configuration to 1.12 : Success\n");
  Bytes after = ReadFileBytes(dir_ / "vantor.dat");
  Bytes expected = ExpectedConfig(config);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after[4558], 3);
  // Character positions behind the copied text keep their bytes.
  for (size_t i = 4562; i < 4639; ++i) ASSERT_EQ(after[i], config[i]) << i;
  // The step leaves this shared mode set when it returns, so later opens depend on it.
  EXPECT_EQ(OpenMode, kModeReadWriteShared);
  EXPECT_FALSE(FileExists(dir_ / "vantor.new"));

  // A second run gives the same record.
  env_.output.clear();
  // The source text at 503 survives the first run, so copying it again changes nothing.
  ASSERT_TRUE(UpdateSystemConfig());
  EXPECT_EQ(ReadFileBytes(dir_ / "vantor.dat"), expected);
}

// The 0xEE tail of the 6000-byte file must be dropped. The 400-byte file ends before the length
// byte at 503, which then counts as zero, so the copied text is empty.
TEST_F(SystemConfigTest, LongAndShortFilesEndAtTheRecordSize) {
  Bytes config = MakeSystemConfig("1.12 A37", dir_.path(), data_dir_);
  Bytes longer = config;
  longer.resize(6000, 0xEE);
  WriteFileBytes(dir_ / "vantor.dat", longer);
  ASSERT_TRUE(UpdateSystemConfig());
  EXPECT_EQ(ReadFileBytes(dir_ / "vantor.dat"), ExpectedConfig(config));

  // What could not be read is zero.
  Bytes shorter(config.begin(), config.begin() + 400);
  WriteFileBytes(dir_ / "vantor.dat", shorter);
  ASSERT_TRUE(UpdateSystemConfig());
  Bytes after = ReadFileBytes(dir_ / "vantor.dat");
  EXPECT_EQ(after, ExpectedConfig(shorter));
  EXPECT_EQ(after[5000], 0);
}

// The step must not create a missing configuration, and IoStatus is back at zero so that the
// failure is not left for a later check to find.
TEST_F(SystemConfigTest, CannotOpenLeavesNothingChanged) {
  ASSERT_FALSE(UpdateSystemConfig());
  EXPECT_EQ(env_.output, "Updating Base configuration to 1.12 : CANNOT OPEN VANTOR.DAT\n");
  EXPECT_FALSE(FileExists(dir_ / "vantor.dat"));
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(SystemConfigTest, FailedWriteKeepsTheOldRecordWhole) {
  Bytes config = MakeSystemConfig("1.12 A37", dir_.path(), data_dir_);
  // A rule reads operation, part of the file name, which matching call, and status: the first one
  // fails the first write to "vantor.new" with 101. Together they break each stage of replacing
  // the record.
  for (const char* rule : {"write:vantor.new:1:101", "create:vantor.new:1:5",
                           "close:vantor.new:1:101",
                           "rename:vantor.new:1:5", "permissions:vantor.new:1:5"}) {
    SCOPED_TRACE(rule);
    // Each round starts from the same old record, so an earlier round cannot hide damage done by a
    // later one.
    WriteFileBytes(dir_ / "vantor.dat", config);
    FaultEnv faulty = QuietFaultEnv(rule);
    SetEnv(&faulty);
    EXPECT_FALSE(UpdateSystemConfig());
    // The fault environment dies at the end of the round, so the fixture's own must be back in
    // place before that.
    SetEnv(&env_);
    EXPECT_EQ(faulty.output, "Updating Base configuration to 1.12 : CANNOT WRITE VANTOR.DAT\n");
    EXPECT_EQ(ReadFileBytes(dir_ / "vantor.dat"), config);
    // The unfinished new file has to go as well, not just the old one stay.
    EXPECT_FALSE(FileExists(dir_ / "vantor.new"));
    EXPECT_EQ(IoStatus, 0);
  }
}

// The record is written anew beside the old one: it must keep what makes
// the old file private (its mode; on Windows its hidden attribute and access
// list), and a link must go on leading to it.
#ifdef _WIN32
bool MakePrivate(const std::string& path) {
  return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN) != 0;
}
bool IsPrivate(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // The invalid value has every bit set, so without the first test a missing file would pass as
  // hidden.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}
#else
bool MakePrivate(const std::string& path) { return chmod(path.c_str(), 0600) == 0; }
bool IsPrivate(const std::string& path) {
  struct stat target {};
  // stat follows links, so this judges the target. The mask drops the file type and keeps the
  // permission bits, as 0100600 becomes 0600.
  return stat(path.c_str(), &target) == 0 && (target.st_mode & 07777) == 0600;
}
#endif

TEST_F(SystemConfigTest, RewriteKeepsPermissionsAndLinks) {
  Bytes config = MakeSystemConfig("1.12 A37", dir_.path(), data_dir_);
  MakeDirectory(dir_ / "real");
  // The target lies in another directory than the link, so the checks below can tell beside which
  // of the two a new file was left.
  const std::string real = dir_ / "real/config.dat";
  WriteFileBytes(real, config);
  ASSERT_TRUE(MakePrivate(real));
  if (!MakeSymbolicLink(real, dir_ / "vantor.dat")) GTEST_SKIP() << kNoSymbolicLinks;
  ASSERT_TRUE(UpdateSystemConfig());

  // A rename onto the link's own name would replace the link with a plain file and leave the
  // target old.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "vantor.dat"));
  EXPECT_TRUE(IsPrivate(real));
  EXPECT_EQ(ReadFileBytes(real), ExpectedConfig(config));
  EXPECT_FALSE(FileExists(dir_ / "real/vantor.new"));
  EXPECT_FALSE(FileExists(dir_ / "vantor.new"));
}

// The stamp writes the length and as many characters as the new version has, and nothing behind
// them. "1.12 A3" covers bytes 0 to 7, so byte 8 keeps the '1' of "1.10 A11", and the length of 7
// hides it from readers.
TEST_F(SystemConfigTest, StampKeepsTheBytesBehindAShorterVersion) {
  InstallConfig("1.10 A11");
  Bytes before = ReadFileBytes(dir_ / "vantor.dat");
  ASSERT_TRUE(StampVersion("1.12 A3"));
  Bytes after = ReadFileBytes(dir_ / "vantor.dat");
  Bytes expected = before;
  expected[0] = 7;
  for (size_t i = 0; i < 7; ++i) expected[1 + i] = static_cast<uint8_t>("1.12 A3"[i]);
  EXPECT_EQ(expected[8], '1');  // the last character of the old text stays
  EXPECT_EQ(after, expected);
  EXPECT_EQ(DataVersion(), "1.12 A3");
}

TEST_F(SystemConfigTest, FailedStampIsReported) {
  InstallConfig("1.10 A11");
  Bytes before = ReadFileBytes(dir_ / "vantor.dat");
  // The rules name "vantor.dat" itself because a stamp is written in place, not through a new
  // file. A failing close counts as a failed stamp even after the write was accepted.
  for (const char* rule : {"open:vantor.dat:1:5", "write:vantor.dat:1:101", "close:vantor.dat:1:5"}) {
    SCOPED_TRACE(rule);
    FaultEnv faulty = QuietFaultEnv(rule);
    SetEnv(&faulty);
    EXPECT_FALSE(StampVersion("1.12 A3"));
    SetEnv(&env_);
    EXPECT_EQ(faulty.output, "Error writing VANTOR.DAT, data version not updated\n");
    EXPECT_EQ(IoStatus, 0);
  }
}

}  // namespace
}  // namespace vantor::testing
