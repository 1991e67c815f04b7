// The dry run in this process, on the system's platform behind a counting
// one: it never opens a board file for writing, never creates, removes,
// renames, locks or syncs one, and the run it predicts is the run that then
// happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "driver/check_run.h"
#include "driver/upgrade_driver.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// Runs the dry run and then the real upgrade in this process on one scratch board, so that the
// prediction can be compared with the outcome. Each board is built by the separate sample program,
// altered, and snapshotted before the check. The check must come first, because the upgrade
// changes the very files it predicts from.
class CheckReadOnlyTest : public InProcessTest {
 protected:
  void WriteSample(const std::string& version) {
    const RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                      {dir_.path(), "--version", version, "--users", "9",
                                       "--mbases", "2", "--fbases", "2", "--seed", "5"},
                                      dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.output;
  }
};

TEST_F(CheckReadOnlyTest, NoBoardFileIsOpenedForWritingAndTheRunIsAsPredicted) {
  struct Board {
    std::string version;
    std::function<void(const ScratchDir&)> change;
  };
  const Board boards[] = {
      {"1.10 A11", [](const ScratchDir&) {}},
      {"1.12 A19", [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); }},
      {"1.12 A37",
       [](const ScratchDir& d) {
         // A directory takes the name, so no plain file can be made there; remove_all clears
         // whatever held it before.
         fs::remove_all(d / "data/users.new");
         fs::create_directory(d / "data/users.new");
       }},
  };
  for (const Board& board : boards) {
    SCOPED_TRACE(board.version);
    // All boards share dir_, so what the previous upgrade left must go before the next sample.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    WriteSample(board.version);
    board.change(dir_);
    // Taken after the board's change, so that only the check's own effects could make a
    // difference.
    const std::vector<TreeEntry> before = SnapshotTreeState(dir_.path());
    ResetProcessState();
    env_.calls.clear();
    env_.changing_calls = 0;
    env_.output.clear();

    PredictedRun predicted;
    RunCheck(CheckFormat::kJson, &predicted);
    EXPECT_EQ(env_.calls["open for writing"], 0);
    EXPECT_EQ(env_.changing_calls, 0);
    for (const char* call : {"create", "write", "truncate", "delete", "rename", "link", "lock",
                             "permissions", "setmode", "setowner"}) {
      EXPECT_EQ(env_.calls[call], 0) << call;
    }
    EXPECT_EQ(SnapshotTreeState(dir_.path()), before);
    EXPECT_EQ(env_.output.rfind("{\"board\":", 0), 0u) << env_.output;

    ResetProcessState();
    // Drops the JSON report; what is compared below is the upgrade's output alone.
    env_.output.clear();
    const int status = UpgradeDriver();
    EXPECT_EQ(predicted.output, env_.output);
    EXPECT_EQ(predicted.exit_status, status);
    const Bytes config = ReadFileBytes(dir_ / "vantor.dat");
    // The first byte is the text's length, capped at 8: with 8 there, bytes 1 to 8 give "1.12
    // A39".
    EXPECT_EQ(predicted.data_version,
              std::string(config.begin() + 1, config.begin() + 1 + std::min<int>(config[0], 8)));
  }
}

}  // namespace
}  // namespace vantor::testing
