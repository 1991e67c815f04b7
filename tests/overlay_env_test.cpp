// The dry run's platform on an in-memory board: whatever the run does
// through it, the board stays as it was, not even touched by a changing
// call, while later calls see the run's changes as the board itself would
// have shown them; space is counted in whole blocks and a write beyond the
// free space fails as a full disk does.
#include "platform/overlay_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/upgrade_driver.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/process_state.h"

namespace vantor::testing {
namespace {

constexpr FileAccess kRead{.write = false, .share_writers = true};
constexpr FileAccess kReadWrite{};

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A board in memory, and the overlay over it.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.MakeDirectories("/board/data");
    board_.SetCurrentDirectory("/board");
    board_.PutFile("/board/data/users.dat", BytesOf("old users"));
    board_.PutFile("/board/vantor.dat", BytesOf("config"));
    before_ = board_.Snapshot("/");
    names_before_ = board_.ListNames("/");
  }

  // The board is as it was, and no call that changes files reached it.
  void ExpectBoardUntouched() {
    EXPECT_EQ(board_.Snapshot("/"), before_);
    EXPECT_EQ(board_.ListNames("/"), names_before_);
    EXPECT_EQ(board_.changing_calls(), 0);
  }

  std::string Read(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(overlay_.Contents(name, &bytes)) << name;
    return bytes;
  }

  PlatformStatus Put(const std::string& name, const std::string& bytes, bool exclusive = true) {
    FileHandle file = kNoFile;
    PlatformStatus status = exclusive ? overlay_.CreateExclusive(name, kReadWrite, &file)
                                      : overlay_.CreateTruncating(name, kReadWrite, &file);
    if (status != kStatusOk) return status;
    size_t done = 0;
    status = overlay_.WriteAt(file, 0, bytes.data(), bytes.size(), &done);
    overlay_.Close(file);
    return status;
  }

  MemoryEnv board_;
  OverlayEnv overlay_{board_, nullptr, ""};
  std::vector<std::pair<std::string, Bytes>> before_;
  std::vector<std::string> names_before_;
};

TEST_F(OverlayTest, ChangesStayInTheOverlayAndLaterCallsSeeThem) {
  // Written in place: the board file's bytes come over first.
  FileHandle file = kNoFile;
  ASSERT_EQ(overlay_.OpenExisting("data/users.dat", kReadWrite, &file), kStatusOk);
  size_t done = 0;
  ASSERT_EQ(overlay_.WriteAt(file, 4, "USERS", 5, &done), kStatusOk);
  char bytes[16] = {};
  ASSERT_EQ(overlay_.ReadAt(file, 0, bytes, sizeof bytes, &done), kStatusOk);
  EXPECT_EQ(std::string(bytes, done), "old USERS");
  ASSERT_EQ(overlay_.Close(file), kStatusOk);

  ASSERT_EQ(Put("data/users.new", "new users"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("data/users.new"), NameKind::kFile);
  ASSERT_EQ(overlay_.RenameOver("data/users.new", "data/users.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("data/users.new"), NameKind::kMissing);
  EXPECT_EQ(Read("data/users.dat"), "new users");
  ASSERT_EQ(overlay_.Delete("vantor.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("vantor.dat"), NameKind::kMissing);
  EXPECT_EQ(overlay_.OpenExisting("vantor.dat", kRead, &file), kStatusFileNotFound);
  EXPECT_EQ(overlay_.Delete("vantor.dat"), kStatusFileNotFound);
  // Removed, then made afresh.
  ASSERT_EQ(Put("vantor.dat", "config 2"), kStatusOk);
  EXPECT_EQ(Read("vantor.dat"), "config 2");

  std::vector<std::string> names;
  ASSERT_EQ(overlay_.ListDirectory("data", &names), kStatusOk);
  EXPECT_EQ(names, std::vector<std::string>{"users.dat"});
  ExpectBoardUntouched();
}

TEST_F(OverlayTest, TwoSpellingsOfOneDirectoryAreOneName) {
  board_.PutSymbolicLink("/board/link", "data");
  names_before_ = board_.ListNames("/");
  ASSERT_EQ(Put("./data//scan.new", "scan"), kStatusOk);
  EXPECT_EQ(Read("/board/data/scan.new"), "scan");
  EXPECT_EQ(Read("link/scan.new"), "scan");
  FileHandle file = kNoFile;
  EXPECT_EQ(overlay_.CreateExclusive("data/scan.new", kReadWrite, &file), kStatusAccessDenied);
  ASSERT_EQ(overlay_.Delete("link/users.dat"), kStatusOk);
  EXPECT_EQ(overlay_.KindOf("/board/data/users.dat"), NameKind::kMissing);
  ExpectBoardUntouched();
}

// The whole upgrade through the overlay says what the real run says, and
// leaves the overlay's files as the real run leaves the board's.
TEST(OverlayRunTest, AWholeRunAgreesWithTheRealOneAndChangesNothing) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  for (const char* version : {"1.10 A11", "1.12 A37"}) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    WriteSweepBoard(dir.path(), version);
    MemoryEnv board;
    ASSERT_TRUE(board.LoadTree(dir.path()));
    board.SetCurrentDirectory(dir.path());
    MemoryEnv real = board;
    const int real_status = RunUpgradeIn(real);
    ASSERT_EQ(real_status, 0) << real.output;

    const auto before = board.Snapshot("/");
    const auto names = board.ListNames("/");
    OverlayEnv overlay(board, nullptr, "");
    ResetProcessState();
    SetEnv(&overlay);
    int status = 0;
    try {
      status = UpgradeDriver();
    } catch (const ProcessExit& exit) {
      status = exit.status;
    }
    SetEnv(nullptr);
    ResetProcessState();
    board.EndProcess();

    EXPECT_EQ(status, real_status);
    EXPECT_EQ(overlay.output(), real.output);
    EXPECT_EQ(board.Snapshot("/"), before);
    EXPECT_EQ(board.ListNames("/"), names);
    EXPECT_EQ(board.changing_calls(), 0);
    for (const auto& [name, bytes] : real.Snapshot(dir.path())) {
      std::string got;
      EXPECT_TRUE(overlay.Contents(dir.path() + name, &got)) << name;
      EXPECT_TRUE(got == Text(bytes)) << name << ": " << got.size() << " bytes, the run's "
                                      << bytes.size();
    }
    for (const auto& [name, bytes] : before) {
      Bytes left;
      if (!real.GetFile("/" + name, &left)) {
        EXPECT_EQ(overlay.KindOf("/" + name), NameKind::kMissing) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vantor::testing
