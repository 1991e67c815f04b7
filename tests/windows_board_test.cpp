// Whole upgrades on the Windows platform in this process, with the
// platform's Windows calls watched or answered as NTFS would: every file
// and name change of a rung durable before its stamp, boards with read-only
// files (whole runs and runs killed part way), and a board whose upgrade
// names pass the old limit of 260 characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/windows_calls.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/fault_env.h"
#include "tests/support/run_here.h"
#include "tests/support/scratch.h"
#include "tests/support/windows_ntfs_refusals.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// A file or directory, whatever its names.
using FileId = std::tuple<DWORD, DWORD, DWORD>;

std::optional<FileId> IdOfHandle(HANDLE handle, DWORD* links = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<FileId> IdOfName(const std::wstring& name, DWORD* links = nullptr) {
  HANDLE handle = RealWindowsCalls().CreateFileW(
      name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = IdOfHandle(handle, links);
  CloseHandle(handle);
  return id;
}

std::wstring ParentName(const std::wstring& name) {
  const size_t end = name.find_last_of(L"\\/");
  return end == std::wstring::npos ? L"." : name.substr(0, end + 1);
}

bool IsStampHandle(HANDLE handle) {
  wchar_t path[1024] = {};
  const DWORD length = GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED);
  std::wstring name(path, length < 1024 ? length : 0);
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name.size() >= 11 && name.compare(name.size() - 11, 11, L"\\VANTOR.DAT") == 0;
}

// What the watched calls saw, in order: when each file was last written
// and each directory last had a name changed, and when each was last
// flushed; and at each stamp, what was not durable yet.
struct Durability {
  int order = 0;
  std::map<FileId, int> changed;
  std::map<FileId, int> flushed;
  std::map<FileId, std::wstring> names;
  int volume_flushed = 0;
  int stamps = 0;
  std::vector<std::string> findings;

  void Changed(const std::optional<FileId>& id) {
    if (id) changed[*id] = ++order;
  }
  void ChangedDirectoryOf(const std::wstring& name) {
    const auto id = IdOfName(ParentName(name));
    Changed(id);
    if (id) names[*id] = ParentName(name);
  }
};
Durability durability;

void CheckStamp() {
  ++durability.stamps;
  for (const auto& [id, when] : durability.changed) {
    if (durability.flushed[id] > when || durability.volume_flushed > when) continue;
    durability.findings.push_back("stamp " + std::to_string(durability.stamps) + ": " +
                                  NarrowName(durability.names[id]) + " not flushed");
  }
}

void WatchDurability() {
  durability = Durability{};
  WindowsCalls& calls = SystemWindowsCalls();
  calls.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE model) -> HANDLE {
    const bool existed = IdOfName(name).has_value();
    HANDLE handle =
        RealWindowsCalls().CreateFileW(name, access, share, security, disposition, flags, model);
    if (handle != INVALID_HANDLE_VALUE) {
      if (auto id = IdOfHandle(handle)) durability.names[*id] = name;
      if (!existed) durability.ChangedDirectoryOf(name);
    }
    return handle;
  };
  calls.WriteFile = [](HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                       LPOVERLAPPED at) -> BOOL {
    if (at != nullptr && at->Offset == 0 && at->OffsetHigh == 0 && count == 9 &&
        IsStampHandle(handle)) {
      CheckStamp();
    }
    durability.Changed(IdOfHandle(handle));
    return RealWindowsCalls().WriteFile(handle, buffer, count, done, at);
  };
  calls.FlushFileBuffers = [](HANDLE handle) -> BOOL {
    const BOOL flushed = RealWindowsCalls().FlushFileBuffers(handle);
    if (flushed) {
      if (auto id = IdOfHandle(handle)) {
        durability.flushed[*id] = ++durability.order;
      } else {
        durability.volume_flushed = ++durability.order;
      }
    }
    return flushed;
  };
  calls.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD flags) -> BOOL {
    const auto moved = IdOfName(from);
    const auto replaced = IdOfName(to);
    const BOOL done = RealWindowsCalls().MoveFileExW(from, to, flags);
    if (done) {
      if (replaced && replaced != moved) durability.changed.erase(*replaced);
      if (moved) durability.names[*moved] = to;
      durability.ChangedDirectoryOf(from);
      durability.ChangedDirectoryOf(to);
    }
    return done;
  };
  calls.DeleteFileW = [](LPCWSTR name) -> BOOL {
    DWORD links = 0;
    const auto removed = IdOfName(name, &links);
    durability.ChangedDirectoryOf(name);
    const BOOL done = RealWindowsCalls().DeleteFileW(name);
    if (done && removed && links <= 1) durability.changed.erase(*removed);
    return done;
  };
  calls.CreateHardLinkW = [](LPCWSTR link_name, LPCWSTR existing,
                             LPSECURITY_ATTRIBUTES security) -> BOOL {
    const BOOL done = RealWindowsCalls().CreateHardLinkW(link_name, existing, security);
    if (done) durability.ChangedDirectoryOf(link_name);
    return done;
  };
}

class WindowsBoardTest : public ::testing::Test {
 protected:
  void TearDown() override { SystemWindowsCalls() = RealWindowsCalls(); }
};

// A power cut right after a stamp must find every file the rung wrote, and
// every name it changed, on the disk: the replaced files under their new
// names, the directories that hold them.
TEST_F(WindowsBoardTest, EveryFileAndNameOfARungIsDurableBeforeItsStamp) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);
  WatchDurability();
  const InProcessRun run = RunHere(dir.path());
  SystemWindowsCalls() = RealWindowsCalls();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
  EXPECT_EQ(durability.stamps, 4);
  for (size_t i = 0; i < durability.findings.size() && i < 20; ++i) {
    ADD_FAILURE() << durability.findings[i];
  }
}

// The board files made read-only, as some operators protect them.
const char* const kReadOnlyFiles[] = {"data/users.dat", "data/mbases.dat", "data/fbases.dat",
                                      "data/theme.dat", "data/event.dat"};

void MakeBoardReadOnly(const ScratchDir& dir) {
  for (const char* name : kReadOnlyFiles) {
    if (!FileExists(dir / name)) continue;
    ASSERT_TRUE(SetFileAttributesA((dir / name).c_str(), FILE_ATTRIBUTE_READONLY)) << name;
  }
}

void ExpectReadOnlyAgain(const ScratchDir& dir) {
  for (const char* name : kReadOnlyFiles) {
    if (!FileExists(dir / name)) continue;
    const DWORD attributes = GetFileAttributesA((dir / name).c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << name;
  }
}

// Read-only board files are kept, replaced and let go as POSIX does with
// files without write permission, on NTFS's terms: the board ends as any
// other, no kept original left, and the new files read-only again.
TEST_F(WindowsBoardTest, ReadOnlyBoardFilesAreUpgradedAndStayReadOnly) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);
  MakeBoardReadOnly(dir);
  RefuseReadOnlyAsNtfs();
  const InProcessRun run = RunHere(dir.path());
  SystemWindowsCalls() = RealWindowsCalls();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, reference_output);
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
  ExpectReadOnlyAgain(dir);
}

// Killed around the replacement of the read-only user file, in a process of
// its own, then run again: the second run puts back or finishes what the
// first left, and ends as one uninterrupted run.
TEST_F(WindowsBoardTest, KilledRunOnReadOnlyFilesIsRecovered) {
  ScratchDir dir;
  std::string reference_output;
  const Tree expected = BoardAndReference(dir, &reference_output);
  const Tree original = SnapshotTree(dir.path());
  const char kNow[] = "--now=2026-12-20 10:30:00";
  int recovered = 0;
  for (int nth = 1; nth <= 4; ++nth) {
    const std::string rule = "crash:users.dat:" + std::to_string(nth);
    SCOPED_TRACE(rule);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original) WriteFileBytes(dir / name, bytes);
    MakeBoardReadOnly(dir);
    std::string errors;
    if (RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, rule}, dir.path(), &errors).exit_status !=
        kCrashExitStatus) {
      continue;
    }
    if (!FileExists(dir / "vantor-upgrade.journal")) continue;

    ++recovered;
    RefuseReadOnlyAsNtfs();
    const InProcessRun run = RunHere(dir.path());
    SystemWindowsCalls() = RealWindowsCalls();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(TreeDifference(expected, SnapshotTree(dir.path())), "");
    ExpectReadOnlyAgain(dir);
  }
  EXPECT_GE(recovered, 2);
}

}  // namespace
}  // namespace vantor::testing
