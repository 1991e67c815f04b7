// An upgrade interrupted at any file-changing call, by a kill or a power
// cut, and then run again must leave the files one uninterrupted run leaves.
// Each rung keeps a journal that the next run recovers from; without it an
// interrupted rung would be converted a second time. VANTOR_CRASH_SWEEPS=0
// switches the sweeps off, VANTOR_SWEEP_REPORT=<file> appends every finding
// there, and VANTOR_KILL_SWEEP_STRIDE=<n> kills at every n-th call only (and
// at the last), for systems whose processes start slowly, such as Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/fault_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

const char kNow[] = "--now=2026-12-20 10:30:00";

int KillStride() {
  const char* stride = std::getenv("VANTOR_KILL_SWEEP_STRIDE");
  const int n = stride == nullptr ? 1 : std::atoi(stride);
  return n >= 1 ? n : 1;
}

bool SweepsEnabled() {
  const char* wanted = std::getenv("VANTOR_CRASH_SWEEPS");
  return wanted == nullptr || std::string(wanted) != "0";
}

// Fails the test with a count and the first findings; all of them go to the
// report file when one is asked for.
void Report(const std::string& sweep, const std::string& version, int runs,
            const std::vector<SweepFinding>& findings) {
  if (const char* path = std::getenv("VANTOR_SWEEP_REPORT")) AppendFindings(path, findings);
  std::printf("%s from %s: %zu of %d interrupted upgrades did not end as one run\n", sweep.c_str(),
              version.c_str(), findings.size(), runs);
  if (findings.empty()) return;
  std::string text = sweep + " from " + version + ": " + std::to_string(findings.size()) + " of " +
                     std::to_string(runs) + " interrupted upgrades did not end as one run";
  for (size_t i = 0; i < findings.size() && i < 12; ++i) text += "\n  " + Describe(findings[i]);
  ADD_FAILURE() << text;
}

// One start version each, so that the sweeps run side by side.
class CrashSweepTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!SweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
  }
};

// In memory: kills, power cuts, power cuts that keep part of the unsynced
// writes, and power cuts that keep some of the unsynced name changes but
// none of the unsynced bytes, at every call of a whole-ladder run; for a
// sample of the calls the run after the cut is cut in its turn at each of
// its calls, so recovery is interrupted too.
TEST_P(CrashSweepTest, PowerLossAtEveryCallEndsAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const std::string& version = GetParam();
  const SweepBoard board = MakeSweepBoard(version);
  ASSERT_GT(board.changing_calls, 0);
  // Eight or so cut recoveries keep the sweep linear in the calls of a run.
  const int stride = std::max(1, board.changing_calls / 8);
  const SweepResult result = SweepInMemory(board, stride, board.changing_calls * 4);
  Report("power-loss sweep", version, result.runs, result.findings);
}

// The whole ladder once more on platforms that take the journal's other
// ways: file systems synced one by one, originals kept by copying.
struct SweepPlatformCase {
  const char* name;
  SweepPlatform platform;
  const char* label;
};

class CrashSweepPlatformTest : public ::testing::TestWithParam<SweepPlatformCase> {};

TEST_P(CrashSweepPlatformTest, PowerLossEndsAsOneRun) {
  if (!SweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const SweepPlatformCase& c = GetParam();
  const SweepBoard board = MakeSweepBoard("1.10 A11", c.platform);
  const SweepResult result =
      SweepInMemory(board, std::max(1, board.changing_calls / 8), board.changing_calls * 4);
  Report(c.label, board.version, result.runs, result.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, CrashSweepPlatformTest,
    ::testing::Values(SweepPlatformCase{"OnThreeFileSystems", SweepPlatform::kThreeFileSystems,
                                        "power-loss sweep on three file systems"},
                      SweepPlatformCase{"WithoutHardLinks", SweepPlatform::kNoHardLinks,
                                        "power-loss sweep without hard links"}),
    [](const ::testing::TestParamInfo<SweepPlatformCase>& info) { return info.param.name; });

// Through real processes: the runner ends itself with _exit at call N, as a
// kill would, and the next run is a plain one.
TEST_P(CrashSweepTest, KillAtEveryCallEndsAsOneRun) {
  const std::string& version = GetParam();
  ScratchDir dir;
  auto run = [&](const std::vector<std::string>& rules, std::string* errors) {
    std::vector<std::string> args = {kNow};
    args.insert(args.end(), rules.begin(), rules.end());
    return RunProgram(VANTOR_FAULT_RUNNER_BIN, args, dir.path(), errors);
  };
  WriteSweepBoard(dir.path(), version);
  const Tree original = SnapshotTree(dir.path());
  const Modes original_modes = ModesOnDisk(dir.path());
  auto restore = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : original) {
      WriteFileBytes(dir / name, bytes);
      fs::permissions(dir / name, fs::perms(original_modes.at(name)), fs::perm_options::replace);
    }
  };

  std::string errors;
  ASSERT_EQ(run({"crash::100000000"}, &errors).exit_status, 0) << errors;
  int total = 0;
  ASSERT_EQ(std::sscanf(errors.c_str(), "file-changing calls: %d", &total), 1) << errors;
  const Tree expected = SnapshotTree(dir.path());
  const Modes expected_modes = ModesOnDisk(dir.path());

  std::vector<SweepFinding> findings;
  const int stride = KillStride();
  for (int call = 1; call <= total; call = call == total ? total + 1 : std::min(total, call + stride)) {
    restore();
    SweepFinding finding;
    finding.version = version;
    finding.crash = "kill";
    finding.call = call;
    RunResult killed = run({"crash::" + std::to_string(call)}, &errors);
    const std::string prefix = "crashed before file-changing call " + std::to_string(call) + ": ";
    if (killed.exit_status != kCrashExitStatus || errors.rfind(prefix, 0) != 0) {
      finding.difference = "the runner did not stop there: exit status " +
                           std::to_string(killed.exit_status) + ", " + errors;
      findings.push_back(finding);
      continue;
    }
    finding.call_text = errors.substr(prefix.size(), errors.find('\n') - prefix.size());
    RunResult next = run({}, &errors);
    finding.difference = next.exit_status != 0
                             ? "exit status " + std::to_string(next.exit_status) +
                                   " of the next run, output:\n" + next.output
                             : TreeDifference(expected, SnapshotTree(dir.path()));
    if (finding.difference.empty()) {
      finding.difference = ModeDifference(expected_modes, ModesOnDisk(dir.path()));
    }
    if (!finding.difference.empty()) findings.push_back(finding);
  }
  Report("killed sweep", version, total, findings);
}

INSTANTIATE_TEST_SUITE_P(FromEveryStartVersion, CrashSweepTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) {
                             if (c != ' ' && c != '.') name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vantor::testing
