// The command line through the binary: --help and --version answer and
// touch nothing, and every wrong argument is refused with one line on
// standard error before anything is read or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

// Runs the upgrade binary on a freshly made sample board and judges it by exit status, by what it
// prints on each stream and by the state of the board's files. SetUp makes the board in a scratch
// directory and records its state. Each test then starts the binary several times through Run and
// ends by comparing a new snapshot with that record, so one comparison covers all of the test's
// runs. gtest builds a new fixture for each test, so no test sees another's board.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult made = RunProgram(
        VANTOR_SAMPLE_BIN, {dir_.path(), "--version", "1.10 A11", "--users", "5", "--seed", "3"},
        dir_.path());
    // A fatal failure here makes gtest skip the test body, so no test runs on a board that was not
    // made.
    ASSERT_EQ(made.exit_status, 0) << made.output;
    // Taken only after the sample program has ended; any earlier, the files it writes would count
    // as changes.
    before_ = SnapshotTreeState(dir_.path());
  }
  // The arguments carry no board path; the directory passed last is what ties the run to the
  // board.
  RunResult Run(const std::vector<std::string>& args) {
    return RunProgramKeepingErrors(VANTOR_UPGRADE_BIN, args, dir_.path());
  }
  ScratchDir dir_;
  std::vector<TreeEntry> before_;
};

TEST_F(OptionsTest, HelpAndVersionAnswerOnStandardOutputAndTouchNothing) {
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.error_output, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
  // text begins so, npos otherwise.
  EXPECT_EQ(help.output.rfind("Usage: vantor-upgrade", 0), 0u) << help.output;
  for (const char* option :
       {"--check", "--summary", "--json", "--backup DIR", "--restore DIR", "--strict", "--status",
        "-h, --help", "-V, --version",
        // One line for each exit status, and where problems go.
        "\n 0  done", "\n 1  ", "\n 2  ", "\n 3  with --strict", "\n 130, 143  ",
        "\nReport problems at <https://github.com/vantor-bbs/vantor-upgrade/issues>.\n"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  // Equal text carries the checks above over to the short form.
  EXPECT_EQ(Run({"-h"}).output, help.output);

  RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.error_output, "");
  // Compared whole, final newline included, so a new version number or wording must be changed
  // here too.
  EXPECT_EQ(version.output,
            "vantor-upgrade 1.12 A39\n"
            "Upgrades Vantor BBS data files from data version 1.10 A11 to 1.12 A39.\n"
            "Copyright (C) 2026 The Vantor BBS Project\n"
            "License: MIT <https://opensource.org/licenses/MIT>\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n");
  EXPECT_EQ(Run({"-V"}).output, version.output);

  EXPECT_EQ(SnapshotTreeState(dir_.path()), before_);
}

TEST_F(OptionsTest, WrongArgumentsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the text the error line must quote
  };
  // A bare quoted option leaves the wording free, while a longer text also pins which rule
  // refused. "--help" does not hide a wrong argument after it, an option after "--backup" is not
  // taken as its directory, and short options are named by their long form.
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"upgrade"}, "'upgrade'"},
      {{"-x"}, "'-x'"},
      {{"-hV"}, "'-hV'"},
      {{"-h", "-V"}, "'--version' cannot be combined with '--help'"},
      {{"--"}, "'--'"},
      {{""}, "''"},
      {{"--check", "now"}, "'now'"},
      {{"--help", "--bogus"}, "'--bogus'"},
      {{"--version=2"}, "'--version=2'"},
      {{"--backup"}, "'--backup'"},
      {{"--backup", "--check"}, "'--backup' needs a directory"},
      {{"--restore="}, "'--restore'"},
      {{"--check", "--backup", "saved"}, "'--backup'"},
      {{"--backup", "saved", "--restore", "saved"}, "'--restore'"},
      {{"--check", "--check"}, "'--check'"},
      // The report's formats go with --check, one at a time.
      {{"--summary"}, "'--summary' goes with '--check' only"},
      {{"--json", "--backup", "saved"}, "'--json' goes with '--check' or '--status' only"},
      {{"--status", "--summary"}, "'--summary' goes with '--check' only"},
      {{"--status", "--check"}, "'--check' cannot be combined with '--status'"},
      // --strict changes the status of a run that upgrades; the check
      // already foretells that status.
      {{"--strict", "--check"}, "'--strict' goes with the upgrade and '--backup' only"},
      {{"--status", "--strict"}, "'--strict' goes with the upgrade and '--backup' only"},
      {{"--restore", "saved", "--strict"}, "'--strict' goes with the upgrade and '--backup' only"},
      {{"-V", "--strict"}, "'--strict' goes with the upgrade and '--backup' only"},
      {{"--strict", "--strict"}, "'--strict' given twice"},
      {{"--strict=1"}, "'--strict=1'"},
      {{"--check", "--summary", "--json"}, "'--json' cannot be combined with '--summary'"},
      {{"--json", "--check", "--json"}, "'--json' cannot be combined with '--json'"},
      {{"--check", "--json=1"}, "'--json=1'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep argument bounds visible in a failure: an empty argument shows as [].
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, 2) << shown;
    EXPECT_EQ(result.output, "") << shown;
    const std::string& error = result.error_output;
    // The first newline must be the last character. Empty output would pass here, as both sides
    // wrap to npos, but the prefix check below catches it.
    EXPECT_EQ(error.find('\n'), error.size() - 1) << shown << ": one line, not " << error;
    EXPECT_EQ(error.rfind("vantor-upgrade: ", 0), 0u) << shown << ": " << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << shown << ": " << error;
    EXPECT_NE(error.find("vantor-upgrade --help"), std::string::npos) << shown << ": " << error;
  }
  EXPECT_EQ(SnapshotTreeState(dir_.path()), before_);
}

// Either order: the format before --check or after it.
TEST_F(OptionsTest, TheCheckTakesItsFormatBeforeOrAfterIt) {
  // The first element names its type so that the list's element type can be deduced; the second
  // converts to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "--json"}, {"--json", "--check"}}) {
    const RunResult result = Run(args);
    EXPECT_EQ(result.exit_status, 0) << result.output << result.error_output;
    EXPECT_EQ(result.output.rfind("{\"board\":", 0), 0u) << result.output;
  }
  const RunResult summary = Run({"--summary", "--check"});
  EXPECT_EQ(summary.exit_status, 0) << summary.output;
  EXPECT_EQ(summary.output.rfind("check    a dry run", 0), 0u) << summary.output;
  EXPECT_EQ(SnapshotTreeState(dir_.path()), before_);
}

}  // namespace
}  // namespace vantor::testing
