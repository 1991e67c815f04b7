// The POSIX platform with some of its system calls replaced: what each
// errno becomes, calls interrupted by a signal, reads and writes that land
// in pieces, and the ways around what a file system cannot do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/posix_calls.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

using testing::Bytes;
using testing::FileExists;
using testing::ReadFileBytes;
using testing::ScratchDir;
using testing::WriteFileBytes;

Env& Posix() { return SystemEnvInstance(); }

// What the replaced calls do, read by functions that cannot capture.
struct Script {
  int error = 0;         // errno of a failing call
  int failures = 0;      // calls still to fail (-1: every one)
  size_t piece = 0;      // most bytes one read or write moves (0: no limit)
  int calls = 0;         // calls of the replaced function
  int other_calls = 0;   // calls of a second replaced function
  std::vector<long> pauses;  // nanosleep's requests, in milliseconds
};
Script script;

// True, with errno set, when this call is to fail.
bool Fails() {
  ++script.calls;
  if (script.failures == 0) return false;
  if (script.failures > 0) --script.failures;
  errno = script.error;
  return true;
}

void FailNext(int error, int times = 1) {
  script.error = error;
  script.failures = times;
}

class PosixCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { script = Script{}; }
  void TearDown() override { SystemCalls() = RealSystemCalls(); }

  static constexpr FileAccess kAccess{true, true, false};
  ScratchDir dir_;
};

// Every errno the platform names, and numbers that would be read as one of
// the codes the record files give a meaning to if passed on as they are.
TEST_F(PosixCallsTest, ErrnoBecomesTheStatusTheRecordFilesKnow) {
  struct Case {
    int error;
    PlatformStatus status;
  };
  const Case cases[] = {
      {ENOENT, kStatusFileNotFound}, {ENOTDIR, kStatusPathNotFound},
      {ENAMETOOLONG, kStatusPathNotFound}, {EACCES, kStatusAccessDenied},
      {EPERM, kStatusAccessDenied}, {EISDIR, kStatusAccessDenied},
      {EEXIST, kStatusAccessDenied}, {ENOTEMPTY, kStatusAccessDenied},
      {EBUSY, kStatusAccessDenied}, {ETXTBSY, kStatusAccessDenied},
      {EWOULDBLOCK, kStatusAccessDenied}, {ENXIO, kStatusAccessDenied},
      {ENODEV, kStatusAccessDenied}, {ENOSPC, kStatusWriteFailed},
      {EDQUOT, kStatusWriteFailed}, {EFBIG, kStatusWriteFailed},
      {EROFS, kStatusWriteProtected}, {EIO, kStatusDeviceFailure},
      // 100, 101, 3 and 50 as errno values, not the codes of those numbers.
      {ENETDOWN, kStatusDeviceFailure}, {ENETUNREACH, kStatusDeviceFailure},
      {ESRCH, kStatusDeviceFailure}, {ENOCSI, kStatusDeviceFailure},
      // Any other number is passed on.
      {EMFILE, EMFILE}, {ENFILE, ENFILE}, {ELOOP, ELOOP}, {EINVAL, EINVAL},
  };
  SystemCalls().open = [](const char* path, int flags, mode_t mode) {
    return Fails() ? -1 : RealSystemCalls().open(path, flags, mode);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FailNext(c.error);
    FileHandle file = kNoFile;
    EXPECT_EQ(Posix().OpenExisting(dir_ / "vantor.dat", kAccess, &file), c.status);
    EXPECT_EQ(file, kNoFile);
  }
  // A missing file in a missing directory is a path that is not found.
  FailNext(ENOENT);
  FileHandle file = kNoFile;
  EXPECT_EQ(Posix().OpenExisting(dir_ / "data/users.dat", kAccess, &file), kStatusPathNotFound);
}

// The other calls answer through the same table.
TEST_F(PosixCallsTest, EveryCallReportsThroughTheSameTable) {
  WriteFileBytes(dir_ / "f", {1});
  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().OpenExisting(dir_ / "f", kAccess, &file), kStatusOk);

  SystemCalls().fsync = [](int fd) { return Fails() ? -1 : RealSystemCalls().fsync(fd); };
  FailNext(EIO);
  EXPECT_EQ(Posix().Sync(file), kStatusDeviceFailure);
  // A write-back that failed for want of room shows at the sync.
  SystemCalls().syncfs = [](int fd) { return Fails() ? -1 : RealSystemCalls().syncfs(fd); };
  FailNext(ENOSPC);
  EXPECT_EQ(Posix().SyncFileSystem(dir_ / "f"), kStatusWriteFailed);
  SystemCalls().unlink = [](const char* path) { return Fails() ? -1 : RealSystemCalls().unlink(path); };
  FailNext(EROFS);
  EXPECT_EQ(Posix().Delete(dir_ / "f"), kStatusWriteProtected);
  EXPECT_TRUE(FileExists(dir_ / "f"));
  SystemCalls().close = [](int fd) {
    RealSystemCalls().close(fd);
    return Fails() ? -1 : 0;
  };
  FailNext(EIO);
  EXPECT_EQ(Posix().Close(file), kStatusDeviceFailure);
}

TEST_F(PosixCallsTest, InterruptedCallsAreMadeAgain) {
  WriteFileBytes(dir_ / "f", {1, 2, 3, 4, 5, 6});
  SystemCalls().open = [](const char* path, int flags, mode_t mode) {
    return Fails() ? -1 : RealSystemCalls().open(path, flags, mode);
  };
  FailNext(EINTR, 2);
  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().OpenExisting(dir_ / "f", kAccess, &file), kStatusOk);
  EXPECT_EQ(script.calls, 3);

  SystemCalls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    return Fails() ? -1 : RealSystemCalls().pread(fd, buffer, count, offset);
  };
  FailNext(EINTR, 3);
  uint8_t got[6] = {};
  size_t done = 0;
  EXPECT_EQ(Posix().ReadAt(file, 0, got, 6, &done), kStatusOk);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(Bytes(got, got + 6), (Bytes{1, 2, 3, 4, 5, 6}));

  SystemCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    return Fails() ? -1 : RealSystemCalls().pwrite(fd, buffer, count, offset);
  };
  FailNext(EINTR);
  EXPECT_EQ(Posix().WriteAt(file, 6, "\x07\x08", 2, &done), kStatusOk);
  EXPECT_EQ(done, 2u);

  SystemCalls().ftruncate = [](int fd, off_t length) {
    return Fails() ? -1 : RealSystemCalls().ftruncate(fd, length);
  };
  FailNext(EINTR);
  EXPECT_EQ(Posix().Truncate(file, 7), kStatusOk);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir_ / "f"), (Bytes{1, 2, 3, 4, 5, 6, 7}));

  // A pause that a signal cut short goes on for the time that was left.
  SystemCalls().nanosleep = [](const timespec* pause, timespec* left) {
    script.pauses.push_back(pause->tv_sec * 1000 + pause->tv_nsec / 1000000);
    if (script.pauses.size() == 1) {
      left->tv_sec = 0;
      left->tv_nsec = 40 * 1000000L;
      errno = EINTR;
      return -1;
    }
    return 0;
  };
  Posix().SleepMilliseconds(1100);
  EXPECT_EQ(script.pauses, (std::vector<long>{1100, 40}));
}

TEST_F(PosixCallsTest, ReadsAndWritesThatLandInPiecesGoOnToTheEnd) {
  WriteFileBytes(dir_ / "f", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().OpenExisting(dir_ / "f", kAccess, &file), kStatusOk);
  script.piece = 3;
  SystemCalls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    if (Fails()) return -1;
    return RealSystemCalls().pread(fd, buffer, std::min(count, script.piece), offset);
  };
  SystemCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (Fails()) return -1;
    if (script.piece == 0) return 0;  // nothing more lands, and no error says why
    return RealSystemCalls().pwrite(fd, buffer, std::min(count, script.piece), offset);
  };

  uint8_t got[16] = {};
  size_t done = 0;
  EXPECT_EQ(Posix().ReadAt(file, 0, got, 10, &done), kStatusOk);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(Bytes(got, got + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // At the end of the file a read is short without an error.
  EXPECT_EQ(Posix().ReadAt(file, 8, got, 16, &done), kStatusOk);
  EXPECT_EQ(done, 2u);
  // A read that fails part way tells how far it came.
  script.calls = 0;
  script.error = EIO;
  script.failures = 0;
  SystemCalls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    if (++script.calls == 2) {
      errno = EIO;
      return -1;
    }
    return RealSystemCalls().pread(fd, buffer, std::min(count, script.piece), offset);
  };
  EXPECT_EQ(Posix().ReadAt(file, 0, got, 10, &done), kStatusDeviceFailure);
  EXPECT_EQ(done, 3u);

  const uint8_t bytes[8] = {21, 22, 23, 24, 25, 26, 27, 28};
  EXPECT_EQ(Posix().WriteAt(file, 0, bytes, 8, &done), kStatusOk);
  EXPECT_EQ(done, 8u);
  // A disk that fills part way, and stays full once the files replaced a
  // moment ago are freed: what landed is counted.
  script.calls = 0;
  SystemCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (++script.calls >= 3) {
      errno = ENOSPC;
      return -1;
    }
    return RealSystemCalls().pwrite(fd, buffer, std::min(count, script.piece), offset);
  };
  EXPECT_EQ(Posix().WriteAt(file, 0, bytes, 8, &done), kStatusWriteFailed);
  EXPECT_EQ(done, 6u);
  // A disk full for a moment only (files replaced a moment ago not yet
  // freed): the write is tried once more and lands whole.
  script.calls = 0;
  SystemCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (++script.calls == 3) {
      errno = ENOSPC;
      return -1;
    }
    return RealSystemCalls().pwrite(fd, buffer, std::min(count, script.piece), offset);
  };
  EXPECT_EQ(Posix().WriteAt(file, 0, bytes, 8, &done), kStatusOk);
  EXPECT_EQ(done, 8u);
  // A write that lands nothing and names no error is a full disk.
  SystemCalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
  EXPECT_EQ(Posix().WriteAt(file, 0, bytes, 8, &done), kStatusWriteFailed);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir_ / "f"), (Bytes{21, 22, 23, 24, 25, 26, 27, 28, 9, 10}));
}

// A file system that cannot swap two names says so, and nothing moves.
TEST_F(PosixCallsTest, ExchangeNotSupportedLeavesBothNames) {
  WriteFileBytes(dir_ / "users.dat", {1});
  WriteFileBytes(dir_ / "users.new", {2});
  SystemCalls().renameat2 = [](int, const char*, int, const char*, unsigned) {
    ++script.calls;
    errno = script.error;
    return -1;
  };
  for (int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    script.error = error;
    EXPECT_EQ(Posix().ExchangeNames(dir_ / "users.new", dir_ / "users.dat"), kStatusNotSupported);
  }
  script.error = EACCES;
  EXPECT_EQ(Posix().ExchangeNames(dir_ / "users.new", dir_ / "users.dat"), kStatusAccessDenied);
  EXPECT_EQ(ReadFileBytes(dir_ / "users.dat"), (Bytes{1}));
  EXPECT_EQ(ReadFileBytes(dir_ / "users.new"), (Bytes{2}));
}

// Without a no-replace rename the platform links the new name and unlinks
// the old one: a link cannot replace a file either.
TEST_F(PosixCallsTest, NoReplaceRenameFallsBackToLinkAndUnlink) {
  SystemCalls().renameat2 = [](int, const char*, int, const char*, unsigned) {
    errno = script.error;
    return -1;
  };
  for (int error : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(error);
    script.error = error;
    WriteFileBytes(dir_ / "theme.new", {3, 4});
    EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusOk);
    EXPECT_FALSE(FileExists(dir_ / "theme.new"));
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.dat"), (Bytes{3, 4}));

    // The target exists: refused, both files as they were.
    WriteFileBytes(dir_ / "theme.new", {5});
    EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusAccessDenied);
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.new"), (Bytes{5}));
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.dat"), (Bytes{3, 4}));
    EXPECT_EQ(Posix().Delete(dir_ / "theme.dat"), kStatusOk);
    EXPECT_EQ(Posix().RenameNoReplace(dir_ / "absent", dir_ / "theme.dat"), kStatusFileNotFound);
    EXPECT_EQ(Posix().Delete(dir_ / "theme.new"), kStatusOk);
  }

  // The old name cannot be removed: the rename did not happen, and the new
  // name goes again.
  script.error = EINVAL;
  WriteFileBytes(dir_ / "theme.new", {6});
  SystemCalls().unlink = [](const char* path) {
    if (std::string(path).ends_with("theme.new")) {
      errno = EBUSY;
      return -1;
    }
    return RealSystemCalls().unlink(path);
  };
  EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusAccessDenied);
  EXPECT_EQ(ReadFileBytes(dir_ / "theme.new"), (Bytes{6}));
  EXPECT_FALSE(FileExists(dir_ / "theme.dat"));

  // A file system with neither (FAT, some FUSE ones): the name is found
  // free and then renamed to; a taken one is still refused.
  SystemCalls().unlink = RealSystemCalls().unlink;
  SystemCalls().renameat2 = [](int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
  };
  SystemCalls().link = [](const char*, const char*) {
    errno = script.error;
    return -1;
  };
  for (int error : {EPERM, ENOSYS, EOPNOTSUPP, EMLINK}) {
    SCOPED_TRACE(error);
    script.error = error;
    WriteFileBytes(dir_ / "theme.dat", {1});
    EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusAccessDenied);
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.new"), (Bytes{6}));
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.dat"), (Bytes{1}));
    EXPECT_EQ(Posix().Delete(dir_ / "theme.dat"), kStatusOk);
    EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusOk);
    EXPECT_FALSE(FileExists(dir_ / "theme.new"));
    EXPECT_EQ(ReadFileBytes(dir_ / "theme.dat"), (Bytes{6}));
    EXPECT_EQ(Posix().RenameOver(dir_ / "theme.dat", dir_ / "theme.new"), kStatusOk);
  }
  // Any other refusal of the link is the rename's.
  script.error = ENOSPC;
  EXPECT_EQ(Posix().RenameNoReplace(dir_ / "theme.new", dir_ / "theme.dat"), kStatusWriteFailed);
  EXPECT_EQ(ReadFileBytes(dir_ / "theme.new"), (Bytes{6}));
  EXPECT_FALSE(FileExists(dir_ / "theme.dat"));
}

// A refused hard link means "copy instead", except where the name is taken
// or the file is missing.
TEST_F(PosixCallsTest, RefusedHardLinkAsksForACopy) {
  WriteFileBytes(dir_ / "users.dat", {1});
  SystemCalls().link = [](const char*, const char*) {
    errno = script.error;
    return -1;
  };
  const std::pair<int, PlatformStatus> cases[] = {
      {EPERM, kStatusNotSupported}, {EXDEV, kStatusNotSupported},
      {EMLINK, kStatusNotSupported}, {EOPNOTSUPP, kStatusNotSupported},
      {ENOSYS, kStatusNotSupported}, {EEXIST, kStatusAccessDenied}, {ENOSPC, kStatusWriteFailed},
  };
  for (const auto& [error, status] : cases) {
    SCOPED_TRACE(error);
    script.error = error;
    EXPECT_EQ(Posix().HardLink(dir_ / "users.dat", dir_ / "kept"), status);
  }
  script.error = ENOENT;
  EXPECT_EQ(Posix().HardLink(dir_ / "absent", dir_ / "kept"), kStatusFileNotFound);
  EXPECT_EQ(Posix().HardLink(dir_ / "users.dat", dir_ / "missing/kept"), kStatusPathNotFound);
}

// A create whose lock is refused leaves the file's bytes; an exclusive
// create whose lock is refused leaves no name behind.
TEST_F(PosixCallsTest, RefusedLockTouchesNothing) {
  WriteFileBytes(dir_ / "groups_g.dat", {7, 7});
  SystemCalls().flock = [](int, int) {
    ++script.calls;
    errno = EWOULDBLOCK;
    return -1;
  };
  SystemCalls().ftruncate = [](int fd, off_t length) {
    ++script.other_calls;
    return RealSystemCalls().ftruncate(fd, length);
  };
  FileHandle file = kNoFile;
  EXPECT_EQ(Posix().CreateTruncating(dir_ / "groups_g.dat", kAccess, &file), kStatusAccessDenied);
  EXPECT_EQ(script.other_calls, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "groups_g.dat"), (Bytes{7, 7}));
  EXPECT_EQ(Posix().CreateExclusive(dir_ / "newgroups.temp", kAccess, &file), kStatusAccessDenied);
  EXPECT_FALSE(FileExists(dir_ / "newgroups.temp"));
  EXPECT_EQ(file, kNoFile);
}

// An NFS client takes an exclusive lock only on a descriptor open for
// writing. A reader that keeps writers out then holds a shared lock, which
// still keeps out every opener that does not share.
TEST_F(PosixCallsTest, ReaderKeepingWritersOutIsLockedWhereNfsAllows) {
  WriteFileBytes(dir_ / "vantor-upgrade.journal", {1, 2});
  SystemCalls().flock = [](int fd, int operation) {
    const int flags = RealSystemCalls().fcntl(fd, F_GETFL, 0);
    if ((operation & LOCK_EX) != 0 && (flags & O_ACCMODE) == O_RDONLY) {
      ++script.calls;
      errno = EBADF;
      return -1;
    }
    return RealSystemCalls().flock(fd, operation);
  };
  const FileAccess reading{.read = true, .write = false, .share_writers = false};
  FileHandle reader = kNoFile;
  ASSERT_EQ(Posix().OpenExisting(dir_ / "vantor-upgrade.journal", reading, &reader), kStatusOk);
  EXPECT_EQ(script.calls, 1);
  uint8_t got[2] = {};
  size_t done = 0;
  EXPECT_EQ(Posix().ReadAt(reader, 0, got, 2, &done), kStatusOk);
  EXPECT_EQ(done, 2u);

  FileHandle other = kNoFile;
  EXPECT_EQ(Posix().OpenExisting(dir_ / "vantor-upgrade.journal", kAccess, &other),
            kStatusAccessDenied);
  EXPECT_EQ(Posix().CreateTruncating(dir_ / "vantor-upgrade.journal", kAccess, &other),
            kStatusAccessDenied);
  EXPECT_EQ(ReadFileBytes(dir_ / "vantor-upgrade.journal"), (Bytes{1, 2}));
  const FileAccess sharing{.read = true, .write = false, .share_writers = true};
  ASSERT_EQ(Posix().OpenExisting(dir_ / "vantor-upgrade.journal", sharing, &other), kStatusOk);
  EXPECT_EQ(Posix().Close(other), kStatusOk);
  EXPECT_EQ(Posix().Close(reader), kStatusOk);
  // Once the reader is gone a writer gets in.
  ASSERT_EQ(Posix().OpenExisting(dir_ / "vantor-upgrade.journal", kAccess, &other), kStatusOk);
  EXPECT_EQ(Posix().Close(other), kStatusOk);

  // EBADF on a descriptor that may write is no NFS answer to work around.
  SystemCalls().flock = [](int, int) {
    errno = EBADF;
    return -1;
  };
  EXPECT_EQ(Posix().OpenExisting(dir_ / "vantor-upgrade.journal", kAccess, &other),
            kStatusAccessDenied);
}

// Every name is opened without blocking, and a claimed file blocks again.
TEST_F(PosixCallsTest, EveryNameIsOpenedWithoutBlocking) {
  WriteFileBytes(dir_ / "users.dat", {1});
  static std::vector<int> flags;
  flags.clear();
  SystemCalls().open = [](const char* path, int open_flags, mode_t mode) {
    flags.push_back(open_flags);
    return RealSystemCalls().open(path, open_flags, mode);
  };
  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().OpenExisting(dir_ / "users.dat", kAccess, &file), kStatusOk);
  EXPECT_EQ(RealSystemCalls().fcntl(file, F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  ASSERT_EQ(Posix().CreateTruncating(dir_ / "users.new", kAccess, &file), kStatusOk);
  EXPECT_EQ(RealSystemCalls().fcntl(file, F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  ASSERT_EQ(Posix().CreateExclusive(dir_ / "users.tmp", kAccess, &file), kStatusOk);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  ASSERT_EQ(Posix().LockName(dir_ / "vantor-upgrade.lock", &file), kStatusOk);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  EXPECT_EQ(Posix().RenameOverFreeingLater(dir_ / "users.new", dir_ / "users.dat"), kStatusOk);
  Posix().FinishFreeing();
  auto fresh = NewPosixEnv();
  EXPECT_EQ(fresh->SyncFileSystem(dir_.path()), kStatusOk);
  ASSERT_GE(flags.size(), 6u);
  for (int open_flags : flags) EXPECT_NE(open_flags & O_NONBLOCK, 0) << std::hex << open_flags;

  // Letting it block again failed: nothing is open.
  SystemCalls().fcntl = [](int, int, int) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(Posix().OpenExisting(dir_ / "users.dat", kAccess, &file), kStatusDeviceFailure);
  EXPECT_EQ(file, kNoFile);
}

// The lock on a name counts only while the name still leads to the locked
// file: a name replaced meanwhile is opened and locked again.
TEST_F(PosixCallsTest, LockNameTakesTheFileTheNameLeadsTo) {
  SystemCalls().lstat = [](const char* path, struct stat* st) {
    int result = RealSystemCalls().lstat(path, st);
    if (++script.calls <= script.failures) st->st_ino += 1;
    return result;
  };
  SystemCalls().open = [](const char* path, int flags, mode_t mode) {
    ++script.other_calls;
    return RealSystemCalls().open(path, flags, mode);
  };
  script.failures = 1;
  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().LockName(dir_ / "vantor-upgrade.lock", &file), kStatusOk);
  EXPECT_EQ(script.other_calls, 2);
  EXPECT_EQ(Posix().Close(file), kStatusOk);

  script = Script{};
  script.failures = 1000;
  EXPECT_EQ(Posix().LockName(dir_ / "vantor-upgrade.lock", &file), kStatusAccessDenied);
  EXPECT_EQ(file, kNoFile);
  EXPECT_EQ(script.other_calls, 8);
}

// A process that may not give files away still gives the new file the old
// one's mode; any other failure is reported.
TEST_F(PosixCallsTest, CopyPermissionsWithoutTheRightToChangeTheOwner) {
  WriteFileBytes(dir_ / "vantor.dat", {1});
  WriteFileBytes(dir_ / "vantor.new", {2});
  ASSERT_EQ(chmod((dir_ / "vantor.dat").c_str(), 0600), 0);
  ASSERT_EQ(chmod((dir_ / "vantor.new").c_str(), 0644), 0);
  FileHandle source = kNoFile;
  FileHandle target = kNoFile;
  FileAccess sharing{true, true, true};
  ASSERT_EQ(Posix().OpenExisting(dir_ / "vantor.dat", sharing, &source), kStatusOk);
  ASSERT_EQ(Posix().OpenExisting(dir_ / "vantor.new", sharing, &target), kStatusOk);
  SystemCalls().fchown = [](int, uid_t, gid_t) {
    errno = script.error;
    return -1;
  };
  script.error = EPERM;
  EXPECT_EQ(Posix().CopyPermissions(source, target), kStatusOk);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "vantor.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  script.error = EIO;
  EXPECT_EQ(Posix().CopyPermissions(source, target), kStatusDeviceFailure);
  EXPECT_EQ(Posix().Close(source), kStatusOk);
  EXPECT_EQ(Posix().Close(target), kStatusOk);
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

// A process started with standard descriptors closed: each closed one gets
// the null device, the open ones stay as they are, and the next file opened
// takes a number above them. Run in a child, whose descriptors it may close.
TEST(StandardDescriptorsTest, ClosedOnesGetTheNullDeviceAndFilesGoAbove) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {0, 1, 2}, {}}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct stat kept {};
      const bool error_was_open = fstat(2, &kept) == 0;
      for (int fd : closed) close(fd);
      FillClosedStandardDescriptors();
      struct stat null_device {};
      if (stat("/dev/null", &null_device) != 0) _exit(10);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) _exit(20 + fd);
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        const bool is_null = S_ISCHR(st.st_mode) && st.st_rdev == null_device.st_rdev;
        if (was_closed && !is_null) _exit(30 + fd);
        if (fd == 2 && !was_closed && error_was_open && st.st_ino != kept.st_ino) _exit(40);
      }
      const int next = open("/dev/null", O_RDONLY);
      _exit(next > 2 ? 0 : 50);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed: " << closed.size();
  }
}

}  // namespace
}  // namespace vantor
