// The shared copy loop, in process, for what a whole run cannot set up.
#include "convert/record_conversion.h"

#include <gtest/gtest.h>

#include "driver/system_config.h"
#include "fileio/io_status.h"
#include "tests/support/scratch.h"
#include "util/bytes.h"

namespace vantor {
namespace {

using testing::ScratchDir;

class RecordConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Config;
    StoreCountedText(Config.bytes.data() + kDataPathOffset, kPathCapacity, dir_.path());
  }
  void TearDown() override {
    Config = saved_;
    IoResult();
  }

  RecordConversion Conversion() const {
    static constexpr FieldMove kMoves[] = {Bytes(0, 2, 2)};
    return {.title = "Converting : ",
            .old_name = "things.dat",
            .new_name = "things.new",
            .old_record_size = 2,
            .new_record_size = 4,
            .missing_text = "No things",
            .open_failed_text = "UNABLE TO OPEN THINGS.DAT",
            .create_failed_text = "UNABLE TO CREATE THINGS.NEW",
            .write_failed_text = "UNABLE TO WRITE THINGS.NEW",
            .moves = kMoves,
            .finish = [](uint32_t n, std::span<uint8_t> r) { r[0] = static_cast<uint8_t>(n); }};
  }

  ScratchDir dir_;
  ConfigHeader saved_;
};

TEST_F(RecordConversionTest, ConvertsWholeRecordsAndNumbersThem) {
  testing::WriteFileBytes(dir_ / "things.dat", {1, 2, 3, 4, 5});
  EXPECT_TRUE(RunRecordConversion(Conversion()));
  EXPECT_EQ(testing::ReadFileBytes(dir_ / "things.new"),
            (testing::Bytes{1, 0, 1, 2, 2, 0, 3, 4}));
  EXPECT_EQ(IoStatus, kStatusOk);
}

// An unread "file not found" from elsewhere is no missing old file: the
// step fails and writes nothing, and the old file stays.
TEST_F(RecordConversionTest, InheritedNotFoundIsAFailureNotAMissingFile) {
  testing::WriteFileBytes(dir_ / "things.dat", {1, 2});
  SetIoStatus(kStatusFileNotFound);
  EXPECT_FALSE(RunRecordConversion(Conversion()));
  EXPECT_EQ(IoStatus, kStatusOk);
  EXPECT_FALSE(testing::FileExists(dir_ / "things.new"));
  EXPECT_EQ(testing::ReadFileBytes(dir_ / "things.dat"), (testing::Bytes{1, 2}));
}

TEST_F(RecordConversionTest, MissingOldFileSucceedsWithoutCreating) {
  EXPECT_TRUE(RunRecordConversion(Conversion()));
  EXPECT_FALSE(testing::FileExists(dir_ / "things.new"));
}

// The root directory exists, so a missing file directly under "/" is a
// missing file, as anywhere else, not a missing directory: the step reports
// no database and the batch goes on.
TEST_F(RecordConversionTest, MissingFileDirectlyUnderTheRootIsAMissingFile) {
  if (testing::FileExists("/things.dat") || testing::FileExists("/things.new")) {
    GTEST_SKIP() << "the root directory holds a file of the test's names";
  }
  StoreCountedText(Config.bytes.data() + kDataPathOffset, kPathCapacity, "/");
  EXPECT_TRUE(RunRecordConversion(Conversion()));
  EXPECT_EQ(IoStatus, kStatusOk);
  EXPECT_FALSE(testing::FileExists("/things.new"));
  // Under a directory that does not exist the open fails instead.
  StoreCountedText(Config.bytes.data() + kDataPathOffset, kPathCapacity, "/vantor-no-such-dir/");
  EXPECT_FALSE(RunRecordConversion(Conversion()));
}

}  // namespace
}  // namespace vantor
