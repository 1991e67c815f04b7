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
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/crash_sweep.h"

namespace vantor::testing {
namespace {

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
    if (!CrashSweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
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

// The same under Windows' rules, where no file open for writing is renamed
// or deleted, no open file is renamed over, read-only files refuse writes,
// and names cannot be exchanged: every way the journal takes there must
// hold as well, with read-only board files among those it keeps.
TEST_P(CrashSweepTest, PowerLossUnderWindowsRulesEndsAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const std::string& version = GetParam();
  if (!WindowsRulesSweepFrom(version)) GTEST_SKIP() << "VANTOR_WINDOWS_RULES_START_VERSIONS";
  const SweepBoard board = MakeSweepBoard(version, SweepPlatform::kWindowsRules);
  const SweepResult result =
      SweepInMemory(board, std::max(1, board.changing_calls / 8), board.changing_calls * 4);
  Report("power-loss sweep under Windows rules", version, result.runs, result.findings);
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
  if (!CrashSweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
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
  const SweepResult result = SweepKilled(VANTOR_FAULT_RUNNER_BIN, version, {}, KillSweepStride());
  Report("killed sweep", version, result.runs, result.findings);
}

INSTANTIATE_TEST_SUITE_P(FromEveryStartVersion, CrashSweepTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return VersionTestName(info.param);
                         });

// The runs that end otherwise than with the last stamp, from each start
// version where the ending applies: a rung ended by a step without its
// stamp keeps its files, one ended by a failure is rolled back. Interrupted
// anywhere in that ending, and (in memory) interrupted again in the
// recovery that follows, the next run ends as one run did.
struct EndingCase {
  SweepEnding ending;
  std::string version;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
  *out << c.ending.name << " from " << c.version;
}

std::vector<EndingCase> EndingCases() {
  std::vector<EndingCase> cases;
  for (const SweepEnding& ending : UnhappyEndings()) {
    for (const std::string& version : StartVersions()) {
      if (ending.versions.empty() || std::find(ending.versions.begin(), ending.versions.end(),
                                               version) != ending.versions.end()) {
        cases.push_back({ending, version});
      }
    }
  }
  return cases;
}

class EndingSweepTest : public ::testing::TestWithParam<EndingCase> {
 protected:
  void SetUp() override {
    if (!CrashSweepsEnabled()) GTEST_SKIP() << "switched off by VANTOR_CRASH_SWEEPS=0";
  }
  std::string Label(const char* sweep) const {
    return std::string(sweep) + " ending " + GetParam().ending.name;
  }
};

TEST_P(EndingSweepTest, PowerLossAtEveryCallEndsAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const EndingCase& c = GetParam();
  const SweepBoard board = MakeSweepBoard(c.version, SweepPlatform::kOneFileSystem, c.ending);
  // The run after the cut is cut in its turn through its recovery and as
  // far again: past that it climbs as the plain sweep's runs do.
  const SweepResult result =
      SweepInMemory(board, std::max(1, board.changing_calls / 8), board.changing_calls);
  Report(Label("power-loss sweep"), c.version, result.runs, result.findings);
}

// From the first start version only, on the platforms that take the
// journal's other ways: file systems synced one by one, no hard links.
TEST_P(EndingSweepTest, PowerLossOnOtherPlatformsEndsAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const EndingCase& c = GetParam();
  if (c.version != StartVersions().front()) GTEST_SKIP() << "from " << StartVersions().front();
  for (SweepPlatform platform : {SweepPlatform::kThreeFileSystems, SweepPlatform::kNoHardLinks}) {
    const SweepBoard board = MakeSweepBoard(c.version, platform, c.ending);
    const SweepResult result =
        SweepInMemory(board, std::max(1, board.changing_calls / 4), board.changing_calls);
    Report(Label(platform == SweepPlatform::kNoHardLinks ? "power-loss sweep without hard links"
                                                         : "power-loss sweep on three file systems"),
           c.version, result.runs, result.findings);
  }
}

// Each ending under Windows' rules too, cut at every call and in the
// recovery after; and the power cut after it.
TEST_P(EndingSweepTest, PowerLossUnderWindowsRulesEndsAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const EndingCase& c = GetParam();
  if (!WindowsRulesSweepFrom(c.version)) GTEST_SKIP() << "VANTOR_WINDOWS_RULES_START_VERSIONS";
  const SweepBoard board = MakeSweepBoard(c.version, SweepPlatform::kWindowsRules, c.ending);
  SweepResult result =
      SweepInMemory(board, std::max(1, board.changing_calls / 8), board.changing_calls);
  Report(Label("power-loss sweep under Windows rules"), c.version, result.runs, result.findings);
  result = CutAfterTheRun(board, 10);
  Report(Label("power cut after the run under Windows rules"), c.version, result.runs,
         result.findings);
}

// The files an ending keeps are on the disk before its journal goes: a
// power cut after the run, whatever part of the unsynced changes it keeps,
// leaves them whole (never a "vantor.dat" replaced by an empty file) and
// never a journal without its kept files.
TEST_P(EndingSweepTest, PowerCutAfterTheRunKeepsItsFiles) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const EndingCase& c = GetParam();
  const SweepBoard board = MakeSweepBoard(c.version, SweepPlatform::kOneFileSystem, c.ending);
  const SweepResult result = CutAfterTheRun(board, 40);
  Report(Label("power cut after the run"), c.version, result.runs, result.findings);
}

TEST_P(EndingSweepTest, KillAtEveryCallEndsAsOneRun) {
  const EndingCase& c = GetParam();
  if (c.ending.killed_from != nullptr && c.version != c.ending.killed_from) {
    GTEST_SKIP() << "killed from " << c.ending.killed_from << " only";
  }
  const SweepResult result =
      SweepKilled(VANTOR_FAULT_RUNNER_BIN, c.version, c.ending, KillSweepStride());
  Report(Label("killed sweep"), c.version, result.runs, result.findings);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingSweepTest, ::testing::ValuesIn(EndingCases()),
                         [](const ::testing::TestParamInfo<EndingCase>& info) {
                           return info.param.ending.name + VersionTestName(info.param.version);
                         });

}  // namespace
}  // namespace vantor::testing
