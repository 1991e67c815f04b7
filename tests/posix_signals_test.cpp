// Signals that reach a real run: SIGINT and SIGTERM in the middle of a rung
// (sent by the run to itself at a chosen call, through its real handler),
// a second one that ends it at once, and a reader of its output that goes
// away ("vantor-upgrade | head -7").
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

const char kNow[] = "--now=2026-12-20 10:30:00";

// The names a run leaves only when it did not end cleanly.
std::vector<std::string> LeftoverNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vantor-upgrade")) names.push_back(fs::relative(entry.path(), dir));
  }
  return names;
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSweepBoard(dir_.path(), "1.10 A11");
    original_ = SnapshotTree(dir_.path());
    // "crash" far beyond the last call: the runner reports the count.
    const RunResult reference = Run({"crash::100000000"});
    ASSERT_EQ(reference.exit_status, 0) << reference.output;
    ASSERT_EQ(std::sscanf(reference.error_output.c_str(), "file-changing calls: %d", &calls_), 1);
    expected_ = SnapshotTree(dir_.path());
    Restore();
  }

  RunResult Run(std::vector<std::string> rules) {
    rules.insert(rules.begin(), kNow);
    return RunProgramKeepingErrors(VANTOR_FAULT_RUNNER_BIN, rules, dir_.path());
  }

  void Restore() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original_) WriteFileBytes(dir_ / name, bytes);
  }

  ScratchDir dir_;
  Tree original_;
  Tree expected_;
  int calls_ = 0;
};

// The run rolls back the rung it is in (or ends between rungs), removes its
// journal, kept files and lock, says so in its last line and ends with 128
// + the signal's number; the next plain run climbs the rest as one run.
TEST_F(SignalTest, TheFirstSignalRollsTheRungBackAndEndsCleanly) {
  for (int part = 1; part <= 6; ++part) {
    const int call = calls_ * part / 7;
    const int signal = part % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE("signal " + std::to_string(signal) + " before call " + std::to_string(call));
    Restore();
    const RunResult run = Run({"signal::" + std::to_string(call) + ":" + std::to_string(signal)});
    EXPECT_EQ(run.exit_status, 128 + signal) << run.output << run.error_output;
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const size_t line = run.output.rfind("\nInterrupted by " + name + ": ");
    ASSERT_NE(line, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\n', line + 1), run.output.size() - 1) << run.output;
    EXPECT_NE(run.output.find("the data version is v", line), std::string::npos) << run.output;
    EXPECT_EQ(LeftoverNames(dir_.path()), std::vector<std::string>{});

    const RunResult next = Run({});
    EXPECT_EQ(next.exit_status, 0) << next.output;
    EXPECT_EQ(next.output.find("interrupted upgrade"), std::string::npos) << next.output;
    EXPECT_EQ(TreeDifference(expected_, SnapshotTree(dir_.path())), "");
  }
}

// A second signal is honoured at once, as if none were caught: the process
// ends by it, and the journal it leaves brings the next run back to the
// files of one run.
TEST_F(SignalTest, ASecondSignalEndsTheRunAtOnce) {
  const int call = calls_ / 3;
  const RunResult run = Run({"signal::" + std::to_string(call) + ":2",
                             "signal::" + std::to_string(call + 1) + ":15"});
  EXPECT_EQ(run.exit_status, 128 + SIGTERM);
  EXPECT_EQ(run.output.find("Interrupted by"), std::string::npos) << run.output;
  EXPECT_NE(LeftoverNames(dir_.path()), std::vector<std::string>{});
  const RunResult next = Run({});
  EXPECT_EQ(next.exit_status, 0) << next.output;
  EXPECT_NE(next.output.find("An interrupted upgrade"), std::string::npos) << next.output;
  EXPECT_EQ(TreeDifference(expected_, SnapshotTree(dir_.path())), "");
  EXPECT_EQ(LeftoverNames(dir_.path()), std::vector<std::string>{});
}

// Runs `program` in `dir` with its standard output a pipe that this side
// reads `lines` lines of and then closes, as "| head -7" does; the exit
// status as the shell reports it (128 + a signal that ended it).
int RunReadingLines(const std::vector<std::string>& args, const std::string& dir, int lines) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // As a shell starts it: SIGPIPE's default action, whatever this
    // process does with it.
    std::signal(SIGPIPE, SIG_DFL);
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char c = 0;
  while (lines > 0 && read(fds[0], &c, 1) == 1) {
    if (c == '\n') --lines;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SignalTest, AReaderThatStopsEarlyDoesNotEndTheRun) {
  EXPECT_EQ(RunReadingLines({VANTOR_FAULT_RUNNER_BIN, kNow}, dir_.path(), 7), 0);
  EXPECT_EQ(LeftoverNames(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(TreeDifference(expected_, SnapshotTree(dir_.path())), "");
  // And one that reads nothing at all.
  Restore();
  EXPECT_EQ(RunReadingLines({VANTOR_FAULT_RUNNER_BIN, kNow}, dir_.path(), 0), 0);
  EXPECT_EQ(TreeDifference(expected_, SnapshotTree(dir_.path())), "");
}

}  // namespace
}  // namespace vantor::testing
