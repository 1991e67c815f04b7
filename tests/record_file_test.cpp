// The record file's status rules and the file helpers, on real files.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

// Runs RecordFile, its retry helpers and the by-name file helpers against small files on disk, and
// judges them by the process-wide IoStatus. A failing operation leaves its code there, and
// IoResult() hands the code over and clears it, so a test has to collect one code before the next
// operation can act. OpenMode is shared in the same way and decides how a file is opened. Sample()
// supplies files with known bytes, env_ counts calls, pauses and console output, and LockHolder
// plays the other user of a file.
class RecordFileTest : public InProcessTest {
 protected:
  // Byte i is i * 13 + 1 modulo 256, so byte 0 is 1 and byte 20 is 261 - 256 = 5. As 13 is odd, no
  // value repeats within 256 bytes, and a single byte shows which offset a read came from.
  std::string Sample(const std::string& name, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    WriteFileBytes(dir_ / name, bytes);
    return dir_ / name;
  }
};

TEST_F(RecordFileTest, PendingStatusBlocksEveryOperationButAssign) {
  std::string path = Sample("a.dat", 100);
  // The buffer is zeroed, so a write that got through at record 5 would change bytes 50 to 59 and
  // fail the comparison with these bytes.
  Bytes before = ReadFileBytes(path);
  uint8_t buffer[100] = {};
  struct Case {
    const char* what;
    std::function<void(RecordFile&)> op;
  };
  // The operations that return a value answer 0, or yes for AtEnd(), although the file really has
  // 10 records and stands at record 5.
  const std::vector<Case> cases = {
      {"open", [](RecordFile& f) { f.OpenExisting(10); }},
      {"create", [](RecordFile& f) { f.Create(10); }},
      {"read", [&](RecordFile& f) { f.ReadRecord(buffer); }},
      {"write", [&](RecordFile& f) { f.WriteRecord(buffer); }},
      {"block read", [&](RecordFile& f) { f.BlockRead(buffer, 2); }},
      {"block read count", [&](RecordFile& f) { EXPECT_EQ(f.BlockReadCount(buffer, 2), 0u); }},
      {"block write", [&](RecordFile& f) { f.BlockWrite(buffer, 2); }},
      {"block write count", [&](RecordFile& f) { EXPECT_EQ(f.BlockWriteCount(buffer, 2), 0u); }},
      {"position", [](RecordFile& f) { EXPECT_EQ(f.Position(), 0); }},
      {"size", [](RecordFile& f) { EXPECT_EQ(f.Size(), 0); }},
      {"at end", [](RecordFile& f) { EXPECT_TRUE(f.AtEnd()); }},
      {"seek", [](RecordFile& f) { f.Seek(3); }},
      {"close", [](RecordFile& f) { f.Close(); }},
      {"erase", [](RecordFile& f) { f.Erase(); }},
      {"rename", [&](RecordFile& f) { f.Rename(dir_ / "b.dat"); }},
      {"console", [](RecordFile&) { ConsoleWriteLine("hidden"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordFile file(path);
    // An open file, where the operation needs one, to show it is the
    // status and not the state that stops it.
    file.OpenExisting(10);
    // A position other than 0 tells the blocked answer of Position() from the real one, and would
    // show a Seek(3) that got through.
    file.Seek(5);
    ASSERT_EQ(IoResult(), 0);
    IoStatus = kStatusReadShort;
    c.op(file);
    EXPECT_EQ(IoStatus, kStatusReadShort);
    // Cleared before the checks below, since Position() would answer 0 and Close() would do
    // nothing while the status is pending.
    IoStatus = 0;
    EXPECT_TRUE(file.is_open()) << "closed while a status was pending";
    EXPECT_EQ(file.Position(), 5);
    file.Close();
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_FALSE(FileExists(dir_ / "b.dat"));
  }
  // The console case must have printed nothing: console output is held back by a pending status
  // just as file operations are.
  EXPECT_EQ(env_.output, "");

  // Assign is the exception: it takes the new name, yet neither clears nor replaces the pending
  // status.
  IoStatus = kStatusReadShort;
  RecordFile file;
  file.Assign(dir_ / "b.dat");
  EXPECT_EQ(file.name(), dir_ / "b.dat");
  EXPECT_EQ(IoStatus, kStatusReadShort);
}

TEST_F(RecordFileTest, EachFailureSetsItsCode) {
  std::string path = Sample("a.dat", 55);
  // The target of the refused rename; its 3 bytes tell it from the 55 of a.dat if one replaced the
  // other.
  Sample("other.dat", 3);
  MakeDirectory(dir_ / "sub");
  uint8_t buffer[64] = {};
  struct Case {
    const char* what;
    std::function<void()> op;
    uint16_t status;
  };
  // The short reads follow from the 55 bytes: with records of 10, Seek(5) lands on byte 50 with 5
  // bytes left, and a block of 6 records wants 60. Code 102 covers both a file never assigned and
  // an erase or rename while open, and 103 an operation that needs an open file.
  const std::vector<Case> cases = {
      {"open a missing file", [&] { RecordFile f(dir_ / "none.dat"); f.OpenExisting(1); }, 2},
      {"open in a missing directory", [&] { RecordFile f(dir_ / "nodir/a.dat"); f.OpenExisting(1); }, 3},
      {"open under a file as directory", [&] { RecordFile f(path + "/x"); f.OpenExisting(1); }, 3},
      {"open a directory", [&] { RecordFile f(dir_ / "sub"); f.OpenExisting(1); }, 5},
      {"open never assigned", [] { RecordFile f; f.OpenExisting(1); }, 102},
      {"open with record size 0", [&] { RecordFile f(path); f.OpenExisting(0); }, 2},
      {"create in a missing directory", [&] { RecordFile f(dir_ / "nodir/n.dat"); f.Create(1); }, 3},
      {"create over a directory", [&] { RecordFile f(dir_ / "sub"); f.Create(1); }, 5},
      {"create with record size 0", [&] { RecordFile f(dir_ / "n.dat"); f.Create(0); }, 2},
      {"a name with a zero byte", [&] { RecordFile f(path + std::string(1, '\0') + "x"); f.OpenExisting(1); }, 3},
      {"read while closed", [&] { RecordFile f(path); f.ReadRecord(buffer); }, 103},
      {"size while closed", [&] { RecordFile f(path); f.Size(); }, 103},
      {"close while closed", [&] { RecordFile f(path); f.Close(); }, 103},
      {"read past the end", [&] { RecordFile f(path); f.OpenExisting(10); f.Seek(5); f.ReadRecord(buffer); }, 100},
      {"block read short", [&] { RecordFile f(path); f.OpenExisting(10); f.BlockRead(buffer, 6); }, 100},
      {"erase while open", [&] { RecordFile f(path); f.OpenExisting(1); f.Erase(); }, 102},
      {"rename while open", [&] { RecordFile f(path); f.OpenExisting(1); f.Rename(dir_ / "z"); }, 102},
      {"erase a missing file", [&] { RecordFile f(dir_ / "none.dat"); f.Erase(); }, 2},
      {"rename onto an existing file", [&] { RecordFile f(path); f.Rename(dir_ / "other.dat"); }, 5},
      {"rename a missing file", [&] { RecordFile f(dir_ / "none.dat"); f.Rename(dir_ / "z"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.op();
    // Collecting the code also clears it; left pending, it would block the next case's operation
    // and be mistaken for its result.
    EXPECT_EQ(IoResult(), c.status);
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "other.dat").size(), 3u);
  EXPECT_EQ(ReadFileBytes(path).size(), 55u);
}

TEST_F(RecordFileTest, ReadUntilAtEndSkipsTheTrailingFragment) {
  std::string path = Sample("a.dat", 1050);
  RecordFile file(path);
  file.OpenExisting(100);
  // Size() counts whole records: 1050 / 100 gives 10, and the last 50 bytes are not counted.
  EXPECT_EQ(file.Size(), 10);
  uint8_t record[100];
  int records = 0;
  // AtEnd() must turn true at record 10 although 50 bytes remain, or an eleventh read would come
  // up short and leave status 100.
  while (!file.AtEnd()) {
    file.ReadRecord(record);
    ++records;
  }
  EXPECT_EQ(records, 10);
  // The last record read is number 9, starting at byte 900: 900 * 13 + 1 = 11701, which is 181
  // modulo 256.
  EXPECT_EQ(record[0], static_cast<uint8_t>(900 * 13 + 1));
  EXPECT_EQ(IoResult(), 0);
}

// Reads do nothing while a status is pending, so a loop that reads until AtEnd() would never
// advance. The file stands at record 0 of 10 here, so the yes comes from the status alone.
TEST_F(RecordFileTest, AtEndIsYesWhilePendingSoLoopsEnd) {
  RecordFile file(Sample("a.dat", 100));
  file.OpenExisting(10);
  IoStatus = kStatusWriteFailed;
  EXPECT_TRUE(file.AtEnd());
}

TEST_F(RecordFileTest, ShortReadLeavesTheBytesReadAndTheCountVariantIsNoFailure) {
  RecordFile file(Sample("a.dat", 25));
  file.OpenExisting(10);
  uint8_t buffer[30] = {};
  // 25 bytes hold two whole records of 10; the count reports the shortfall, and no status is set.
  EXPECT_EQ(file.BlockReadCount(buffer, 3), 2u);
  EXPECT_EQ(IoResult(), 0);
  // The position stays on a record boundary, byte 20, so the next read starts with the 5 bytes of
  // the fragment.
  EXPECT_EQ(file.Position(), 2);
  file.ReadRecord(buffer);
  EXPECT_EQ(IoResult(), kStatusReadShort);
  // The short read put bytes 20 to 24 at the front of the buffer. Byte 24 is 313 - 256 = 57, where
  // the earlier block read had left byte 4, which is 53.
  EXPECT_EQ(buffer[4], static_cast<uint8_t>(24 * 13 + 1));
}

TEST_F(RecordFileTest, WritesGrowTheFileAndCreateTruncates) {
  std::string path = Sample("a.dat", 40);
  RecordFile file(path);
  file.Create(4);
  const uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  file.WriteRecord(rec);
  file.BlockWrite(rec, 2);
  // Seeking beyond the 3 records written moves the position but does not lengthen the file, which
  // stays at 12 bytes.
  file.Seek(10);
  EXPECT_EQ(file.Position(), 10);
  file.Close();
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(RecordFileTest, SharingModesExcludeOrShare) {
  std::string path = Sample("a.dat", 40);
  RecordFile holder(path);
  OpenMode = kModeReadWrite;
  holder.OpenExisting(1);
  ASSERT_EQ(IoResult(), 0);
  RecordFile other(path);
  // The mode is taken from OpenMode at the time of opening. It stays shared from here on, so the
  // holder's second open is a shared one too.
  OpenMode = kModeReadWriteShared;
  other.OpenExisting(1);
  EXPECT_EQ(IoResult(), kStatusAccessDenied);
  // A refused create must not have emptied the file first.
  other.Create(1);
  EXPECT_EQ(IoResult(), kStatusAccessDenied);
  EXPECT_EQ(ReadFileBytes(path).size(), 40u);
  holder.Close();

  holder.OpenExisting(1);
  other.OpenExisting(1);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_TRUE(holder.is_open() && other.is_open());
}

#ifdef _WIN32
// A handle that lets others only read `path` until it is closed. Windows
// checks sharing per handle, so one of this process keeps out the next
// writer as one of another process would.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~LockHolder() { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};
#else
// A child process that holds `path` under an exclusive lock until killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      flock(fd, LOCK_EX);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char c;
    // Blocks until the child has written its byte, which it does after flock(); without this wait
    // the test could open the file before the lock is held.
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
  }
  // The kernel drops the lock when the killed child's descriptor closes. Waiting for the child
  // makes sure that has happened before the destructor returns, and leaves no zombie.
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};
#endif

TEST_F(RecordFileTest, OpenRetryGivesUpAfterTwentyRefusals) {
  std::string path = Sample("a.dat", 40);
  LockHolder lock(path);
  RecordFile file(path);
  OpenMode = kModeReadWrite;
  env_.calls.clear();
  EXPECT_FALSE(OpenRetry(file, 1, kModeReadWriteShared));
  // There are as many pauses as attempts, 20 and not the 19 that would lie between them.
  EXPECT_EQ(env_.calls["open"], 20);
  EXPECT_EQ(env_.sleeps, 20);
  // OpenRetry puts back the caller's OpenMode after using its own, and reports failure by its
  // result, leaving no status pending.
  EXPECT_EQ(OpenMode, kModeReadWrite);
  EXPECT_EQ(IoStatus, 0);

  env_.calls.clear();
  env_.sleeps = 0;
  EXPECT_FALSE(CreateRetry(file, 1, kModeReadWriteShared));
  EXPECT_EQ(env_.calls["create"], 20);
  EXPECT_EQ(env_.sleeps, 20);
  // Twenty refused creates must not have truncated the file.
  EXPECT_EQ(ReadFileBytes(path).size(), 40u);
}

TEST_F(RecordFileTest, RetryHelpersStopAtOnceOnOtherFailures) {
  RecordFile missing(dir_ / "none.dat");
  OpenMode = kModeReadWriteShared;
  IoStatus = kStatusReadShort;  // discarded by the open
  EXPECT_FALSE(OpenRetry(missing, 1, kModeReadWrite));
  EXPECT_EQ(env_.calls["open"], 1);
  EXPECT_EQ(env_.sleeps, 0);
  EXPECT_EQ(OpenMode, kModeReadWriteShared);

  // Create, seek and read count a pending status as their first attempt's.
  RecordFile fresh(dir_ / "new.dat");
  IoStatus = kStatusReadShort;
  EXPECT_FALSE(CreateRetry(fresh, 1, kModeReadWriteShared));
  EXPECT_FALSE(FileExists(dir_ / "new.dat"));
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(OpenMode, kModeReadWriteShared);

  RecordFile nodir(dir_ / "nodir/x.dat");
  // Set to a mode other than the argument to show the difference from OpenRetry: after this
  // failure CreateRetry leaves OpenMode at the mode it was given.
  OpenMode = kModeReadWrite;
  EXPECT_FALSE(CreateRetry(nodir, 1, kModeReadWriteShared));
  EXPECT_EQ(OpenMode, kModeReadWriteShared);

  RecordFile file(Sample("a.dat", 30));
  ASSERT_TRUE(OpenRetry(file, 10, kModeReadWrite));
  uint8_t record[10];
  EXPECT_TRUE(SeekRetry(file, 2));
  EXPECT_TRUE(ReadRetry(file, record));
  EXPECT_FALSE(ReadRetry(file, record));  // a short read is not retried
  EXPECT_FALSE(SeekRetry(file, -1));
  // Record 0 exists, so the refusal comes from the pending status, which the helper also clears.
  IoStatus = kStatusReadShort;
  EXPECT_FALSE(SeekRetry(file, 0));
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(env_.sleeps, 0);
}

// Unlike RecordFile::Rename, which fails with 5 on an existing target, this replaces it. The code
// comes back as the result, and IoStatus ends at 0 either way.
TEST_F(RecordFileTest, RenameReplacingMovesOverTheTargetInOneStep) {
  Sample("src", 10);
  EXPECT_EQ(RenameReplacing(dir_ / "src", dir_ / "dst"), 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "dst").size(), 10u);

  Sample("src", 20);
  IoStatus = kStatusWriteFailed;  // whatever was pending is not the rename's
  EXPECT_EQ(RenameReplacing(dir_ / "src", dir_ / "dst"), 0);
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "dst").size(), 20u);
  EXPECT_FALSE(FileExists(dir_ / "src"));

  // A missing source leaves the target as it was.
  EXPECT_EQ(RenameReplacing(dir_ / "src", dir_ / "dst"), 2);
  EXPECT_EQ(ReadFileBytes(dir_ / "dst").size(), 20u);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(RecordFileTest, DeleteAndExistenceTestsLeaveTheStatusAlone) {
  std::string path = Sample("a.dat", 1);
  MakeDirectory(dir_ / "sub");
  // Pending throughout, to show that these helpers still work with a status set and do not touch
  // it.
  IoStatus = kStatusReadShort;
  EXPECT_TRUE(IsExistingFile(path));
  EXPECT_FALSE(IsExistingFile(dir_ / "sub"));
  EXPECT_FALSE(IsExistingFile(dir_ / "none"));
  EXPECT_FALSE(IsExistingFile(path + std::string(1, '\0')));
  EXPECT_FALSE(DeleteNamedFile(dir_ / "none"));
  // Taken as a C string the name would end at the zero byte and delete a.dat, which the later
  // delete still needs to find.
  EXPECT_FALSE(DeleteNamedFile(path + std::string(1, '\0')));
  EXPECT_FALSE(DeleteNamedFile(dir_ / "sub"));
  EXPECT_TRUE(DeleteNamedFile(path));
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(IoStatus, kStatusReadShort);
}

TEST_F(RecordFileTest, NamesAreCutTo255Characters) {
  std::string name(300, 'n');
  RecordFile file(name);
  EXPECT_EQ(file.name().size(), 255u);
  file.Create(1);
  EXPECT_EQ(IoResult(), 0);
  file.Close();
  EXPECT_TRUE(FileExists(std::string(255, 'n')));
  // The by-name helpers cut names at the same length, so the 300-character name finds and deletes
  // the file created under 255.
  EXPECT_TRUE(IsExistingFile(name));
  EXPECT_TRUE(DeleteNamedFile(name));
}

}  // namespace
}  // namespace vantor::testing
