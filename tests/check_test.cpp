// The dry run through the binary: on sound boards from every start version
// and on broken ones it reports what the upgrade would meet, ends with its
// verdict, and leaves every byte, mode and time of the tree as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int CountLinesStartingWith(const std::string& text, const std::string& start) {
  int count = 0;
  for (const std::string& line : Lines(text)) count += line.rfind(start, 0) == 0;
  return count;
}

// A "/" of `part` matches the "\" of a Windows path too.
bool HasLine(const std::string& text, const std::string& start, const std::string& part) {
  for (std::string line : Lines(text)) {
#ifdef _WIN32
    std::replace(line.begin(), line.end(), '\\', '/');
#endif
    if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) return true;
  }
  return false;
}

class CheckTest : public ::testing::Test {
 protected:
  void WriteSample(const std::string& version) {
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                {dir_.path(), "--version", version, "--users", "12", "--mbases",
                                 "3", "--fbases", "3", "--per-base", "6", "--seed", "11"},
                                dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.output;
  }
  // Runs the check and makes sure that it changed nothing at all.
  RunResult Check(const std::vector<std::string>& runner_args = {}) {
    const std::vector<TreeEntry> before = SnapshotTreeState(dir_.path());
    RunResult result;
    if (runner_args.empty()) {
      result = RunProgramKeepingErrors(VANTOR_UPGRADE_BIN, {"--check"}, dir_.path());
    } else {
      std::vector<std::string> args = runner_args;
      args.insert(args.end(), {"--", "--check"});
      result = RunProgramKeepingErrors(VANTOR_FAULT_RUNNER_BIN, args, dir_.path());
    }
    EXPECT_EQ(SnapshotTreeState(dir_.path()), before) << "the check changed the tree";
    EXPECT_EQ(result.error_output, "");
    return result;
  }
  std::string Verdict(const RunResult& result) {
    std::vector<std::string> lines = Lines(result.output);
    return lines.empty() ? std::string() : lines.back();
  }
  ScratchDir dir_;
};

TEST_F(CheckTest, SoundBoardFromEveryStartVersionClimbsToTheEnd) {
  const std::vector<std::string> versions = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"};
  for (size_t first = 0; first < versions.size(); ++first) {
    SCOPED_TRACE(versions[first]);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    WriteSample(versions[first]);
    RunResult result = Check();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    const int rungs = static_cast<int>(versions.size() - first);
    EXPECT_EQ(Verdict(result), "verdict  OK: the upgrade would climb " + std::to_string(rungs) +
                                   (rungs == 1 ? " rung" : " rungs") +
                                   " to 1.12 A39; 0 failures, 0 warnings");
    EXPECT_EQ(CountLinesStartingWith(result.output, "rung "), rungs) << result.output;
    EXPECT_TRUE(HasLine(result.output, "board ", "data version \"" + versions[first] + "\""));
    EXPECT_EQ(CountLinesStartingWith(result.output, "stamp "), rungs);
    EXPECT_EQ(CountLinesStartingWith(result.output, "space "), 1) << result.output;
    // The record counts are those of the files.
    if (first <= 2) {
      EXPECT_TRUE(HasLine(result.output, "read ", "users.dat: 12 records of 1536 bytes"));
    }
    EXPECT_TRUE(
        HasLine(result.output, "write ",
                "users.dat: 12 records of 1536 bytes, replaced by 12 records of 1536 bytes"));
  }
}

TEST_F(CheckTest, CurrentAndUnknownVersions) {
  WriteSample("1.12 A39");
  RunResult current = Check();
  EXPECT_EQ(current.exit_status, 0);
  EXPECT_EQ(Verdict(current),
            "verdict  OK: the data files are up to date; the upgrade has nothing to do; "
            "0 failures, 0 warnings");

  Bytes config = ReadFileBytes(dir_ / "vantor.dat");
  config[8] = 'a';  // "1.12 A3" becomes a version no rung knows
  config[0] = 8;
  WriteFileBytes(dir_ / "vantor.dat", config);
  RunResult unknown = Check();
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(CountLinesStartingWith(unknown.output, "failure "), 1) << unknown.output;
  EXPECT_EQ(Verdict(unknown).rfind("verdict  FAIL: nothing would be upgraded", 0), 0u);
}

TEST_F(CheckTest, BrokenBoardsAreReportedWithWhatTheyCause) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(const ScratchDir&)> break_board;
    std::vector<std::string> runner_args;  // empty: the real platform
    std::string tag;                       // of the line that must tell
    std::string text;
    int exit_status;
  };
  // The first event's name promises 255 characters in a 40-character field,
  // and a cut record follows the last whole one.
  auto damage_events = [](const ScratchDir& d) {
    Bytes events = ReadFileBytes(d / "data/event.dat");
    events[1] = 255;
    events.resize(events.size() + 100);
    WriteFileBytes(d / "data/event.dat", events);
  };
  const std::vector<Case> cases = {
      {"theme file is a directory",
       "1.12 A3",
       [](const ScratchDir& d) {
         fs::remove(d / "data/theme.dat");
         fs::create_directory(d / "data/theme.dat");
       },
       {},
       "failure ",
       "theme.dat: is a directory; the theme step ends the run",
       1},
      {"message bases missing before the scan step",
       "1.12 A19",
       [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); },
       {},
       "failure ",
       "mbases.dat: the scan step fails; the data version stays 1.12 A19",
       1},
      {"message bases missing in the A39 batch",
       "1.12 A37",
       [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); },
       {},
       "missing ",
       "mbases.dat: \"No database found\"",
       0},
      {"no permission to create in the data directory",
       "1.12 A37",
       [](const ScratchDir&) {},
       {"cancreate:data/:1+:5"},
       "failure ",
       "data/: new files cannot be created here",
       1},
      {"disk nearly full",
       "1.10 A11",
       [](const ScratchDir&) {},
       {"--free-space=4096"},
       "failure ",
       "not enough free space",
       1},
      {"a cut record",
       "1.12 A37",
       damage_events,
       {},
       "warning ",
       "event.dat: the last 100 bytes are no whole record and will be dropped",
       0},
      {"a text too long",
       "1.12 A37",
       damage_events,
       {},
       "warning ",
       "event.dat: 1 text is longer than the field it goes to and will be cut",
       0},
      {"a journal left by an interrupted run",
       "1.12 A37",
       [](const ScratchDir& d) { WriteFileBytes(d / "vantor-upgrade.journal", Bytes(40, 7)); },
       {},
       "warning ",
       "vantor-upgrade.journal: left by an interrupted run",
       0},
      {"data directory missing",
       "1.12 A37",
       [](const ScratchDir& d) { fs::remove_all(d / "data"); },
       {},
       "failure ",
       "data/\": no such directory",
       1},
      {"no configuration",
       "1.12 A37",
       [](const ScratchDir& d) { fs::remove(d / "vantor.dat"); },
       {},
       "failure ",
       "vantor.dat: cannot be opened (not found)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    WriteSample(c.version);
    c.break_board(dir_);
    RunResult result = Check(c.runner_args);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
    EXPECT_TRUE(HasLine(result.output, c.tag, c.text)) << result.output;
    EXPECT_EQ(Verdict(result).rfind(c.exit_status == 0 ? "verdict  OK: " : "verdict  FAIL: ", 0),
              0u)
        << result.output;
  }
}

TEST_F(CheckTest, FileLockedByAnotherProgramIsReported) {
  WriteSample("1.12 A19");
  // The board's own program holds the user file.
  RunResult result;
  {
    HeldByAnotherProgram held(dir_ / "data/users.dat");
    ASSERT_TRUE(held.held());
    result = Check();
  }
  EXPECT_EQ(result.exit_status, 1);
#ifdef _WIN32
  // Its sharing lets others read the file, not write it; the step opens it
  // for both.
  const std::string refused = "users.dat: cannot be opened for writing";
#else
  const std::string refused = "users.dat: cannot be opened";
#endif
  EXPECT_TRUE(HasLine(result.output, "failure ",
                      refused + " (locked by another program, or no permission); the scan step "
                                "fails"))
      << result.output;
  EXPECT_EQ(Verdict(result).rfind("verdict  FAIL: the upgrade would not reach 1.12 A39; it stops "
                                  "at rung 3 (1.12 A19 -> 1.12 A37)",
                                  0),
            0u)
      << result.output;
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

// A lock file that is a link, or a directory, stops the upgrade with its
// own cause; the dry run says so, not that another upgrader runs.
TEST_F(CheckTest, ALockFileThatIsNoPlainFileIsReported) {
  WriteSample("1.12 A19");
  MakeDirectory(dir_ / "vantor-upgrade.lock");
  const RunResult result = Check();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(HasLine(result.output, "failure ",
                      "vantor-upgrade.lock: a symbolic link or no plain file; the upgrade cannot "
                      "lock the board, remove it"))
      << result.output;
  EXPECT_FALSE(HasLine(result.output, "failure ", "another vantor-upgrade")) << result.output;
}

}  // namespace
}  // namespace vantor::testing
