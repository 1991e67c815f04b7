// The whole ladder through the binaries: a sample installation at
// "1.10 A11" upgraded in one run must end byte for byte where four runs
// that each stop after one rung end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// The file scan defaults are stamped with the clock; it stands still here.
const char kNow[] = "--now=2026-12-20 10:30:00";

const char kRung1[] =
    "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n"
    "Updating group data       : 1.10 -> 1.12 : DONE\n"
    "Creating filebase list indexes           : DONE\n";
const char kThemeTitle[] = "Updating Theme definitions: 1.10 -> 1.12 : ";
const char kScanTitle[] = "Updating Msg/File scan settings to 1.12 : ";
const char kRung4[] =
    "Updating Base configuration to 1.12 : Success\n"
    "Updating User records to 1.12 : Success\n"
    "Updating File Base records to 1.12 : Success\n"
    "Updating Message Base records to 1.12 : Success\n"
    "Updating Server records to 1.12 : Success\n"
    "Updating Event records to 1.12 : Success\n";

using Tree = std::vector<std::pair<std::string, Bytes>>;

class LadderTest : public ::testing::Test {
 protected:
  void WriteSample(const std::string& version) {
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                {dir_.path(), "--version", version, "--users", "40", "--seed", "7"},
                                dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.output;
  }
  RunResult Upgrade(std::vector<std::string> faults = {}) {
    faults.insert(faults.begin(), kNow);
    return RunProgram(VANTOR_FAULT_RUNNER_BIN, faults, dir_.path());
  }
  std::string Version() {
    Bytes config = ReadFileBytes(dir_ / "vantor.dat");
    return std::string(config.begin() + 1, config.begin() + 1 + config[0]);
  }
  void Restore(const Tree& tree) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : tree) WriteFileBytes(dir_ / name, bytes);
  }
  // Takes a file away and gives back its bytes.
  Bytes Take(const std::string& name) {
    Bytes bytes = ReadFileBytes(dir_ / name);
    fs::remove(dir_ / name);
    return bytes;
  }

  ScratchDir dir_;
};

TEST_F(LadderTest, OneRunEndsWhereRungByRungRunsEnd) {
  WriteSample("1.10 A11");
  const Tree original = SnapshotTree(dir_.path());

  RunResult run = Upgrade();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, ExpectedPreamble("1.10 A11") + kRung1 + kThemeTitle + "DONE\n" +
                            kScanTitle + "OK\n" + kRung4 + ExpectedClosing());
  EXPECT_EQ(Version(), "1.12 A39");
  const Tree in_one_run = SnapshotTree(dir_.path());

  Restore(original);
  // Rung 1 alone: without a theme file the theme step ends the program,
  // after the stamp of rung 1 and before any of its own.
  Bytes theme = Take("data/theme.dat");
  run = Upgrade();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output,
            ExpectedPreamble("1.10 A11") + kRung1 + kThemeTitle + "Unable to open theme.dat\n");
  EXPECT_EQ(Version(), "1.12 A3");
  WriteFileBytes(dir_ / "data/theme.dat", theme);

  // Rung 2 alone: without a user file the scan step fails and nothing more
  // is stamped.
  Bytes users = Take("data/users.dat");
  run = Upgrade();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, ExpectedPreamble("1.12 A3") + kThemeTitle + "DONE\n" + kScanTitle +
                            "An error occured during conversion.\n"
                            "You may need to delete *.scn in the DATA directory\n"
                            "and MSGS directory\n" +
                            ExpectedClosing());
  EXPECT_EQ(Version(), "1.12 A19");
  WriteFileBytes(dir_ / "data/users.dat", users);

  // Rung 3 alone: a directory where "users.new" goes stops the batch.
  fs::create_directory(dir_ / "data/users.new");
  run = Upgrade();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, ExpectedPreamble("1.12 A19") + kScanTitle + "OK\n" +
                            "Updating Base configuration to 1.12 : Success\n"
                            "Updating User records to 1.12 : UNABLE TO CREATE USERS.NEW\n" +
                            ExpectedClosing());
  EXPECT_EQ(Version(), "1.12 A37");
  fs::remove(dir_ / "data/users.new");

  run = Upgrade();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, ExpectedPreamble("1.12 A37") + kRung4 + ExpectedClosing());
  const Tree rung_by_rung = SnapshotTree(dir_.path());

  ASSERT_EQ(rung_by_rung.size(), in_one_run.size());
  for (size_t i = 0; i < in_one_run.size(); ++i) {
    EXPECT_EQ(rung_by_rung[i].first, in_one_run[i].first);
    EXPECT_TRUE(rung_by_rung[i].second == in_one_run[i].second) << in_one_run[i].first;
  }

  // A run on the upgraded installation has nothing to do.
  run = Upgrade();
  EXPECT_EQ(run.output,
            ExpectedPreamble("1.12 A39") + "No actions to take, your data files are up to date\n");
  EXPECT_EQ(SnapshotTree(dir_.path()), in_one_run);
}

// The header is read whole before "vantor.dat" is closed, so a close that
// fails then costs nothing: the run climbs the whole ladder as it would
// otherwise, with the same output and the same files.
TEST_F(LadderTest, FailedCloseAfterTheHeaderLoadChangesNothing) {
  WriteSample("1.10 A11");
  const Tree original = SnapshotTree(dir_.path());
  const RunResult plain = Upgrade();
  ASSERT_EQ(plain.exit_status, 0);
  const Tree upgraded = SnapshotTree(dir_.path());

  for (const char* rule : {"close:vantor.dat:1:5", "close:vantor.dat:1:150"}) {
    SCOPED_TRACE(rule);
    Restore(original);
    const RunResult run = Upgrade({rule});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, plain.output);
    EXPECT_EQ(SnapshotTree(dir_.path()), upgraded);
  }
}

// Every file of the upgraded installation is in its new layout: a whole
// number of new records, and each per-user file one record per user.
TEST_F(LadderTest, EveryFileEndsInItsNewLayout) {
  WriteSample("1.10 A11");
  const Tree original = SnapshotTree(dir_.path());
  ASSERT_EQ(Upgrade().exit_status, 0);
  const std::map<std::string, size_t> new_sizes = {
      {"users.dat", 1536}, {"mbases.dat", 768}, {"fbases.dat", 640},   {"event.dat", 640},
      {"servers.dat", 384}, {"groups_g.dat", 67}, {"groups_f.dat", 67}, {"theme.dat", 576}};
  size_t users = 0;
  for (const auto& [name, bytes] : SnapshotTree(dir_.path())) {
    if (name == "data/users.dat") users = bytes.size() / 1536;
  }
  ASSERT_EQ(users, 40u);
  size_t indexes = 0;
  for (const auto& [name, bytes] : SnapshotTree(dir_.path())) {
    SCOPED_TRACE(name);
    const std::string file = fs::path(name).filename().string();
    const std::string ext = fs::path(name).extension().string();
    if (auto it = new_sizes.find(file); it != new_sizes.end()) {
      EXPECT_EQ(bytes.size() % it->second, 0u);
    } else if (ext == ".scn") {
      EXPECT_EQ(bytes.size(), users * (name.rfind("msgs/", 0) == 0 ? 6 : 9));
    } else if (ext == ".dfx") {
      ++indexes;
      const Bytes listing = ReadFileBytes(dir_ / (name.substr(0, name.size() - 4) + ".dir"));
      EXPECT_EQ(bytes.size(), listing.size() / 121 * 8);
    }
    EXPECT_NE(ext, ".new");
    EXPECT_NE(ext, ".newscn");
    EXPECT_NE(file, "newgroups.temp");
  }
  EXPECT_GT(indexes, 0u);
  // Nothing is lost, and what is new is an index or the scan file of a base
  // that had none.
  std::map<std::string, bool> before;
  for (const auto& [name, bytes] : original) before[name] = true;
  size_t kept = 0;
  for (const auto& [name, bytes] : SnapshotTree(dir_.path())) {
    const std::string ext = fs::path(name).extension().string();
    if (before.count(name) != 0) {
      ++kept;
    } else {
      EXPECT_TRUE(ext == ".dfx" || ext == ".scn") << name;
    }
  }
  EXPECT_EQ(kept, original.size());
}

// A rung that could not record its version must not have run: the next run
// would convert its files a second time. And a stamp whose write fails part
// way leaves the old version whole, not a text no rung knows.
TEST_F(LadderTest, UnstampableConfigurationStopsBeforeTheRung) {
  WriteSample("1.10 A11");
  const Tree original = SnapshotTree(dir_.path());
  // The load, then the check before rung 1.
  RunResult run = Upgrade({"open:vantor.dat:2:5"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, ExpectedPreamble("1.10 A11") +
                            "Error writing VANTOR.DAT, data version not updated\n");
  EXPECT_EQ(SnapshotTree(dir_.path()), original);

  run = Upgrade({"write:vantor.dat:1:101"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, ExpectedPreamble("1.10 A11") + kRung1 +
                            "Error writing VANTOR.DAT, data version not updated\n");
  EXPECT_EQ(Version(), "1.10 A11");
}

// An installation at each later version starts at its own rung.
TEST_F(LadderTest, LaterVersionsStartAtTheirRung) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.12 A3", std::string(kThemeTitle) + "DONE\n" + kScanTitle + "OK\n" + kRung4},
      {"1.12 A19", std::string(kScanTitle) + "OK\n" + kRung4},
      {"1.12 A37", kRung4},
  };
  for (const auto& [version, rungs] : cases) {
    SCOPED_TRACE(version);
    Restore({});
    WriteSample(version);
    RunResult run = Upgrade();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, ExpectedPreamble(version) + rungs + ExpectedClosing());
    EXPECT_EQ(Version(), "1.12 A39");
  }
}

}  // namespace
}  // namespace vantor::testing
