// The platform calls that keep a board safe while it is rewritten: names
// created afresh and never through a link, second names for kept
// originals, the one-upgrader lock, and what a dry run asks of the disk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "platform/env.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

using testing::Bytes;
using testing::ReadFileBytes;
using testing::ScratchDir;
using testing::WriteFileBytes;

Env& Posix() { return SystemEnvInstance(); }

constexpr FileAccess kExclusive{true, true, false};

// Leaves a socket's name at `path`, with nobody listening on it.
bool MakeSocketName(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A FIFO nobody writes, a socket nobody listens on and a device are no files
// of a board: every open of them is refused at once, as a file held by
// another program is, and each is left as it was.
TEST(PosixEnv, NameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "users.dat").c_str(), 0600), 0);
  ASSERT_TRUE(MakeSocketName(dir / "mbases.dat"));
  const std::string names[] = {dir / "users.dat", dir / "mbases.dat", "/dev/null"};
  const FileAccess accesses[] = {
      {.read = true, .write = false, .share_writers = false},
      {.read = true, .write = false, .share_writers = true},
      {.read = false, .write = true, .share_writers = true},
      {.read = true, .write = true, .share_writers = false},
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(lstat(name.c_str(), &before), 0);
    FileHandle file = kNoFile;
    for (const FileAccess& access : accesses) {
      EXPECT_EQ(Posix().OpenExisting(name, access, &file), kStatusAccessDenied);
      EXPECT_EQ(file, kNoFile);
      EXPECT_EQ(Posix().CreateTruncating(name, access, &file), kStatusAccessDenied);
      EXPECT_EQ(file, kNoFile);
    }
    EXPECT_EQ(Posix().CreateExclusive(name, kExclusive, &file), kStatusAccessDenied);
    EXPECT_EQ(Posix().LockName(name, &file), kStatusNotPlainFile);
    EXPECT_EQ(file, kNoFile);
    struct stat after {};
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST(PosixEnv, CreateExclusiveRefusesEveryExistingNameAndNeverFollowsALink) {
  ScratchDir dir;
  WriteFileBytes(dir / "outside", {1, 2, 3});
  WriteFileBytes(dir / "file", {9});
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);

  for (const char* name : {"file", "link", "dangling", "directory"}) {
    FileHandle file = kNoFile;
    EXPECT_EQ(Posix().CreateExclusive(dir / name, kExclusive, &file), kStatusAccessDenied) << name;
    EXPECT_EQ(file, kNoFile) << name;
  }
  // Nothing was written through the links.
  EXPECT_EQ(ReadFileBytes(dir / "outside"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(testing::FileExists(dir / "nowhere"));
  EXPECT_EQ(ReadFileBytes(dir / "file"), (Bytes{9}));

  FileHandle file = kNoFile;
  ASSERT_EQ(Posix().CreateExclusive(dir / "fresh", kExclusive, &file), kStatusOk);
  size_t done = 0;
  EXPECT_EQ(Posix().WriteAt(file, 0, "ab", 2, &done), kStatusOk);
  EXPECT_EQ(Posix().Close(file), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir / "fresh"), (Bytes{'a', 'b'}));
  EXPECT_EQ(Posix().CreateExclusive(dir / "missing/fresh", kExclusive, &file),
            kStatusPathNotFound);
}

TEST(PosixEnv, HardLinkGivesASecondNameAndRefusesATakenOne) {
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {4, 5});
  WriteFileBytes(dir / "taken", {6});
  ASSERT_EQ(Posix().HardLink(dir / "users.dat", dir / "kept"), kStatusOk);
  // The kept name holds the old bytes after the first name is replaced.
  WriteFileBytes(dir / "new", {7});
  ASSERT_EQ(Posix().RenameOver(dir / "new", dir / "users.dat"), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir / "kept"), (Bytes{4, 5}));

  EXPECT_EQ(Posix().HardLink(dir / "users.dat", dir / "taken"), kStatusAccessDenied);
  EXPECT_EQ(ReadFileBytes(dir / "taken"), (Bytes{6}));
  EXPECT_EQ(Posix().HardLink(dir / "absent", dir / "other"), kStatusFileNotFound);
  EXPECT_EQ(Posix().HardLink(dir / "users.dat", dir / "missing/kept"), kStatusPathNotFound);
}

TEST(PosixEnv, DeleteEachRemovesEveryNameAndReportsEachInItsPlace) {
  ScratchDir dir;
  // Enough names for the removers to share them, a missing name and a
  // missing directory among them, and a link that goes without its target.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(dir / ("kept." + std::to_string(i)));
    WriteFileBytes(names.back(), Bytes(4096, static_cast<uint8_t>(i)));
  }
  WriteFileBytes(dir / "target", {1});
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  names.insert(names.begin() + 7, dir / "absent");
  names.insert(names.begin() + 21, dir / "missing/kept");
  names.push_back(dir / "link");

  std::vector<PlatformStatus> statuses;
  Posix().DeleteEach(names, &statuses);
  ASSERT_EQ(statuses.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const PlatformStatus expected = i == 7 ? kStatusFileNotFound
                                    : i == 21 ? kStatusPathNotFound
                                              : kStatusOk;
    EXPECT_EQ(statuses[i], expected) << names[i];
    EXPECT_FALSE(testing::FileExists(names[i])) << names[i];
  }
  EXPECT_EQ(ReadFileBytes(dir / "target"), (Bytes{1}));
  Posix().DeleteEach({}, &statuses);
  EXPECT_TRUE(statuses.empty());
}

// The old file is held open until a closer frees it, so the rename must
// never wait on what it replaces: not on a pipe with no writer, not on a
// link (replaced itself, its target untouched), not on a missing name.
TEST(PosixEnv, RenameOverFreeingLaterReplacesWhateverStandsAtTheName) {
  ScratchDir dir;
  WriteFileBytes(dir / "outside", {1});
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link.scn").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe.scn").c_str(), 0600), 0);
  WriteFileBytes(dir / "old.scn", Bytes(4096, 3));
  for (int i = 0; i < 300; ++i) WriteFileBytes(dir / ("many." + std::to_string(i)), {4});
  for (const char* name : {"old.scn", "link.scn", "pipe.scn", "absent.scn"}) {
    WriteFileBytes(dir / "new", {7, 8});
    EXPECT_EQ(Posix().RenameOverFreeingLater(dir / "new", dir / name), kStatusOk) << name;
    EXPECT_EQ(ReadFileBytes(dir / name), (Bytes{7, 8})) << name;
  }
  // More replaced files than the closers hold open at once.
  for (int i = 0; i < 300; ++i) {
    WriteFileBytes(dir / "new", {5});
    ASSERT_EQ(Posix().RenameOverFreeingLater(dir / "new", dir / ("many." + std::to_string(i))),
              kStatusOk);
  }
  Posix().FinishFreeing();
  EXPECT_EQ(ReadFileBytes(dir / "outside"), (Bytes{1}));
  EXPECT_EQ(ReadFileBytes(dir / "many.299"), (Bytes{5}));
  EXPECT_EQ(Posix().RenameOverFreeingLater(dir / "new", dir / "old.scn"), kStatusFileNotFound);
  EXPECT_EQ(ReadFileBytes(dir / "old.scn"), (Bytes{7, 8}));
}

TEST(PosixEnv, LockNameAdmitsOneHolderAndOutlivesTheRemovalOfItsName) {
  ScratchDir dir;
  const std::string name = dir / "vantor-upgrade.lock";
  FileHandle first = kNoFile;
  ASSERT_EQ(Posix().LockName(name, &first), kStatusOk);
  FileHandle second = kNoFile;
  EXPECT_EQ(Posix().LockName(name, &second), kStatusAccessDenied);
  EXPECT_EQ(second, kNoFile);

  // The holder removes the name and gives the lock back: the next locker
  // gets a fresh file and is alone with it.
  EXPECT_EQ(Posix().Delete(name), kStatusOk);
  EXPECT_EQ(Posix().Close(first), kStatusOk);
  ASSERT_EQ(Posix().LockName(name, &second), kStatusOk);
  EXPECT_TRUE(testing::FileExists(name));
  EXPECT_EQ(Posix().Close(second), kStatusOk);

  // Never through a link, and a lock file's bytes are never cut.
  WriteFileBytes(dir / "outside", {1});
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "linked.lock").c_str()), 0);
  EXPECT_EQ(Posix().LockName(dir / "linked.lock", &second), kStatusNotPlainFile);
  WriteFileBytes(name, {8, 8});
  ASSERT_EQ(Posix().LockName(name, &second), kStatusOk);
  EXPECT_EQ(Posix().Close(second), kStatusOk);
  EXPECT_EQ(ReadFileBytes(name), (Bytes{8, 8}));
}

TEST(PosixEnv, AnswersWhatADryRunAsksWithoutCreatingAnything) {
  ScratchDir dir;
  WriteFileBytes(dir / "file", {1});
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

  uint64_t free_bytes = 0;
  EXPECT_EQ(Posix().FreeSpace(dir.path(), &free_bytes), kStatusOk);
  EXPECT_GT(free_bytes, 0u);
  uint64_t a = 0;
  uint64_t b = 0;
  EXPECT_EQ(Posix().FileSystemId(dir / "file", &a), kStatusOk);
  EXPECT_EQ(Posix().FileSystemId(dir / "sub", &b), kStatusOk);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Posix().FileSystemId(dir / "absent", &a), kStatusFileNotFound);

  EXPECT_TRUE(Posix().CanCreateIn(dir / "sub"));
  EXPECT_FALSE(Posix().CanCreateIn(dir / "absent"));
  EXPECT_FALSE(Posix().CanCreateIn(dir / "file"));

  EXPECT_TRUE(Posix().IsSymbolicLink(dir / "link"));
  EXPECT_FALSE(Posix().IsSymbolicLink(dir / "file"));
  EXPECT_FALSE(Posix().IsSymbolicLink(dir / "absent"));
  EXPECT_EQ(testing::SnapshotTree(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace vantor
