// The command line: at most one option, parsed before anything is read or
// written, so that a mistyped one never starts an upgrade.
#pragma once

#include <string>
#include <vector>

namespace vantor {

enum class ProgramAction { kUpgrade, kHelp, kVersion, kCheck, kBackup, kRestore };

struct ProgramOptions {
  ProgramAction action = ProgramAction::kUpgrade;
  // The directory of --backup and --restore.
  std::string directory;
};

// The arguments after the program name. false: `error` holds the one line
// for standard error, which names the offending argument.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options,
                  std::string* error);

// The texts of --help and --version, line ends included.
std::string UsageText();
std::string VersionText();

}  // namespace vantor
