// The dry run through the binary: on sound boards from every start version
// and on broken ones its prediction (the run's output, exit status and final
// version) is what the real upgrade then does on the same board, its report
// tells what the steps met with the line that must tell, and it leaves every
// byte, mode and time of the tree as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/check_schema.h"
#include "tests/support/json_reader.h"
#include "tests/support/json_schema.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTextColumn = 9;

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

// The run's standard output as the report predicts it: its "output" lines,
// and a "partial" last one that had no line end.
std::string PredictedOutput(const std::string& report) {
  std::string output;
  for (const std::string& line : Lines(report)) {
    const bool whole = line.rfind("output ", 0) == 0;
    if (!whole && line.rfind("partial ", 0) != 0) continue;
    output += line.substr(std::min(line.size(), kTextColumn));
    if (whole) output += '\n';
  }
  return output;
}

std::string LineStartingWith(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return {};
}

// The version stamped in the board's "vantor.dat"; empty: none.
std::string StampedVersion(const ScratchDir& dir) {
  if (!FileExists(dir / "vantor.dat")) return {};
  const Bytes config = ReadFileBytes(dir / "vantor.dat");
  if (config.empty()) return {};
  const size_t length = std::min<size_t>({config[0], 8, config.size() - 1});
  return std::string(config.begin() + 1, config.begin() + 1 + static_cast<ptrdiff_t>(length));
}

JsonValue Schema() {
  JsonValue schema;
  std::string error;
  EXPECT_TRUE(ParseJson(kCheckReportSchema, &schema, &error)) << error;
  return schema;
}

class CheckTest : public ::testing::Test {
 protected:
  void WriteSample(const std::string& version) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    RunResult made = RunProgram(VANTOR_SAMPLE_BIN,
                                {dir_.path(), "--version", version, "--users", "12", "--mbases",
                                 "3", "--fbases", "3", "--per-base", "6", "--seed", "11"},
                                dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.output;
  }
  // Runs the program (through the fault runner with `runner_args`, when
  // given) with `args`.
  RunResult Run(const std::vector<std::string>& runner_args, std::vector<std::string> args) {
    if (runner_args.empty()) return RunProgramKeepingErrors(VANTOR_UPGRADE_BIN, args, dir_.path());
    std::vector<std::string> all = runner_args;
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    return RunProgramKeepingErrors(VANTOR_FAULT_RUNNER_BIN, all, dir_.path());
  }
  // Runs the check and makes sure that it changed nothing at all.
  RunResult Check(const std::vector<std::string>& runner_args = {},
                  const std::vector<std::string>& options = {}) {
    const std::vector<TreeEntry> before = SnapshotTreeState(dir_.path());
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult result = Run(runner_args, args);
    EXPECT_EQ(SnapshotTreeState(dir_.path()), before) << "the check changed the tree";
    EXPECT_EQ(result.error_output, "");
    return result;
  }
  // The check, then the real upgrade on the same board: the report's
  // prediction is what the run does. The check's report.
  // `strict`: the real run has --strict, and its status is compared with the
  // check's prediction of that status; it prints what the bare run prints.
  RunResult CheckAgainstRun(const std::vector<std::string>& runner_args = {},
                            bool strict = false) {
    const RunResult check = Check(runner_args);
    const RunResult run = Run(runner_args, strict ? std::vector<std::string>{"--strict"}
                                                  : std::vector<std::string>{});
    EXPECT_EQ(PredictedOutput(check.output), run.output) << check.output;
    const std::string result = LineStartingWith(check.output, "result ");
    const std::string strict_part = ", exit status with --strict ";
    const size_t strict_at = std::min(result.find(strict_part), result.size());
    EXPECT_LT(strict_at, result.size()) << result;
    const std::string stamped =
        StampedVersion(dir_).empty() ? "none (no vantor.dat)" : StampedVersion(dir_);
    if (strict) {
      EXPECT_EQ(result.substr(std::min(strict_at + strict_part.size(), result.size())),
                std::to_string(run.exit_status));
      const std::string version = ", data version " + stamped;
      EXPECT_EQ(result.substr(0, strict_at).rfind(version), strict_at - version.size()) << result;
    } else {
      EXPECT_EQ(result.substr(0, strict_at), "result   exit status " +
                                                 std::to_string(run.exit_status) +
                                                 ", data version " + stamped)
          << check.output;
    }
    EXPECT_EQ(check.exit_status,
              run.exit_status == 0 && StampedVersion(dir_) == "1.12 A39" ? 0 : 1);
    return check;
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
    WriteSample(versions[first]);
    const RunResult result = CheckAgainstRun();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    const int rungs = static_cast<int>(versions.size() - first);
    EXPECT_EQ(Verdict(result), "verdict  OK: the upgrade would climb " + std::to_string(rungs) +
                                   (rungs == 1 ? " rung" : " rungs") +
                                   " to 1.12 A39; 0 failures, 0 warnings");
    EXPECT_EQ(Lines(result.output).front().rfind("check    a dry run of vantor-upgrade 1.12 A39 in ",
                                                0),
              0u);
    EXPECT_EQ(CountLinesStartingWith(result.output, "rung "), rungs) << result.output;
    EXPECT_TRUE(HasLine(result.output, "board ", "data version \"" + versions[first] + "\""));
    EXPECT_EQ(CountLinesStartingWith(result.output, "stamp "), rungs);
    EXPECT_EQ(CountLinesStartingWith(result.output, "space "), 1) << result.output;
    EXPECT_EQ(CountLinesStartingWith(result.output, "assume "), 1) << result.output;
    // The record counts are those of the files.
    if (first <= 2) {
      EXPECT_TRUE(HasLine(result.output, "read ", "users.dat: 12 records of 1536 bytes"))
          << result.output;
    }
    EXPECT_TRUE(
        HasLine(result.output, "write ",
                "users.dat: 12 records of 1536 bytes, replaced by 12 records of 1536 bytes"))
        << result.output;
    EXPECT_TRUE(HasLine(result.output, "step ", "user records")) << result.output;
  }
}

TEST_F(CheckTest, CurrentAndUnknownVersions) {
  WriteSample("1.12 A39");
  RunResult current = CheckAgainstRun();
  EXPECT_EQ(current.exit_status, 0);
  EXPECT_EQ(Verdict(current),
            "verdict  OK: the data files are up to date; the upgrade has nothing to do; "
            "0 failures, 0 warnings");
  EXPECT_EQ(CountLinesStartingWith(current.output, "rung "), 0);

  WriteSample("1.12 A3");
  Bytes config = ReadFileBytes(dir_ / "vantor.dat");
  config[8] = 'a';  // "1.12 A3" becomes a version no rung knows
  config[0] = 8;
  WriteFileBytes(dir_ / "vantor.dat", config);
  RunResult unknown = CheckAgainstRun();
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_GE(CountLinesStartingWith(unknown.output, "failure "), 1) << unknown.output;
  EXPECT_EQ(Verdict(unknown).rfind(
                "verdict  FAIL: the upgrade would not reach 1.12 A39; it stops before its first "
                "rung",
                0),
            0u)
      << unknown.output;
}

TEST_F(CheckTest, BrokenBoardsArePredictedAsTheRunGoes) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(const ScratchDir&)> break_board;
    std::vector<std::string> runner_args;  // empty: the real platform
    std::string tag;                       // of the line that must tell
    std::string text;
    std::string verdict;  // the verdict's start
  };
  // The first event's name promises 255 characters in a 40-character field,
  // and a cut record follows the last whole one.
  auto damage_events = [](const ScratchDir& d) {
    Bytes events = ReadFileBytes(d / "data/event.dat");
    events[1] = 255;
    events.resize(events.size() + 100);
    WriteFileBytes(d / "data/event.dat", events);
  };
  auto directory_at = [](const std::string& name) {
    return [name](const ScratchDir& d) {
      fs::remove_all(d / name);
      fs::create_directory(d / name);
    };
  };
  const std::string stops_at = "verdict  FAIL: the upgrade would not reach 1.12 A39; it stops at rung ";
  const std::vector<Case> cases = {
      {"theme file is a directory", "1.12 A3", directory_at("data/theme.dat"), {}, "failure ",
       "the run prints \"Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat\"",
       stops_at + "2 (1.12 A3 -> 1.12 A19): Updating Theme definitions"},
      {"message bases missing before the scan step", "1.12 A19",
       [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); }, {}, "missing ",
       "mbases.dat: not found", stops_at + "3 (1.12 A19 -> 1.12 A37)"},
      {"message bases missing in the A39 batch", "1.12 A37",
       [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); }, {}, "missing ",
       "mbases.dat: not found; the step then printed \"", "verdict  OK: "},
      {"a new file that cannot be made", "1.12 A37", [](const ScratchDir&) {},
       {"create:users.new:1+:5"}, "failure ", "UNABLE TO CREATE USERS.NEW",
       stops_at + "4 (1.12 A37 -> 1.12 A39): Updating User records to 1.12 : UNABLE TO CREATE "
                  "USERS.NEW"},
      {"a cut record", "1.12 A37", damage_events, {}, "warning ",
       "event.dat: the last 100 bytes are no whole record; the new file does not hold them",
       "verdict  OK: "},
      {"a text too long", "1.12 A37", damage_events, {}, "warning ",
       "event.dat: 1 text is longer than the field it goes to and cut", "verdict  OK: "},
      {"a journal left by an interrupted run", "1.12 A37",
       [](const ScratchDir& d) { WriteFileBytes(d / "vantor-upgrade.journal", Bytes(40, 7)); },
       {}, "journal ", "vantor-upgrade.journal: left by an interrupted run", "verdict  "},
      {"data directory missing", "1.12 A37",
       [](const ScratchDir& d) { fs::remove_all(d / "data"); }, {}, "", "", "verdict  "},
      {"no configuration", "1.12 A37", [](const ScratchDir& d) { fs::remove(d / "vantor.dat"); },
       {}, "failure ", "the run prints \"Error opening VANTOR.DAT",
       "verdict  FAIL: the upgrade would not reach 1.12 A39; it stops before its first rung: "
       "Error opening VANTOR.DAT"},
      // Stale names of an earlier run that are directories now.
      {"servers.new a directory", "1.12 A37", directory_at("data/servers.new"), {}, "failure ",
       "UNABLE TO CREATE SERVERS.NEW", stops_at + "4 (1.12 A37 -> 1.12 A39)"},
      {"vantor.new a directory", "1.12 A37", directory_at("vantor.new"), {}, "failure ", "",
       stops_at + "4 (1.12 A37 -> 1.12 A39)"},
      // The scan step goes on without that base's file, and the run climbs.
      {"a new scan file name a directory", "1.12 A19", directory_at("msgs/mbase001.newscn"), {},
       "warning ", "CANNOT CREATE NEW SCAN FILE", "verdict  OK: "},
      {"an old scan file a directory", "1.12 A19", directory_at("msgs/mbase001.scn"), {},
       "", "", "verdict  "},
      {"the group files' temporary name a directory", "1.10 A11",
       directory_at("data/newgroups.temp"), {}, "read ", "groups_g.dat: ", "verdict  "},
      {"a base whose directory does not exist", "1.10 A11",
       [](const ScratchDir& d) { fs::remove_all(d / "msgs"); }, {}, "", "", "verdict  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSample(c.version);
    c.break_board(dir_);
    const RunResult result = CheckAgainstRun(c.runner_args);
    if (!c.tag.empty()) {
      EXPECT_TRUE(HasLine(result.output, c.tag, c.text)) << result.output;
    }
    EXPECT_EQ(Verdict(result).rfind(c.verdict, 0), 0u) << result.output;
    EXPECT_EQ(Verdict(result).rfind(result.exit_status == 0 ? "verdict  OK: " : "verdict  FAIL: ",
                                    0),
              0u)
        << result.output;
  }
}

// The group files' temporary name is taken: the run prints DONE and leaves
// both files as they were, and the report must not say they are replaced.
TEST_F(CheckTest, AStepThatLeavesItsFilesIsNotReportedAsReplacingThem) {
  WriteSample("1.10 A11");
  MakeDirectory(dir_ / "data/newgroups.temp");
  const RunResult result = CheckAgainstRun();
  EXPECT_FALSE(HasLine(result.output, "write ", "groups_g.dat")) << result.output;
  EXPECT_FALSE(HasLine(result.output, "write ", "groups_f.dat")) << result.output;
}

// Killed between removing "vantor.dat" and renaming "vantor.new" in: the
// next run recovers from its journal and finishes, and so does the check.
TEST_F(CheckTest, ARunKilledWithoutItsConfigurationIsRecovered) {
  bool found = false;
  for (int call = 1; call <= 400 && !found; ++call) {
    WriteSample("1.12 A37");
    const RunResult killed = Run({"crash::" + std::to_string(call)}, {});
    if (killed.exit_status != 86) break;
    found = !FileExists(dir_ / "vantor.dat") && FileExists(dir_ / "vantor.new");
  }
  if (!found) GTEST_SKIP() << "no call of the run leaves vantor.new without vantor.dat";
  const RunResult result = CheckAgainstRun();
  EXPECT_TRUE(HasLine(result.output, "journal ", "left by an interrupted run")) << result.output;
  EXPECT_TRUE(HasLine(result.output, "step ", "recovery")) << result.output;
}

// Files that the board's own program holds: the check asks the board
// without waiting, and predicts what the run meets.
TEST_F(CheckTest, FilesLockedByAnotherProgramArePredicted) {
  struct Held {
    const char* version;
    const char* name;
    const char* verdict;
    const char* also;  // a line the report must have too, or ""
  };
  const std::string stops = "verdict  FAIL: the upgrade would not reach 1.12 A39; it stops at rung "
                            "3 (1.12 A19 -> 1.12 A37)";
  const Held cases[] = {
      {"1.12 A19", "data/users.dat", stops.c_str(), ""},
      {"1.12 A19", "data/mbases.dat", stops.c_str(), ""},
#ifndef _WIN32
      // Held with a share mode that lets readers in, a base's own file
      // answers a reading question; only the run's open for writing meets
      // the refusal, so on Windows these two are not yet foreseen.
      // A base's own file: the step goes on without it.
      {"1.12 A19", "msgs/mbase001.scn", "verdict  ", ""},
      // A file the run waits for: it tries again, then goes on without it.
      {"1.10 A11", "data/fbase001.dir", "verdict  OK: ",
       "fbase001.dir: the run would wait and try 20 times before it gives up"},
#endif
  };
  for (const Held& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSample(c.version);
    HeldByAnotherProgram held(dir_ / c.name);
    ASSERT_TRUE(held.held());
    const RunResult result = CheckAgainstRun();
    EXPECT_EQ(Verdict(result).rfind(c.verdict, 0), 0u) << result.output;
    EXPECT_TRUE(HasLine(result.output, "", std::string(c.name) + ": cannot be opened (locked by "
                                                                 "another program, or no "
                                                                 "permission)"))
        << result.output;
    EXPECT_TRUE(HasLine(result.output, "", c.also)) << result.output;
  }
}

// Free space that the run's new files and kept originals would not fit in,
// counted in whole blocks, fails the rung the run would fail in; free space
// only just enough is a warning, for another writer could take it first.
TEST_F(CheckTest, SpaceIsCountedInWholeBlocksAgainstTheFreeSpace) {
  WriteSample("1.10 A11");
  const RunResult plenty = Check();
  const std::string line = LineStartingWith(plenty.output, "space ");
  unsigned long long peak = 0;
  unsigned long long blocks = 0;
  // The directory may hold a ':' of its own (a Windows drive).
  const size_t at_most = line.find(": at most ");
  ASSERT_NE(at_most, std::string::npos) << line;
  ASSERT_EQ(std::sscanf(line.c_str() + at_most, ": at most %llu bytes (%llu", &peak, &blocks), 2)
      << line;
  EXPECT_EQ(peak % 4096, 0u) << line;
  EXPECT_EQ(peak / 4096, blocks) << line;

  const RunResult tight = Check({"--free-space=" + std::to_string(peak + 4096)});
  EXPECT_EQ(tight.exit_status, 0) << tight.output;
  EXPECT_TRUE(HasLine(tight.output, "warning ", "would be left free at the peak")) << tight.output;

  const RunResult full = Check({"--free-space=" + std::to_string(peak / 2)});
  EXPECT_EQ(full.exit_status, 1) << full.output;
  EXPECT_TRUE(HasLine(full.output, "failure ", "the run prints \"")) << full.output;
  EXPECT_EQ(Verdict(full).rfind("verdict  FAIL: the upgrade would not reach 1.12 A39; it stops at "
                                "rung ",
                                0),
            0u)
      << full.output;
}

// A lock file that is a directory stops the upgrade with its own cause; the
// dry run says so, not that another upgrader runs.
TEST_F(CheckTest, ALockFileThatIsNoPlainFileIsReported) {
  WriteSample("1.12 A19");
  MakeDirectory(dir_ / "vantor-upgrade.lock");
  const RunResult result = CheckAgainstRun();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(HasLine(result.output, "failure ",
                      "VANTOR-UPGRADE.LOCK is a symbolic link or no plain file; remove it"))
      << result.output;
  EXPECT_FALSE(HasLine(result.output, "failure ", "Another upgrade")) << result.output;
}

// --strict ends with 3 whenever the ladder stops short of the latest
// version, whatever the bare run's status, and the check foretells it.
TEST_F(CheckTest, StrictTellsWhetherTheBoardReachedTheEnd) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(const ScratchDir&)> break_board;
    std::vector<std::string> runner_args;
    int bare;
    int strict;
    std::string final_version;
  };
  const auto none = [](const ScratchDir&) {};
  const std::vector<Case> cases = {
      {"sound board", "1.10 A11", none, {}, 0, 0, "1.12 A39"},
      {"the theme step ends the run", "1.12 A3",
       [](const ScratchDir& d) {
         fs::remove(d / "data/theme.dat");
         fs::create_directory(d / "data/theme.dat");
       },
       {}, 0, 3, "1.12 A3"},
      {"the scan step fails", "1.12 A19",
       [](const ScratchDir& d) { fs::remove(d / "data/mbases.dat"); }, {}, 0, 3, "1.12 A19"},
      {"a batch step fails", "1.12 A37", none, {"create:users.new:1+:5"}, 0, 3, "1.12 A37"},
      {"no configuration", "1.12 A37",
       [](const ScratchDir& d) { fs::remove(d / "vantor.dat"); }, {}, 1, 1, ""},
      {"up to date", "1.12 A39", none, {}, 0, 0, "1.12 A39"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result =
        "result   exit status " + std::to_string(c.bare) + ", data version " +
        (c.final_version.empty() ? "none (no vantor.dat)" : c.final_version) +
        ", exit status with --strict " + std::to_string(c.strict);
    // The same board run bare, then with --strict.
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "--strict" : "bare");
      WriteSample(c.version);
      c.break_board(dir_);
      const RunResult check = CheckAgainstRun(c.runner_args, strict);
      EXPECT_EQ(LineStartingWith(check.output, "result "), result) << check.output;
      EXPECT_EQ(StampedVersion(dir_), c.final_version);
    }
  }
  // A stamp that cannot be written (the check writes none, so it cannot
  // foretell this one): rung 3 is rolled back.
  for (const bool strict : {false, true}) {
    WriteSample("1.12 A19");
    const RunResult run = Run({"write:vantor.dat:1:5"}, strict ? std::vector<std::string>{"--strict"}
                                                              : std::vector<std::string>{});
    EXPECT_EQ(run.exit_status, strict ? 3 : 1) << run.output;
    EXPECT_EQ(StampedVersion(dir_), "1.12 A19");
  }
  // With --backup: the backup is taken, and the run's strict status follows.
  WriteSample("1.12 A19");
  fs::remove(dir_ / "data/mbases.dat");
  const ScratchDir saved;
  const RunResult backed_up = Run({}, {"--backup", saved / "b", "--strict"});
  EXPECT_EQ(backed_up.exit_status, 3) << backed_up.output;
  EXPECT_TRUE(FileExists(saved / "b"));
}

std::string StatusLines(const std::string& version, const std::string& rungs,
                        const std::string& journal, const std::string& restore) {
  return "Data file version.............: v" + version +
         "\nLatest data file revision is..: v1.12 A39\n"
         "Rungs to climb................: " +
         rungs + "\nInterrupted upgrade...........: " + journal +
         "\nUnfinished restore............: " + restore + "\n";
}

// --status reads the version and the marks and changes nothing; it tells
// what the next run will find.
TEST_F(CheckTest, StatusTellsTheVersionTheRungsAndWhatWaits) {
  struct Case {
    std::string version;
    std::string rungs;
    std::string json_rungs;
  };
  const Case cases[] = {
      {"1.10 A11",
       "1.10 A11 -> 1.12 A3, 1.12 A3 -> 1.12 A19, 1.12 A19 -> 1.12 A37, 1.12 A37 -> 1.12 A39",
       "[\"1.10 A11 -> 1.12 A3\",\"1.12 A3 -> 1.12 A19\",\"1.12 A19 -> 1.12 A37\","
       "\"1.12 A37 -> 1.12 A39\"]"},
      {"1.12 A3", "1.12 A3 -> 1.12 A19, 1.12 A19 -> 1.12 A37, 1.12 A37 -> 1.12 A39",
       "[\"1.12 A3 -> 1.12 A19\",\"1.12 A19 -> 1.12 A37\",\"1.12 A37 -> 1.12 A39\"]"},
      {"1.12 A19", "1.12 A19 -> 1.12 A37, 1.12 A37 -> 1.12 A39",
       "[\"1.12 A19 -> 1.12 A37\",\"1.12 A37 -> 1.12 A39\"]"},
      {"1.12 A37", "1.12 A37 -> 1.12 A39", "[\"1.12 A37 -> 1.12 A39\"]"},
      {"1.12 A39", "none, up to date", "[]"},
      {"1.11 X", "none, unknown version", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    WriteSample(c.version);
    const std::vector<TreeEntry> before = SnapshotTreeState(dir_.path());
    const RunResult text = Run({}, {"--status"});
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_EQ(text.error_output, "");
    EXPECT_EQ(text.output, StatusLines(c.version, c.rungs, "none", "none"));
    const RunResult json = Run({}, {"--status", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    const bool latest = c.version == "1.12 A39";
    EXPECT_EQ(json.output, "{\"data_version\":\"" + c.version +
                               "\",\"latest\":\"1.12 A39\",\"up_to_date\":" +
                               (latest ? "true" : "false") + ",\"known_version\":" +
                               (c.version == "1.11 X" ? "false" : "true") +
                               ",\"rungs_to_climb\":" + c.json_rungs +
                               ",\"journal\":{\"present\":false},\"restore\":{\"present\":false,"
                               "\"directory\":null}}\n");
    EXPECT_EQ(SnapshotTreeState(dir_.path()), before) << "--status changed the tree";
  }

#ifndef _WIN32
  // Every file but vantor.dat a FIFO, whose open would wait for a writer
  // that never comes: the status still answers, so it opened none of them.
  WriteSample("1.12 A19");
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_regular_file() && entry.path().filename() != "vantor.dat") {
      files.push_back(entry.path().string());
    }
  }
  ASSERT_GT(files.size(), 10u);
  for (const std::string& file : files) {
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << file;
  }
  EXPECT_EQ(Run({}, {"--status"}).output,
            StatusLines("1.12 A19", "1.12 A19 -> 1.12 A37, 1.12 A37 -> 1.12 A39", "none", "none"));
#endif

  // A run killed in rung 3 leaves its journal: the next run rolls it back,
  // as the status says.
  WriteSample("1.12 A3");
  ASSERT_EQ(Run({"crash:vantor.dat:3"}, {}).exit_status, 86);
  ASSERT_TRUE(FileExists(dir_ / "vantor-upgrade.journal"));
  std::vector<TreeEntry> before = SnapshotTreeState(dir_.path());
  RunResult status = Run({}, {"--status"});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.output,
            StatusLines("1.12 A19", "1.12 A19 -> 1.12 A37, 1.12 A37 -> 1.12 A39",
                        "vantor-upgrade.journal from v1.12 A19 to v1.12 A37; the next run will "
                        "roll the rung back",
                        "none"));
  RunResult json = Run({}, {"--status", "--json"});
  EXPECT_NE(json.output.find(",\"journal\":{\"present\":true,\"from\":\"1.12 A19\",\"to\":\"1.12 "
                             "A37\",\"next_run\":\"roll the rung back\"},"),
            std::string::npos)
      << json.output;
  EXPECT_EQ(SnapshotTreeState(dir_.path()), before) << "--status changed the tree";
  EXPECT_NE(Run({}, {}).output.find("An interrupted upgrade from v1.12 A19 to v1.12 A37 was rolled "
                                    "back"),
            std::string::npos);

  // A restore killed after its mark: the status names its backup.
  WriteSample("1.12 A37");
  const ScratchDir saved;
  ASSERT_EQ(Run({}, {"--backup", saved / "b"}).exit_status, 0);
  ASSERT_EQ(Run({"crash:vantor-upgrade-restore.tmp:1"}, {"--restore", saved / "b"}).exit_status,
            86);
  before = SnapshotTreeState(dir_.path());
  status = Run({}, {"--status"});
  EXPECT_EQ(status.exit_status, 0);
  const std::string directory = fs::canonical(saved / "b").string();
  EXPECT_NE(status.output.find("\nUnfinished restore............: from " + directory +
                               "; run --restore " + directory + " again\n"),
            std::string::npos)
      << status.output;
  json = Run({}, {"--status", "--json"});
  JsonValue document;
  std::string error;
  ASSERT_TRUE(ParseJson(json.output, &document, &error)) << error << json.output;
  EXPECT_EQ(document["restore"]["directory"].text(), directory);
  EXPECT_EQ(SnapshotTreeState(dir_.path()), before) << "--status changed the tree";

  // No configuration: status 1, and the line of the upgrade.
  fs::remove(dir_ / "vantor.dat");
  status = Run({}, {"--status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_EQ(status.output, "Error opening VANTOR.DAT run this in root Vantor directory\n");
}

// --summary is the report's first line, warnings, failures and verdict;
// --json is one document of the schema that gives the same prediction.
TEST_F(CheckTest, SummaryAndJsonTellWhatTheReportTells) {
  const JsonValue schema = Schema();
  struct Board {
    std::string version;
    std::function<void(const ScratchDir&)> change;
  };
  const Board boards[] = {
      {"1.10 A11", [](const ScratchDir&) {}},
      {"1.12 A39", [](const ScratchDir&) {}},
      {"1.12 A3",
       [](const ScratchDir& d) {
         fs::remove(d / "data/theme.dat");
         fs::create_directory(d / "data/theme.dat");
       }},
      {"1.12 A37",
       [](const ScratchDir& d) {
         Bytes events = ReadFileBytes(d / "data/event.dat");
         events[1] = 255;
         events[2] = 0xe9;  // no UTF-8
         events[3] = 0x01;
         events.resize(events.size() + 7);
         WriteFileBytes(d / "data/event.dat", events);
       }},
      {"1.12 A37", [](const ScratchDir& d) { fs::remove(d / "vantor.dat"); }},
  };
  for (const Board& board : boards) {
    SCOPED_TRACE(board.version);
    WriteSample(board.version);
    board.change(dir_);
    const RunResult full = Check();
    const RunResult summary = Check({}, {"--summary"});
    const RunResult json = Check({}, {"--json"});
    EXPECT_EQ(summary.exit_status, full.exit_status);
    EXPECT_EQ(json.exit_status, full.exit_status);
    std::string expected;
    std::vector<std::string> lines = Lines(full.output);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (i == 0 || line.rfind("warning ", 0) == 0 || line.rfind("failure ", 0) == 0 ||
          line.rfind("verdict ", 0) == 0) {
        expected += line + "\n";
      }
    }
    EXPECT_EQ(summary.output, expected);

    JsonValue document;
    std::string error;
    ASSERT_TRUE(ParseJson(json.output, &document, &error)) << error << "\n" << json.output;
    EXPECT_EQ(SchemaViolations(schema, document), std::vector<std::string>{}) << json.output;
    EXPECT_EQ(document["predicted"]["output"].bytes(), PredictedOutput(full.output));
    EXPECT_EQ(document["verdict"]["ok"].boolean(), full.exit_status == 0);
    EXPECT_EQ("verdict  " + document["verdict"]["text"].text(), Verdict(full));
    EXPECT_EQ(static_cast<int>(document["warnings"].size()),
              CountLinesStartingWith(full.output, "warning "));
    EXPECT_EQ(static_cast<int>(document["failures"].size()),
              CountLinesStartingWith(full.output, "failure "));

    const RunResult run = Run({}, {});
    EXPECT_EQ(document["predicted"]["output"].bytes(), run.output);
    EXPECT_EQ(document["predicted"]["exit_status"].integer(), run.exit_status);
    EXPECT_EQ(document["predicted"]["data_version"].bytes(), StampedVersion(dir_));
  }
}

}  // namespace
}  // namespace vantor::testing
