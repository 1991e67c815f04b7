// The Windows platform's own answers: the sharing of the two open modes,
// Windows errors as status codes, and the calls that keep a board safe
// while it is rewritten.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/env.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

using testing::Bytes;
using testing::FileExists;
using testing::MakeDirectory;
using testing::ReadFileBytes;
using testing::ScratchDir;
using testing::WriteFileBytes;

// Every test reaches the platform through this one instance. The tests pass no state to each other
// through it: each makes its own scratch directory and closes the handles it opens.
Env& Windows() { return SystemEnvInstance(); }

// The two constants differ only in the third flag, which decides whether another opener may write
// at the same time. Both ask to read and to write.
constexpr FileAccess kExclusive{true, true, false};  // open mode 2
constexpr FileAccess kShared{true, true, true};      // open mode 66

// Each row opens the same file twice, the holder first, and keeps the holder open while the second
// call is tried. Sharing must be granted from both sides: of the four pairings only shared with
// shared succeeds, and one exclusive opener, whether first or second, is enough for a refusal.
TEST(WindowsEnv, SharingFollowsTheOpenMode) {
  ScratchDir dir;
  const std::string name = dir / "users.dat";
  WriteFileBytes(name, {1, 2, 3});
  struct Case {
    const char* what;
    FileAccess holder;
    FileAccess other;
    PlatformStatus status;
  };
  const Case cases[] = {
      {"two sharing openers", kShared, kShared, kStatusOk},
      {"after an exclusive one", kExclusive, kShared, kStatusAccessDenied},
      {"an exclusive one after a sharing one", kShared, kExclusive, kStatusAccessDenied},
      {"two exclusive openers", kExclusive, kExclusive, kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileHandle held = kNoFile;
    // A failed first open ends the test, since without a holder the second open would prove
    // nothing about sharing.
    ASSERT_EQ(Windows().OpenExisting(name, c.holder, &held), kStatusOk);
    FileHandle other = kNoFile;
    EXPECT_EQ(Windows().OpenExisting(name, c.other, &other), c.status);
    if (c.status != kStatusOk) {
      // A refused open must leave the handle at kNoFile, because the closing step below uses that
      // value to tell whether there is a second handle to close.
      EXPECT_EQ(other, kNoFile);
      // A refused create leaves the bytes alone.
      EXPECT_EQ(Windows().CreateTruncating(name, c.other, &other), kStatusAccessDenied);
    }
    // Others may always read.
    EXPECT_EQ(ReadFileBytes(name), (Bytes{1, 2, 3}));
    if (other != kNoFile) {
      EXPECT_EQ(Windows().Close(other), kStatusOk);
    }
    // All rows share one file, so a handle left open here would get the next row refused for the
    // wrong reason.
    EXPECT_EQ(Windows().Close(held), kStatusOk);
  }
}

// The calls run while the table is being built, from top to bottom, and the loop afterwards only
// compares the statuses they returned. A new row therefore acts on whatever the rows above it left
// on disk.
TEST(WindowsEnv, WindowsErrorsBecomeStatusCodes) {
  ScratchDir dir;
  WriteFileBytes(dir / "file", {1});
  WriteFileBytes(dir / "taken", {2});
  MakeDirectory(dir / "sub");
  WriteFileBytes(dir / "sub/inside", {3});
  struct Case {
    const char* what;
    PlatformStatus status;
    PlatformStatus expected;
  };
  // One handle serves all the opening rows. Each of them expects a refusal, so there is nothing to
  // close afterwards.
  FileHandle file = kNoFile;
  // The row with a zero byte gives the string's length explicitly. Without the 3 the string would
  // end at the zero, and the name would be plain "f", which is merely missing and would give
  // kStatusFileNotFound instead of kStatusPathNotFound.
  const Case cases[] = {
      {"open a missing file", Windows().OpenExisting(dir / "none", kShared, &file),
       kStatusFileNotFound},
      {"open in a missing directory", Windows().OpenExisting(dir / "none\\x", kShared, &file),
       kStatusPathNotFound},
      {"a name Windows refuses", Windows().OpenExisting(dir / "a?b", kShared, &file),
       kStatusPathNotFound},
      {"a name with a zero byte", Windows().OpenExisting(dir / std::string("f\0x", 3), kShared, &file),
       kStatusPathNotFound},
      {"open a directory", Windows().OpenExisting(dir / "sub", kShared, &file), kStatusAccessDenied},
      {"create over a directory", Windows().CreateTruncating(dir / "sub", kShared, &file),
       kStatusAccessDenied},
      {"rename onto a taken name", Windows().RenameNoReplace(dir / "file", dir / "taken"),
       kStatusAccessDenied},
      {"rename a missing file", Windows().RenameOver(dir / "none", dir / "taken"),
       kStatusFileNotFound},
      {"rename into a missing directory", Windows().RenameOver(dir / "file", dir / "none\\x"),
       kStatusPathNotFound},
      {"delete a directory", Windows().Delete(dir / "sub"), kStatusAccessDenied},
      {"swap two names", Windows().ExchangeNames(dir / "file", dir / "taken"), kStatusNotSupported},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // The refused renames and the refused swap must not have touched either file, so each still
  // holds the byte it was given at the start.
  EXPECT_EQ(ReadFileBytes(dir / "taken"), (Bytes{2}));
  EXPECT_EQ(ReadFileBytes(dir / "file"), (Bytes{1}));
}

// Files written and closed without a sync of their own reach the disk with
// the sync of their file system; a written file still open does too.
TEST(WindowsEnv, ReadsWritesAndSyncs) {
  ScratchDir dir;
  FileHandle file = kNoFile;
  ASSERT_EQ(Windows().CreateTruncating(dir / "a.dat", kExclusive, &file), kStatusOk);
  size_t done = 0;
  // Writing three bytes at offset 4 of an empty file makes it 4 + 3 = 7 bytes long. The gap, bytes
  // 0 to 3, reads back as zeros, which the check of "a.dat" further down relies on.
  EXPECT_EQ(Windows().WriteAt(file, 4, "xyz", 3, &done), kStatusOk);
  EXPECT_EQ(done, 3u);
  int64_t length = 0;
  EXPECT_EQ(Windows().Length(file, &length), kStatusOk);
  EXPECT_EQ(length, 7);
  char buffer[16] = {};
  // Only bytes 5 and 6 lie between the offset and the end, so a request for 16 yields 2. Reaching
  // the end is a success with a smaller count, not an error.
  EXPECT_EQ(Windows().ReadAt(file, 5, buffer, sizeof buffer, &done), kStatusOk);
  EXPECT_EQ(std::string(buffer, done), "yz");
  // Cutting to 5 bytes keeps the four zeros and the 'x' at offset 4, and drops "yz".
  EXPECT_EQ(Windows().Truncate(file, 5), kStatusOk);
  EXPECT_EQ(Windows().Close(file), kStatusOk);
  ASSERT_EQ(Windows().CreateTruncating(dir / "b.dat", kShared, &file), kStatusOk);
  EXPECT_EQ(Windows().WriteAt(file, 0, "b", 1, &done), kStatusOk);
  // At this point "a.dat" is closed and "b.dat" is still open with a fresh write, so one call
  // meets both situations.
  EXPECT_EQ(Windows().SyncFileSystem(dir.path()), kStatusOk);
  EXPECT_EQ(Windows().Close(file), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir / "a.dat"), (Bytes{0, 0, 0, 0, 'x'}));
  EXPECT_EQ(Windows().SyncFileSystem(dir / "none\\x"), kStatusPathNotFound);
  // Creating afresh truncates, and keeps nothing of the old bytes.
  ASSERT_EQ(Windows().CreateTruncating(dir / "a.dat", kShared, &file), kStatusOk);
  EXPECT_EQ(Windows().Length(file, &length), kStatusOk);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Windows().Close(file), kStatusOk);
}

// Creating exclusively and hard linking both refuse a name that is already taken, and both answer
// kStatusAccessDenied, whether a file or a directory holds the name in the creating case.
TEST(WindowsEnv, CreateExclusiveAndHardLinks) {
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {4, 5});
  MakeDirectory(dir / "sub");
  FileHandle file = kNoFile;
  EXPECT_EQ(Windows().CreateExclusive(dir / "users.dat", kExclusive, &file), kStatusAccessDenied);
  EXPECT_EQ(Windows().CreateExclusive(dir / "sub", kExclusive, &file), kStatusAccessDenied);
  EXPECT_EQ(file, kNoFile);
  EXPECT_EQ(ReadFileBytes(dir / "users.dat"), (Bytes{4, 5}));
  // This file also serves as the taken name for the refused hard link further down.
  ASSERT_EQ(Windows().CreateExclusive(dir / "fresh", kExclusive, &file), kStatusOk);
  EXPECT_EQ(Windows().Close(file), kStatusOk);
  EXPECT_EQ(Windows().CreateExclusive(dir / "none\\fresh", kExclusive, &file), kStatusPathNotFound);

  // After this, two names lead to one file. The rename below moves only "users.dat" to another
  // file, so "kept" goes on leading to the bytes 4 and 5.
  ASSERT_EQ(Windows().HardLink(dir / "users.dat", dir / "kept"), kStatusOk);
  // The kept name holds the old bytes after the first name is replaced.
  WriteFileBytes(dir / "new", {7});
  ASSERT_EQ(Windows().RenameOver(dir / "new", dir / "users.dat"), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir / "kept"), (Bytes{4, 5}));
  EXPECT_EQ(ReadFileBytes(dir / "users.dat"), (Bytes{7}));
  EXPECT_EQ(Windows().HardLink(dir / "users.dat", dir / "fresh"), kStatusAccessDenied);
  EXPECT_EQ(Windows().HardLink(dir / "absent", dir / "other"), kStatusFileNotFound);
  EXPECT_EQ(Windows().HardLink(dir / "users.dat", dir / "none\\kept"), kStatusPathNotFound);
}

// The lock lasts as long as its handle: closing the handle releases it, while the file and its
// contents stay behind for the next locker.
TEST(WindowsEnv, LockNameAdmitsOneHolderAndKeepsTheBytes) {
  ScratchDir dir;
  const std::string name = dir / "vantor-upgrade.lock";
  WriteFileBytes(name, {8, 8});
  FileHandle first = kNoFile;
  ASSERT_EQ(Windows().LockName(name, &first), kStatusOk);
  FileHandle second = kNoFile;
  // Both attempts come from this same process, so the lock belongs to a handle and not to the
  // process.
  EXPECT_EQ(Windows().LockName(name, &second), kStatusAccessDenied);
  EXPECT_EQ(second, kNoFile);
  // The lock keeps out lockers, not readers.
  EXPECT_EQ(ReadFileBytes(name), (Bytes{8, 8}));
  EXPECT_EQ(Windows().Close(first), kStatusOk);
  ASSERT_EQ(Windows().LockName(name, &second), kStatusOk);
  EXPECT_EQ(Windows().Close(second), kStatusOk);
  EXPECT_EQ(ReadFileBytes(name), (Bytes{8, 8}));

  // A fresh name is created, and may be removed while it is held.
  ASSERT_EQ(Windows().LockName(dir / "new.lock", &first), kStatusOk);
  EXPECT_TRUE(FileExists(dir / "new.lock"));
  EXPECT_EQ(Windows().Delete(dir / "new.lock"), kStatusOk);
  EXPECT_EQ(Windows().Close(first), kStatusOk);
  // The name is checked only after the close, since Windows may keep a deleted file's name until
  // its last handle is gone.
  EXPECT_FALSE(FileExists(dir / "new.lock"));

  // A directory in the lock's place is no lock file, not another holder.
  MakeDirectory(dir / "dir.lock");
  // The separate status lets a caller tell a name that can't serve as a lock from one that is
  // merely busy, which gives kStatusAccessDenied.
  EXPECT_EQ(Windows().LockName(dir / "dir.lock", &first), kStatusNotPlainFile);
}

TEST(WindowsEnv, AnswersWhatADryRunAsksWithoutCreatingAnything) {
  ScratchDir dir;
  WriteFileBytes(dir / "file", {1});
  MakeDirectory(dir / "sub");
  uint64_t free_bytes = 0;
  EXPECT_EQ(Windows().FreeSpace(dir.path(), &free_bytes), kStatusOk);
  EXPECT_GT(free_bytes, 0u);
  // The path may name a file as well as a directory.
  EXPECT_EQ(Windows().FreeSpace(dir / "file", &free_bytes), kStatusOk);
  uint64_t a = 0;
  uint64_t b = 0;
  EXPECT_EQ(Windows().FileSystemId(dir / "file", &a), kStatusOk);
  EXPECT_EQ(Windows().FileSystemId(dir / "sub", &b), kStatusOk);
  // Two names in one directory lie on the same file system and must get equal ids. The statuses
  // are checked first because both variables start at zero and would also match if neither call
  // had filled them in.
  EXPECT_EQ(a, b);
  EXPECT_EQ(Windows().FileSystemId(dir / "absent", &a), kStatusFileNotFound);
  EXPECT_TRUE(Windows().CanCreateIn(dir / "sub"));
  EXPECT_FALSE(Windows().CanCreateIn(dir / "absent"));
  EXPECT_FALSE(Windows().CanCreateIn(dir / "file"));
  EXPECT_FALSE(Windows().IsSymbolicLink(dir / "file"));
  EXPECT_EQ(Windows().KindOf(dir / "sub"), NameKind::kDirectory);
  EXPECT_EQ(Windows().KindOf(dir / "file"), NameKind::kFile);
  EXPECT_EQ(Windows().KindOf(dir / "absent"), NameKind::kMissing);
  // Two spellings of one directory resolve to one name.
  EXPECT_EQ(Windows().ResolveLinks(dir / "sub"), Windows().ResolveLinks(dir / "sub/../sub/"));
  // The tree holds one file and one directory, and the snapshot counts one entry for them. A file
  // left behind by CanCreateIn would raise the count.
  EXPECT_EQ(testing::SnapshotTree(dir.path()).size(), 1u);
}

// Each probe answers what its call answers right after it, and leaves the
// directory as it was. (An opener that only reads but keeps writers out is
// not seen by a probe for a sharing writer: the probe opens for reading.
// The read-only attribute refuses a writer on Windows, but not under Wine
// as root, so no case here writes to such a file.)
TEST(WindowsEnv, ProbesAnswerAsTheirCalls) {
  enum class Call { kOpen, kCreate, kCreateExclusive, kLock };
  struct Case {
    const char* what;
    Call call;
    FileAccess access;
    const char* name;
    PlatformStatus status;
  };
  constexpr FileAccess kReading{true, false, false};
  const Case cases[] = {
      {"open a file", Call::kOpen, kExclusive, "file", kStatusOk},
      {"open no file", Call::kOpen, kReading, "absent", kStatusFileNotFound},
      {"open in no directory", Call::kOpen, kReading, "absent/file", kStatusPathNotFound},
      {"open a directory", Call::kOpen, kReading, "sub", kStatusAccessDenied},
      {"open a read-only file to read", Call::kOpen, kReading, "readonly", kStatusOk},
      {"open a held file", Call::kOpen, kExclusive, "held", kStatusAccessDenied},
      {"open a held file to read", Call::kOpen, kReading, "held", kStatusAccessDenied},
      {"create a file", Call::kCreate, kExclusive, "new", kStatusOk},
      {"create over a file", Call::kCreate, kExclusive, "file", kStatusOk},
      {"create over a directory", Call::kCreate, kExclusive, "sub", kStatusAccessDenied},
      {"create over a held file", Call::kCreate, kExclusive, "held", kStatusAccessDenied},
      {"create in no directory", Call::kCreate, kExclusive, "absent/new", kStatusPathNotFound},
      {"create afresh", Call::kCreateExclusive, kExclusive, "new", kStatusOk},
      {"create afresh over a file", Call::kCreateExclusive, kExclusive, "file",
       kStatusAccessDenied},
      {"lock a new name", Call::kLock, kExclusive, "new", kStatusOk},
      {"lock a held lock", Call::kLock, kExclusive, "lock", kStatusAccessDenied},
      {"lock a directory", Call::kLock, kExclusive, "sub", kStatusNotPlainFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh directory because the real calls change it: one creates "new", another
    // empties "file".
    ScratchDir dir;
    WriteFileBytes(dir / "file", {1});
    WriteFileBytes(dir / "readonly", {2});
    ASSERT_TRUE(testing::PutMode(dir / "readonly", FILE_ATTRIBUTE_READONLY));
    WriteFileBytes(dir / "held", {3});
    MakeDirectory(dir / "sub");
    // Rows on "held" meet a file in use elsewhere, while rows on "lock" meet the lock taken just
    // below by this process.
    testing::HeldByAnotherProgram held(dir / "held");
    ASSERT_TRUE(held.held());
    FileHandle lock = kNoFile;
    ASSERT_EQ(Windows().LockName(dir / "lock", &lock), kStatusOk);
    // The snapshot comes after all the preparation, so that any difference found later is the
    // probe's doing.
    const auto before = testing::SnapshotTreeState(dir.path());
    const std::string name = dir / c.name;
    // No row expects kStatusNotSupported, so a call that was somehow skipped can't pass as a right
    // answer.
    PlatformStatus probed = kStatusNotSupported;
    FileHandle file = kNoFile;
    PlatformStatus called = kStatusNotSupported;
    // The order within each branch matters: probe, compare the directory, then make the real call.
    // The call may itself create or empty a file, so a later comparison would blame the probe for
    // it.
    switch (c.call) {
      case Call::kOpen:
        probed = Windows().ProbeOpenExisting(name, c.access);
        EXPECT_EQ(testing::SnapshotTreeState(dir.path()), before);
        called = Windows().OpenExisting(name, c.access, &file);
        break;
      case Call::kCreate:
        // The last argument chooses which creation is probed. For the existing "file", false
        // stands for the truncating call and expects kStatusOk, while true stands for the
        // exclusive one and expects kStatusAccessDenied.
        probed = Windows().ProbeCreate(name, c.access, false);
        EXPECT_EQ(testing::SnapshotTreeState(dir.path()), before);
        called = Windows().CreateTruncating(name, c.access, &file);
        break;
      case Call::kCreateExclusive:
        probed = Windows().ProbeCreate(name, c.access, true);
        EXPECT_EQ(testing::SnapshotTreeState(dir.path()), before);
        called = Windows().CreateExclusive(name, c.access, &file);
        break;
      case Call::kLock:
        probed = Windows().ProbeLockName(name);
        EXPECT_EQ(testing::SnapshotTreeState(dir.path()), before);
        called = Windows().LockName(name, &file);
        break;
    }
    if (called == kStatusOk) {
      EXPECT_EQ(Windows().Close(file), kStatusOk);
    }
    EXPECT_EQ(Windows().Close(lock), kStatusOk);
    // Windows refuses to delete a read-only file, so the attribute is taken off before the scratch
    // directory goes out of scope.
    ASSERT_TRUE(testing::PutMode(dir / "readonly", FILE_ATTRIBUTE_NORMAL));
    // Agreement alone would also hold if both were wrong in the same way, so the next check pins
    // the call to the expected status.
    EXPECT_EQ(probed, called);
    EXPECT_EQ(called, c.status);
  }
}

TEST(WindowsEnv, SpaceOfTellsTheClusterAndTheFilesShare) {
  ScratchDir dir;
  // 5000 is not a multiple of 512 or of any larger power of two, so the allocation has to exceed
  // the length. With clusters of 4096 bytes, for example, the file takes two, or 8192 bytes.
  WriteFileBytes(dir / "file", Bytes(5000, 7));
  Env::SpaceFacts facts;
  ASSERT_EQ(Windows().SpaceOf(dir / "file", &facts), kStatusOk);
  EXPECT_GE(facts.block_size, 512u);
  EXPECT_EQ(facts.allocated % facts.block_size, 0u);
  EXPECT_GE(facts.allocated, 5000u);
  EXPECT_EQ(facts.links, 1u);
  // A missing file in an existing directory is a valid question and takes no space. The same
  // struct still holds at least 5000 from the call above, so the zero must come from this call.
  // Only a missing directory is an error.
  ASSERT_EQ(Windows().SpaceOf(dir / "absent", &facts), kStatusOk);
  EXPECT_EQ(facts.allocated, 0u);
  EXPECT_EQ(Windows().SpaceOf(dir / "absent/file", &facts), kStatusPathNotFound);
}

}  // namespace
}  // namespace vantor
