// The command line: at most one option (--check may take one of its two
// formats beside it), parsed before anything is read or
// written, so that a mistyped one never starts an upgrade.
#pragma once

#include <string>
#include <vector>

#include "driver/check_run.h"

namespace vantor {

enum class ProgramAction { kUpgrade, kHelp, kVersion, kCheck, kBackup, kRestore };

struct ProgramOptions {
  ProgramAction action = ProgramAction::kUpgrade;
  // The directory of --backup and --restore.
  std::string directory;
  // How --check writes its report: --summary, --json, or the whole report.
  CheckFormat check_format = CheckFormat::kReport;
};

// The arguments after the program name. false: `error` holds the one line
// for standard error, which names the offending argument.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options,
                  std::string* error);

// The texts of --help and --version, line ends included.
std::string UsageText();
std::string VersionText();

}  // namespace vantor
