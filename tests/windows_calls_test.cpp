// The Windows platform's answers where Wine answers otherwise than NTFS, or
// where a real Windows machine would refuse for a moment: through the
// platform's table of Windows calls, a refusal that passes, one that
// lasts, NTFS's refusal of read-only files, and an owner the process may
// not give.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/windows_calls.h"
#include "tests/support/windows_ntfs_refusals.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

using testing::Bytes;
using testing::RefuseReadOnlyAsNtfs;
using testing::FileExists;
using testing::ReadFileBytes;
using testing::ScratchDir;
using testing::WriteFileBytes;

Env& Windows() { return SystemEnvInstance(); }

// The table back as Windows has it after each test.
class WindowsCallsTest : public ::testing::Test {
 protected:
  void TearDown() override { SystemWindowsCalls() = RealWindowsCalls(); }
};

// Calls refused so far, and how many more are to be refused (-1: all).
int refused = 0;
int to_refuse = 0;
int pauses = 0;

bool Refuse() {
  if (to_refuse == 0) return false;
  if (to_refuse > 0) --to_refuse;
  ++refused;
  SetLastError(ERROR_SHARING_VIOLATION);
  return true;
}

// A scanner that holds a freshly closed file refuses its rename or removal
// for a moment; a refusal that lasts fails as before, after the bounded
// pauses.
TEST_F(WindowsCallsTest, MomentaryRefusalsOfRenamesAndDeletionsAreWaitedOut) {
  struct Case {
    const char* what;
    bool rename;
    int refusals;  // -1: every call
    PlatformStatus status;
    int calls;
  };
  const Case cases[] = {
      {"rename refused twice", true, 2, kStatusOk, 3},
      {"rename refused always", true, -1, kStatusAccessDenied, 11},
      {"deletion refused twice", false, 2, kStatusOk, 3},
      {"deletion refused always", false, -1, kStatusAccessDenied, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFileBytes(dir / "users.new", {1, 2});
    WriteFileBytes(dir / "users.dat", {3});
    refused = 0;
    to_refuse = c.refusals;
    pauses = 0;
    WindowsCalls& calls = SystemWindowsCalls();
    calls.Sleep = [](DWORD ms) {
      EXPECT_LE(ms, 100u);
      ++pauses;
    };
    calls.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD flags) -> BOOL {
      return Refuse() ? FALSE : RealWindowsCalls().MoveFileExW(from, to, flags);
    };
    calls.DeleteFileW = [](LPCWSTR name) -> BOOL {
      return Refuse() ? FALSE : RealWindowsCalls().DeleteFileW(name);
    };
    const PlatformStatus status = c.rename
                                      ? Windows().RenameOver(dir / "users.new", dir / "users.dat")
                                      : Windows().Delete(dir / "users.dat");
    SystemWindowsCalls() = RealWindowsCalls();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(refused + (status == kStatusOk ? 1 : 0), c.calls);
    EXPECT_EQ(pauses, c.calls - 1);
    if (status == kStatusOk && c.rename) {
      EXPECT_EQ(ReadFileBytes(dir / "users.dat"), (Bytes{1, 2}));
    } else {
      EXPECT_EQ(FileExists(dir / "users.dat"), status != kStatusOk);
    }
  }
}

bool IsReadOnly(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void MakeReadOnly(const std::string& name) {
  ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_READONLY));
}

// A read-only file is removed and replaced as POSIX removes and replaces a
// file without write permission; a second name of the removed file (a
// journal's kept original) stays read-only, and a refused call leaves the
// attribute where it was.
TEST_F(WindowsCallsTest, ReadOnlyFilesAreRemovedAndReplacedAsOnPosix) {
  RefuseReadOnlyAsNtfs();
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {1});
  WriteFileBytes(dir / "users.new", {2});
  MakeReadOnly(dir / "users.dat");
  ASSERT_EQ(Windows().HardLink(dir / "users.dat", dir / "kept"), kStatusOk);
  EXPECT_EQ(Windows().Delete(dir / "users.dat"), kStatusOk);
  EXPECT_FALSE(FileExists(dir / "users.dat"));
  EXPECT_TRUE(IsReadOnly(dir / "kept"));

  EXPECT_EQ(Windows().RenameOver(dir / "users.new", dir / "kept"), kStatusOk);
  EXPECT_EQ(ReadFileBytes(dir / "kept"), (Bytes{2}));
  EXPECT_FALSE(IsReadOnly(dir / "kept"));

  // A rename refused for another reason (the source is missing).
  MakeReadOnly(dir / "kept");
  EXPECT_EQ(Windows().RenameOver(dir / "missing", dir / "kept"), kStatusFileNotFound);
  EXPECT_TRUE(IsReadOnly(dir / "kept"));
  EXPECT_EQ(Windows().Delete(dir / "kept"), kStatusOk);
  EXPECT_FALSE(FileExists(dir / "kept"));
}

// The new file takes the old one's read-only attribute, at its close: the
// run writes it until then. A read-only file that was written is still
// flushed by the next file-system sync, which opens it by name.
TEST_F(WindowsCallsTest, ReadOnlyAttributeComesWithTheNewFilesClose) {
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {1});
  MakeReadOnly(dir / "users.dat");
  FileHandle old_file = kNoFile;
  ASSERT_EQ(Windows().OpenExisting(dir / "users.dat", {true, false, true}, &old_file), kStatusOk);
  FileHandle new_file = kNoFile;
  ASSERT_EQ(Windows().CreateExclusive(dir / "users.new", {}, &new_file), kStatusOk);
  ASSERT_EQ(Windows().CopyPermissions(old_file, new_file), kStatusOk);
  // (Wine takes the read-only attribute from the access entries already.)
  const uint8_t bytes[] = {7, 8, 9};
  size_t done = 0;
  EXPECT_EQ(Windows().WriteAt(new_file, 0, bytes, sizeof bytes, &done), kStatusOk);
  EXPECT_EQ(Windows().Truncate(new_file, 2), kStatusOk);
  EXPECT_EQ(Windows().Close(new_file), kStatusOk);
  EXPECT_EQ(Windows().Close(old_file), kStatusOk);
  EXPECT_TRUE(IsReadOnly(dir / "users.new"));
  EXPECT_EQ(ReadFileBytes(dir / "users.new"), (Bytes{7, 8}));

  static int flushes = 0;
  flushes = 0;
  SystemWindowsCalls().FlushFileBuffers = [](HANDLE handle) -> BOOL {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ++flushes;
    }
    return RealWindowsCalls().FlushFileBuffers(handle);
  };
  EXPECT_EQ(Windows().SyncFileSystem(dir.path()), kStatusOk);
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(IsReadOnly(dir / "users.new"));
}

// Whether the volume may be opened, and how often it was flushed.
bool volume_refused = false;
HANDLE volume_opened = INVALID_HANDLE_VALUE;
int volume_flushes = 0;

// A written file that another program holds when the sync comes, letting
// others only read, cannot be flushed by itself: its volume is, where the
// process may (an administrator), and the sync fails where it may not.
TEST_F(WindowsCallsTest, FileHeldWhenTheSyncComesIsFlushedWithItsVolume) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no right to the volume" : "an administrator");
    ScratchDir dir;
    FileHandle file = kNoFile;
    ASSERT_EQ(Windows().CreateExclusive(dir / "users.new", {}, &file), kStatusOk);
    const uint8_t bytes[] = {1};
    size_t done = 0;
    ASSERT_EQ(Windows().WriteAt(file, 0, bytes, sizeof bytes, &done), kStatusOk);
    ASSERT_EQ(Windows().Close(file), kStatusOk);
    testing::HeldByAnotherProgram node(dir / "users.new");
    ASSERT_TRUE(node.held());
    volume_refused = refused;
    volume_opened = INVALID_HANDLE_VALUE;
    volume_flushes = 0;
    WindowsCalls& calls = SystemWindowsCalls();
    calls.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                           LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                           HANDLE model) -> HANDLE {
      const bool volume = wcsncmp(name, L"\\\\.\\", 4) == 0;
      if (volume && volume_refused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      HANDLE handle =
          RealWindowsCalls().CreateFileW(name, access, share, security, disposition, flags, model);
      if (volume) volume_opened = handle;
      return handle;
    };
    calls.FlushFileBuffers = [](HANDLE handle) -> BOOL {
      if (handle == volume_opened) ++volume_flushes;
      return TRUE;
    };
    calls.Sleep = [](DWORD) {};
    const PlatformStatus status = Windows().SyncFileSystem(dir.path());
    SystemWindowsCalls() = RealWindowsCalls();
    if (refused) {
      EXPECT_EQ(status, kStatusAccessDenied);
    } else if (volume_flushes == 0) {
      GTEST_SKIP() << "Wine opens no volume for writing";
    } else {
      EXPECT_EQ(status, kStatusOk);
    }
  }
}

// What the platform asked of SetKernelObjectSecurity, in order.
std::vector<SECURITY_INFORMATION> security_asked;

// "users.new" made beside "users.dat" takes its permissions, as a
// replacement does.
void ReplacementTakesPermissions(const ScratchDir& dir) {
  FileHandle old_file = kNoFile;
  ASSERT_EQ(Windows().OpenExisting(dir / "users.dat", {true, false, true}, &old_file), kStatusOk);
  FileHandle new_file = kNoFile;
  ASSERT_EQ(Windows().CreateExclusive(dir / "users.new", {}, &new_file), kStatusOk);
  EXPECT_EQ(Windows().CopyPermissions(old_file, new_file), kStatusOk);
  Windows().Close(new_file);
  Windows().Close(old_file);
}

// The owner is the old file's where the process may give it; where it may
// not, the group and the access entries still go over, and the
// replacement goes on.
TEST_F(WindowsCallsTest, RefusedOwnerLeavesTheGroupAndTheEntries) {
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {1});
  security_asked.clear();
  WindowsCalls& calls = SystemWindowsCalls();
  calls.GetSecurityInfo = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION which, PSID*, PSID*,
                             PACL*, PACL*, PSECURITY_DESCRIPTOR* descriptor) -> DWORD {
    EXPECT_EQ(which & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                       DACL_SECURITY_INFORMATION),
              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    *descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    InitializeSecurityDescriptor(*descriptor, SECURITY_DESCRIPTOR_REVISION);
    return ERROR_SUCCESS;
  };
  calls.SetKernelObjectSecurity = [](HANDLE, SECURITY_INFORMATION which,
                                     PSECURITY_DESCRIPTOR) -> BOOL {
    security_asked.push_back(which);
    if ((which & OWNER_SECURITY_INFORMATION) != 0) {
      SetLastError(ERROR_INVALID_OWNER);
      return FALSE;
    }
    return TRUE;
  };
  ReplacementTakesPermissions(dir);
  const std::vector<SECURITY_INFORMATION> expected = {
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION};
  EXPECT_EQ(security_asked, expected);
}

// The access entries of the old file, its inherited ones too, are the new
// file's, as they were: under Wine as far as it keeps them.
TEST_F(WindowsCallsTest, AccessEntriesGoOverAsTheyAre) {
  ScratchDir dir;
  WriteFileBytes(dir / "users.dat", {1});
  // Everyone may read (explicit), the local service account may change
  // (as if inherited through CREATOR OWNER).
  const char* kEntries = "D:AI(A;;FR;;;WD)(A;ID;FA;;;LS)(A;ID;FA;;;SY)";
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kEntries, SDDL_REVISION_1,
                                                                   &wanted, nullptr));
  const bool kept = SetFileSecurityA((dir / "users.dat").c_str(), DACL_SECURITY_INFORMATION, wanted);
  LocalFree(wanted);
  auto entries_of = [](const std::string& name) {
    std::string text;
    DWORD size = 0;
    GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<char> descriptor(size);
    char* sddl = nullptr;
    if (size != 0 &&
        GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) &&
        ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor.data(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &sddl,
                                                             nullptr)) {
      text = sddl;
      LocalFree(sddl);
    }
    return text;
  };
  const std::string old_entries = entries_of(dir / "users.dat");
  if (!kept || old_entries.find("(A;ID;FA;;;LS)") == std::string::npos) {
    GTEST_SKIP() << "this file system under Wine keeps no access entries (" << old_entries << ")";
  }
  ReplacementTakesPermissions(dir);
  EXPECT_EQ(entries_of(dir / "users.new"), old_entries);
}

// Windows without long paths enabled refuses a name of MAX_PATH or more
// that is not in its "\\?\" form; Wine takes any.
bool TooLong(LPCWSTR name) {
  if (wcslen(name) < MAX_PATH || wcsncmp(name, L"\\\\?\\", 4) == 0) return false;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return true;
}

void RefuseLongNamesAsWindows() {
  WindowsCalls& calls = SystemWindowsCalls();
  calls.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE model) -> HANDLE {
    if (TooLong(name)) return INVALID_HANDLE_VALUE;
    return RealWindowsCalls().CreateFileW(name, access, share, security, disposition, flags, model);
  };
  calls.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD flags) -> BOOL {
    if (TooLong(from) || TooLong(to)) return FALSE;
    return RealWindowsCalls().MoveFileExW(from, to, flags);
  };
  calls.DeleteFileW = [](LPCWSTR name) -> BOOL {
    return TooLong(name) ? FALSE : RealWindowsCalls().DeleteFileW(name);
  };
  calls.CreateHardLinkW = [](LPCWSTR link_name, LPCWSTR existing,
                             LPSECURITY_ATTRIBUTES security) -> BOOL {
    if (TooLong(link_name) || TooLong(existing)) return FALSE;
    return RealWindowsCalls().CreateHardLinkW(link_name, existing, security);
  };
  calls.GetFileAttributesW = [](LPCWSTR name) -> DWORD {
    return TooLong(name) ? INVALID_FILE_ATTRIBUTES : RealWindowsCalls().GetFileAttributesW(name);
  };
}

// Names past the old limit of 260 characters, as a board deep in the disk
// gives them (the upgrade's own names beside its files are the longest):
// every call a step makes on them works as on short names, under Wine and
// where Windows would refuse them but in their long form.
TEST_F(WindowsCallsTest, NamesPastTheOldLimitWorkAsShortOnes) {
  RefuseLongNamesAsWindows();
  ScratchDir dir;
  std::string deep = dir.path();
  while (deep.size() < 236) {
    deep += std::string(std::min<size_t>(100, 236 - deep.size()), 'd');
    ASSERT_EQ(Windows().CreateDirectory(deep), kStatusOk) << deep.size();
    deep += "\\";
  }
  const std::string name = deep + "users.dat";
  const std::string kept = deep + "vantor-upgrade-keep.copies";
  const std::string temp = deep + "users.dat.newscn-and-then-some";
  ASSERT_GT(kept.size(), 260u);
  FileHandle file = kNoFile;
  ASSERT_EQ(Windows().CreateExclusive(temp, {}, &file), kStatusOk);
  const uint8_t bytes[] = {1, 2, 3};
  size_t done = 0;
  EXPECT_EQ(Windows().WriteAt(file, 0, bytes, sizeof bytes, &done), kStatusOk);
  EXPECT_EQ(Windows().Close(file), kStatusOk);
  EXPECT_EQ(Windows().RenameNoReplace(temp, name), kStatusOk);
  EXPECT_EQ(Windows().HardLink(name, kept), kStatusOk);
  // The dry run's questions about them too.
  EXPECT_EQ(Windows().ProbeOpenExisting(kept, {}), kStatusOk);
  EXPECT_EQ(Windows().ProbeCreate(kept, {}, false), kStatusOk);
  EXPECT_EQ(Windows().ProbeCreate(kept, {}, true), kStatusAccessDenied);
  EXPECT_EQ(Windows().ProbeCreate(kept + ".new", {}, true), kStatusOk);
  EXPECT_EQ(Windows().ProbeLockName(kept + ".lock"), kStatusOk);
  EXPECT_EQ(Windows().ProbeLockName(kept), kStatusOk);
  Env::SpaceFacts facts;
  EXPECT_EQ(Windows().SpaceOf(kept, &facts), kStatusOk);
  EXPECT_EQ(facts.links, 2u);
  EXPECT_EQ(facts.allocated, facts.block_size);
  // Its volume answers as the short name's (Wine reports no hard links on
  // any volume).
  Env::SpaceFacts short_facts;
  EXPECT_EQ(Windows().SpaceOf(dir.path(), &short_facts), kStatusOk);
  EXPECT_EQ(facts.block_size, short_facts.block_size);
  EXPECT_EQ(Windows().ProbeNameFeatures(deep).hard_links,
            Windows().ProbeNameFeatures(dir.path()).hard_links);
  int64_t length = 0;
  EXPECT_EQ(Windows().KindAndLengthOf(kept, &length), NameKind::kFile);
  EXPECT_EQ(length, 3);
  std::vector<std::string> names;
  EXPECT_EQ(Windows().ListDirectory(deep, &names), kStatusOk);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(Windows().SyncFileSystem(kept), kStatusOk);
  EXPECT_EQ(Windows().Delete(kept), kStatusOk);
  EXPECT_EQ(Windows().KindOf(kept), NameKind::kMissing);
  EXPECT_EQ(Windows().ResolveLinks(name), name);
  EXPECT_EQ(Windows().Delete(name), kStatusOk);
}

// The reparse tag that the faked calls below give every file (a directory
// keeps its own answers).
DWORD fake_tag = 0;

bool IsFakedFile(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Every file answers as a reparse point with `tag`, as a cloud placeholder,
// a deduplicated file or a link would.
void FakeReparseTag(DWORD tag) {
  fake_tag = tag;
  WindowsCalls& calls = SystemWindowsCalls();
  calls.GetFileAttributesW = [](LPCWSTR name) -> DWORD {
    const DWORD attributes = RealWindowsCalls().GetFileAttributesW(name);
    return IsFakedFile(attributes) ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
  };
  calls.GetFileAttributesExW = [](LPCWSTR name, GET_FILEEX_INFO_LEVELS level,
                                  LPVOID info) -> BOOL {
    if (!RealWindowsCalls().GetFileAttributesExW(name, level, info)) return FALSE;
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    if (IsFakedFile(data->dwFileAttributes)) data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
  };
  calls.GetFileInformationByHandleEx = [](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                          LPVOID info, DWORD size) -> BOOL {
    if (!RealWindowsCalls().GetFileInformationByHandleEx(handle, kind, info, size)) return FALSE;
    auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
    if (kind == FileAttributeTagInfo && IsFakedFile(tag->FileAttributes)) {
      tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      tag->ReparseTag = fake_tag;
    }
    return TRUE;
  };
}

// Only a name surrogate (a symbolic link, a junction) is a link; a file
// behind any other reparse tag is the BBS's file, opened and locked as any.
TEST_F(WindowsCallsTest, OnlyNameSurrogateReparsePointsAreLinks) {
  struct Case {
    const char* what;
    DWORD tag;
    bool link;
  };
  const Case cases[] = {
      {"cloud placeholder", 0x9000001A /* IO_REPARSE_TAG_CLOUD_1 */, false},
      {"deduplicated file", 0x80000013 /* IO_REPARSE_TAG_DEDUP */, false},
      {"compressed file", 0x80000017 /* IO_REPARSE_TAG_WOF */, false},
      {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
      {"junction", IO_REPARSE_TAG_MOUNT_POINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string name = dir / "users.dat";
    WriteFileBytes(name, {1, 2});
    FakeReparseTag(c.tag);
    EXPECT_EQ(Windows().IsSymbolicLink(name), c.link);
    int64_t length = 0;
    EXPECT_EQ(Windows().KindAndLengthOf(name, &length), NameKind::kFile);
    EXPECT_EQ(length, 2);
    FileAccess exact;
    exact.follow_links = false;
    const PlatformStatus refused = c.link ? kStatusAccessDenied : kStatusOk;
    EXPECT_EQ(Windows().ProbeOpenExisting(name, exact), refused);
    FileHandle file = kNoFile;
    EXPECT_EQ(Windows().OpenExisting(name, exact, &file), refused);
    if (file != kNoFile) {
      Bytes bytes(2);
      size_t done = 0;
      EXPECT_EQ(Windows().ReadAt(file, 0, bytes.data(), bytes.size(), &done), kStatusOk);
      EXPECT_EQ(bytes, (Bytes{1, 2}));
      EXPECT_EQ(Windows().Close(file), kStatusOk);
    }
    const PlatformStatus not_plain = c.link ? kStatusNotPlainFile : kStatusOk;
    EXPECT_EQ(Windows().ProbeLockName(name), not_plain);
    FileHandle lock = kNoFile;
    EXPECT_EQ(Windows().LockName(name, &lock), not_plain);
    if (lock != kNoFile) {
      EXPECT_EQ(Windows().Close(lock), kStatusOk);
    }
    SystemWindowsCalls() = RealWindowsCalls();
  }
}

}  // namespace
}  // namespace vantor
