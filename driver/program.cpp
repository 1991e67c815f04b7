/*
 * Takes one command line to its exit status. The arguments are parsed in full before an action
 * starts, and a wrong one ends the run with its error line and kExitUsage. Otherwise the chosen
 * action's status is returned.
 */
#include "driver/program.h"

#include "driver/backup.h"
#include "driver/board_status.h"
#include "driver/check_run.h"
#include "driver/options.h"
#include "driver/upgrade_driver.h"
#include "fileio/console.h"
#include "fileio/interrupts.h"

namespace vantor {

int RunProgram(const std::vector<std::string>& args) {
  // Output piped into a reader that stops early ("| head") never ends a run
  // half way: the writes fail and are ignored.
  IgnoreBrokenPipe();
  ProgramOptions options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    ConsoleWriteErrorLine(error);
    return kExitUsage;
  }
  switch (options.action) {
    case ProgramAction::kHelp:
      ConsoleWrite(UsageText());
      return 0;
    case ProgramAction::kVersion:
      ConsoleWrite(VersionText());
      return 0;
    case ProgramAction::kCheck:
      return RunCheck(options.check_format);
    case ProgramAction::kBackup:
      return RunBackupAndUpgrade(options.directory, options.strict);
    case ProgramAction::kRestore:
      return RunRestore(options.directory);
    case ProgramAction::kStatus:
      // A flag is enough, as ParseOptions lets no format but --json through with --status.
      return RunStatus(options.check_format == CheckFormat::kJson);
    case ProgramAction::kUpgrade:
      break;
  }
  int strict_status = 0;
  // One run yields both statuses and --strict merely picks one: after a failed scan step the bare
  // status can be 0 while the strict one is kExitNotUpgraded.
  const int status = UpgradeDriver({}, &strict_status);
  return options.strict ? strict_status : status;
}

}  // namespace vantor
