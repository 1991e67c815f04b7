// The buffered record stream: its window edges, its open types and how it
// reports failures, on real files.
#include "fileio/file_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio/console.h"
#include "fileio/io_status.h"
#include "tests/support/a39_install.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

class FileBufferTest : public InProcessTest {
 protected:
  std::string Put(const std::string& name, const Bytes& bytes) {
    WriteFileBytes(dir_ / name, bytes);
    return dir_ / name;
  }
  void AddFault(const std::string& rule) {
    ASSERT_TRUE(ParseFaultRule(rule, &env_.rules_for_test())) << rule;
  }
  // Every record read until Eof, copied out or looked at where it lies in
  // the window, each checked against the file's bytes at its place.
  static size_t ReadAllRecords(TFileBuffer& stream, const Bytes& file, size_t record_size,
                               bool in_place = false) {
    size_t records = 0;
    std::vector<uint8_t> record(record_size);
    while (!stream.Eof()) {
      if (in_place) {
        const uint8_t* there = stream.ReadRecordInPlace();
        if (there == nullptr) break;
        std::copy(there, there + record_size, record.begin());
      } else if (!stream.ReadRecord(record.data())) {
        break;
      }
      const size_t at = records * record_size;
      EXPECT_TRUE(std::equal(record.begin(), record.end(), file.begin() + at))
          << "record " << records;
      ++records;
    }
    return records;
  }
};

struct WindowCase {
  int32_t buffer_size;
  size_t record_size;
  size_t records;
  // Platform reads: one per window fill.
  int reads;
};

TEST_F(FileBufferTest, ReadsEveryRecordWholeAndInOrderAcrossWindowEdges) {
  const std::vector<WindowCase> cases = {
      // The records at 16,335 and 32,670 cross the window's end.
      {16384, 121, 400, 3},
      {8192, 495, 50, 4},
      // Records that fill the window exactly, once and twice: the file's end
      // falls on the window's end.
      {4096, 8, 512, 1},
      {4096, 8, 1024, 2},
      // A record larger than half the window.
      {256, 200, 7, 7},
  };
  for (const bool in_place : {false, true}) {
    for (const WindowCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.record_size << "-byte records, window "
                                        << c.buffer_size << (in_place ? ", in place" : ""));
      const Bytes file = Patterned(c.record_size * c.records, c.records);
      const std::string path = Put("in.dat", file);
      env_.calls.clear();
      TFileBuffer stream(c.buffer_size);
      ASSERT_TRUE(stream.Open(path, static_cast<int32_t>(c.record_size), kOpenExisting,
                              kModeReadWriteShared, 0));
      EXPECT_EQ(ReadAllRecords(stream, file, c.record_size, in_place), c.records);
      EXPECT_TRUE(stream.Eof());
      EXPECT_EQ(env_.calls["read"], c.reads);
      EXPECT_EQ(env_.calls["write"], 0);
      EXPECT_TRUE(stream.Close());
      EXPECT_EQ(IoStatus, 0);
    }
  }
}

TEST_F(FileBufferTest, WrittenRecordsLandContiguouslyAcrossWindowEdges) {
  const std::vector<WindowCase> cases = {
      // Records at 3,993 and 8,107 are split across the window's end.
      {4096, 121, 100, 0},
      // The window fills exactly, so the next record starts a new one whole.
      {4096, 8, 1024, 0},
      {4096, 8, 1000, 0},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.record_size << "-byte records x " << c.records);
    const Bytes file = Patterned(c.record_size * c.records, 3);
    env_.calls.clear();
    {
      TFileBuffer stream(c.buffer_size);
      ASSERT_TRUE(stream.Open(dir_ / "out.dat", static_cast<int32_t>(c.record_size),
                              kOpenTruncate, kModeReadWriteShared, 0));
      for (size_t i = 0; i < c.records; ++i) stream.WriteRecord(file.data() + i * c.record_size);
      EXPECT_TRUE(stream.Close());
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "out.dat"), file);
    // One write per window written back.
    EXPECT_EQ(env_.calls["write"],
              static_cast<int>((file.size() + c.buffer_size - 1) / c.buffer_size));
  }
}

TEST_F(FileBufferTest, ShortTailEndsWithShortRecordThatFillsOnlyTheFront) {
  // The tail inside the first window, and a tail that lies behind the
  // window's end when the last record is asked for.
  for (int32_t buffer_size : {16384, 256}) {
    SCOPED_TRACE(buffer_size);
    const Bytes file = Patterned(2 * 121 + 50);
    const std::string path = Put("in.dat", file);
    TFileBuffer stream(buffer_size);
    ASSERT_TRUE(stream.Open(path, 121, kOpenExisting, kModeReadWriteShared, 0));
    std::vector<uint8_t> record(121);
    ASSERT_TRUE(stream.ReadRecord(record.data()));
    ASSERT_TRUE(stream.ReadRecord(record.data()));
    ASSERT_FALSE(stream.Eof());
    std::fill(record.begin(), record.end(), uint8_t{0xAA});
    EXPECT_FALSE(stream.ReadRecord(record.data()));
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 50, file.begin() + 242));
    EXPECT_TRUE(std::all_of(record.begin() + 50, record.end(), [](uint8_t b) { return b == 0xAA; }));
    EXPECT_TRUE(stream.Eof());
    EXPECT_FALSE(stream.ReadRecord(record.data()));
    EXPECT_EQ(IoStatus, 0);

    // Looked at in place, the fragment is no record either.
    TFileBuffer again(buffer_size);
    ASSERT_TRUE(again.Open(path, 121, kOpenExisting, kModeReadWriteShared, 0));
    ASSERT_NE(again.ReadRecordInPlace(), nullptr);
    ASSERT_NE(again.ReadRecordInPlace(), nullptr);
    EXPECT_EQ(again.ReadRecordInPlace(), nullptr);
    EXPECT_TRUE(again.Eof());
    EXPECT_EQ(again.ReadRecordInPlace(), nullptr);
  }
}

TEST_F(FileBufferTest, ReadLargerThanWindowReturnsAtMostOneWindow) {
  const Bytes file = Patterned(10000);
  TFileBuffer stream(4096);
  ASSERT_TRUE(stream.Open(Put("in.dat", file), 1, kOpenExisting, kModeReadWriteShared, 0));
  std::vector<uint8_t> dest(9000);
  size_t offset = 0;
  for (int32_t expected : {4096, 4096, 1808, 0}) {
    int32_t got = -1;
    stream.ReadBlock(dest.data(), 9000, got);
    ASSERT_EQ(got, expected) << "at " << offset;
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + got, file.begin() + offset));
    offset += static_cast<size_t>(got);
  }
  EXPECT_TRUE(stream.Eof());
}

TEST_F(FileBufferTest, StartOffsetPositionsTheFirstRead) {
  const Bytes file = Patterned(1000);
  const std::string path = Put("in.dat", file);
  TFileBuffer stream(256);
  ASSERT_TRUE(stream.Open(path, 100, kOpenExisting, kModeReadWriteShared, 650));
  EXPECT_EQ(ReadAllRecords(stream, Bytes(file.begin() + 650, file.end()), 100), 3u);

  // A seek that cannot be made fails the open and leaves the stream closed.
  EXPECT_FALSE(stream.Open(path, 100, kOpenExisting, kModeReadWriteShared, -1));
  EXPECT_FALSE(stream.IsOpened());
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileBufferTest, EofRightAfterOpeningAnEmptyOrNewFile) {
  Put("empty.dat", {});
  struct Case {
    const char* name;
    uint8_t type;
    bool created;
  };
  for (const Case& c : {Case{"empty.dat", kOpenExisting, false},
                        Case{"empty.dat", kOpenOrCreate, false},
                        Case{"new2.dat", kOpenOrCreate, true},
                        Case{"new3.dat", kOpenAppend, true},
                        Case{"new4.dat", kOpenTruncate, true}}) {
    SCOPED_TRACE(c.name);
    TFileBuffer stream(4096);
    ASSERT_TRUE(stream.Open(dir_ / c.name, 8, c.type, kModeReadWriteShared, 0));
    EXPECT_EQ(stream.WasCreated(), c.created);
    EXPECT_TRUE(stream.Eof());
    uint8_t record[8] = {};
    EXPECT_FALSE(stream.ReadRecord(record));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(ReadFileBytes(dir_ / c.name), Bytes{});
  }
  TFileBuffer missing(4096);
  EXPECT_FALSE(missing.Open(dir_ / "missing.dat", 8, kOpenExisting, kModeReadWriteShared, 0));
  EXPECT_FALSE(FileExists(dir_ / "missing.dat"));
  EXPECT_TRUE(missing.Eof());
}

TEST_F(FileBufferTest, OpenTypesAppendOverwriteAndEmpty) {
  const Bytes old = Patterned(5000, 1);
  const Bytes added = Patterned(300, 2);
  struct Case {
    uint8_t type;
    Bytes expected;
  };
  Bytes appended = old;
  appended.insert(appended.end(), added.begin(), added.end());
  Bytes overwritten = old;
  std::copy(added.begin(), added.end(), overwritten.begin());
  for (const Case& c : {Case{kOpenAppend, appended}, Case{kOpenOrCreate, overwritten},
                        Case{kOpenExisting, overwritten}, Case{kOpenTruncate, added}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const std::string path = Put("data.dat", old);
    TFileBuffer stream(4096);
    ASSERT_TRUE(stream.Open(path, 100, c.type, kModeReadWriteShared, 0));
    EXPECT_EQ(stream.WasCreated(), c.type == kOpenTruncate);
    if (c.type == kOpenTruncate) {
      EXPECT_EQ(ReadFileBytes(path), Bytes{}) << "not emptied at open";
    }
    for (size_t i = 0; i < added.size(); i += 100) stream.WriteRecord(added.data() + i);
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(ReadFileBytes(path), c.expected);
  }
}

TEST_F(FileBufferTest, AppendWhoseEndCannotBeFoundFailsAndLeavesTheFile) {
  const Bytes old = Patterned(500, 3);
  // A refused size would otherwise be retried away as if the seek had been
  // refused, and the writes would land over the file's first bytes.
  for (const char* rule : {"length:data.dat:1+:5", "length:data.dat:1+:150"}) {
    SCOPED_TRACE(rule);
    const std::string path = Put("data.dat", old);
    FaultEnv env = QuietFaultEnv(rule);
    SetEnv(&env);
    {
      TFileBuffer stream(4096);
      EXPECT_FALSE(stream.Open(path, 100, kOpenAppend, kModeReadWriteShared, 0));
      EXPECT_EQ(IoStatus, 0);
      stream.WriteBlock(old.data(), 100);
    }
    SetEnv(&env_);
    EXPECT_EQ(ReadFileBytes(path), old);
  }
}

TEST_F(FileBufferTest, RefusedSizeWhenAWriteMovesTheWindowDoesNotEndTheData) {
  const Bytes file = Patterned(64, 4);
  const std::string path = Put("data.dat", file);
  // The first size is asked for at open; the second when the third record
  // moves the 16-byte window to byte 16.
  AddFault("length:data.dat:2:5");
  TFileBuffer stream(16);
  ASSERT_TRUE(stream.Open(path, 8, kOpenExisting, kModeReadWriteShared, 0));
  const Bytes written = Patterned(24, 5);
  for (size_t i = 0; i < written.size(); i += 8) stream.WriteRecord(written.data() + i);
  // The five records behind those written are still there to be read: a
  // size that could not be read says nothing about where the file ends.
  Bytes expected = file;
  std::copy(written.begin(), written.end(), expected.begin());
  std::vector<uint8_t> record(8);
  size_t records = 0;
  while (!stream.Eof() && stream.ReadRecord(record.data())) {
    EXPECT_TRUE(std::equal(record.begin(), record.end(), expected.begin() + 24 + 8 * records))
        << "record " << records;
    ++records;
  }
  EXPECT_EQ(records, 5u);
  EXPECT_TRUE(stream.Close());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(FileBufferTest, ReadingPastTheWindowKeepsTheWritesBeforeIt) {
  const Bytes old = Patterned(10000, 1);
  const Bytes added = Patterned(100, 2);
  const std::string path = Put("data.dat", old);
  TFileBuffer stream(4096);
  ASSERT_TRUE(stream.Open(path, 100, kOpenExisting, kModeReadWriteShared, 0));
  stream.WriteRecord(added.data());
  std::vector<uint8_t> dest(4096);
  int32_t got = 0;
  stream.ReadBlock(dest.data(), 4096, got);
  ASSERT_EQ(got, 4096);
  EXPECT_TRUE(std::equal(dest.begin(), dest.end(), old.begin() + 100));
  EXPECT_TRUE(stream.Close());
  Bytes expected = old;
  std::copy(added.begin(), added.end(), expected.begin());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(FileBufferTest, NameThatExistsButCannotBeOpenedIsNeitherCreatedNorEmptied) {
  const Bytes old = Patterned(700);
  const std::string path = Put("held.dat", old);
  AddFault("open:held.dat:1+:150");
  for (uint8_t type : {kOpenOrCreate, kOpenAppend}) {
    TFileBuffer stream(4096);
    EXPECT_FALSE(stream.Open(path, 100, type, kModeReadWriteShared, 0));
    EXPECT_FALSE(stream.IsOpened());
    EXPECT_FALSE(stream.WasCreated());
  }
  EXPECT_EQ(env_.calls["create"], 0);
  EXPECT_EQ(ReadFileBytes(path), old);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileBufferTest, DestroyingAnOpenStreamWritesItsRecords) {
  const Bytes file = Patterned(5 * 121);
  {
    TFileBuffer stream(16384);
    ASSERT_TRUE(stream.Open(dir_ / "out.dat", 121, kOpenTruncate, kModeReadWriteShared, 0));
    for (size_t i = 0; i < 5; ++i) stream.WriteRecord(file.data() + i * 121);
    EXPECT_EQ(ReadFileBytes(dir_ / "out.dat"), Bytes{}) << "written before the window was full";
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "out.dat"), file);
}

TEST_F(FileBufferTest, OpenOnAnOpenStreamWritesBackTheFirstFile) {
  const Bytes file = Patterned(40);
  TFileBuffer stream(4096);
  ASSERT_TRUE(stream.Open(dir_ / "a.dat", 8, kOpenTruncate, kModeReadWriteShared, 0));
  stream.WriteBlock(file.data(), 40);
  ASSERT_TRUE(stream.Open(dir_ / "b.dat", 8, kOpenTruncate, kModeReadWriteShared, 0));
  EXPECT_EQ(ReadFileBytes(dir_ / "a.dat"), file);
}

TEST_F(FileBufferTest, UnusableOpenArgumentsFailAndLeaveTheStreamClosed) {
  const std::string path = Put("in.dat", Patterned(100));
  struct Case {
    const char* what;
    int32_t buffer_size;
    int32_t record_size;
    uint8_t type;
  };
  for (const Case& c : {Case{"type 0", 4096, 10, 0}, Case{"type 6", 4096, 10, 6},
                        Case{"record size 0", 4096, 0, kOpenExisting},
                        Case{"window of 0 bytes", 0, 10, kOpenExisting}}) {
    SCOPED_TRACE(c.what);
    TFileBuffer stream(c.buffer_size);
    // A failed open closes the file the stream had open.
    if (c.buffer_size > 0) {
      ASSERT_TRUE(stream.Open(dir_ / "other.dat", 10, kOpenTruncate, kModeReadWriteShared, 0));
    }
    EXPECT_FALSE(stream.Open(path, c.record_size, c.type, kModeReadWriteShared, 0));
    EXPECT_FALSE(stream.IsOpened());
    EXPECT_TRUE(stream.Eof());
    uint8_t record[10] = {};
    EXPECT_FALSE(stream.ReadRecord(record));
    stream.WriteBlock(record, 10);
    EXPECT_TRUE(stream.WriteFailed()) << "a write to a closed stream passed for written";
    EXPECT_EQ(IoStatus, 0);
  }
  EXPECT_EQ(ReadFileBytes(path), Patterned(100));
}

TEST_F(FileBufferTest, FailedWriteBackOrCloseIsReportedAndLeavesNoStatus) {
  struct Case {
    const char* rule;
    size_t bytes;
  };
  for (const Case& c : {Case{"write:out.dat:1:101", 5000},  // the write-back of a full window
                        Case{"write:out.dat:2:101", 5000},  // the last write-back, at Close
                        Case{"write:out.dat:1:150", 100},
                        Case{"close:out.dat:1:5", 100}}) {
    SCOPED_TRACE(c.rule);
    FaultEnv env = QuietFaultEnv(c.rule);
    SetEnv(&env);
    const Bytes file = Patterned(c.bytes);
    TFileBuffer stream(4096);
    ASSERT_TRUE(stream.Open(dir_ / "out.dat", 100, kOpenTruncate, kModeReadWriteShared, 0));
    for (size_t i = 0; i < c.bytes; i += 100) stream.WriteRecord(file.data() + i);
    EXPECT_FALSE(stream.Close());
    EXPECT_TRUE(stream.WriteFailed());
    EXPECT_EQ(IoStatus, 0);
    // Nothing of the failure stays behind to silence later output.
    ConsoleWrite("seen");
    EXPECT_EQ(env.output, "seen");
    SetEnv(&env_);
  }
}

TEST_F(FileBufferTest, FailedReadEndsTheDataAndLeavesNoStatus) {
  const Bytes file = Patterned(121 * 400);
  const std::string path = Put("in.dat", file);
  AddFault("read:in.dat:2:150");
  TFileBuffer stream(16384);
  ASSERT_TRUE(stream.Open(path, 121, kOpenExisting, kModeReadWriteShared, 0));
  // A loop that ignores what each read returned still ends.
  std::vector<uint8_t> record(121);
  int reads = 0;
  while (!stream.Eof() && reads < 1000) {
    stream.ReadRecord(record.data());
    ++reads;
  }
  EXPECT_TRUE(stream.Eof());
  EXPECT_EQ(reads, 136);  // the 135 records of the first window, and the failed one
  EXPECT_TRUE(stream.ReadFailed());
  EXPECT_EQ(IoStatus, 0);
  EXPECT_TRUE(stream.Close()) << "nothing was written";

  // Without a first window the stream cannot be used at all.
  AddFault("read:in.dat:1:150");
  TFileBuffer again(16384);
  EXPECT_FALSE(again.Open(path, 121, kOpenExisting, kModeReadWriteShared, 0));
  EXPECT_FALSE(again.IsOpened());
  EXPECT_EQ(IoStatus, 0);
}

}  // namespace
}  // namespace vantor::testing
