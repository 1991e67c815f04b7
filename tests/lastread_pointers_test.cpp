// The lastread step in process: hand-made message bases, user file and JAM
// lastread files in, every byte of the lastread files out. Offsets are the
// ones of the record layouts, written out here without the step's code.
#include "convert/lastread_pointers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/io_status.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

constexpr char kProgress[] = "Updating Lastread pointers: 1.10 -> 1.12 : ";

void PutLe32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}
void PutText(Bytes& bytes, size_t at, const std::string& text) {
  bytes.at(at) = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + at + 1);
}

// 1536-byte user records: the UserId in front, every other byte a pattern
// of the record, so that a lookup of the wrong bytes shows.
Bytes UserFile(const std::vector<uint32_t>& ids, size_t fragment = 0) {
  Bytes file;
  for (size_t r = 0; r < ids.size(); ++r) {
    Bytes record(1536);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(r * 31 + i);
    PutLe32(record, 0, ids[r]);
    file.insert(file.end(), record.begin(), record.end());
  }
  file.insert(file.end(), fragment, 0x5A);
  return file;
}

struct Base {
  std::string path;
  std::string file_name;
};

// 640-byte message base records of the old layout: FileName at 116, Path
// at 157, every other byte filled so that a misplaced read shows.
Bytes BaseFile(const std::vector<Base>& bases) {
  Bytes file;
  for (const Base& base : bases) {
    Bytes record(640, 0x41);
    PutText(record, 116, base.file_name);
    PutText(record, 157, base.path);
    file.insert(file.end(), record.begin(), record.end());
  }
  return file;
}

// 16-byte lastread records: name CRC, user, last read, highest read. The
// three fields the step keeps get values from the record's place.
Bytes Lastreads(const std::vector<int32_t>& users, size_t fragment = 0) {
  Bytes file(users.size() * 16);
  for (size_t r = 0; r < users.size(); ++r) {
    PutLe32(file, r * 16, 0xC0C00000u + static_cast<uint32_t>(r));
    PutLe32(file, r * 16 + 4, static_cast<uint32_t>(users[r]));
    PutLe32(file, r * 16 + 8, 0x1A570000u + static_cast<uint32_t>(r));
    PutLe32(file, r * 16 + 12, 0x4E470000u + static_cast<uint32_t>(r));
  }
  file.insert(file.end(), fragment, 0xA5);
  return file;
}

class LastreadPointersTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.10 A11");
    base_dir_ = data_dir_ + "jam/";
    MakeDirectory(base_dir_);
    // Bases the step converts side by side are done last first.
    env_.reverse_tasks = true;
  }

  std::string base_dir_;
};

// Record number -> the UserId of that record of "users.dat", or -1 when no
// whole record has that number. The user file has three records and a
// trailing piece, so 4 names bytes that exist but no whole record.
TEST_F(LastreadPointersTest, ReplacesRecordNumbersByUserIds) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({1001, 70000, 0xFFFFFFF0u}, 700));
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{base_dir_, "general"}}));
  struct Case {
    int32_t number;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {3, static_cast<int32_t>(0xFFFFFFF0u)},
      {1, 1001},
      {2, 70000},
      {0, -1},
      {-1, -1},
      {-2, -1},
      {4, -1},
      {5, -1},
      {INT32_MIN, -1},
      {INT32_MAX, -1},
      {3, static_cast<int32_t>(0xFFFFFFF0u)},
  };
  std::vector<int32_t> numbers, expected_users;
  for (const Case& c : cases) {
    numbers.push_back(c.number);
    expected_users.push_back(c.expected);
  }
  const Bytes before = Lastreads(numbers, 11);
  WriteFileBytes(base_dir_ + "general.jlr", before);

  UpdateLastreadPointers();

  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  Bytes expected = Lastreads(expected_users, 11);
  // The trailing piece is left as it was.
  ASSERT_EQ(expected.size(), before.size());
  EXPECT_EQ(ReadFileBytes(base_dir_ + "general.jlr"), expected);
  EXPECT_EQ(IoStatus, kStatusOk);
}

// A Path of the full 80 characters and a FileName of the full 40 name the
// lastread file with every one of their characters.
TEST_F(LastreadPointersTest, PathAndFileNameThatFillTheirFields) {
  const std::string path = std::string(79, 'p') + "/";
  MakeDirectory(dir_ / path);
  const std::string file_name = std::string(39, 'n') + "Z";
  WriteFileBytes(data_dir_ + "users.dat", UserFile({1001, 1002}));
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{path, file_name}}));
  // The same file under the names one and two characters shorter.
  for (const std::string& shorter : {path.substr(0, 79) + file_name, path + file_name.substr(0, 38)}) {
    WriteFileBytes(dir_ / (shorter + ".jlr"), Lastreads({2, 1}));
  }
  WriteFileBytes(dir_ / (path + file_name + ".jlr"), Lastreads({2, 1}));

  UpdateLastreadPointers();

  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(ReadFileBytes(dir_ / (path + file_name + ".jlr")), Lastreads({1002, 1001}));
  for (const std::string& shorter : {path.substr(0, 79) + file_name, path + file_name.substr(0, 38)}) {
    EXPECT_EQ(ReadFileBytes(dir_ / (shorter + ".jlr")), Lastreads({2, 1})) << shorter;
  }
}

// A file larger than any one block the step may move at a time: every
// record is converted, none twice, and the file keeps its length.
TEST_F(LastreadPointersTest, ConvertsLongFilesWhole) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({500, 600, 700, 800}));
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{base_dir_, "big"}}));
  std::vector<int32_t> numbers, ids;
  for (int r = 0; r < 9000; ++r) {
    numbers.push_back(r % 5);  // 0 names nobody
    ids.push_back(r % 5 == 0 ? -1 : 400 + 100 * (r % 5));
  }
  WriteFileBytes(base_dir_ + "big.jlr", Lastreads(numbers, 15));
  UpdateLastreadPointers();
  EXPECT_EQ(ReadFileBytes(base_dir_ + "big.jlr"), Lastreads(ids, 15));
}

// Several bases: one without a lastread file, one with an empty one, two
// naming the same file, which is converted twice, the second time taking
// the identifiers of the first pass as record numbers.
TEST_F(LastreadPointersTest, VisitsEveryBaseInOrder) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({2, 3, 1, 9}));
  MakeDirectory(data_dir_ + "other/");
  WriteFileBytes(data_dir_ + "mbases.dat",
                 BaseFile({{base_dir_, "shared"},
                           {base_dir_, "nofile"},
                           {data_dir_ + "other/", "empty"},
                           {data_dir_ + "other/", "own"},
                           {base_dir_, "shared"}}));
  WriteFileBytes(base_dir_ + "shared.jlr", Lastreads({1, 2, 3, 4}));
  WriteFileBytes(data_dir_ + "other/empty.jlr", {});
  WriteFileBytes(data_dir_ + "other/own.jlr", Lastreads({4, 4, 1}, 3));

  UpdateLastreadPointers();

  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  // First pass 1,2,3,4 -> 2,3,1,9; second pass -> 3,1,2,-1.
  EXPECT_EQ(ReadFileBytes(base_dir_ + "shared.jlr"), Lastreads({3, 1, 2, -1}));
  EXPECT_EQ(ReadFileBytes(data_dir_ + "other/empty.jlr"), Bytes{});
  EXPECT_EQ(ReadFileBytes(data_dir_ + "other/own.jlr"), Lastreads({9, 9, 2}, 3));
  EXPECT_FALSE(FileExists(base_dir_ + "nofile.jlr"));
}

// The user file is read once for the whole step, however many lastread
// records there are, and never when there is nothing to look up.
TEST_F(LastreadPointersTest, ReadsTheUserFileOncePerStep) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({11, 12}));
  WriteFileBytes(data_dir_ + "mbases.dat",
                 BaseFile({{base_dir_, "a"}, {base_dir_, "b"}, {base_dir_, "c"}}));
  WriteFileBytes(base_dir_ + "a.jlr", Lastreads({1, 2, 2, 1}));
  WriteFileBytes(base_dir_ + "b.jlr", Lastreads({2, 2}));
  WriteFileBytes(base_dir_ + "c.jlr", Lastreads({1}));
  UpdateLastreadPointers();
  // mbases.dat, three lastread files, users.dat.
  EXPECT_EQ(env_.calls["open"], 5);
  EXPECT_EQ(ReadFileBytes(base_dir_ + "a.jlr"), Lastreads({11, 12, 12, 11}));

  env_.calls.clear();
  WriteFileBytes(base_dir_ + "a.jlr", {});
  WriteFileBytes(base_dir_ + "b.jlr", {});
  WriteFileBytes(base_dir_ + "c.jlr", {});
  UpdateLastreadPointers();
  EXPECT_EQ(env_.calls["open"], 4);
}

// A user file that stays refused: its open is retried the full twenty
// times once for the step, and every record then names nobody.
TEST_F(LastreadPointersTest, RefusedUserFileGivesMinusOneEverywhere) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({11, 12}));
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{base_dir_, "a"}, {base_dir_, "b"}}));
  WriteFileBytes(base_dir_ + "a.jlr", Lastreads({1, 2}));
  WriteFileBytes(base_dir_ + "b.jlr", Lastreads({2, 0, 1}));
  ASSERT_TRUE(ParseFaultRule("open:users.dat:1+:5", &env_.rules_for_test()));

  UpdateLastreadPointers();

  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(env_.sleeps, 20);
  EXPECT_EQ(ReadFileBytes(base_dir_ + "a.jlr"), Lastreads({-1, -1}));
  EXPECT_EQ(ReadFileBytes(base_dir_ + "b.jlr"), Lastreads({-1, -1, -1}));
  EXPECT_EQ(OpenMode, kModeReadWrite);
}

// The rules that fail the first `times` calls of `operation` on the user
// file with `status`, and pass every later one. A rule counts only the
// calls that no rule before it failed, so each of them fails "the first".
std::vector<FaultRule> FirstCalls(const std::string& operation, int times, int status) {
  const std::string text = operation + ":users.dat:1:" + std::to_string(status);
  std::vector<FaultRule> rules(static_cast<size_t>(times));
  for (FaultRule& rule : rules) EXPECT_TRUE(ParseFaultRule(text, &rule)) << text;
  return rules;
}

std::vector<FaultRule> Rule(const std::string& text) {
  std::vector<FaultRule> rules(1);
  EXPECT_TRUE(ParseFaultRule(text, &rules[0])) << text;
  return rules;
}

// The user file is read once for the step, but a failure while it is read
// costs no more than it would cost lookups that each open the file: a
// refusal that passes within the retries costs nothing, any other failure
// that may pass only the lookup during which it happened (the next one
// reads the file anew, and a file that failed part way is not half used),
// and a missing or locked file every lookup, found out once for the step.
// 100 users, so that the file is read in more than one piece.
TEST_F(LastreadPointersTest, UserFileFailuresCostOnlyTheirOwnLookups) {
  enum Lost { kNone, kFirst, kAll };
  struct Case {
    const char* name;
    std::vector<FaultRule> rules;
    Lost lost;
    int sleeps;
    int user_file_opens;
    bool remove_user_file = false;
  };
  const std::vector<Case> cases = {
      {"no fault", {}, kNone, 0, 1},
      {"open refused once", Rule("open:users.dat:1:5"), kNone, 1, 2},
      {"open refused 19 times", FirstCalls("open", 19, 5), kNone, 19, 20},
      {"open fails once", Rule("open:users.dat:1:101"), kFirst, 0, 2},
      {"open device error once", Rule("open:users.dat:1:150"), kFirst, 0, 2},
      {"length refused once", Rule("length:users.dat:1:5"), kFirst, 0, 2},
      {"length fails once", Rule("length:users.dat:1:150"), kFirst, 0, 2},
      {"first read refused once", Rule("read:users.dat:1:5"), kNone, 1, 1},
      {"first read refused 19 times", FirstCalls("read", 19, 5), kNone, 19, 1},
      // Reads refused twenty times give the file up for the step, as an
      // open refused twenty times does, instead of two seconds a lookup.
      {"first read refused 20 times", FirstCalls("read", 20, 5), kAll, 20, 1},
      {"every read refused", Rule("read:users.dat:1+:5"), kAll, 20, 1},
      {"first read fails once", Rule("read:users.dat:1:150"), kFirst, 0, 2},
      {"second read refused once", Rule("read:users.dat:2:5"), kNone, 1, 1},
      // The records of the first piece are not kept either.
      {"second read fails once", Rule("read:users.dat:2:150"), kFirst, 0, 2},
      // Given up for the step: twenty pauses in all, not twenty a lookup.
      {"open always refused", Rule("open:users.dat:1+:5"), kAll, 20, 20},
      {"open refused 20 times", FirstCalls("open", 20, 5), kAll, 20, 20},
      {"missing", {}, kAll, 0, 1, true},
      {"path not found", Rule("open:users.dat:1:3"), kAll, 0, 1},
  };
  std::vector<uint32_t> ids;
  for (uint32_t r = 1; r <= 100; ++r) ids.push_back(5000 + r * 7);
  const std::vector<int32_t> a_numbers = {50, 1, 100, 0, 43, 42};
  const std::vector<int32_t> b_numbers = {2, 99, 101, 50};
  auto id_of = [&](int32_t number) {
    return number >= 1 && number <= 100 ? static_cast<int32_t>(ids[number - 1]) : -1;
  };
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{base_dir_, "a"}, {base_dir_, "b"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_user_file) {
      std::remove((data_dir_ + "users.dat").c_str());
    } else {
      WriteFileBytes(data_dir_ + "users.dat", UserFile(ids, 100));
    }
    WriteFileBytes(base_dir_ + "a.jlr", Lastreads(a_numbers));
    WriteFileBytes(base_dir_ + "b.jlr", Lastreads(b_numbers, 5));
    FaultEnv env(c.rules);
    env.capture_output = true;
    env.skip_sleep = true;
    SetEnv(&env);
    UpdateLastreadPointers();
    SetEnv(&env_);

    std::vector<int32_t> a_expected, b_expected;
    for (int32_t number : a_numbers) a_expected.push_back(c.lost == kAll ? -1 : id_of(number));
    for (int32_t number : b_numbers) b_expected.push_back(c.lost == kAll ? -1 : id_of(number));
    if (c.lost == kFirst) a_expected[0] = -1;
    EXPECT_EQ(ReadFileBytes(base_dir_ + "a.jlr"), Lastreads(a_expected));
    EXPECT_EQ(ReadFileBytes(base_dir_ + "b.jlr"), Lastreads(b_expected, 5));
    EXPECT_EQ(env.output, std::string(kProgress) + "DONE\n");
    EXPECT_EQ(env.sleeps, c.sleeps);
    // mbases.dat and the two lastread files, the rest the user file.
    EXPECT_EQ(env.calls["open"] - 3, c.user_file_opens);
    EXPECT_EQ(IoStatus, kStatusOk);
    EXPECT_EQ(OpenMode, kModeReadWrite);
  }
}

// The lookup of one record, which opens the user file for itself, and the
// step's table agree on every number.
TEST_F(LastreadPointersTest, TableAgreesWithSingleLookups) {
  Bytes users = UserFile({7, 8, 9}, 1000);
  WriteFileBytes(data_dir_ + "users.dat", users);
  UserIdTable table;
  for (int32_t number : {INT32_MIN, -2, -1, 0, 1, 2, 3, 4, 5, INT32_MAX}) {
    SCOPED_TRACE(number);
    std::vector<uint8_t> record(1536);
    const bool found = FindUserId(number, record.data());
    uint32_t id = 0;
    EXPECT_EQ(FindUserId(table, number, &id), found);
    EXPECT_EQ(found, number >= 1 && number <= 3);
    if (found) {
      EXPECT_EQ(id, static_cast<uint32_t>(6 + number));
      Bytes expected(users.begin() + (number - 1) * 1536, users.begin() + number * 1536);
      EXPECT_EQ(Bytes(record.begin(), record.end()), expected);
    }
    EXPECT_EQ(IoStatus, kStatusOk);
  }
}

TEST_F(LastreadPointersTest, WithoutUserFileNobodyIsFound) {
  std::vector<uint8_t> record(1536);
  EXPECT_FALSE(FindUserId(1, record.data()));
  UserIdTable table;
  uint32_t id = 0;
  EXPECT_FALSE(FindUserId(table, 1, &id));
  EXPECT_EQ(env_.sleeps, 0);
  EXPECT_EQ(IoStatus, kStatusOk);
}

// Without message bases there is nothing to convert; a message base file
// that cannot be opened is reported. Neither touches a lastread file.
TEST_F(LastreadPointersTest, MessageBaseFileOutcomes) {
  struct Case {
    const char* name;
    bool make_empty_file;
    const char* fault;
    const char* outcome;
  };
  const Case cases[] = {
      {"empty", true, nullptr, "DONE"},
      {"missing", false, nullptr, "DONE"},
      {"refused", true, "open:mbases.dat:1:5", "UNABLE TO OPEN MBASES.DAT"},
      {"bad path", true, "open:mbases.dat:1:3", "UNABLE TO OPEN MBASES.DAT"},
  };
  WriteFileBytes(data_dir_ + "users.dat", UserFile({1}));
  const Bytes lastreads = Lastreads({1});
  WriteFileBytes(base_dir_ + "x.jlr", lastreads);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    env.capture_output = true;
    env.skip_sleep = true;
    if (c.fault) {
      ASSERT_TRUE(ParseFaultRule(c.fault, &env.rules_for_test()));
    }
    SetEnv(&env);
    if (c.make_empty_file) {
      WriteFileBytes(data_dir_ + "mbases.dat", {});
    } else {
      std::remove((data_dir_ + "mbases.dat").c_str());
    }
    UpdateLastreadPointers();
    SetEnv(&env_);
    EXPECT_EQ(env.output, std::string(kProgress) + c.outcome + "\n");
    EXPECT_EQ(ReadFileBytes(base_dir_ + "x.jlr"), lastreads);
    EXPECT_EQ(IoStatus, kStatusOk);
  }
}

// A write that fails ends the pass over that one file; the other bases are
// still converted and the step still ends.
TEST_F(LastreadPointersTest, FailedWriteSkipsOnlyThatFile) {
  WriteFileBytes(data_dir_ + "users.dat", UserFile({21, 22}));
  WriteFileBytes(data_dir_ + "mbases.dat", BaseFile({{base_dir_, "bad"}, {base_dir_, "good"}}));
  WriteFileBytes(base_dir_ + "bad.jlr", Lastreads({1, 2}));
  WriteFileBytes(base_dir_ + "good.jlr", Lastreads({2, 1}));
  ASSERT_TRUE(ParseFaultRule("write:bad.jlr:1:101", &env_.rules_for_test()));
  UpdateLastreadPointers();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(ReadFileBytes(base_dir_ + "good.jlr"), Lastreads({22, 21}));
  EXPECT_EQ(ReadFileBytes(base_dir_ + "bad.jlr").size(), 32u);
  EXPECT_EQ(IoStatus, kStatusOk);
}

}  // namespace
}  // namespace vantor::testing
