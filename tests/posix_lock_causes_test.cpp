// The POSIX lock's answers, with its system calls replaced: 5 only for a
// lock that another process holds, and each other cause its own code, so
// that an unwritable root or a planted link never reads as another
// upgrader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "platform/posix_calls.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

int open_error = 0;
int flock_error = 0;

class PosixLockCausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_error = 0;
    flock_error = 0;
    SystemCalls().open = [](const char* path, int flags, mode_t mode) {
      if (open_error != 0) {
        errno = open_error;
        return -1;
      }
      return RealSystemCalls().open(path, flags, mode);
    };
    SystemCalls().flock = [](int fd, int operation) {
      if (flock_error != 0) {
        errno = flock_error;
        return -1;
      }
      return RealSystemCalls().flock(fd, operation);
    };
  }
  void TearDown() override { SystemCalls() = RealSystemCalls(); }
  testing::ScratchDir dir_;
};

TEST_F(PosixLockCausesTest, EachCauseHasItsOwnAnswer) {
  struct Case {
    int open_error;
    int flock_error;
    PlatformStatus status;
  };
  const Case cases[] = {
      {0, EWOULDBLOCK, kStatusAccessDenied},     // held by another process
      {EACCES, 0, kStatusNoPermission},          // a root this user may not write
      {EPERM, 0, kStatusNoPermission},
      {EROFS, 0, kStatusWriteProtected},         // a read-only file system
      {ELOOP, 0, kStatusNotPlainFile},           // a symbolic link (O_NOFOLLOW)
      {EISDIR, 0, kStatusNotPlainFile},          // a directory
      {ENOSPC, 0, kStatusWriteFailed},
      {EEXIST, 0, kStatusNoPermission},          // never 5, whatever errno means it
      {0, ENOLCK, kStatusNotSupported},          // a file system without locks
      {0, EINVAL, kStatusNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.open_error) + "/" + std::to_string(c.flock_error));
    open_error = c.open_error;
    flock_error = c.flock_error;
    FileHandle file = kNoFile;
    EXPECT_EQ(SystemEnvInstance().LockName(dir_ / "vantor-upgrade.lock", &file), c.status);
    EXPECT_EQ(file, kNoFile);
  }
}

// The real calls: a FIFO in the lock's place neither hangs the open nor is
// locked, and a link is refused as one.
TEST_F(PosixLockCausesTest, SpecialFilesAreNoLockFiles) {
  SystemCalls() = RealSystemCalls();
  ASSERT_EQ(mkfifo((dir_ / "vantor-upgrade.lock").c_str(), 0600), 0);
  FileHandle file = kNoFile;
  EXPECT_EQ(SystemEnvInstance().LockName(dir_ / "vantor-upgrade.lock", &file), kStatusNotPlainFile);
  ASSERT_EQ(symlink("elsewhere", (dir_ / "linked.lock").c_str()), 0);
  EXPECT_EQ(SystemEnvInstance().LockName(dir_ / "linked.lock", &file), kStatusNotPlainFile);
  EXPECT_FALSE(testing::FileExists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace vantor
