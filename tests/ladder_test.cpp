// The whole ladder through the binaries: a sample installation at
// "1.10 A11" upgraded in one run must end byte for byte where four runs
// that each stop after one rung end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/a39_install.h"
#include "tests/support/expected_records.h"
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
  void WriteSample(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {dir_.path(), "--version", version, "--users", "40",
                                     "--seed", "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN, args, dir_.path());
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

// --- A board as boards are --------------------------------------------------

std::string CountedText(const Bytes& record, size_t offset) {
  return std::string(record.begin() + static_cast<ptrdiff_t>(offset + 1),
                     record.begin() + static_cast<ptrdiff_t>(offset + 1 + record.at(offset)));
}

// The base records of the board as written, in their old layouts; a
// message base's directory relative to the root, as the tree names it.
struct LivedInBase {
  std::string name;
  std::string path;       // as the record holds it
  std::string directory;  // relative to the root: "msgs/", "msgs/net/", ...
  bool directory_exists = true;
};

std::vector<LivedInBase> MessageBases(const std::map<std::string, Bytes>& tree,
                                      const std::string& root) {
  std::vector<LivedInBase> bases;
  const Bytes& records = tree.at("data/mbases.dat");
  for (size_t at = 0; at + 640 <= records.size(); at += 640) {
    const Bytes record(records.begin() + static_cast<ptrdiff_t>(at),
                       records.begin() + static_cast<ptrdiff_t>(at + 640));
    const std::string path = CountedText(record, 157);
    EXPECT_EQ(path.rfind(root, 0), 0u) << path;
    std::string relative = path.substr(root.size());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    bases.push_back({CountedText(record, 116), path, relative, fs::is_directory(path)});
  }
  return bases;
}

std::vector<std::string> FileBaseNames(const std::map<std::string, Bytes>& tree) {
  std::vector<std::string> names;
  const Bytes& records = tree.at("data/fbases.dat");
  for (size_t at = 0; at + 495 <= records.size(); at += 495) {
    names.push_back(CountedText(Bytes(records.begin() + static_cast<ptrdiff_t>(at),
                                      records.begin() + static_cast<ptrdiff_t>(at + 495)),
                                104));
  }
  return names;
}

Bytes IndexOfListing(const Bytes& listing) {
  Bytes index;
  for (size_t at = 0; at + 121 <= listing.size(); at += 121) {
    const uint64_t hash =
        NameHash(CountedText(Bytes(listing.begin() + static_cast<ptrdiff_t>(at),
                                   listing.begin() + static_cast<ptrdiff_t>(at + 121)),
                             0));
    for (int i = 0; i < 8; ++i) index.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  }
  return index;
}

// Before "1.12 A3" a lastread record names its user by position: the
// upgrade puts that user's UserId in its place, or -1 for no user.
Bytes LastreadsById(Bytes lastreads, const Bytes& users) {
  const size_t count = users.size() / 1536;
  for (size_t at = 0; at + 16 <= lastreads.size(); at += 16) {
    const int32_t position = static_cast<int32_t>(GetLe32(lastreads, at + 4));
    const bool named = position >= 1 && static_cast<size_t>(position) <= count;
    PutLe32(lastreads, at + 4,
            named ? GetLe32(users, (static_cast<size_t>(position) - 1) * 1536) : 0xFFFFFFFF);
  }
  return lastreads;
}

void ExpectScanKeyedByUserId(const Bytes& scan, size_t record_size, const Bytes& users,
                             const std::string& name) {
  ASSERT_EQ(scan.size(), users.size() / 1536 * record_size) << name;
  for (size_t k = 0; k * record_size < scan.size(); ++k) {
    EXPECT_EQ(GetLe32(scan, k * record_size), GetLe32(users, k * 1536)) << name << " user " << k;
  }
}

// A board shaped as boards are after years of use, from each version the
// ladder starts at: the whole ladder runs, the scan step reports each
// message base whose directory is gone and the run leaves it alone, every
// listing gets its index in place of one left from an earlier run (an index
// without its listing stays), the lastread and scan files are converted in
// every directory, and names outside ASCII come through the batch as they
// were.
TEST_F(LadderTest, LivedInBoardClimbsTheWholeLadder) {
  const std::vector<std::pair<std::string, std::string>> starts = {
      {"1.10 A11", std::string(kRung1) + kThemeTitle + "DONE\n"},
      {"1.12 A3", std::string(kThemeTitle) + "DONE\n"},
      {"1.12 A19", ""},
      {"1.12 A37", ""},
  };
  for (const auto& [version, early_rungs] : starts) {
    SCOPED_TRACE(version);
    Restore({});
    WriteSample(version, {"--lived-in", "--mbases", "12", "--fbases", "12", "--per-base", "20"});
    const Tree written = SnapshotTree(dir_.path());
    const std::map<std::string, Bytes> before(written.begin(), written.end());
    const std::vector<LivedInBase> mbases = MessageBases(before, dir_.path());
    const std::vector<std::string> fbases = FileBaseNames(before);
    const Bytes& users = before.at("data/users.dat");
    const bool indexes = version == "1.10 A11";
    const bool scans = version != "1.12 A37";

    std::string scan_line;
    std::set<std::string> expected_names;
    for (const auto& [name, bytes] : before) expected_names.insert(name);
    size_t gone = 0;
    size_t accented = 0;
    size_t old_indexes = 0;
    size_t unlisted_indexes = 0;
    std::set<std::string> directories;
    for (const LivedInBase& base : mbases) {
      directories.insert(base.directory);
      if (!base.directory_exists) {
        ++gone;
        scan_line += "CANNOT CREATE NEW SCAN FILE\n";
      } else if (scans) {
        expected_names.insert(base.directory + base.name + ".scn");
      }
    }
    for (const std::string& name : fbases) {
      const bool old_index = before.contains("data/" + name + ".dfx");
      old_indexes += old_index ? 1 : 0;
      unlisted_indexes += old_index && !before.contains("data/" + name + ".dir") ? 1 : 0;
      accented += std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
      if (indexes && before.contains("data/" + name + ".dir")) {
        expected_names.insert("data/" + name + ".dfx");
      }
      if (scans) expected_names.insert("data/" + name + ".scn");
    }
    // The board shows each shape it is made for.
    ASSERT_GT(gone, 0u);
    ASSERT_GE(directories.size(), 4u);
    ASSERT_GT(old_indexes, unlisted_indexes);
    ASSERT_GT(unlisted_indexes, 0u);
#ifndef _WIN32
    ASSERT_GT(accented, 0u);
#endif
    scan_line = scans ? std::string(kScanTitle) + scan_line + "OK\n" : "";

    const RunResult run = Upgrade();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, ExpectedPreamble(version) + early_rungs + scan_line + kRung4 +
                              ExpectedClosing());
    EXPECT_EQ(Version(), "1.12 A39");
    const Tree upgraded = SnapshotTree(dir_.path());
    const std::map<std::string, Bytes> after(upgraded.begin(), upgraded.end());
    std::set<std::string> names;
    for (const auto& [name, bytes] : after) names.insert(name);
    EXPECT_EQ(names, expected_names);

    const Bytes new_users = after.at("data/users.dat");
    const Bytes new_mbases = after.at("data/mbases.dat");
    ASSERT_EQ(new_mbases.size(), mbases.size() * 768);
    for (size_t i = 0; i < mbases.size(); ++i) {
      const LivedInBase& base = mbases[i];
      const Bytes record(new_mbases.begin() + static_cast<ptrdiff_t>(i * 768),
                         new_mbases.begin() + static_cast<ptrdiff_t>(i * 768 + 768));
      EXPECT_EQ(CountedText(record, 138), base.name);
      EXPECT_EQ(CountedText(record, 179), base.path);
      if (!base.directory_exists) {
        EXPECT_FALSE(fs::exists(dir_ / base.directory)) << base.directory;
        continue;
      }
      const std::string lastread = base.directory + base.name + ".jlr";
      if (before.contains(lastread)) {
        EXPECT_TRUE(after.at(lastread) == (indexes ? LastreadsById(before.at(lastread), users)
                                                   : before.at(lastread)))
            << lastread;
      }
      const std::string scan = base.directory + base.name + ".scn";
      if (scans) {
        ExpectScanKeyedByUserId(after.at(scan), 6, new_users, scan);
      } else {
        EXPECT_TRUE(after.at(scan) == before.at(scan)) << scan;
      }
    }
    const Bytes new_fbases = after.at("data/fbases.dat");
    ASSERT_EQ(new_fbases.size(), fbases.size() * 640);
    for (size_t i = 0; i < fbases.size(); ++i) {
      const std::string base = "data/" + fbases[i];
      EXPECT_EQ(CountedText(Bytes(new_fbases.begin() + static_cast<ptrdiff_t>(i * 640),
                                  new_fbases.begin() + static_cast<ptrdiff_t>(i * 640 + 640)),
                            124),
                fbases[i]);
      const bool listed = before.contains(base + ".dir");
      if (listed) {
        EXPECT_TRUE(after.at(base + ".dir") == before.at(base + ".dir")) << base;
      }
      if (indexes && listed) {
        EXPECT_TRUE(after.at(base + ".dfx") == IndexOfListing(before.at(base + ".dir"))) << base;
      } else if (before.contains(base + ".dfx")) {
        EXPECT_TRUE(after.at(base + ".dfx") == before.at(base + ".dfx")) << base;
      }
      if (scans) {
        ExpectScanKeyedByUserId(after.at(base + ".scn"), 9, new_users, base);
      } else {
        EXPECT_TRUE(after.at(base + ".scn") == before.at(base + ".scn")) << base;
      }
    }
  }
}

}  // namespace
}  // namespace vantor::testing
