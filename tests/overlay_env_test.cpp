// The dry run's platform on an in-memory board: whatever the run does
// through it, the board stays as it was, not even touched by a changing
// call, while later calls see the run's changes as the board itself would
// have shown them; space is counted in whole blocks and a write beyond the
// free space fails as a full disk does.
#include "platform/overlay_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/upgrade_driver.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

constexpr FileAccess kRead{.write = false, .share_writers = true};
constexpr FileAccess kReadWrite{};

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Bytes that differ from their neighbours, `seed` telling files apart.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + seed * 17) & 0xFF);
  return bytes;
}

// Makes `name` (afresh, or emptied when `exclusive` is false) holding `bytes`.
PlatformStatus Put(Env& env, const std::string& name, const std::string& bytes,
                   bool exclusive = true) {
  FileHandle file = kNoFile;
  PlatformStatus status = exclusive ? env.CreateExclusive(name, kReadWrite, &file)
                                    : env.CreateTruncating(name, kReadWrite, &file);
  if (status != kStatusOk) return status;
  size_t done = 0;
  status = env.WriteAt(file, 0, bytes.data(), bytes.size(), &done);
  env.Close(file);
  return status;
}

// The board as it was before the overlay: its bytes and names.
struct BoardState {
  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<std::string> names;
  bool operator==(const BoardState&) const = default;
};

BoardState StateOf(const MemoryEnv& board) { return {board.Snapshot("/"), board.ListNames("/")}; }

// A board in memory, and the overlay over it.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.MakeDirectories("/board/data");
    board_.MakeDirectories("/board/msgs");
    board_.SetCurrentDirectory("/board");
    board_.PutFile("/board/data/users.dat", BytesOf("old users"));
    board_.PutFile("/board/vantor.dat", BytesOf("config"));
    Env::SpaceFacts facts;
    board_.SpaceOf("/board/data", &facts);
    block_ = facts.block_size;
    board_.free_space = 100 * block_;
    Remember();
  }

  // What the board file `name` takes on its disk.
  uint64_t Allocated(const std::string& name) {
    Env::SpaceFacts facts;
    board_.SpaceOf(name, &facts);
    return facts.allocated;
  }

  void Remember() { before_ = StateOf(board_); }

  // The board is as it was, and no call that changes files reached it.
  void ExpectBoardUntouched() const {
    EXPECT_TRUE(StateOf(board_) == before_);
    EXPECT_EQ(board_.changing_calls(), 0);
  }

  std::string Read(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(overlay_.Contents(name, &bytes)) << name;
    return bytes;
  }

  int64_t Taken() const {
    const std::vector<OverlaySpace> spaces = overlay_.Space();
    return spaces.empty() ? 0 : spaces.front().taken_now;
  }

  MemoryEnv board_;
  OverlayEnv overlay_{board_, nullptr, ""};
  BoardState before_;
  uint64_t block_ = 0;
};

TEST_F(OverlayTest, ChangesStayInTheOverlayAndLaterCallsSeeThem) {
  std::vector<OverlayEvent> events;
  overlay_.listener = [&](const OverlayEvent& event) { events.push_back(event); };
  // Written in place: the board file's bytes come over first.
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay_.OpenExisting("data/users.dat", kReadWrite, &file), kStatusOk);
  size_t done = 0;
  ASSERT_EQ(overlay_.WriteAt(file, 4, "USERS", 5, &done), kStatusOk);
  char bytes[16] = {};
  ASSERT_EQ(overlay_.ReadAt(file, 0, bytes, sizeof bytes, &done), kStatusOk);
  EXPECT_EQ(std::string(bytes, done), "old USERS");
  ASSERT_EQ(overlay_.Close(file), kStatusOk);

  ASSERT_EQ(Put(overlay_, "data/users.new", "new users"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("data/users.new"), NameKind::kFile);
  ASSERT_EQ(overlay_.RenameOver("data/users.new", "data/users.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("data/users.new"), NameKind::kMissing);
  EXPECT_EQ(Read("data/users.dat"), "new users");
  int64_t length = 0;
  EXPECT_EQ(overlay_.KindAndLengthOf("data/users.dat", &length), NameKind::kFile);
  EXPECT_EQ(length, 9);
  ASSERT_EQ(overlay_.Delete("vantor.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("vantor.dat"), NameKind::kMissing);
  EXPECT_EQ(overlay_.OpenExisting("vantor.dat", kRead, &file), kStatusFileNotFound);
  EXPECT_EQ(overlay_.Delete("vantor.dat"), kStatusFileNotFound);
  // Removed, then made afresh.
  ASSERT_EQ(Put(overlay_, "vantor.dat", "config 2"), kStatusOk);
  EXPECT_EQ(Read("vantor.dat"), "config 2");
  overlay_.WriteOutput("DONE\n");

  std::vector<std::string> names;
  ASSERT_EQ(overlay_.ListDirectory("data", &names), kStatusOk);
  EXPECT_EQ(names, std::vector<std::string>{"users.dat"});
  ExpectBoardUntouched();

  // What the report reads: each open with what it found and did.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].kind, OverlayEvent::Kind::kOpened);
  EXPECT_TRUE(events[0].existed);
  EXPECT_EQ(events[1].kind, OverlayEvent::Kind::kClosed);
  EXPECT_EQ(events[1].read, 9u);
  EXPECT_EQ(events[1].length, 9u);
  EXPECT_TRUE(events[1].written);
  EXPECT_EQ(events[2].kind, OverlayEvent::Kind::kCreated);
  EXPECT_FALSE(events[2].existed);
  EXPECT_EQ(events.back().kind, OverlayEvent::Kind::kOutput);
  EXPECT_EQ(overlay_.output(), "DONE\n");
  EXPECT_TRUE(board_.output.empty());
}

TEST_F(OverlayTest, TwoSpellingsOfOneDirectoryAreOneName) {
  board_.PutSymbolicLink("/board/link", "data");
  Remember();
  ASSERT_EQ(Put(overlay_, "./data//scan.new", "scan"), kStatusOk);
  EXPECT_EQ(Read("/board/data/scan.new"), "scan");
  EXPECT_EQ(Read("link/scan.new"), "scan");
  FileHandle file = kNoFile;
  EXPECT_EQ(overlay_.CreateExclusive("data/scan.new", kReadWrite, &file), kStatusAccessDenied);
  ASSERT_EQ(overlay_.Delete("link/users.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("/board/data/users.dat"), NameKind::kMissing);
  // A board link followed to a file the overlay replaced leads to the new
  // file; removed, to none.
  board_.PutSymbolicLink("/board/config-link", "vantor.dat");
  ASSERT_EQ(Put(overlay_, "vantor.new", "new config"), kStatusOk);
  ASSERT_EQ(overlay_.RenameOver("vantor.new", "vantor.dat"), kStatusOk);
  EXPECT_EQ(Read("config-link"), "new config");
  EXPECT_TRUE(overlay_.IsSymbolicLink("config-link"));
  EXPECT_EQ(overlay_.ResolveLinks("config-link"), "/board/vantor.dat");
  ASSERT_EQ(overlay_.Delete("vantor.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("config-link"), NameKind::kMissing);
  EXPECT_TRUE(overlay_.IsSymbolicLink("config-link"));
}

TEST_F(OverlayTest, HardLinksShareBytesAndExchangeSwaps) {
  // The journal keeps an original by a second name; writing the file in
  // place changes what both names read.
  ASSERT_EQ(overlay_.HardLink("data/users.dat", "data/users.keep"), kStatusOk);
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay_.OpenExisting("data/users.dat", kReadWrite, &file), kStatusOk);
  size_t done = 0;
  ASSERT_EQ(overlay_.WriteAt(file, 0, "OLD", 3, &done), kStatusOk);
  ASSERT_EQ(overlay_.Close(file), kStatusOk);
  EXPECT_EQ(Read("data/users.keep"), "OLD users");
  // Replaced: the second name keeps the old file.
  ASSERT_EQ(Put(overlay_, "data/users.new", "new"), kStatusOk);
  ASSERT_EQ(overlay_.RenameOver("data/users.new", "data/users.dat"), kStatusOk);
  EXPECT_EQ(Read("data/users.keep"), "OLD users");
  FileIdentity kept;
  FileIdentity board_file;
  ASSERT_EQ(overlay_.IdentityOf("data/users.keep", &kept), kStatusOk);
  ASSERT_EQ(board_.IdentityOf("data/users.dat", &board_file), kStatusOk);
  EXPECT_EQ(kept, board_file);
  FileIdentity made;
  ASSERT_EQ(overlay_.IdentityOf("data/users.dat", &made), kStatusOk);
  EXPECT_NE(made, board_file);

  ASSERT_EQ(overlay_.ExchangeNames("data/users.dat", "data/users.keep"), kStatusOk);
  EXPECT_EQ(Read("data/users.dat"), "OLD users");
  EXPECT_EQ(Read("data/users.keep"), "new");

  overlay_.exchange_supported = false;
  overlay_.hard_links_supported = false;
  EXPECT_EQ(overlay_.ExchangeNames("data/users.dat", "data/users.keep"), kStatusNotSupported);
  EXPECT_EQ(overlay_.HardLink("vantor.dat", "vantor.keep"), kStatusNotSupported);
  ExpectBoardUntouched();
}

// The overlay refuses what the board itself would refuse, with the board's
// own status: each case runs on the overlay and on a copy of the board.
TEST_F(OverlayTest, RefusesWhatTheBoardWouldRefuse) {
  board_.MakeDirectories("/board/data/users.new");
  board_.MakeDirectories("/board/locked");
  board_.PutFile("/board/locked/file", BytesOf("x"));
  board_.SetReadOnly("/board/locked");
  board_.PutFile("/board/data/readonly.dat", BytesOf("r"));
  board_.SetReadOnly("/board/data/readonly.dat");
  board_.PutSymbolicLink("/board/data/dangling", "nowhere");
  Remember();
  struct Case {
    const char* what;
    std::function<PlatformStatus(Env&)> call;
  };
  auto create = [](const std::string& name, bool exclusive) {
    return [=](Env& env) {
      FileHandle file = kNoFile;
      const PlatformStatus status = exclusive ? env.CreateExclusive(name, kReadWrite, &file)
                                              : env.CreateTruncating(name, kReadWrite, &file);
      if (status == kStatusOk) env.Close(file);
      return status;
    };
  };
  auto open = [](const std::string& name, FileAccess access) {
    return [=](Env& env) {
      FileHandle file = kNoFile;
      const PlatformStatus status = env.OpenExisting(name, access, &file);
      if (status == kStatusOk) env.Close(file);
      return status;
    };
  };
  const Case cases[] = {
      {"a directory in place of a new file", create("data/users.new", true)},
      {"a directory emptied", create("data/users.new", false)},
      {"an existing name made afresh", create("vantor.dat", true)},
      {"a name in a missing directory", create("nodir/users.new", true)},
      {"a name in a directory that takes none", create("locked/new", true)},
      {"a file emptied in a directory that takes none", create("locked/file", false)},
      {"a file that refuses writes, emptied", create("data/readonly.dat", false)},
      {"a link made afresh", create("data/dangling", true)},
      {"a missing file opened", open("data/missing.dat", kRead)},
      {"a file opened in a missing directory", open("nodir/users.dat", kRead)},
      {"a directory opened", open("data", kRead)},
      {"a file that refuses writes, opened for writing", open("data/readonly.dat", kReadWrite)},
      {"a link opened without following", open("data/dangling", FileAccess{.follow_links = false})},
      {"a missing file removed", [](Env& env) { return env.Delete("data/missing.dat"); }},
      {"a directory removed", [](Env& env) { return env.Delete("data"); }},
      {"a file removed where names stay", [](Env& env) { return env.Delete("locked/file"); }},
      {"a missing file renamed", [](Env& env) { return env.RenameOver("data/none", "data/x"); }},
      {"a file of a missing directory renamed",
       [](Env& env) { return env.RenameOver("nodir/none", "data/x"); }},
      {"a file renamed into a missing directory",
       [](Env& env) { return env.RenameOver("vantor.dat", "nodir/x"); }},
      {"a file renamed over a directory",
       [](Env& env) { return env.RenameOver("vantor.dat", "data/users.new"); }},
      {"a file renamed onto a taken name",
       [](Env& env) { return env.RenameNoReplace("vantor.dat", "data/users.dat"); }},
      {"a file renamed out of a directory that takes no names",
       [](Env& env) { return env.RenameOver("locked/file", "data/x"); }},
      {"a file renamed to another file system",
       [](Env& env) { return env.RenameOver("vantor.dat", "msgs/x"); }},
      {"a second name that is taken",
       [](Env& env) { return env.HardLink("vantor.dat", "data/users.dat"); }},
      {"a second name on another file system",
       [](Env& env) { return env.HardLink("vantor.dat", "msgs/x"); }},
      {"a missing file exchanged",
       [](Env& env) { return env.ExchangeNames("vantor.dat", "data/none"); }},
      {"a renamed file renamed again",
       [](Env& env) {
         env.RenameOver("vantor.dat", "vantor.old");
         return env.RenameOver("vantor.dat", "vantor.new");
       }},
      {"a removed name made afresh",
       [&](Env& env) {
         env.Delete("data/users.dat");
         return create("data/users.dat", true)(env);
       }},
  };
  board_.SetFileSystem("/board/msgs", 2);
  Remember();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnv copy = board_;
    OverlayEnv overlay(board_, nullptr, "");
    EXPECT_EQ(c.call(overlay), c.call(copy));
  }
  ExpectBoardUntouched();
}

// Locks: the board says whether another process holds one; the run's own
// handles keep each other out as on the board; the lock file the run makes
// is the overlay's alone.
TEST_F(OverlayTest, LocksAreAskedOfTheBoardAndNeverTaken) {
  FileHandle lock = kNoFile;
  ASSERT_EQ(overlay_.LockName("vantor-upgrade.lock", &lock), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("vantor-upgrade.lock"), NameKind::kFile);
  FileHandle second = kNoFile;
  EXPECT_EQ(overlay_.LockName("vantor-upgrade.lock", &second), kStatusAccessDenied);
  EXPECT_EQ(overlay_.Delete("vantor-upgrade.lock"), kStatusOk);
  EXPECT_EQ(overlay_.Close(lock), kStatusOk);

  FileHandle mine = kNoFile;
  ASSERT_EQ(overlay_.OpenExisting("vantor.dat", kReadWrite, &mine), kStatusOk);
  FileHandle again = kNoFile;
  EXPECT_EQ(overlay_.OpenExisting("vantor.dat", kRead, &again), kStatusAccessDenied);
  overlay_.Close(mine);
  ExpectBoardUntouched();

  // Another process reads "data/users.dat" and keeps writers out.
  FileHandle other = kNoFile;
  ASSERT_EQ(board_.OpenExisting("data/users.dat", FileAccess{.write = false}, &other), kStatusOk);
  EXPECT_EQ(overlay_.OpenExisting("data/users.dat", kReadWrite, &mine), kStatusAccessDenied);
  FileHandle created = kNoFile;
  EXPECT_EQ(overlay_.CreateTruncating("data/users.dat", kReadWrite, &created), kStatusAccessDenied);
  board_.Close(other);
  EXPECT_EQ(Read("data/users.dat"), "old users");
  EXPECT_EQ(board_.changing_calls(), 0);
}

// Beyond its budget the overlay keeps bytes in chunks of one scratch file,
// made once, nameless at once, reused as files go; the bytes read back are
// the bytes written.
TEST_F(OverlayTest, BytesBeyondTheBudgetGoToAScratchFile) {
  board_.free_space = uint64_t{1} << 40;
  MemoryEnv scratch;
  scratch.MakeDirectories("/tmp");
  OverlayEnv overlay(board_, &scratch, "/tmp");
  overlay.memory_budget = 100 * 1024;
  const size_t big = 1536 * 1024 + 123;
  for (unsigned round = 0; round < 3; ++round) {
    for (unsigned n = 0; n < 3; ++n) {
      const std::string name = "data/big" + std::to_string(n);
      ASSERT_EQ(Put(overlay, name, Pattern(big, round * 3 + n), false), kStatusOk);
    }
    for (unsigned n = 0; n < 3; ++n) {
      std::string bytes;
      ASSERT_TRUE(overlay.Contents("data/big" + std::to_string(n), &bytes));
      EXPECT_TRUE(bytes == Pattern(big, round * 3 + n)) << round << " " << n;
    }
  }
  // A file written piece by piece, out of order, with a hole.
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay.CreateExclusive("data/pieces", kReadWrite, &file), kStatusOk);
  const std::string tail = Pattern(200000, 7);
  size_t done = 0;
  ASSERT_EQ(overlay.WriteAt(file, 300000, tail.data(), tail.size(), &done), kStatusOk);
  ASSERT_EQ(overlay.WriteAt(file, 10, "head", 4, &done), kStatusOk);
  ASSERT_EQ(overlay.Truncate(file, 400000), kStatusOk);
  overlay.Close(file);
  std::string expected(400000, '\0');
  expected.replace(10, 4, "head");
  expected.replace(300000, 100000, tail.substr(0, 100000));
  std::string bytes;
  ASSERT_TRUE(overlay.Contents("data/pieces", &bytes));
  EXPECT_TRUE(bytes == expected);

  EXPECT_LE(overlay.peak_memory(), overlay.memory_budget + 64 * 1024);
  EXPECT_GT(overlay.scratch_chunks(), 0u);
  // Three files' chunks, not nine: freed chunks were taken again.
  EXPECT_LE(overlay.scratch_chunks(), 3 * (big / (64 * 1024) + 1) + 8);
  EXPECT_EQ(scratch.ListNames("/tmp"), std::vector<std::string>{});
  ExpectBoardUntouched();
}

TEST_F(OverlayTest, WithoutAScratchFileTheBytesStayInMemory) {
  board_.free_space = uint64_t{1} << 40;
  MemoryEnv scratch;  // no such directory: the scratch file cannot be made
  OverlayEnv overlay(board_, &scratch, "/missing");
  overlay.memory_budget = 1024;
  ASSERT_EQ(Put(overlay, "data/big", Pattern(300000, 1)), kStatusOk);
  std::string bytes;
  ASSERT_TRUE(overlay.Contents("data/big", &bytes));
  EXPECT_TRUE(bytes == Pattern(300000, 1));
  EXPECT_EQ(overlay.scratch_chunks(), 0u);
}

// Space as the file system hands it out: whole blocks per file, a board
// file's blocks freed only with its last name. In units of the block the
// board reports, whatever it is.
TEST_F(OverlayTest, SpaceIsCountedInWholeBlocks) {
  const auto block = static_cast<int64_t>(block_);
  ASSERT_EQ(Put(overlay_, "data/one", "x"), kStatusOk);
  EXPECT_EQ(Taken(), block);
  ASSERT_EQ(Put(overlay_, "data/two", std::string(block_ + 1, 'y')), kStatusOk);
  EXPECT_EQ(Taken(), 3 * block);
  ASSERT_EQ(overlay_.Delete("data/two"), kStatusOk);
  EXPECT_EQ(Taken(), block);
  EXPECT_EQ(overlay_.Space().front().peak, 3 * block);
  overlay_.ResetPeaks();
  EXPECT_EQ(overlay_.Space().front().peak, block);
  EXPECT_EQ(overlay_.Space().front().directory, "data/");
  EXPECT_EQ(overlay_.Space().front().block_size, block_);
  EXPECT_EQ(overlay_.Space().front().free_at_start, 100 * block_);
  uint64_t free = 0;
  ASSERT_EQ(overlay_.FreeSpace("data/one", &free), kStatusOk);
  EXPECT_EQ(free, 99 * block_);

  // A board file kept by a second name holds its blocks when replaced;
  // gone with its last name, it gives them back.
  const auto users = static_cast<int64_t>(Allocated("data/users.dat"));
  ASSERT_EQ(overlay_.HardLink("data/users.dat", "data/users.keep"), kStatusOk);
  ASSERT_EQ(Put(overlay_, "data/users.new", std::string(2 * block_, 'n')), kStatusOk);
  ASSERT_EQ(overlay_.RenameOver("data/users.new", "data/users.dat"), kStatusOk);
  EXPECT_EQ(Taken(), 3 * block);
  ASSERT_EQ(overlay_.Delete("data/users.keep"), kStatusOk);
  EXPECT_EQ(Taken(), 3 * block - users);
  // Emptied in place, a board file gives back its blocks at once.
  const auto config = static_cast<int64_t>(Allocated("vantor.dat"));
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay_.CreateTruncating("vantor.dat", kReadWrite, &file), kStatusOk);
  overlay_.Close(file);
  EXPECT_EQ(Taken(), 3 * block - users - config);
  ExpectBoardUntouched();
}

TEST_F(OverlayTest, AWriteBeyondTheFreeSpaceFailsAsAFullDisk) {
  board_.free_space = 3 * block_;
  std::vector<OverlayEvent> short_of_space;
  overlay_.listener = [&](const OverlayEvent& event) {
    if (event.kind == OverlayEvent::Kind::kSpaceShort) short_of_space.push_back(event);
  };
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay_.CreateExclusive("data/users.new", kReadWrite, &file), kStatusOk);
  const std::string bytes(5 * block_, 'u');
  size_t done = 0;
  ASSERT_EQ(overlay_.WriteAt(file, 0, bytes.data(), 1, &done), kStatusOk);
  // What fits lands: the rest of the first block and two more.
  EXPECT_EQ(overlay_.WriteAt(file, 1, bytes.data(), bytes.size(), &done), kStatusWriteFailed);
  EXPECT_EQ(done, 3 * block_ - 1);
  EXPECT_EQ(overlay_.WriteAt(file, static_cast<int64_t>(3 * block_), bytes.data(), 1, &done),
            kStatusWriteFailed);
  EXPECT_EQ(done, 0u);
  // Within the blocks it holds, a file is still written.
  EXPECT_EQ(overlay_.WriteAt(file, 0, bytes.data(), 1, &done), kStatusOk);
  overlay_.Close(file);
  ASSERT_EQ(short_of_space.size(), 2u);
  EXPECT_EQ(short_of_space[0].name, "data/users.new");
  uint64_t free = 1;
  ASSERT_EQ(overlay_.FreeSpace("data", &free), kStatusOk);
  EXPECT_EQ(free, 0u);
  // Freed by the board file it replaces, the space is there again.
  const uint64_t users = Allocated("data/users.dat");
  ASSERT_EQ(overlay_.RenameOver("data/users.new", "data/users.dat"), kStatusOk);
  EXPECT_EQ(Put(overlay_, "data/more", std::string(users, 'm')), kStatusOk);
  EXPECT_EQ(Put(overlay_, "data/less", "m"), kStatusWriteFailed);
  ExpectBoardUntouched();
}

// --- Whole runs ----------------------------------------------------------------

struct RunOutcome {
  int status = 0;
  std::string output;
};

RunOutcome RunThrough(MemoryEnv& board, OverlayEnv& overlay) {
  ResetProcessState();
  SetEnv(&overlay);
  RunOutcome outcome;
  try {
    outcome.status = UpgradeDriver();
  } catch (const ProcessExit& exit) {
    outcome.status = exit.status;
  }
  SetEnv(nullptr);
  ResetProcessState();
  outcome.output = overlay.output();
  board.EndProcess();
  return outcome;
}

// The upgrade through the overlay prints what the real run prints, ends
// with its status and leaves the files it leaves, and the board sees no
// change; `prepare` gives both boards the same state of other processes.
void ExpectRunAgrees(MemoryEnv& board, const std::string& root,
                     const std::function<void(MemoryEnv&)>& prepare = {}) {
  MemoryEnv real = board;
  if (prepare) prepare(real);
  const int real_status = RunUpgradeIn(real);
  const BoardState before = StateOf(board);
  if (prepare) prepare(board);
  // Counted since the process that made the board (a crash resets the one
  // count, not the other).
  const int changes_before = board.changing_calls() - board.calls["lock"];
  OverlayEnv overlay(board, nullptr, "");
  const RunOutcome predicted = RunThrough(board, overlay);
  EXPECT_EQ(predicted.status, real_status);
  EXPECT_EQ(predicted.output, real.output);
  EXPECT_TRUE(StateOf(board) == before);
  // A lock file a killed run left is asked about by taking its lock for an
  // instant where the platform has no question of its own for it: counted
  // as a change, it changes nothing.
  EXPECT_EQ(board.changing_calls() - board.calls["lock"], changes_before);
  std::vector<std::string> left;
  for (const auto& [name, bytes] : real.Snapshot(root)) {
    left.push_back(name);
    std::string got;
    EXPECT_TRUE(overlay.Contents(root + name, &got)) << name;
    EXPECT_TRUE(got == Text(bytes)) << name << ": " << got.size() << " bytes, the run's "
                                    << bytes.size();
  }
  for (const auto& [name, bytes] : board.Snapshot(root)) {
    if (std::find(left.begin(), left.end(), name) == left.end()) {
      EXPECT_EQ(overlay.KindOf(root + name), NameKind::kMissing) << name;
    }
  }
}

MemoryEnv LoadedBoard(const ScratchDir& dir) {
  MemoryEnv board;
  if (!board.LoadTree(dir.path())) ADD_FAILURE() << "cannot load " << dir.path();
  board.SetCurrentDirectory(dir.path());
  return board;
}

TEST(OverlayRunTest, EveryStartVersionAgreesWithTheRealRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  for (const std::string& version : StartVersions()) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    WriteSweepBoard(dir.path(), version);
    MemoryEnv board = LoadedBoard(dir);
    ExpectRunAgrees(board, dir.path());
  }
}

// Boards that end a run early or take it another way: directories where
// the steps expect files, a stale new file, a directory that takes no
// names, a base directory that is not there, locks other processes hold,
// a file system without hard links.
TEST(OverlayRunTest, DamagedBoardsAgreeWithTheRealRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  ScratchDir dir;
  WriteSweepBoard(dir.path(), "1.10 A11");
  const std::string root = dir.path();
  for (const char* name : {"data/theme.dat", "data/users.dat", "data/users.new", "vantor.new",
                           "msgs/mbase002.scn", "msgs/mbase002.newscn", "data/newgroups.temp"}) {
    SCOPED_TRACE(std::string("a directory at ") + name);
    MemoryEnv board = LoadedBoard(dir);
    board.MakeDirectories(root + name);
    ExpectRunAgrees(board, root);
  }
  {
    SCOPED_TRACE("a stale new file");
    MemoryEnv board = LoadedBoard(dir);
    board.PutFile(root + "data/users.new", BytesOf("stale"));
    ExpectRunAgrees(board, root);
  }
  {
    SCOPED_TRACE("a data directory that takes no names");
    MemoryEnv board = LoadedBoard(dir);
    board.SetReadOnly(root + "data");
    ExpectRunAgrees(board, root);
  }
  const struct {
    const char* name;
    FileAccess access;
  } locks[] = {
      {"data/mbases.dat", kRead},
      {"msgs/mbase002.scn", FileAccess{.write = false}},
      {"data/users.dat", FileAccess{.write = false}},
  };
  for (const auto& lock : locks) {
    SCOPED_TRACE(std::string("a lock held on ") + lock.name);
    MemoryEnv board = LoadedBoard(dir);
    ExpectRunAgrees(board, root, [&](MemoryEnv& env) {
      FileHandle held = kNoFile;
      env.OpenExisting(root + lock.name, lock.access, &held);
    });
  }
  {
    SCOPED_TRACE("no hard links");
    MemoryEnv board = LoadedBoard(dir);
    board.hard_links_supported = false;
    MemoryEnv real = board;
    const int real_status = RunUpgradeIn(real);
    OverlayEnv overlay(board, nullptr, "");
    overlay.hard_links_supported = false;
    const RunOutcome predicted = RunThrough(board, overlay);
    EXPECT_EQ(predicted.status, real_status);
    EXPECT_EQ(predicted.output, real.output);
    EXPECT_EQ(board.changing_calls(), 0);
  }
  ScratchDir no_base_dir;
  WriteSweepBoard(no_base_dir.path(), "1.10 A11");
  std::filesystem::remove_all(no_base_dir.path() + "msgs");
  {
    SCOPED_TRACE("a base directory that is not there");
    MemoryEnv board = LoadedBoard(no_base_dir);
    ExpectRunAgrees(board, no_base_dir.path());
  }
}

// A run killed part way leaves a journal (or a board between two steps of
// a replacement); the next run recovers, and its dry run says so.
TEST(OverlayRunTest, BoardsOfKilledRunsAgreeWithTheRealRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  ScratchDir dir;
  WriteSweepBoard(dir.path(), "1.10 A11");
  const MemoryEnv image = LoadedBoard(dir);
  MemoryEnv plain = image;
  ASSERT_EQ(RunUpgradeIn(plain), 0);
  const int calls = plain.changing_calls();
  ASSERT_GT(calls, 10);
  for (int cut = 1; cut < calls; cut += calls / 10) {
    SCOPED_TRACE("killed at call " + std::to_string(cut));
    MemoryEnv board = image;
    board.StopAtCall(cut);
    RunUpgradeIn(board);
    board.Crash(CrashKind::kKill);
    ExpectRunAgrees(board, dir.path());
  }
}

// On a real directory: the dry run through the system's own platform leaves
// every name, byte, mode and time as it was, spills to a scratch file that
// leaves no name behind, and the real upgrade run afterwards prints what it
// predicted and leaves the files it held at its end.
TEST(OverlayRunTest, OnRealFilesThePredictionIsTheRun) {
  for (const std::string version : {"1.10 A11", "1.12 A37"}) {
    SCOPED_TRACE(version);
    ScratchDir board;
    ScratchDir scratch;
    WriteSweepBoard(board.path(), version);
    const std::vector<TreeEntry> before = SnapshotTreeState(board.path());
    Env& system = SystemEnvInstance();
    auto overlay = std::make_unique<OverlayEnv>(system, &system, scratch.path());
    overlay->memory_budget = 16 * 1024;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(board.path());
    ResetProcessState();
    SetEnv(overlay.get());
    const int predicted = UpgradeDriver();
    SetEnv(nullptr);
    ResetProcessState();
    std::filesystem::current_path(saved);
    EXPECT_EQ(SnapshotTreeState(board.path()), before);
    EXPECT_GT(overlay->scratch_chunks(), 0u);
#ifndef _WIN32
    // Nameless from its first moment; Windows lets the name go only once
    // the file is closed.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
#endif

    const RunResult real = RunUpgrade(board.path());
    EXPECT_EQ(predicted, real.exit_status);
    EXPECT_EQ(overlay->output(), real.output);
    for (const auto& [name, bytes] : SnapshotTree(board.path())) {
      std::string got;
      EXPECT_TRUE(overlay->Contents(board.path() + name, &got)) << name;
      EXPECT_TRUE(got == Text(bytes)) << name;
    }
    overlay.reset();
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

}  // namespace
}  // namespace vantor::testing
