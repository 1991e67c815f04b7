// The in-memory platform must behave as the disk does for the upgrade, or
// the crash sweeps built on it would prove nothing; and what it keeps after
// a power cut must be what a disk keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

const char kNow[] = "--now=2026-12-20 10:30:00";

// The same board upgraded by the runner on the disk and in memory: the same
// output, the same files, the same number of file-changing calls.
TEST(MemoryEnvTest, UpgradeInMemoryEndsAsOnTheDisk) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  for (const std::string& version : StartVersions()) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    WriteSweepBoard(dir.path(), version);
    MemoryEnv env;
    ASSERT_TRUE(env.LoadTree(dir.path()));
    env.SetCurrentDirectory(dir.path());
    EXPECT_EQ(env.Snapshot(dir.path()), SnapshotTree(dir.path()));

    std::string errors;
    RunResult disk = RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow, "crash:never:1"}, dir.path(), &errors);
    ASSERT_EQ(disk.exit_status, 0);
    EXPECT_EQ(RunUpgradeIn(env), 0);
    EXPECT_EQ(env.output, disk.output);
    EXPECT_EQ(TreeDifference(SnapshotTree(dir.path()), env.Snapshot(dir.path())), "");
    const Modes modes = ModesOnDisk(dir.path());
    EXPECT_EQ(ModeDifference(modes, ModesInMemory(env, dir.path())), "");
    // The modes the board was written with survive the upgrade, on both.
    const auto count = [&](uint32_t mode) {
      return std::count_if(modes.begin(), modes.end(), [&](const auto& m) { return m.second == mode; });
    };
    EXPECT_GT(count(0600), 5);
    EXPECT_GT(count(0640), 5);
    EXPECT_EQ(errors, "file-changing calls: " + std::to_string(env.changing_calls()) + "\n");
    EXPECT_EQ(env.open_handles(), 0);
  }
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

FileHandle Open(MemoryEnv& env, const std::string& name, bool share = false) {
  FileHandle file = kNoFile;
  FileAccess access;
  access.share_writers = share;
  EXPECT_EQ(env.OpenExisting(name, access, &file), 0) << name;
  return file;
}

void Write(MemoryEnv& env, FileHandle file, int64_t offset, const std::string& text) {
  size_t done = 0;
  EXPECT_EQ(env.WriteAt(file, offset, text.data(), text.size(), &done), 0);
}

// What a power cut keeps: each case starts from "/d/a" holding "old" on the
// disk and lists the files after the cut.
TEST(MemoryEnvTest, PowerLossKeepsOnlyWhatWasSynced) {
  struct Case {
    const char* what;
    std::function<void(MemoryEnv&)> act;
    Tree after_power_loss;
  };
  const Tree untouched = {{"a", Text("old")}};
  const std::vector<Case> cases = {
      {"a write without a sync",
       [](MemoryEnv& env) { Write(env, Open(env, "/d/a"), 0, "new"); }, untouched},
      {"a write and its file's sync",
       [](MemoryEnv& env) {
         FileHandle f = Open(env, "/d/a");
         Write(env, f, 3, "er");
         EXPECT_EQ(env.Sync(f), 0);
       },
       {{"a", Text("older")}}},
      {"a new file synced, its name not",
       [](MemoryEnv& env) {
         FileHandle f = kNoFile;
         EXPECT_EQ(env.CreateTruncating("/d/b", FileAccess{}, &f), 0);
         Write(env, f, 0, "b");
         EXPECT_EQ(env.Sync(f), 0);
       },
       untouched},
      {"a new file and a sync of its file system",
       [](MemoryEnv& env) {
         FileHandle f = kNoFile;
         EXPECT_EQ(env.CreateTruncating("/d/b", FileAccess{}, &f), 0);
         Write(env, f, 0, "b");
         EXPECT_EQ(env.SyncFileSystem("/d"), 0);
       },
       {{"a", Text("old")}, {"b", Text("b")}}},
      {"a truncating create without a sync",
       [](MemoryEnv& env) {
         FileHandle f = kNoFile;
         EXPECT_EQ(env.CreateTruncating("/d/a", FileAccess{}, &f), 0);
       },
       untouched},
      {"a rename over without a sync",
       [](MemoryEnv& env) {
         env.PutFile("/d/n", Text("new"));
         EXPECT_EQ(env.RenameOver("/d/n", "/d/a"), 0);
       },
       {{"a", Text("old")}, {"n", Text("new")}}},
      {"a removal without a sync",
       [](MemoryEnv& env) { EXPECT_EQ(env.Delete("/d/a"), 0); }, untouched},
      {"a removal and a sync of everything",
       [](MemoryEnv& env) {
         EXPECT_EQ(env.Delete("/d/a"), 0);
         env.SyncAll();
       },
       {}},
      {"a hard link synced, then a write through it",
       [](MemoryEnv& env) {
         EXPECT_EQ(env.HardLink("/d/a", "/d/k"), 0);
         EXPECT_EQ(env.SyncFileSystem("/d/a"), 0);
         Write(env, Open(env, "/d/k"), 0, "n");
       },
       {{"a", Text("old")}, {"k", Text("old")}}},
      {"a sync of another file system",
       [](MemoryEnv& env) {
         env.SetFileSystem("/e", 2);
         env.MakeDirectories("/e");
         Write(env, Open(env, "/d/a"), 0, "new");
         EXPECT_EQ(env.SyncFileSystem("/e"), 0);
       },
       untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnv env;
    env.PutFile("/d/a", Text("old"));
    c.act(env);
    MemoryEnv killed = env;
    const Tree before_cut = env.Snapshot("/d");
    killed.Crash(CrashKind::kKill);
    EXPECT_EQ(killed.Snapshot("/d"), before_cut) << "a kill loses nothing";
    env.Crash(CrashKind::kPowerLoss);
    EXPECT_EQ(env.Snapshot("/d"), c.after_power_loss);
    EXPECT_EQ(env.open_handles(), 0);
  }
}

// Of the unsynced writes a prefix survives, the last of them perhaps in
// part: never a later write without the ones before it.
TEST(MemoryEnvTest, PowerLossKeepingAPrefixKeepsAPrefix) {
  const std::string full = "durable+first+second+third";
  bool saw_nothing = false;
  bool saw_everything = false;
  bool saw_part = false;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    MemoryEnv env;
    env.PutFile("/f", Text("durable"));
    FileHandle f = Open(env, "/f");
    Write(env, f, 7, "+first");
    Write(env, f, 13, "+second");
    Write(env, f, 20, "+third");
    env.Crash(CrashKind::kPowerLossKeepingPrefix, seed);
    Bytes kept;
    ASSERT_TRUE(env.GetFile("/f", &kept));
    const std::string text(kept.begin(), kept.end());
    ASSERT_GE(text.size(), 7u);
    EXPECT_EQ(full.compare(0, text.size(), text), 0) << text;
    saw_nothing |= text == "durable";
    saw_everything |= text == full;
    saw_part |= text.size() > 7 && text.size() < full.size();
  }
  EXPECT_TRUE(saw_nothing && saw_everything && saw_part);
}

// Name changes come back in order, without their unsynced bytes: a new file
// renamed over an old one leaves the old file, both names, or the new name
// with nothing in it.
TEST(MemoryEnvTest, PowerLossKeepingSomeNamesKeepsThemInOrder) {
  const std::vector<Tree> possible = {
      {{"a", Text("old")}},
      {{"a", Text("old")}, {"n", Text("")}},
      {{"a", Text("")}},
  };
  std::vector<bool> seen(possible.size());
  for (uint64_t seed = 0; seed < 32; ++seed) {
    MemoryEnv env;
    env.keep_name_history = true;
    env.PutFile("/d/a", Text("old"));
    FileHandle f = kNoFile;
    ASSERT_EQ(env.CreateExclusive("/d/n", FileAccess{}, &f), 0);
    Write(env, f, 0, "new");
    ASSERT_EQ(env.RenameOver("/d/n", "/d/a"), 0);
    env.Crash(CrashKind::kPowerLossKeepingSomeNames, seed);
    const Tree after = env.Snapshot("/d");
    auto it = std::find(possible.begin(), possible.end(), after);
    ASSERT_NE(it, possible.end()) << "seed " << seed;
    seen[static_cast<size_t>(it - possible.begin())] = true;
  }
  EXPECT_EQ(seen, std::vector<bool>(possible.size(), true));
}

// Locks belong to open handles, as flock locks do, and die with the process.
TEST(MemoryEnvTest, LocksConflictPerHandle) {
  MemoryEnv env;
  env.PutFile("/f", Text("x"));
  FileHandle shared = Open(env, "/f", true);
  FileHandle other = kNoFile;
  FileAccess sharing;
  sharing.share_writers = true;
  EXPECT_EQ(env.OpenExisting("/f", sharing, &other), 0);
  FileHandle refused = kNoFile;
  EXPECT_EQ(env.OpenExisting("/f", FileAccess{}, &refused), 5);
  EXPECT_EQ(env.CreateTruncating("/f", FileAccess{}, &refused), 5);
  Bytes bytes;
  ASSERT_TRUE(env.GetFile("/f", &bytes));
  EXPECT_EQ(bytes, Text("x")) << "a refused create leaves the bytes";
  EXPECT_EQ(env.Close(shared), 0);
  EXPECT_EQ(env.Close(other), 0);

  FileHandle lock = kNoFile;
  EXPECT_EQ(env.LockName("/lock", &lock), 0);
  EXPECT_EQ(env.LockName("/lock", &refused), 5);
  env.EndProcess();
  EXPECT_EQ(env.LockName("/lock", &lock), 0);
  env.PutSymbolicLink("/link", "/lock");
  EXPECT_NE(env.LockName("/link", &refused), 0) << "never through a link";
}

TEST(MemoryEnvTest, NamesLinksAndTheirFailures) {
  MemoryEnv env;
  env.PutFile("/d/a", Text("a"));
  env.PutFile("/d/b", Text("b"));
  env.PutSymbolicLink("/d/to-a", "a");
  env.PutSymbolicLink("/d/dangling", "/outside/x");
  env.MakeDirectories("/d/sub");
  FileHandle f = kNoFile;

  EXPECT_EQ(env.KindOf("/d/to-a"), NameKind::kFile);
  EXPECT_EQ(env.KindOf("/d/dangling"), NameKind::kMissing);
  EXPECT_EQ(env.KindOf("/d/sub"), NameKind::kDirectory);
  EXPECT_TRUE(env.IsSymbolicLink("/d/dangling"));
  EXPECT_FALSE(env.IsSymbolicLink("/d/a"));
  EXPECT_EQ(env.ResolveLinks("/d/sub/../to-a"), "/d/a");
  EXPECT_EQ(env.ResolveLinks("/d/dangling"), "/d/dangling");

  EXPECT_EQ(env.OpenExisting("/d/missing", FileAccess{}, &f), 2);
  EXPECT_EQ(env.OpenExisting("/nowhere/a", FileAccess{}, &f), 3);
  EXPECT_EQ(env.OpenExisting("/d/a/x", FileAccess{}, &f), 3);
  EXPECT_EQ(env.OpenExisting("/d/sub", FileAccess{}, &f), 5);
  EXPECT_EQ(env.CreateExclusive("/d/a", FileAccess{}, &f), 5);
  EXPECT_EQ(env.CreateExclusive("/d/dangling", FileAccess{}, &f), 5);
  EXPECT_EQ(env.RenameNoReplace("/d/a", "/d/b"), 5);
  EXPECT_EQ(env.RenameOver("/d/missing", "/d/b"), 2);
  EXPECT_EQ(env.RenameOver("/d/a", "/d/sub"), 5);
  EXPECT_EQ(env.Delete("/d/sub"), 5);
  EXPECT_EQ(env.HardLink("/d/a", "/d/b"), 5);

  // A create through a link writes its target; the link stays.
  ASSERT_EQ(env.CreateTruncating("/d/to-a", FileAccess{}, &f), 0);
  Write(env, f, 0, "A");
  EXPECT_EQ(env.Close(f), 0);
  EXPECT_TRUE(env.IsSymbolicLink("/d/to-a"));
  Bytes bytes;
  ASSERT_TRUE(env.GetFile("/d/a", &bytes));
  EXPECT_EQ(bytes, Text("A"));

  // Two names of one file; removing one leaves the other.
  ASSERT_EQ(env.HardLink("/d/a", "/d/k"), 0);
  Write(env, Open(env, "/d/k"), 1, "!");
  EXPECT_EQ(env.Delete("/d/a"), 0);
  ASSERT_TRUE(env.GetFile("/d/k", &bytes));
  EXPECT_EQ(bytes, Text("A!"));

  ASSERT_EQ(env.ExchangeNames("/d/k", "/d/b"), 0);
  ASSERT_TRUE(env.GetFile("/d/b", &bytes));
  EXPECT_EQ(bytes, Text("A!"));

  env.exchange_supported = false;
  env.hard_links_supported = false;
  EXPECT_EQ(env.ExchangeNames("/d/k", "/d/b"), kStatusNotSupported);
  EXPECT_EQ(env.HardLink("/d/b", "/d/c"), kStatusNotSupported);
  env.hard_links_supported = true;
  env.SetFileSystem("/e", 2);
  env.MakeDirectories("/e");
  EXPECT_EQ(env.HardLink("/d/b", "/e/c"), kStatusNotSupported);
  uint64_t one = 0;
  uint64_t two = 0;
  EXPECT_EQ(env.FileSystemId("/d/b", &one), 0);
  EXPECT_EQ(env.FileSystemId("/e", &two), 0);
  EXPECT_NE(one, two);

  env.SetReadOnly("/d");
  EXPECT_FALSE(env.CanCreateIn("/d"));
  EXPECT_TRUE(env.CanCreateIn("/e"));
  EXPECT_EQ(env.CreateExclusive("/d/new", FileAccess{}, &f), 5);
  EXPECT_EQ(env.Delete("/d/b"), 5);
}

// Each probe answers what its call answers right after it, in the same
// tree, and neither counts as a file-changing call nor leaves a handle.
enum class ProbedCall { kOpen, kCreate, kCreateExclusive, kLock };
enum class ProbedRules { kPosix, kNfs, kWindows };

struct ProbedSituation {
  const char* what;
  ProbedCall call;
  FileAccess access;
  const char* name;
  PlatformStatus expected;
  ProbedRules rules = ProbedRules::kPosix;
  const char* fault = nullptr;  // a rule that fails the call and its probe
};

// "/d/f" a file, "/d/ro" a file refusing writes, "/d/sub/" a directory,
// "/d/link" a link to "f", "/d/dangling" one to "new", "/d/out" one into no
// directory, "/ro/" a directory refusing new names with "/ro/f" in it.
// and "/d/held" held by another handle (reading and writing, sharing with
// readers), "/d/shared" held by a reader that lets others write, "/d/lock"
// by LockName.
void BuildProbedTree(MemoryEnv& env) {
  env.PutFile("/d/f", Text("f"));
  env.PutFile("/d/ro", Text("r"));
  env.SetReadOnly("/d/ro");
  env.PutFile("/d/held", Text("h"));
  env.PutFile("/d/shared", Text("s"));
  env.MakeDirectories("/d/sub");
  env.PutSymbolicLink("/d/link", "f");
  env.PutSymbolicLink("/d/dangling", "new");
  env.PutSymbolicLink("/d/out", "/absent/x");
  env.PutFile("/ro/f", Text("x"));
  env.SetReadOnly("/ro");
  FileHandle file = kNoFile;
  EXPECT_EQ(env.OpenExisting("/d/held", FileAccess{}, &file), 0);
  FileAccess reading;
  reading.write = false;
  reading.share_writers = true;
  EXPECT_EQ(env.OpenExisting("/d/shared", reading, &file), 0);
  EXPECT_EQ(env.LockName("/d/lock", &file), 0);
}

constexpr FileAccess kBoth{};
constexpr FileAccess kReading{.write = false};
constexpr FileAccess kReadingSharing{.write = false, .share_writers = true};
constexpr FileAccess kReadingNoLinks{.write = false, .follow_links = false};

const ProbedSituation kProbedSituations[] = {
    {"open a file", ProbedCall::kOpen, kBoth, "/d/f", 0},
    {"open no file", ProbedCall::kOpen, kReading, "/d/none", kStatusFileNotFound},
    {"open in no directory", ProbedCall::kOpen, kReading, "/none/f", kStatusPathNotFound},
    {"open a directory", ProbedCall::kOpen, kReading, "/d/sub", kStatusAccessDenied},
    {"open through a link", ProbedCall::kOpen, kReading, "/d/link", 0},
    {"open a link not followed", ProbedCall::kOpen, kReadingNoLinks, "/d/link", 40},
    {"open a dangling link", ProbedCall::kOpen, kReading, "/d/dangling", kStatusFileNotFound},
    {"open a read-only file to write", ProbedCall::kOpen, kBoth, "/d/ro", kStatusAccessDenied},
    {"open a read-only file to read", ProbedCall::kOpen, kReading, "/d/ro", 0},
    {"open a held file", ProbedCall::kOpen, kReadingSharing, "/d/held", kStatusAccessDenied},
    {"open a shared file sharing", ProbedCall::kOpen, kReadingSharing, "/d/shared", 0},
    {"open a shared file to keep writers out", ProbedCall::kOpen, kReading, "/d/shared",
     kStatusAccessDenied},
    {"open a shared file to keep writers out on NFS", ProbedCall::kOpen, kReading, "/d/shared", 0,
     ProbedRules::kNfs},
    {"open refused by a rule", ProbedCall::kOpen, kReading, "/d/f", 162, ProbedRules::kPosix,
     "open:/d/f:1+:162"},
    {"create a file", ProbedCall::kCreate, kBoth, "/d/new", 0},
    {"create over a file", ProbedCall::kCreate, kBoth, "/d/f", 0},
    {"create over a directory", ProbedCall::kCreate, kBoth, "/d/sub", kStatusAccessDenied},
    {"create through a dangling link", ProbedCall::kCreate, kBoth, "/d/dangling", 0},
    {"create through a link into no directory", ProbedCall::kCreate, kBoth, "/d/out",
     kStatusPathNotFound},
    {"create in no directory", ProbedCall::kCreate, kBoth, "/none/f", kStatusPathNotFound},
    {"create in a read-only directory", ProbedCall::kCreate, kBoth, "/ro/new", kStatusAccessDenied},
    {"create over a file in a read-only directory", ProbedCall::kCreate, kBoth, "/ro/f", 0},
    {"create over a read-only file", ProbedCall::kCreate, kBoth, "/d/ro", kStatusAccessDenied},
    {"create over a held file", ProbedCall::kCreate, kBoth, "/d/held", kStatusAccessDenied},
    {"create refused by a rule", ProbedCall::kCreate, kBoth, "/d/new", 101, ProbedRules::kPosix,
     "create:new:1+:101"},
    {"create afresh", ProbedCall::kCreateExclusive, kBoth, "/d/new", 0},
    {"create afresh over a file", ProbedCall::kCreateExclusive, kBoth, "/d/f", kStatusAccessDenied},
    {"create afresh over a dangling link", ProbedCall::kCreateExclusive, kBoth, "/d/dangling",
     kStatusAccessDenied},
    {"create afresh in a read-only directory", ProbedCall::kCreateExclusive, kBoth, "/ro/new",
     kStatusAccessDenied},
    {"lock a new name", ProbedCall::kLock, kBoth, "/d/new", 0},
    {"lock a file nobody holds", ProbedCall::kLock, kBoth, "/d/f", 0},
    {"lock a held lock", ProbedCall::kLock, kBoth, "/d/lock", kStatusAccessDenied},
    {"lock a held file", ProbedCall::kLock, kBoth, "/d/held", kStatusAccessDenied},
    {"lock a link", ProbedCall::kLock, kBoth, "/d/link", kStatusNotPlainFile},
    {"lock a directory", ProbedCall::kLock, kBoth, "/d/sub", kStatusNotPlainFile},
    {"lock in a read-only directory", ProbedCall::kLock, kBoth, "/ro/new", kStatusNoPermission},
    {"lock a read-only file", ProbedCall::kLock, kBoth, "/d/ro", kStatusNoPermission},
    {"lock in no directory", ProbedCall::kLock, kBoth, "/none/lock", kStatusPathNotFound},
    {"lock refused by a rule", ProbedCall::kLock, kBoth, "/d/new", 181, ProbedRules::kPosix,
     "lock::1+:181"},
    // Windows' sharing in place of the locks: a handle that writes keeps
    // out only the openers that do not share writing, a lock's open shares
    // everything, and names match in any case.
    {"open a held file on Windows", ProbedCall::kOpen, kReading, "/d/held", kStatusAccessDenied,
     ProbedRules::kWindows},
    {"open a held file sharing on Windows", ProbedCall::kOpen, kReadingSharing, "/d/held", 0,
     ProbedRules::kWindows},
    {"open a shared file to write on Windows", ProbedCall::kOpen, kBoth, "/d/shared", 0,
     ProbedRules::kWindows},
    {"open a locked file on Windows", ProbedCall::kOpen, kBoth, "/d/lock", kStatusAccessDenied,
     ProbedRules::kWindows},
    {"open a locked file sharing on Windows", ProbedCall::kOpen, kReadingSharing, "/d/lock", 0,
     ProbedRules::kWindows},
    {"open a read-only file to write on Windows", ProbedCall::kOpen, kBoth, "/d/ro",
     kStatusAccessDenied, ProbedRules::kWindows},
    {"open in another case on Windows", ProbedCall::kOpen, kBoth, "/D/F", 0,
     ProbedRules::kWindows},
    {"create over a held file on Windows", ProbedCall::kCreate, kBoth, "/d/held",
     kStatusAccessDenied, ProbedRules::kWindows},
    {"create over a shared file on Windows", ProbedCall::kCreate, kBoth, "/d/shared", 0,
     ProbedRules::kWindows},
    {"create over a locked file on Windows", ProbedCall::kCreate, kBoth, "/d/lock",
     kStatusAccessDenied, ProbedRules::kWindows},
    {"create over a read-only file on Windows", ProbedCall::kCreate, kBoth, "/d/ro",
     kStatusAccessDenied, ProbedRules::kWindows},
    {"create afresh in another case on Windows", ProbedCall::kCreateExclusive, kBoth, "/d/F",
     kStatusAccessDenied, ProbedRules::kWindows},
    {"lock a held file on Windows", ProbedCall::kLock, kBoth, "/d/held", kStatusNoPermission,
     ProbedRules::kWindows},
    {"lock a shared file on Windows", ProbedCall::kLock, kBoth, "/d/shared", 0,
     ProbedRules::kWindows},
    {"lock a held lock on Windows", ProbedCall::kLock, kBoth, "/d/LOCK", kStatusAccessDenied,
     ProbedRules::kWindows},
    {"lock a new name on Windows", ProbedCall::kLock, kBoth, "/d/new", 0, ProbedRules::kWindows},
    {"lock a read-only file on Windows", ProbedCall::kLock, kBoth, "/d/ro", kStatusNoPermission,
     ProbedRules::kWindows},
};

TEST(MemoryEnvTest, ProbesAnswerAsTheirCallsAndChangeNothing) {
  for (const ProbedSituation& situation : kProbedSituations) {
    SCOPED_TRACE(situation.what);
    MemoryEnv env;
    // The handles held are taken under the rules probed.
    env.windows_rules = situation.rules == ProbedRules::kWindows;
    BuildProbedTree(env);
    env.nfs_locks = situation.rules == ProbedRules::kNfs;
    if (situation.fault != nullptr) {
      ASSERT_TRUE(ParseFaultRule(situation.fault, &env.faults.emplace_back()));
    }
    const std::vector<std::string> names = env.ListNames("/");
    const auto files = env.Snapshot("/");
    const int changing = env.changing_calls();
    const int handles = env.open_handles();

    PlatformStatus probed = kStatusNotSupported;
    switch (situation.call) {
      case ProbedCall::kOpen:
        probed = env.ProbeOpenExisting(situation.name, situation.access);
        break;
      case ProbedCall::kCreate:
      case ProbedCall::kCreateExclusive:
        probed = env.ProbeCreate(situation.name, situation.access,
                                 situation.call == ProbedCall::kCreateExclusive);
        break;
      case ProbedCall::kLock:
        probed = env.ProbeLockName(situation.name);
        break;
    }
    EXPECT_EQ(env.changing_calls(), changing);
    EXPECT_EQ(env.open_handles(), handles);
    EXPECT_EQ(env.ListNames("/"), names);
    EXPECT_EQ(env.Snapshot("/"), files);

    FileHandle file = kNoFile;
    PlatformStatus called = kStatusNotSupported;
    switch (situation.call) {
      case ProbedCall::kOpen:
        called = env.OpenExisting(situation.name, situation.access, &file);
        break;
      case ProbedCall::kCreate:
        called = env.CreateTruncating(situation.name, situation.access, &file);
        break;
      case ProbedCall::kCreateExclusive:
        called = env.CreateExclusive(situation.name, situation.access, &file);
        break;
      case ProbedCall::kLock:
        called = env.LockName(situation.name, &file);
        break;
    }
    EXPECT_EQ(probed, called);
    EXPECT_EQ(called, situation.expected);
  }
}

// With a block size, the capacity counts whole blocks of each file that a
// name or a handle keeps, as a file system allocates them.
TEST(MemoryEnvTest, SpaceIsCountedInWholeBlocks) {
  MemoryEnv env;
  env.block_size = 4096;
  env.capacity = 3 * 4096 + 100;
  env.PutFile("/a", Text("ten bytes!"));
  uint64_t free = 0;
  ASSERT_EQ(env.FreeSpace("/a", &free), 0);
  EXPECT_EQ(free, 2u * 4096) << "whole blocks only";
  ASSERT_EQ(env.HardLink("/a", "/b"), 0);
  Env::SpaceFacts facts;
  ASSERT_EQ(env.SpaceOf("/b", &facts), 0);
  EXPECT_EQ(facts.block_size, 4096u);
  EXPECT_EQ(facts.allocated, 4096u);
  EXPECT_EQ(facts.links, 2u);
  ASSERT_EQ(env.SpaceOf("/absent", &facts), 0);
  EXPECT_EQ(facts.block_size, 4096u);
  EXPECT_EQ(facts.allocated, 0u);
  EXPECT_EQ(facts.links, 0u);
  EXPECT_EQ(env.SpaceOf("/none/x", &facts), kStatusPathNotFound);

  FileHandle file = kNoFile;
  ASSERT_EQ(env.CreateExclusive("/c", FileAccess{}, &file), 0);
  size_t done = 0;
  const std::string bytes(4097, 'x');
  EXPECT_EQ(env.WriteAt(file, 0, bytes.data(), bytes.size(), &done), 0) << "two blocks fit";
  EXPECT_EQ(env.WriteAt(file, 4097, bytes.data(), 5000, &done), 101);
  EXPECT_EQ(done, 8192u - 4097u) << "the rest of its second block lands";
  ASSERT_EQ(env.FreeSpace("/a", &free), 0);
  EXPECT_EQ(free, 0u);
  // A removed file still open keeps its blocks until it is closed.
  ASSERT_EQ(env.Delete("/c"), 0);
  ASSERT_EQ(env.FreeSpace("/a", &free), 0);
  EXPECT_EQ(free, 0u);
  ASSERT_EQ(env.Close(file), 0);
  ASSERT_EQ(env.FreeSpace("/a", &free), 0);
  EXPECT_EQ(free, 2u * 4096);
  ASSERT_EQ(env.Delete("/a"), 0);
  ASSERT_EQ(env.FreeSpace("/b", &free), 0);
  EXPECT_EQ(free, 2u * 4096) << "the second name keeps the file";
}

TEST(MemoryEnvTest, FullDiskLandsWhatFits) {
  MemoryEnv env;
  env.capacity = 10;
  env.PutFile("/f", Text("123456"));
  FileHandle f = Open(env, "/f");
  size_t done = 0;
  EXPECT_EQ(env.WriteAt(f, 4, "abcdefgh", 8, &done), 101);
  EXPECT_EQ(done, 6u);
  uint64_t free_bytes = 1;
  EXPECT_EQ(env.FreeSpace("/f", &free_bytes), 0);
  EXPECT_EQ(free_bytes, 0u);
}

// From the stop on, every call fails and changes nothing, and the count
// goes on.
TEST(MemoryEnvTest, StopLeavesEverythingAfterItUndone) {
  MemoryEnv env;
  env.PutFile("/f", Text("old"));
  env.StopAtCall(2);
  FileHandle f = Open(env, "/f");
  Write(env, f, 0, "n");
  size_t done = 0;
  EXPECT_EQ(env.WriteAt(f, 1, "e", 1, &done), 150);
  EXPECT_TRUE(env.stopped());
  EXPECT_EQ(env.stopped_call(), "write /f");
  EXPECT_EQ(env.Delete("/f"), 150);
  EXPECT_EQ(env.Close(f), 0);
  EXPECT_EQ(env.changing_calls(), 3);
  Bytes bytes;
  ASSERT_TRUE(env.GetFile("/f", &bytes));
  EXPECT_EQ(bytes, Text("nld"));
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

FileAccess Access(bool write, bool share_writers = false) {
  FileAccess access;
  access.write = write;
  access.share_writers = share_writers;
  return access;
}

// Windows' rules as the Windows platform presents them: sharing per open as
// CreateFileA is asked for it, no removal of a file held without sharing
// deletion, no rename over an open file, the read-only attribute of the
// file, names in any case, no exchange.
TEST(MemoryEnvTest, WindowsRulesRefuseWhatNtfsRefuses) {
  MemoryEnv env;
  env.windows_rules = true;
  env.PutFile("/b/users.dat", Text("users"));
  env.PutFile("/b/users.new", Text("new"));
  env.PutFile("/b/other.dat", Text("other"));
  FileHandle reader = kNoFile;
  FileHandle second = kNoFile;

  // Two readers that keep writers out share the file, as Windows lets
  // them; neither lets a writer in, and a writer's open keeps a new
  // reader out that does not share writing.
  ASSERT_EQ(env.OpenExisting("/b/users.dat", Access(false), &reader), 0);
  ASSERT_EQ(env.OpenExisting("/b/users.dat", Access(false), &second), 0);
  FileHandle writer = kNoFile;
  EXPECT_EQ(env.OpenExisting("/b/users.dat", Access(true, true), &writer), kStatusAccessDenied);
  EXPECT_EQ(env.Close(second), 0);
  // A reader shares deletion: the file may be renamed, but no open file is
  // renamed over.
  EXPECT_EQ(env.RenameOver("/b/users.new", "/b/users.dat"), kStatusAccessDenied);
  EXPECT_EQ(env.RenameNoReplace("/b/users.dat", "/b/users.old"), 0);
  EXPECT_EQ(env.RenameNoReplace("/b/users.old", "/b/users.dat"), 0);
  // Deleted while a reader holds it: the name is free at once, the file
  // waits aside for its last handle, where the platform renames it aside.
  env.windows_frees_deleted_names = false;
  EXPECT_EQ(env.Delete("/b/users.dat"), 0);
  EXPECT_EQ(env.KindOf("/b/users.dat"), NameKind::kMissing);
  EXPECT_EQ(env.ListNames("/b"),
            (std::vector<std::string>{"other.dat", "users.dat.4242-1.del", "users.new"}));
  EXPECT_EQ(env.RenameNoReplace("/b/users.new", "/b/users.dat"), 0);
  EXPECT_EQ(env.Close(reader), 0);
  EXPECT_EQ(env.ListNames("/b"), (std::vector<std::string>{"other.dat", "users.dat"}));
  // A power cut before the aside name's removal reached the disk keeps it.
  ASSERT_EQ(env.OpenExisting("/b/other.dat", Access(false), &reader), 0);
  env.MakeDurable();
  EXPECT_EQ(env.Delete("/b/other.dat"), 0);
  EXPECT_EQ(env.SyncFileSystem("/b"), 0);
  env.Crash(CrashKind::kPowerLoss);
  EXPECT_EQ(env.ListNames("/b"), (std::vector<std::string>{"other.dat.4242-2.del", "users.dat"}));
  env.PutFile("/b/other.dat", Text("other"));
  env.windows_frees_deleted_names = true;

  // A writer shares no deletion: neither removed nor renamed.
  ASSERT_EQ(env.OpenExisting("/b/users.dat", Access(true), &writer), 0);
  EXPECT_EQ(env.Delete("/b/users.dat"), kStatusAccessDenied);
  EXPECT_EQ(env.RenameNoReplace("/b/users.dat", "/b/users.old"), kStatusAccessDenied);
  EXPECT_EQ(env.RenameOver("/b/users.dat", "/b/other.dat"), kStatusAccessDenied);
  EXPECT_EQ(env.RenameNoReplace("/b", "/c"), kStatusAccessDenied);
  // Another spelling is the same name.
  EXPECT_EQ(env.OpenExisting("/B/USERS.DAT", Access(false), &second), kStatusAccessDenied);
  EXPECT_EQ(env.Close(writer), 0);
  EXPECT_EQ(env.OpenExisting("/B/USERS.DAT", Access(false), &second), 0);
  EXPECT_EQ(env.Close(second), 0);
  EXPECT_EQ(env.CreateExclusive("/b/Users.Dat", Access(true), &writer), kStatusAccessDenied);
  EXPECT_EQ(env.ExchangeNames("/b/users.dat", "/b/other.dat"), kStatusNotSupported);

  // The one-upgrader lock keeps out a second locker and nobody else, and
  // its file may be deleted while it is held.
  FileHandle lock = kNoFile;
  FileHandle again = kNoFile;
  ASSERT_EQ(env.LockName("/b/vantor-upgrade.lock", &lock), 0);
  EXPECT_EQ(env.LockName("/b/vantor-upgrade.lock", &again), kStatusAccessDenied);
  EXPECT_EQ(env.OpenExisting("/b/vantor-upgrade.lock", Access(true, true), &again), 0);
  EXPECT_EQ(env.Close(again), 0);
  EXPECT_EQ(env.Delete("/b/vantor-upgrade.lock"), 0);
  EXPECT_EQ(env.KindOf("/b/vantor-upgrade.lock"), NameKind::kMissing);
  env.EndProcess();
  EXPECT_EQ(env.ListNames("/b"),
            (std::vector<std::string>{"other.dat", "other.dat.4242-2.del", "users.dat"}));
}

// The read-only attribute is the file's, so its hard links share it; NTFS
// refuses writes, deletion and a rename over it, and the platform clears it
// for deletion and renames; a replacement takes it from the old file.
TEST(MemoryEnvTest, WindowsReadOnlyFilesAndTheirLinks) {
  for (bool clears : {false, true}) {
    SCOPED_TRACE(clears ? "cleared by the platform" : "as NTFS refuses");
    MemoryEnv env;
    env.windows_rules = true;
    env.windows_clears_read_only = clears;
    env.PutFile("/b/users.dat", Text("users"));
    env.PutFile("/b/users.new", Text("new"));
    env.SetReadOnly("/b/users.dat");
    ASSERT_EQ(env.HardLink("/b/users.dat", "/b/keep.1"), 0);
    FileHandle file = kNoFile;
    EXPECT_EQ(env.OpenExisting("/b/keep.1", Access(true), &file), kStatusAccessDenied);
    const PlatformStatus removal = clears ? 0 : kStatusAccessDenied;
    EXPECT_EQ(env.RenameOver("/b/users.new", "/b/users.dat"), removal);
    EXPECT_EQ(env.Delete("/b/keep.1"), removal);
    // A read-only file may be renamed itself.
    EXPECT_EQ(env.RenameNoReplace(clears ? "/b/users.dat" : "/b/keep.1", "/b/moved"), 0);

    env.PutFile("/b/old", Text("old"));
    env.SetReadOnly("/b/old");
    FileHandle old_file = kNoFile;
    FileHandle new_file = kNoFile;
    ASSERT_EQ(env.OpenExisting("/b/old", Access(false), &old_file), 0);
    ASSERT_EQ(env.CreateExclusive("/b/new", Access(true), &new_file), 0);
    EXPECT_EQ(env.CopyPermissions(old_file, new_file), 0);
    size_t done = 0;
    EXPECT_EQ(env.WriteAt(new_file, 0, "x", 1, &done), 0);
    uint32_t mode = 0;
    EXPECT_EQ(env.FileMode(new_file, &mode), 0);
    EXPECT_EQ(mode, 0444u);
    EXPECT_EQ(env.SetFileMode(new_file, 0644), 0);
    EXPECT_EQ(env.FileMode(new_file, &mode), 0);
    EXPECT_EQ(mode, 0666u);
    env.EndProcess();
  }
}

}  // namespace
}  // namespace vantor::testing
