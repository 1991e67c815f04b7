// The theme step in process: hand-made old theme records in, every byte of
// "theme.dat" out. The expected records are written from the layout tables
// without the step's code. The paths that end the program run as death
// tests, which run the step in a child process: the files it leaves are
// checked afterwards.
#include "convert/theme_definitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/io_status.h"
#include "tests/support/expected_records.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

constexpr char kProgress[] = "Updating Theme definitions: 1.10 -> 1.12 : ";

// One place of a 16-byte block: a byte of the old record, or a fixed value.
struct Place {
  int old_offset;  // -1: fixed
  uint8_t fixed;
};
constexpr Place kSharedBlock[16] = {
    {570, 0}, {-1, 0},  {571, 0},  {572, 0},  {573, 0},  {574, 0},  {575, 0},  {576, 0},
    {577, 0}, {-1, 0},  {578, 0},  {579, 0},  {-1, 113}, {-1, 127}, {-1, 30},  {-1, 31},
};
constexpr Place kSecondBlock[16] = {
    {-1, 1},  {-1, 0},  {-1, 9},  {-1, 1},  {-1, 9},   {-1, 9},   {575, 0}, {576, 0},
    {-1, 11}, {-1, 0},  {578, 0}, {-1, 7},  {-1, 7},   {-1, 15},  {-1, 31}, {-1, 27},
};

void FillBlock(const Bytes& old_record, const Place (&block)[16], Bytes& new_record,
               size_t at) {
  for (size_t p = 0; p < 16; ++p) {
    new_record.at(at + p) = block[p].old_offset < 0 ? block[p].fixed
                                                    : old_record.at(block[p].old_offset);
  }
}

Bytes ExpectedTheme(const Bytes& old) {
  Bytes n(576, 0);
  Copy(old, 0, n, 0, 4);
  CopyText(old, 4, n, 4, 20);
  CopyText(old, 25, n, 25, 40);
  for (size_t at : {66, 147, 228, 309}) CopyText(old, at, n, at, 80);
  Copy(old, 390, n, 390, 7);
  n[397] = 0;
  n[398] = 93;
  n[399] = 9;
  n[400] = 91;
  n[401] = 9;
  Copy(old, 398, n, 402, 5);
  Copy(old, 403, n, 407, 13);  // item 1
  Copy(old, 416, n, 420, 13);  // item 2
  Copy(old, 429, n, 433, 13);  // item 3
  Copy(old, 442, n, 446, 13);  // item 4
  Copy(old, 468, n, 459, 13);  // item 6
  Copy(old, 559, n, 472, 10);
  Copy(old, 569, n, 482, 1);
  FillBlock(old, kSharedBlock, n, 483);
  FillBlock(old, kSecondBlock, n, 499);
  FillBlock(old, kSharedBlock, n, 515);
  FillBlock(old, kSharedBlock, n, 531);
  return n;
}

// Every byte from its place (no two neighbours alike), the text lengths varied: full, short, empty,
// and one above its capacity.
Bytes DistinctTheme(uint8_t seed) {
  Bytes old(768);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + seed);
  old[4] = 20;
  old[25] = 3;
  old[66] = 0;
  old[147] = 80;
  old[228] = 200;
  old[309] = 79;
  // Item 5, which is dropped, as a run that the pattern never forms.
  std::fill_n(old.begin() + 455, 13, 0xEE);
  return old;
}

Bytes Join(const std::vector<Bytes>& records) {
  Bytes file;
  for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
  return file;
}

class ThemeDefinitionsTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.12 A3");
    theme_ = data_dir_ + "theme.dat";
    temp_ = data_dir_ + "theme.new";
  }

  std::string theme_;
  std::string temp_;
};

TEST_F(ThemeDefinitionsTest, AllZeroThemeGetsTheFixedValues) {
  WriteFileBytes(theme_, Bytes(768, 0));
  UpdateThemeDefinitions();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  const Bytes got = ReadFileBytes(theme_);
  ASSERT_EQ(got.size(), 576u);
  EXPECT_EQ(Bytes(got.begin() + 397, got.begin() + 402), (Bytes{0, 93, 9, 91, 9}));
  const Bytes shared = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 113, 127, 30, 31};
  const Bytes second = {1, 0, 9, 1, 9, 9, 0, 0, 11, 0, 0, 7, 7, 15, 31, 27};
  EXPECT_EQ(Bytes(got.begin() + 483, got.begin() + 499), shared);
  EXPECT_EQ(Bytes(got.begin() + 499, got.begin() + 515), second);
  EXPECT_EQ(Bytes(got.begin() + 515, got.begin() + 531), shared);
  EXPECT_EQ(Bytes(got.begin() + 531, got.begin() + 547), shared);
  EXPECT_EQ(got, ExpectedTheme(Bytes(768, 0)));
}

// Two records of distinct bytes and a trailing piece, with a "theme.new"
// left from an earlier run: the piece is gone with the old file, and no
// "theme.new" remains.
TEST_F(ThemeDefinitionsTest, ConvertsEveryWholeRecord) {
  const Bytes first = DistinctTheme(1);
  const Bytes second = DistinctTheme(100);
  Bytes old = Join({first, second});
  old.insert(old.end(), 300, 0x33);
  WriteFileBytes(theme_, old);
  WriteFileBytes(temp_, Bytes(5000, 0x44));

  UpdateThemeDefinitions();

  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  const Bytes got = ReadFileBytes(theme_);
  EXPECT_EQ(got, Join({ExpectedTheme(first), ExpectedTheme(second)}));
  EXPECT_FALSE(FileExists(temp_));
  EXPECT_EQ(IoStatus, kStatusOk);

  ASSERT_EQ(got.size(), 2 * 576u);
  const Bytes record(got.begin(), got.begin() + 576);
  // Item 5 occurs nowhere; item 6 sits right behind item 4.
  const Bytes item5(first.begin() + 455, first.begin() + 468);
  EXPECT_EQ(std::search(record.begin(), record.end(), item5.begin(), item5.end()), record.end());
  EXPECT_EQ(Bytes(record.begin() + 459, record.begin() + 472),
            Bytes(first.begin() + 468, first.begin() + 481));
  // Behind the 3 characters of the text at 25, and behind the cut text at
  // 228, only zeros; the last 29 bytes are zero.
  auto zero = [](uint8_t b) { return b == 0; };
  EXPECT_TRUE(std::all_of(record.begin() + 29, record.begin() + 66, zero));
  EXPECT_EQ(record[228], 80);
  EXPECT_TRUE(std::all_of(record.begin() + 547, record.end(), zero));
}

TEST_F(ThemeDefinitionsTest, EmptyThemeFileStaysEmpty) {
  WriteFileBytes(theme_, {});
  UpdateThemeDefinitions();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(ReadFileBytes(theme_), Bytes{});
  EXPECT_FALSE(FileExists(temp_));
}

TEST_F(ThemeDefinitionsTest, LayoutFitsBothRecords) {
  EXPECT_TRUE(LayoutFits(ThemeRecordMoves(), 768, 576));
}

// The paths that end the program: false right after the message,
// "theme.dat" as it was and no "theme.new" left.
using ThemeDefinitionsEndTest = ThemeDefinitionsTest;

TEST_F(ThemeDefinitionsEndTest, MissingThemeFileEndsTheProgram) {
  EXPECT_FALSE(UpdateThemeDefinitions());
  EXPECT_EQ(env_.output, std::string(kProgress) + "Unable to open theme.dat\n");
  EXPECT_FALSE(FileExists(theme_));
  EXPECT_FALSE(FileExists(temp_));
}

// Something else where "theme.new" goes is left alone.
TEST_F(ThemeDefinitionsEndTest, UncreatableThemeNewIsNotRemoved) {
  const Bytes old = DistinctTheme(3);
  WriteFileBytes(theme_, old);
  MakeDirectory(temp_);
  WriteFileBytes(temp_ + "/keep", {1});
  EXPECT_FALSE(UpdateThemeDefinitions());
  EXPECT_EQ(env_.output, std::string(kProgress) + "Unable to create theme.new\n");
  EXPECT_EQ(ReadFileBytes(theme_), old);
  EXPECT_TRUE(FileExists(temp_ + "/keep"));
}

TEST_F(ThemeDefinitionsEndTest, UnopenableThemeFileEndsTheProgram) {
  const Bytes old = DistinctTheme(3);
  WriteFileBytes(theme_, old);
  ASSERT_TRUE(ParseFaultRule("open:theme.dat:1:5", &env_.rules_for_test()));
  EXPECT_FALSE(UpdateThemeDefinitions());
  EXPECT_EQ(env_.output, std::string(kProgress) + "Unable to open theme.dat\n");
  EXPECT_EQ(ReadFileBytes(theme_), old);
  EXPECT_FALSE(FileExists(temp_));
}

TEST_F(ThemeDefinitionsEndTest, FailedReplacementKeepsThemeFileAndEndsTheProgram) {
  const char* faults[] = {
      "create:theme.new:1:5",
      "write:theme.new:1:101",
      "write:theme.new:2:101",
      "close:theme.new:1:5",
      "read:theme.dat:2:5",
      "rename:theme.new:1:5",
  };
  // More records than one block of the copy, so that the second write and
  // the second read are failures in the middle of the file.
  std::vector<Bytes> records;
  for (unsigned seed = 0; seed < 400; ++seed) records.push_back(DistinctTheme(seed));
  const Bytes old = Join(records);
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    WriteFileBytes(theme_, old);
    FaultEnv env = QuietFaultEnv(fault);
    SetEnv(&env);
    EXPECT_FALSE(UpdateThemeDefinitions());
    EXPECT_EQ(env.output, std::string(kProgress) + "Unable to create theme.new\n");
    SetEnv(&env_);
    EXPECT_EQ(ReadFileBytes(theme_), old);
    EXPECT_FALSE(FileExists(temp_));
  }
}

}  // namespace
}  // namespace vantor::testing
