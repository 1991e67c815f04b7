// The upgrade started with standard input, output or error closed (a
// service manager or "vantor-upgrade <&-" does that): the files the run
// opens then get the lowest descriptors, 0, 1 and 2, which must serve as
// any other, and what the run prints must never reach them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::pair<std::string, Bytes>>;

const char kNow[] = "--now=2026-12-20 10:30:00";

// The names whose bytes differ, or that only one tree has.
std::vector<std::string> Differences(const Tree& got, const Tree& want) {
  std::map<std::string, const Bytes*> wanted;
  for (const auto& [name, bytes] : want) wanted[name] = &bytes;
  std::vector<std::string> differ;
  for (const auto& [name, bytes] : got) {
    auto it = wanted.find(name);
    if (it == wanted.end()) {
      differ.push_back(name + " (made)");
    } else if (*it->second != bytes) {
      differ.push_back(name);
    }
    if (it != wanted.end()) wanted.erase(it);
  }
  for (const auto& entry : wanted) differ.push_back(entry.first + " (missing)");
  return differ;
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

const ClosedCase kClosedCases[] = {
    {"standard input", {0}},
    {"standard output", {1}},
    {"standard error", {2}},
    {"all three", {0, 1, 2}},
};

class ClosedStandardFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                {dir_.path(), "--users", "9", "--mbases", "3", "--fbases", "3",
                                 "--per-base", "4", "--seed", "5"},
                                "/");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    original_ = SnapshotTree(dir_.path());
    plain_ = RunProgram(VANTOR_FAULT_RUNNER_BIN, {kNow}, dir_.path());
    ASSERT_EQ(plain_.exit_status, 0);
    upgraded_ = SnapshotTree(dir_.path());
  }
  void PutBack() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original_) WriteFileBytes(dir_ / name, bytes);
  }

  ScratchDir dir_;
  Tree original_;
  RunResult plain_;
  Tree upgraded_;
};

TEST_F(ClosedStandardFilesTest, UpgradeAsWithThemOpen) {
  for (const ClosedCase& c : kClosedCases) {
    SCOPED_TRACE(c.name);
    PutBack();
    const RunResult run =
        RunProgramWithClosed(VANTOR_FAULT_RUNNER_BIN, {kNow}, dir_.path(), c.closed);
    EXPECT_EQ(run.exit_status, 0);
    const bool output_closed = std::ranges::find(c.closed, 1) != c.closed.end();
    EXPECT_EQ(run.output, output_closed ? std::string() : plain_.output);
    EXPECT_EQ(Differences(SnapshotTree(dir_.path()), upgraded_), std::vector<std::string>{});
  }
}

// The program itself, as the operator starts it, with the real clock: only
// the file bases' scan files carry it (the stamp of a user new to a base).
TEST_F(ClosedStandardFilesTest, TheProgramUpgradesWithStandardInputClosed) {
  PutBack();
  const RunResult run = RunProgramWithClosed(VANTOR_UPGRADE_BIN, {}, dir_.path(), {0});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, plain_.output);
  const Tree after = SnapshotTree(dir_.path());
  ASSERT_EQ(after.size(), upgraded_.size());
  for (size_t i = 0; i < after.size(); ++i) {
    const auto& [name, bytes] = after[i];
    EXPECT_EQ(name, upgraded_[i].first);
    if (name.starts_with("data/") && name.ends_with(".scn")) {
      EXPECT_EQ(bytes.size(), upgraded_[i].second.size()) << name;
    } else {
      EXPECT_TRUE(bytes == upgraded_[i].second) << name;
    }
  }
}

}  // namespace
}  // namespace vantor::testing
