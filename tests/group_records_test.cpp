// The group step in process: hand-made old group records in, every byte of
// both group files out. The expected records are written from the layout
// tables: Ordinal at 0, the texts from 0 and 31 at 4 and 35, the byte from
// 62 at 66.
#include "convert/group_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/io_status.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

constexpr char kProgress[] = "Updating group data       : 1.10 -> 1.12 : ";

struct Group {
  std::string first;
  std::string second;
  uint8_t last;
};

// Old 63-byte records; the bytes behind each text carry junk that must not
// survive, and a length byte may claim more than the field holds.
Bytes OldGroups(const std::vector<Group>& groups, size_t fragment = 0) {
  Bytes file;
  for (const Group& g : groups) {
    Bytes record(63, 0xEE);
    record[0] = static_cast<uint8_t>(g.first.size());
    std::copy(g.first.begin(), g.first.end(), record.begin() + 1);
    record[31] = static_cast<uint8_t>(g.second.size());
    std::copy(g.second.begin(), g.second.end(), record.begin() + 32);
    record[62] = g.last;
    file.insert(file.end(), record.begin(), record.end());
  }
  file.insert(file.end(), fragment, 0x77);
  return file;
}

Bytes NewGroup(int32_t ordinal, const std::string& first, const std::string& second,
               uint8_t last) {
  Bytes record(67, 0);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(ordinal >> (8 * i));
  record[4] = static_cast<uint8_t>(first.size());
  std::copy(first.begin(), first.end(), record.begin() + 5);
  record[35] = static_cast<uint8_t>(second.size());
  std::copy(second.begin(), second.end(), record.begin() + 36);
  record[66] = last;
  return record;
}

Bytes Join(const std::vector<Bytes>& records) {
  Bytes file;
  for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
  return file;
}

class GroupRecordsTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.10 A11");
    g_ = data_dir_ + "groups_g.dat";
    f_ = data_dir_ + "groups_f.dat";
    temp_ = data_dir_ + "newgroups.temp";
    WriteFileBytes(g_, OldGroups({{"Sysops", "Staff only", 9}, {"", "", 0}, {"Users", "All", 255}},
                                 20));
    WriteFileBytes(f_, OldGroups({{"Uploads", "Files", 1}, {std::string(30, 'x'), "y", 2}}));
  }

  Bytes ExpectedG() const {
    return Join({NewGroup(1, "Sysops", "Staff only", 9), NewGroup(2, "", "", 0),
                 NewGroup(3, "Users", "All", 255)});
  }
  Bytes ExpectedF() const {
    return Join({NewGroup(1, "Uploads", "Files", 1), NewGroup(2, std::string(30, 'x'), "y", 2)});
  }

  std::string g_;
  std::string f_;
  std::string temp_;
};

// Both files converted, Ordinal counted per file, the trailing piece gone;
// a temporary file left by an earlier run is written anew and gone after.
TEST_F(GroupRecordsTest, ConvertsBothFiles) {
  WriteFileBytes(temp_, Bytes(1000, 0x99));
  UpdateGroupRecords();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(ReadFileBytes(g_), ExpectedG());
  EXPECT_EQ(ReadFileBytes(f_), ExpectedF());
  EXPECT_FALSE(FileExists(temp_));
  EXPECT_EQ(IoStatus, kStatusOk);
}

TEST_F(GroupRecordsTest, MissingOrEmptyFiles) {
  std::remove(g_.c_str());
  WriteFileBytes(f_, {});
  UpdateGroupRecords();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_FALSE(FileExists(g_));
  EXPECT_EQ(ReadFileBytes(f_), Bytes{});
  EXPECT_FALSE(FileExists(temp_));

  env_.output.clear();
  WriteFileBytes(f_, OldGroups({{"Uploads", "Files", 1}, {std::string(30, 'x'), "y", 2}}));
  UpdateGroupRecords();
  EXPECT_EQ(env_.output, std::string(kProgress) + "DONE\n");
  EXPECT_EQ(ReadFileBytes(f_), ExpectedF());
}

// A length byte above 30 keeps 30 characters, taken from the bytes behind
// it, and the new length is 30.
TEST_F(GroupRecordsTest, OverlongTextIsCut) {
  Bytes old = OldGroups({{"", "second", 3}});
  old[0] = 45;
  for (int i = 1; i <= 30; ++i) old[i] = static_cast<uint8_t>('a' + i % 26);
  WriteFileBytes(g_, old);
  ConvertGroupFile("groups_g.dat");
  Bytes expected = NewGroup(1, std::string(old.begin() + 1, old.begin() + 31), "second", 3);
  EXPECT_EQ(ReadFileBytes(g_), expected);
}

// A temporary file that cannot be made, written whole or put in place
// leaves its group file as it was and is not left behind; the other group
// file is converted all the same.
TEST_F(GroupRecordsTest, FailedReplacementKeepsTheGroupFile) {
  const char* faults[] = {
      "create:newgroups.temp:1:5",
      "write:newgroups.temp:2:101",
      "close:newgroups.temp:1:5",
      "rename:newgroups.temp:1:5",
      "read:groups_g.dat:2:5",
  };
  // More groups than one block of the copy, so that the second write and the
  // second read are failures in the middle of the file.
  std::vector<Group> many(4300, Group{"Sysops", "Staff only", 9});
  const Bytes old_g = OldGroups(many);
  const Bytes old_f = ReadFileBytes(f_);
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    WriteFileBytes(g_, old_g);
    WriteFileBytes(f_, old_f);
    FaultEnv env = QuietFaultEnv(fault);
    SetEnv(&env);
    UpdateGroupRecords();
    SetEnv(&env_);
    EXPECT_EQ(env.output, std::string(kProgress) + "DONE\n");
    EXPECT_EQ(ReadFileBytes(g_), old_g);
    EXPECT_EQ(ReadFileBytes(f_), ExpectedF());
    EXPECT_FALSE(FileExists(temp_));
    EXPECT_EQ(IoStatus, kStatusOk);
  }
}

TEST_F(GroupRecordsTest, LayoutFitsBothRecords) {
  EXPECT_TRUE(LayoutFits(GroupRecordMoves(), 63, 67));
  // The Ordinal's bytes are the step's own.
  for (const FieldMove& move : GroupRecordMoves()) EXPECT_GE(move.new_offset, 4u);
}

}  // namespace
}  // namespace vantor::testing
