// The scan settings step of the rung "1.12 A19", run in-process on hand-made
// installations. Expected scan files are written here byte by byte from the
// record layouts: old message scans 2 bytes (setting 1, setting 2), new ones
// 6 (UserId, setting 1, setting 2); old file scans 5 bytes (setting, DOS
// stamp), new ones 9 (UserId, setting, stamp).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/file_base_layout.h"
#include "convert/scan_settings.h"
#include "convert/user_layout.h"
#include "convert/scan_settings_lookup.h"
#include "fileio/block_reader.h"
#include "fileio/io_status.h"
#include "tests/support/a39_install.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

const char kTitle[] = "Updating Msg/File scan settings to 1.12 : ";
const char kCannot[] = "CANNOT CREATE NEW SCAN FILE\n";

// The clock during every test: 2018-05-17 13:45:58, as a DOS stamp.
constexpr DateTimeParts kNow{2018, 5, 17, 13, 45, 58};
constexpr uint32_t kNowStamp = 0x4CB16DBD;

Bytes Join(const std::vector<Bytes>& records) { return A39Install::Join(records); }

// An old message base whose scan file is `path` + `file_name` + ".scn"; every
// other byte, and the bytes behind both texts, from a pattern.
Bytes MessageBase(const std::string& path, const std::string& file_name, uint8_t default1,
                  uint8_t default2, unsigned seed = 1) {
  Bytes r = Patterned(640, seed);
  PutText(r, 116, file_name);
  PutText(r, 157, path);
  r[485] = default1;
  r[486] = default2;
  return r;
}

// An old file base whose scan file is DataPath + `file_name` + ".scn".
Bytes FileBase(const std::string& file_name, uint8_t scan_default, unsigned seed = 2) {
  Bytes r = Patterned(495, seed);
  PutText(r, 104, file_name);
  r[454] = scan_default;
  return r;
}

struct MessageScan {
  uint32_t user_id;
  uint8_t setting1;
  uint8_t setting2;
};

struct FileScan {
  uint32_t user_id;
  uint8_t setting;
  uint32_t stamp;
};

Bytes NewMessageScans(const std::vector<MessageScan>& records) {
  Bytes bytes;
  for (const MessageScan& m : records) {
    Bytes r(6, 0);
    PutLe32(r, 0, m.user_id);
    r[4] = m.setting1;
    r[5] = m.setting2;
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

Bytes NewFileScans(const std::vector<FileScan>& records) {
  Bytes bytes;
  for (const FileScan& f : records) {
    Bytes r(9, 0);
    PutLe32(r, 0, f.user_id);
    r[4] = f.setting;
    PutLe32(r, 5, f.stamp);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// Old file scan records: setting, then the stamp.
Bytes OldFileScans(const std::vector<std::pair<uint8_t, uint32_t>>& records) {
  Bytes bytes;
  for (const auto& [setting, stamp] : records) {
    Bytes r(5, 0);
    r[0] = setting;
    PutLe32(r, 1, stamp);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

class ScanSettingsTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.12 A19");
    MakeDirectory(dir_ / "msgs/");
    env_.fixed_now = kNow;
    // Bases the step converts side by side are done last first: a base
    // that depends on another's files must be found and done in order.
    env_.reverse_tasks = true;
  }

  std::string Data(const std::string& name) const { return data_dir_ + name; }
  std::string Msgs(const std::string& name) const { return dir_ / ("msgs/" + name); }

  // users.dat with one patterned record per UserId, and `trailing` more bytes.
  void PutUsers(const std::vector<uint32_t>& ids, size_t trailing = 0) {
    Bytes bytes;
    for (size_t k = 0; k < ids.size(); ++k) {
      Bytes r = Patterned(1536, static_cast<unsigned>(k + 7));
      PutLe32(r, 0, ids[k]);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    Bytes tail = Patterned(trailing, 3);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    WriteFileBytes(Data("users.dat"), bytes);
  }
  // Only the UserIds of a user file too large to write whole: the rest of
  // each record is a hole, which the step never reads as anything else.
  void PutSparseUsers(const std::vector<uint32_t>& ids) {
    std::FILE* file = std::fopen(Data("users.dat").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (size_t k = 0; k < ids.size(); ++k) {
      Bytes id(4);
      PutLe32(id, 0, ids[k]);
      ASSERT_EQ(std::fseek(file, static_cast<long>(k * kUserRecordSize), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(id.data(), 1, 4, file), 4u);
    }
    // The last record's bytes behind its id, to the file's full length.
    const Bytes rest(kUserRecordSize - 4);
    ASSERT_EQ(std::fwrite(rest.data(), 1, rest.size(), file), rest.size());
    ASSERT_EQ(std::fclose(file), 0);
  }
  void PutBases(const std::vector<Bytes>& message_bases, const std::vector<Bytes>& file_bases) {
    WriteFileBytes(Data("mbases.dat"), Join(message_bases));
    WriteFileBytes(Data("fbases.dat"), Join(file_bases));
  }
  void Fault(const std::string& rule) {
    ASSERT_TRUE(ParseFaultRule(rule, &env_.rules_for_test())) << rule;
  }
};

// --- Message bases -----------------------------------------------------------

struct MessageCase {
  const char* name;
  std::optional<Bytes> old_scan;  // msgs/BASE.scn; none: missing
  std::vector<uint32_t> users;
  uint8_t default1;
  uint8_t default2;
  std::vector<MessageScan> expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageScanTest : public ScanSettingsTest,
                        public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageScanTest, EveryUserGetsARecordKeyedByUserId) {
  const MessageCase& c = GetParam();
  PutUsers(c.users);
  PutBases({MessageBase("msgs/", "BASE", c.default1, c.default2)}, {});
  if (c.old_scan) WriteFileBytes(Msgs("BASE.scn"), *c.old_scan);

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(ReadFileBytes(Msgs("BASE.scn")), NewMessageScans(c.expected));
  EXPECT_FALSE(FileExists(Msgs("BASE.newscn")));
  // The lookup ran, so every later open of the run shares the file.
  EXPECT_EQ(OpenMode, kModeReadWriteShared);
}

const MessageCase kMessageCases[] = {
    {"MissingOldFileGivesDefaults", std::nullopt, {101, 102, 103}, 1, 0,
     {{101, 1, 0}, {102, 1, 0}, {103, 1, 0}}},
    {"ShorterOldFileLeavesLaterUsersTheDefaults", Bytes{0, 0, 1, 0, 7, 200},
     {201, 202, 203, 204, 205}, 1, 1,
     {{201, 0, 0}, {202, 1, 0}, {203, 7, 200}, {204, 1, 1}, {205, 1, 1}}},
    {"LongerOldFileHasItsExtraRecordsDropped", Bytes{0, 1, 1, 0, 0, 0, 1, 1}, {301, 302}, 0, 0,
     {{301, 0, 1}, {302, 1, 0}}},
    // 9 bytes are 4 records; the ninth byte is nobody's.
    {"TrailingFragmentIsNoRecord", Bytes{1, 0, 0, 1, 1, 1, 1, 0, 1}, {401, 402, 403, 404, 405},
     0, 0,
     {{401, 1, 0}, {402, 0, 1}, {403, 1, 1}, {404, 1, 0}, {405, 0, 0}}},
    {"Default1Of2OverridesEveryOldSetting1", Bytes{0, 1, 1, 0, 0, 0}, {501, 502, 503, 504}, 2, 1,
     {{501, 2, 1}, {502, 2, 0}, {503, 2, 0}, {504, 2, 1}}},
    {"Default2Of2OverridesEveryOldSetting2", Bytes{1, 0, 0, 1}, {601, 602, 603}, 0, 2,
     {{601, 1, 2}, {602, 0, 2}, {603, 0, 2}}},
    {"UserIdZeroAndDuplicatesKeepTheirRecords", Bytes{1, 1, 0, 1}, {0, 7, 7, 0}, 0, 0,
     {{0, 1, 1}, {7, 0, 1}, {7, 0, 0}, {0, 0, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MessageScanTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- File bases --------------------------------------------------------------

struct FileCase {
  const char* name;
  std::optional<Bytes> old_scan;  // data/FB.scn; none: missing
  std::vector<uint32_t> users;
  uint8_t scan_default;
  std::vector<FileScan> expected;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileScanTest : public ScanSettingsTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileScanTest, EveryUserGetsARecordKeyedByUserId) {
  const FileCase& c = GetParam();
  PutUsers(c.users);
  PutBases({}, {FileBase("FB", c.scan_default)});
  if (c.old_scan) WriteFileBytes(Data("FB.scn"), *c.old_scan);

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(ReadFileBytes(Data("FB.scn")), NewFileScans(c.expected));
  EXPECT_FALSE(FileExists(Data("FB.newscn")));
  // Only message base lookups change the open mode.
  EXPECT_EQ(OpenMode, kModeReadWrite);
}

const FileCase kFileCases[] = {
    {"MissingOldFileWithDefault2GivesOneNow", std::nullopt, {11, 12}, 2,
     {{11, 1, kNowStamp}, {12, 1, kNowStamp}}},
    {"MissingOldFileWithDefault0", std::nullopt, {11}, 0, {{11, 0, kNowStamp}}},
    // Old records are taken as they are: setting 2 stays, stamps stay DOS
    // stamps (a zero one included).
    {"OldRecordsKeptWithDefault2", OldFileScans({{2, 0x12345678}, {0, 0}}), {21, 22, 23, 24}, 2,
     {{21, 2, 0x12345678}, {22, 0, 0}, {23, 1, kNowStamp}, {24, 1, kNowStamp}}},
    {"TrailingFragmentIsNoRecord",
     [] {
       Bytes b = OldFileScans({{1, 0x4A000001}, {0, 0x4A000002}});
       b.insert(b.end(), {1, 0x44, 0x33, 0x22});
       return b;
     }(),
     {31, 32, 33}, 1, {{31, 1, 0x4A000001}, {32, 0, 0x4A000002}, {33, 1, kNowStamp}}},
    {"LongerOldFileHasItsExtraRecordsDropped",
     OldFileScans({{0, 0x4B000001}, {1, 0x4B000002}, {1, 0x4B000003}}), {41}, 1,
     {{41, 0, 0x4B000001}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileScanTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Bases that share a scan file --------------------------------------------

// Each base reads its old scan file right before writing the new one, so a
// scan file named twice is read the second time in the layout the first base
// wrote; message bases go first.
TEST_F(ScanSettingsTest, LaterBasesReadWhatEarlierOnesWrote) {
  PutUsers({0x04030201, 0x08070605});
  PutBases({MessageBase("msgs/", "S", 0, 0, 1), MessageBase("msgs/", "S", 0, 0, 2)},
           {FileBase("F", 0, 3), FileBase("F", 0, 4)});
  WriteFileBytes(Msgs("S.scn"), {1, 0, 0, 1});
  WriteFileBytes(Data("F.scn"), {1, 0xA4, 0xA3, 0xA2, 0xA1, 0, 0xB4, 0xB3, 0xB2, 0xB1});

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  // First pass: 01 02 03 04 01 00 | 05 06 07 08 00 01. The second reads its
  // 2-byte records 0 and 1 from that: (01, 02) and (03, 04).
  EXPECT_EQ(ReadFileBytes(Msgs("S.scn")),
            (Bytes{1, 2, 3, 4, 1, 2, 5, 6, 7, 8, 3, 4}));
  // First pass: 01 02 03 04 01 A4 A3 A2 A1 | 05 06 07 08 00 B4 B3 B2 B1. The
  // second reads its 5-byte records 0 and 1 from that.
  EXPECT_EQ(ReadFileBytes(Data("F.scn")),
            (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 1, 5, 6, 7, 8, 0xA4, 0xA3, 0xA2, 0xA1, 5}));
}

// The same holds when the two bases spell the directory differently.
TEST_F(ScanSettingsTest, SharedScanFileUnderAnotherSpellingOfItsDirectory) {
  PutUsers({0x04030201, 0x08070605});
  MakeDirectory(dir_ / "msgs/sub");
  PutBases({MessageBase("msgs/", "S", 0, 0, 1), MessageBase("msgs//sub/../", "S", 0, 0, 2)}, {});
  WriteFileBytes(Msgs("S.scn"), {1, 0, 0, 1});
  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(ReadFileBytes(Msgs("S.scn")), (Bytes{1, 2, 3, 4, 1, 2, 5, 6, 7, 8, 3, 4}));
}

// Texts filled to their capacity: a Path of 80 characters and FileNames of
// 40 and 39. Every character belongs to the scan file's name, so each base
// converts its own old file and nothing appears under a shorter name.
TEST_F(ScanSettingsTest, NamesThatFillTheirFieldsNameTheirScanFiles) {
  const std::string path = std::string(79, 'p') + "/";
  MakeDirectory(dir_ / path);
  const std::string message_name = std::string(39, 'm') + "Z";
  const std::string file39 = std::string(38, 'f') + "Y";
  const std::string file40 = std::string(39, 'f') + "X";
  PutUsers({5, 6});
  PutBases({MessageBase(path, message_name, 0, 0)}, {FileBase(file39, 0), FileBase(file40, 0)});
  WriteFileBytes(dir_ / (path + message_name + ".scn"), {1, 0, 0, 1});
  WriteFileBytes(Data(file39 + ".scn"), OldFileScans({{1, 0x11}, {0, 0x12}}));
  WriteFileBytes(Data(file40 + ".scn"), OldFileScans({{0, 0x21}, {1, 0x22}}));

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(ReadFileBytes(dir_ / (path + message_name + ".scn")),
            NewMessageScans({{5, 1, 0}, {6, 0, 1}}));
  EXPECT_EQ(ReadFileBytes(Data(file39 + ".scn")), NewFileScans({{5, 1, 0x11}, {6, 0, 0x12}}));
  EXPECT_EQ(ReadFileBytes(Data(file40 + ".scn")), NewFileScans({{5, 0, 0x21}, {6, 1, 0x22}}));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : SnapshotTree(dir_.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "data/fbases.dat", "data/" + file39 + ".scn", "data/" + file40 + ".scn",
                       "data/mbases.dat", "data/users.dat", path + message_name + ".scn",
                       "vantor.dat"}));
}

TEST_F(ScanSettingsTest, MessageBaseRebuildsASharedScanFileBeforeTheFileBase) {
  PutUsers({0x04030201});
  // Both bases name data/M.scn.
  PutBases({MessageBase(data_dir_, "M", 0, 0)}, {FileBase("M", 0)});
  WriteFileBytes(Data("M.scn"), {1, 0});

  ASSERT_TRUE(UpdateScanSettings());
  // Message base: 01 02 03 04 01 00; the file base reads its one 5-byte
  // record from that.
  EXPECT_EQ(ReadFileBytes(Data("M.scn")), (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 1}));
}

// Bases that share a scan file, by name or through a link, depend on each
// other's order; the step must find them and do them in the order of the
// bases, whatever order the platform runs side-by-side work in. Two runs of
// one board, one with the work in order and one last first, must agree.
void ExpectTheSameInEitherOrder(FaultEnv& env, const std::string& root,
                                const std::function<void()>& put_board) {
  put_board();
  env.reverse_tasks = false;
  ASSERT_TRUE(UpdateScanSettings());
  const auto in_order = SnapshotTree(root);
  const std::string output = env.output;

  put_board();
  env.output.clear();
  env.reverse_tasks = true;
  // Raised from the start, so that every message base is handed out too.
  OpenMode = kModeReadWriteShared;
  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env.output, output);
  EXPECT_EQ(SnapshotTree(root), in_order);
}

TEST_F(ScanSettingsTest, BasesThatShareAScanFileAreDoneInTheirOrder) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ExpectTheSameInEitherOrder(env_, dir_.path(), [&] {
    PutUsers({0x04030201, 0x08070605, 0x0C0B0A09});
    PutBases({MessageBase("msgs/", "S", 0, 0, 1), MessageBase("msgs/", "U", 1, 0, 2),
              MessageBase("msgs/", "S", 2, 1, 3), MessageBase("msgs/", "T", 0, 2, 4)},
             {FileBase("F", 0, 5), FileBase("H", 1, 6), FileBase("F", 1, 7), FileBase("G", 0, 8)});
    WriteFileBytes(Msgs("S.scn"), {1, 0});
    WriteFileBytes(Msgs("U.scn"), {0, 1, 1, 0});
    WriteFileBytes(Data("F.scn"), OldFileScans({{1, 0x4A000001}}));
    WriteFileBytes(Data("H.scn"), OldFileScans({{0, 0x4A000002}, {1, 0x4A000003}}));
    // T and G lead to the scan files of other bases.
    if (!FileExists(Msgs("T.scn"))) {
      ASSERT_TRUE(MakeSymbolicLink("S.scn", Msgs("T.scn")));
    }
    if (!FileExists(Data("G.scn"))) {
      ASSERT_TRUE(MakeSymbolicLink("F.scn", Data("G.scn")));
    }
  });
}

// D and E lead to each other, so neither can be followed until a base puts
// a scan file in the place of one of them: D's base goes first, and E's
// then leads to that file.
TEST_F(ScanSettingsTest, LinksThatCannotBeFollowedAreDoneInTheirOrder) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ExpectTheSameInEitherOrder(env_, dir_.path(), [&] {
    PutUsers({0x04030201, 0x08070605});
    PutBases({MessageBase("msgs/", "D", 1, 1, 1), MessageBase("msgs/", "E", 2, 0, 2)}, {});
    for (const char* name : {"D.scn", "E.scn"}) std::filesystem::remove(Msgs(name));
    ASSERT_TRUE(MakeSymbolicLink("E.scn", Msgs("D.scn")));
    ASSERT_TRUE(MakeSymbolicLink("D.scn", Msgs("E.scn")));
  });
}

// --- Many users --------------------------------------------------------------

// More users than fit in one block of records, and old scan files that end
// inside the second block: the old records, the defaults and the UserIds
// must stay aligned across the blocks. Every base's old scan file is opened
// once, not once per user.
TEST_F(ScanSettingsTest, ManyUsersAcrossBlocks) {
  constexpr uint32_t kUsers = 2 * kScanUsersPerBlock + 500;
  constexpr uint32_t kOldRecords = kScanUsersPerBlock + 4500;
  std::vector<uint32_t> ids;
  for (uint32_t k = 0; k < kUsers; ++k) ids.push_back(0x10000000u + k * 7);
  PutSparseUsers(ids);
  PutBases({MessageBase("msgs/", "BIG", 1, 0)}, {FileBase("BIG", 2)});
  Bytes old_message;
  std::vector<std::pair<uint8_t, uint32_t>> old_file;
  for (uint32_t k = 0; k < kOldRecords; ++k) {
    old_message.push_back(static_cast<uint8_t>(k % 3));
    old_message.push_back(static_cast<uint8_t>(k % 5));
    old_file.emplace_back(static_cast<uint8_t>(k % 4), 0x40000000u + k);
  }
  WriteFileBytes(Msgs("BIG.scn"), old_message);
  WriteFileBytes(Data("BIG.scn"), OldFileScans(old_file));

  std::vector<MessageScan> want_message;
  std::vector<FileScan> want_file;
  for (uint32_t k = 0; k < kUsers; ++k) {
    if (k < kOldRecords) {
      want_message.push_back({ids[k], static_cast<uint8_t>(k % 3), static_cast<uint8_t>(k % 5)});
      want_file.push_back({ids[k], static_cast<uint8_t>(k % 4), 0x40000000u + k});
    } else {
      want_message.push_back({ids[k], 1, 0});
      want_file.push_back({ids[k], 1, kNowStamp});
    }
  }

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(ReadFileBytes(Msgs("BIG.scn")), NewMessageScans(want_message));
  EXPECT_EQ(ReadFileBytes(Data("BIG.scn")), NewFileScans(want_file));
  // users.dat, mbases.dat, fbases.dat and one old scan file per base.
  EXPECT_EQ(env_.calls["open"], 5);
}

// --- Empty and missing files -------------------------------------------------

TEST_F(ScanSettingsTest, NoBasesWritesOkAndCreatesNothing) {
  PutUsers({1, 2});
  PutBases({}, {});
  const auto before = SnapshotTree(dir_.path());

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(SnapshotTree(dir_.path()), before);
  EXPECT_EQ(OpenMode, kModeReadWrite);
}

TEST_F(ScanSettingsTest, EmptyUserFileEmptiesEveryScanFile) {
  // A trailing piece of a user record is no user.
  PutUsers({}, 1000);
  PutBases({MessageBase("msgs/", "A", 1, 1)}, {FileBase("B", 1)});
  WriteFileBytes(Msgs("A.scn"), {1, 1, 0, 0});
  WriteFileBytes(Data("B.scn"), OldFileScans({{1, 5}}));

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  EXPECT_EQ(ReadFileBytes(Msgs("A.scn")), Bytes{});
  EXPECT_EQ(ReadFileBytes(Data("B.scn")), Bytes{});
  EXPECT_FALSE(FileExists(Msgs("A.newscn")));
  EXPECT_FALSE(FileExists(Data("B.newscn")));
  // Without users no lookup ever ran.
  EXPECT_EQ(OpenMode, kModeReadWrite);
}

class MissingDataFileTest : public ScanSettingsTest,
                            public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(MissingDataFileTest, FailsAndTouchesNoScanFile) {
  const auto [missing, opened_before] = GetParam();
  PutUsers({1, 2});
  PutBases({MessageBase("msgs/", "A", 0, 0)}, {FileBase("B", 0)});
  WriteFileBytes(Msgs("A.scn"), {1, 1, 0, 1});
  WriteFileBytes(Data("B.scn"), OldFileScans({{1, 5}}));
  ASSERT_EQ(std::remove(Data(missing).c_str()), 0);
  const auto before = SnapshotTree(dir_.path());

  EXPECT_FALSE(UpdateScanSettings());
  // The driver writes the failure lines.
  EXPECT_EQ(env_.output, kTitle);
  EXPECT_EQ(SnapshotTree(dir_.path()), before);
  // Every data file that was opened has been closed again.
  EXPECT_EQ(env_.calls["open"], opened_before + 1);
  EXPECT_EQ(env_.calls["close"], opened_before);
  EXPECT_EQ(IoStatus, kStatusOk);
}

INSTANTIATE_TEST_SUITE_P(EachDataFile, MissingDataFileTest,
                         ::testing::Values(std::pair{"users.dat", 0}, std::pair{"mbases.dat", 1},
                                           std::pair{"fbases.dat", 2}));

// --- Scan files that cannot be made ------------------------------------------

TEST_F(ScanSettingsTest, EachUncreatableScanFileIsReportedOnItsOwnLine) {
  PutUsers({11, 12});
  PutBases({MessageBase("msgs/", "A", 0, 0), MessageBase("msgs/", "B", 0, 0),
            MessageBase("msgs/", "C", 0, 0)},
           {FileBase("D", 0), FileBase("E", 0)});
  const Bytes old_b = {1, 0, 0, 1};
  const Bytes old_c = {1, 1, 1, 1};
  const Bytes old_d = OldFileScans({{1, 0x4C000000}});
  WriteFileBytes(Msgs("B.scn"), old_b);
  WriteFileBytes(Msgs("C.scn"), old_c);
  WriteFileBytes(Data("D.scn"), old_d);
  // Directories where B's and C's new scan files would go; D's cannot be
  // written.
  MakeDirectory(Msgs("B.newscn"));
  MakeDirectory(Msgs("C.newscn"));
  Fault("write:D.newscn:1:101");
  const Bytes users = ReadFileBytes(Data("users.dat"));
  const Bytes mbases = ReadFileBytes(Data("mbases.dat"));
  const Bytes fbases = ReadFileBytes(Data("fbases.dat"));

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + kCannot + kCannot + kCannot + "OK\n");
  EXPECT_EQ(ReadFileBytes(Msgs("A.scn")), NewMessageScans({{11, 0, 0}, {12, 0, 0}}));
  EXPECT_EQ(ReadFileBytes(Msgs("B.scn")), old_b);
  EXPECT_EQ(ReadFileBytes(Msgs("C.scn")), old_c);
  EXPECT_EQ(ReadFileBytes(Data("D.scn")), old_d);
  EXPECT_FALSE(FileExists(Data("D.newscn")));
  EXPECT_EQ(ReadFileBytes(Data("E.scn")), NewFileScans({{11, 0, kNowStamp}, {12, 0, kNowStamp}}));
  EXPECT_EQ(ReadFileBytes(Data("users.dat")), users);
  EXPECT_EQ(ReadFileBytes(Data("mbases.dat")), mbases);
  EXPECT_EQ(ReadFileBytes(Data("fbases.dat")), fbases);
}

TEST_F(ScanSettingsTest, OpenModeStaysWhenNoMessageScanFileCouldBeCreated) {
  PutUsers({11});
  PutBases({MessageBase("msgs/", "A", 0, 0)}, {FileBase("B", 0)});
  MakeDirectory(Msgs("A.newscn"));

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + kCannot + "OK\n");
  EXPECT_EQ(OpenMode, kModeReadWrite);
}

struct BrokenScanCase {
  const char* name;
  bool message_base;
  size_t users;
  const char* fault;
};

void PrintTo(const BrokenScanCase& c, std::ostream* os) { *os << c.name; }

class BrokenScanFileTest : public ScanSettingsTest,
                           public ::testing::WithParamInterface<BrokenScanCase> {};

// W's new scan file cannot be made whole: it is removed, W's old scan file
// stays as it was, and Z after it is still rebuilt.
TEST_P(BrokenScanFileTest, OldScanFileStaysAndTheNextBaseGoesOn) {
  const BrokenScanCase& c = GetParam();
  std::vector<uint32_t> ids;
  for (uint32_t k = 0; k < c.users; ++k) ids.push_back(900 + k);
  PutSparseUsers(ids);
  Fault(c.fault);
  std::string old_w, old_z, new_w;
  Bytes old_bytes = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};  // 5 message or 2 file records
  if (c.message_base) {
    PutBases({MessageBase("msgs/", "W", 0, 0), MessageBase("msgs/", "Z", 0, 0)}, {});
    old_w = Msgs("W.scn");
    new_w = Msgs("W.newscn");
    old_z = Msgs("Z.scn");
  } else {
    PutBases({}, {FileBase("W", 0), FileBase("Z", 0)});
    old_w = Data("W.scn");
    new_w = Data("W.newscn");
    old_z = Data("Z.scn");
  }
  WriteFileBytes(old_w, old_bytes);

  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + kCannot + "OK\n");
  EXPECT_EQ(ReadFileBytes(old_w), old_bytes);
  EXPECT_FALSE(FileExists(new_w));
  EXPECT_EQ(ReadFileBytes(old_z).size(), c.users * (c.message_base ? 6 : 9));
}

const BrokenScanCase kBrokenScanCases[] = {
    {"MessageWrite", true, 3, "write:W.newscn:1:101"},
    {"MessageWriteOfALaterBlock", true, kScanUsersPerBlock + 4, "write:W.newscn:2:101"},
    {"MessageClose", true, 3, "close:W.newscn:1:5"},
    {"MessageOldScanUnreadable", true, 3, "read:W.scn:1:5"},
    {"FileWrite", false, 3, "write:W.newscn:1:101"},
    {"FileClose", false, 3, "close:W.newscn:1:5"},
    {"FileOldScanUnreadable", false, 3, "read:W.scn:1:5"},
    {"MessageRename", true, 3, "rename:W.newscn:1:5"},
    {"FileRename", false, 3, "rename:W.newscn:1:5"},
};

INSTANTIATE_TEST_SUITE_P(Faults, BrokenScanFileTest, ::testing::ValuesIn(kBrokenScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many bases: every base ends with its new file, and the step syncs
// nothing itself (the rung makes its files durable once, before its stamp).
TEST_F(ScanSettingsTest, ManyBasesAreReplacedWithoutSyncs) {
  PutUsers({900, 901, 902});
  std::vector<Bytes> bases;
  for (int i = 0; i < 150; ++i) bases.push_back(MessageBase("msgs/", "B" + std::to_string(i), 1, 0));
  PutBases(bases, {});
  ASSERT_TRUE(UpdateScanSettings());
  EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(ReadFileBytes(Msgs("B" + std::to_string(i) + ".scn")).size(), 18u) << i;
    EXPECT_FALSE(FileExists(Msgs("B" + std::to_string(i) + ".newscn")));
  }
  EXPECT_EQ(env_.calls["syncfs"], 0);
  EXPECT_EQ(env_.calls["sync"], 0);
}

// --- Data files that fail while they are read -------------------------------

struct DataReadFaultCase {
  const char* name;
  const char* operation;  // "read" or "length"
  const char* file;
  // Whether some of the faults land after scan files have been replaced.
  bool reaches_processing;
};

void PrintTo(const DataReadFaultCase& c, std::ostream* os) { *os << c.name; }

class DataReadFaultTest : public ScanSettingsTest,
                          public ::testing::WithParamInterface<DataReadFaultCase> {
 protected:
  // More bases of each kind than one read of their file takes, each with an
  // old scan file, so that a fault can land between two reads of them.
  static constexpr int kBases = kReadBlockBytes / kOldFileBaseRecordSize + 10;
  const std::vector<uint32_t> kUsers = {11, 12, 13};
  const Bytes kOldMessage = {1, 0, 0, 1, 1, 1};
  const Bytes kOldFile = OldFileScans({{1, 0x4C000001}, {0, 0x4C000002}, {2, 0x4C000003}});
  const Bytes kNewMessage = NewMessageScans({{11, 1, 0}, {12, 0, 1}, {13, 1, 1}});
  const Bytes kNewFile =
      NewFileScans({{11, 1, 0x4C000001}, {12, 0, 0x4C000002}, {13, 2, 0x4C000003}});

  std::string MessageScan(int i) const { return Msgs("M" + std::to_string(i) + ".scn"); }
  std::string FileScan(int i) const { return Data("F" + std::to_string(i) + ".scn"); }

  void Install() {
    PutUsers(kUsers);
    std::vector<Bytes> message_bases, file_bases;
    for (int i = 0; i < kBases; ++i) {
      message_bases.push_back(MessageBase("msgs/", "M" + std::to_string(i), 0, 0));
      file_bases.push_back(FileBase("F" + std::to_string(i), 0));
      WriteFileBytes(MessageScan(i), kOldMessage);
      WriteFileBytes(FileScan(i), kOldFile);
    }
    PutBases(message_bases, file_bases);
  }

  // How many of the first bases of a kind have their new scan file; every
  // later one must still hold its old one.
  int ConvertedPrefix(bool message_kind) const {
    int converted = 0;
    for (int i = 0; i < kBases; ++i) {
      const Bytes now = ReadFileBytes(message_kind ? MessageScan(i) : FileScan(i));
      if (converted == i && now == (message_kind ? kNewMessage : kNewFile)) {
        ++converted;
      } else {
        EXPECT_EQ(now, message_kind ? kOldMessage : kOldFile) << "base " << i;
      }
    }
    return converted;
  }

  bool AnyNewScanLeft() const {
    for (const auto& [name, bytes] : SnapshotTree(dir_.path())) {
      if (name.find(".newscn") != std::string::npos) return true;
    }
    return false;
  }
};

// Fails the nth read (or size) of one data file, for n = 1, 2, ... until the
// fault no longer lands. While the data files are being read through, before
// any scan file is made, the step fails and every file stays as it was. A
// base file that fails only later, while scan files are being replaced, is
// reported once and ends that kind of base: the bases before keep their new
// scan files, the later ones their old ones, the other kind is done, and the
// step succeeds, since a failure would leave new scan files under the old
// data version.
TEST_P(DataReadFaultTest, FailsUntouchedOrReportsAndFinishes) {
  const DataReadFaultCase& c = GetParam();
  const bool message_kind = std::string(c.file) == "mbases.dat";
  FaultRule& rule = env_.rules_for_test();
  rule.operation = c.operation;
  rule.name_part = c.file;
  rule.status = 5;

  int failed_runs = 0;
  int processing_runs = 0;
  int last_prefix = -1;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("fault at call " + std::to_string(nth));
    Install();
    const auto before = SnapshotTree(dir_.path());
    env_.output.clear();
    OpenMode = kModeReadWrite;
    rule.nth = nth;
    rule.seen = 0;

    const bool result = UpdateScanSettings();
    EXPECT_EQ(IoStatus, kStatusOk);
    if (rule.seen < nth) {
      // Past the last call: an ordinary run.
      ASSERT_TRUE(result);
      EXPECT_EQ(env_.output, std::string(kTitle) + "OK\n");
      EXPECT_EQ(ConvertedPrefix(true), kBases);
      EXPECT_EQ(ConvertedPrefix(false), kBases);
      break;
    }
    if (!result) {
      // Every failing fault comes before the first scan file is replaced.
      ASSERT_EQ(processing_runs, 0);
      ++failed_runs;
      EXPECT_EQ(env_.output, kTitle);
      EXPECT_EQ(SnapshotTree(dir_.path()), before);
      // No message base lookup has run.
      EXPECT_EQ(OpenMode, kModeReadWrite);
      continue;
    }
    ++processing_runs;
    EXPECT_EQ(env_.output, std::string(kTitle) + kCannot + "OK\n");
    const int prefix = ConvertedPrefix(message_kind);
    EXPECT_GT(prefix, last_prefix);
    EXPECT_LT(prefix, kBases);
    last_prefix = prefix;
    EXPECT_EQ(ConvertedPrefix(!message_kind), kBases);
    EXPECT_FALSE(AnyNewScanLeft());
    const bool looked_up = !message_kind || prefix > 0;
    EXPECT_EQ(OpenMode, looked_up ? kModeReadWriteShared : kModeReadWrite);
  }
  EXPECT_GE(failed_runs, 1);
  if (c.reaches_processing) {
    // A fault at the first read of the processing pass, and one after some
    // bases were done.
    EXPECT_GE(processing_runs, 2);
    EXPECT_GT(last_prefix, 0);
  } else {
    EXPECT_EQ(processing_runs, 0);
  }
}

const DataReadFaultCase kDataReadFaultCases[] = {
    {"MessageBaseRead", "read", "mbases.dat", true},
    {"MessageBaseSize", "length", "mbases.dat", false},
    {"FileBaseRead", "read", "fbases.dat", true},
    {"FileBaseSize", "length", "fbases.dat", false},
    {"UserRead", "read", "users.dat", false},
};

INSTANTIATE_TEST_SUITE_P(Faults, DataReadFaultTest, ::testing::ValuesIn(kDataReadFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The lookups on their own ------------------------------------------------

TEST_F(ScanSettingsTest, SingleLookupsFollowTheSameRules) {
  const Bytes message_base = MessageBase("msgs/", "L", 2, 1);
  const Bytes file_base = FileBase("L", 2);
  WriteFileBytes(Msgs("L.scn"), {0, 0, 1, 0, 9});
  WriteFileBytes(Data("L.scn"), OldFileScans({{2, 0x11111111}}));
  const OldMessageBase mb(message_base.data(), 640);
  const OldFileBase fb(file_base.data(), 495);

  // The file lookup leaves the open mode alone.
  FileScanSettings f = GetFileScanSettings(fb, 1);
  EXPECT_EQ(OpenMode, kModeReadWrite);
  EXPECT_EQ(f.ScanSetting, 2);
  EXPECT_EQ(f.ScanStamp, 0x11111111u);
  f = GetFileScanSettings(fb, 2);
  EXPECT_EQ(f.ScanSetting, 1);
  EXPECT_EQ(f.ScanStamp, kNowStamp);

  MessageScanSettings m = GetMessageScanSettings(mb, 2);
  EXPECT_EQ(OpenMode, kModeReadWriteShared);
  EXPECT_EQ(m.ScanSetting1, 2);
  EXPECT_EQ(m.ScanSetting2, 0);
  // Position 3 would be the trailing byte: defaults.
  m = GetMessageScanSettings(mb, 3);
  EXPECT_EQ(m.ScanSetting1, 2);
  EXPECT_EQ(m.ScanSetting2, 1);

  // A missing scan file gives the defaults, and the mode is shared all the same.
  OpenMode = kModeReadWrite;
  const Bytes other = MessageBase("msgs/", "NONE", 0, 1);
  m = GetMessageScanSettings(OldMessageBase(other.data(), 640), 1);
  EXPECT_EQ(OpenMode, kModeReadWriteShared);
  EXPECT_EQ(m.ScanSetting1, 0);
  EXPECT_EQ(m.ScanSetting2, 1);
  EXPECT_EQ(IoStatus, kStatusOk);
}

}  // namespace
}  // namespace vantor::testing
