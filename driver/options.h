// The command line: at most one action (--check may take one of its two
// formats beside it, --status --json; --strict goes with the upgrade and
// --backup), parsed before anything is read or written, so that a mistyped
// one never starts an upgrade.
#pragma once

#include <string>
#include <vector>

#include "driver/check_run.h"

namespace vantor {

enum class ProgramAction { kUpgrade, kHelp, kVersion, kCheck, kBackup, kRestore, kStatus };

struct ProgramOptions {
  ProgramAction action = ProgramAction::kUpgrade;
  // The directory of --backup and --restore.
  std::string directory;
  // How --check writes its report: --summary, --json, or the whole report.
  CheckFormat check_format = CheckFormat::kReport;
  // --strict: the exit status tells whether the board reached the latest
  // version.
  bool strict = false;
};

// The arguments after the program name. false: `error` holds the one line
// for standard error, which names the offending argument.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options,
                  std::string* error);

// The texts of --help and --version, line ends included.
std::string UsageText();
std::string VersionText();

}  // namespace vantor
