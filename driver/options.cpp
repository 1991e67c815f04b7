/*
 * Turns the arguments into ProgramOptions or one error line, and holds the help and version texts.
 * ParseOptions walks the arguments once from left to right: each is brought to its long form, then
 * tried as --strict, as a report format and as an action, which may also take the next argument as
 * its directory. Which options go together is judged after the walk, so "--json --check" is as
 * good as "--check --json".
 */
#include "driver/options.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "driver/upgrade_driver.h"

namespace vantor {
namespace {

// Where operators report problems.
constexpr char kReportAddress[] = "https://github.com/vantor-bbs/vantor-upgrade/issues";

constexpr std::string_view kSeeHelp = "; see 'vantor-upgrade --help'";

// An option that picks the action. `takes_directory` both permits a "=" behind the name and makes
// the directory compulsory.
struct OptionName {
  std::string_view name;
  ProgramAction action;
  bool takes_directory;
};

constexpr OptionName kOptions[] = {
    {"--help", ProgramAction::kHelp, false},      {"--version", ProgramAction::kVersion, false},
    {"--check", ProgramAction::kCheck, false},    {"--backup", ProgramAction::kBackup, true},
    {"--restore", ProgramAction::kRestore, true}, {"--status", ProgramAction::kStatus, false},
};

// Kept out of kOptions because it stands beside an action: it neither sets one nor counts as the
// one allowed.
constexpr std::string_view kStrict = "--strict";

// The short forms, each the same as its long one.
std::string_view LongForm(std::string_view arg) {
  // Short forms match as a whole argument; a bundle such as "-hV" stays as it is and is then
  // refused as an unknown option.
  if (arg == "-h") return "--help";
  if (arg == "-V") return "--version";
  return arg;
}

// Gives the message its program name and help hint; no line end is added.
std::string ErrorLine(std::string_view what) {
  std::string line = "vantor-upgrade: ";
  line += what;
  line += kSeeHelp;
  return line;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "'";
  quoted += text;
  quoted += "'";
  return quoted;
}

// The formats of --check's report, which go with --check only.
struct FormatName {
  std::string_view name;
  CheckFormat format;
};
constexpr FormatName kCheckFormats[] = {
    {"--summary", CheckFormat::kSummary},
    {"--json", CheckFormat::kJson},
};

// Matches the whole argument, "=" included: "--json=x" is not found here, nor by FindOption as
// "--json", and so ends as an unknown option.
const FormatName* FindFormat(std::string_view name) {
  const auto* found = std::find_if(std::begin(kCheckFormats), std::end(kCheckFormats),
                                   [&](const FormatName& known) { return known.name == name; });
  return found == std::end(kCheckFormats) ? nullptr : found;
}

// The option called `name`, or null.
const OptionName* FindOption(std::string_view name) {
  const auto* found = std::find_if(std::begin(kOptions), std::end(kOptions),
                                   [&](const OptionName& known) { return known.name == name; });
  return found == std::end(kOptions) ? nullptr : found;
}

// The directory of the option `args[i]` called `name`: behind its "=" at
// `equals`, or the next argument, which `i` then moves past. false with the
// error when there is none.
bool TakeDirectory(const std::vector<std::string>& args, size_t& i, size_t equals,
                   std::string_view name, ProgramOptions* options, std::string* error) {
  // `equals` was found in the long form but fits this raw argument too, since the two short forms
  // that get rewritten have no "=" and take no directory.
  const std::string& arg = args[i];
  // For "--backup=/mnt/b" `equals` is 8, so the directory is the text from position 9, "/mnt/b". A
  // leading "-" is accepted here, unlike in the next argument.
  if (equals != std::string::npos) {
    options->directory = arg.substr(equals + 1);
  } else if (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0) {
    // An option in its place is a forgotten directory, not a name to
    // write to; "./-name" still names such a directory.
    options->directory = args[++i];
  }
  // Still empty when nothing followed, when an option followed, or when the directory itself was
  // empty, as in "--backup=". No earlier value can linger, because ParseOptions resets the options
  // and allows one action.
  if (!options->directory.empty()) return true;
  *error = ErrorLine("option " + Quoted(name) + " needs a directory");
  return false;
}

// false with the error when `arg` is no "--name" (the short forms are
// already long).
bool IsLongOption(const std::string& arg, std::string* error) {
  // A bare "--" is refused like an unknown option; it does not end the options. "board" and an
  // empty argument are reported as unexpected arguments instead.
  if (arg.size() >= 2 && arg.compare(0, 2, "--") == 0 && arg != "--") return true;
  *error = ErrorLine(arg.empty() || arg[0] != '-' ? "unexpected argument " + Quoted(arg)
                                                  : "unknown option " + Quoted(arg));
  return false;
}

// The options beside the action: each with the actions it goes with.
bool CheckCombination(const ProgramOptions& options, const std::string& format,
                      std::string* error) {
  // Without an action the options stand at kUpgrade, so a format given alone is refused here too.
  // "--json" is the one format that a second action, --status, accepts.
  if (!format.empty() && options.action != ProgramAction::kCheck &&
      !(format == "--json" && options.action == ProgramAction::kStatus)) {
    *error = ErrorLine("option " + Quoted(format) +
                       (format == "--json" ? " goes with '--check' or '--status' only"
                                           : " goes with '--check' only"));
    return false;
  }
  // --check already predicts the --strict status; the other actions do not
  // upgrade.
  if (options.strict && options.action != ProgramAction::kUpgrade &&
      options.action != ProgramAction::kBackup) {
    *error = ErrorLine("option '--strict' goes with the upgrade and '--backup' only");
    return false;
  }
  return true;
}

}  // namespace

// Both pointers must be valid. `options` starts from its defaults, so an empty command line means
// the upgrade; after false it may be partly filled and must not be acted on.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options,
                  std::string* error) {
  *options = {};
  std::string given;   // the option already taken, for the error of a second one
  std::string format;  // --summary or --json, when given
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy of its own, because `name` below is a view into it and must stay valid while
    // TakeDirectory moves `i`.
    const std::string arg(LongForm(args[i]));
    if (!IsLongOption(arg, error)) return false;
    // Compared whole, so "--strict=1" falls through to the unknown option error.
    if (arg == kStrict) {
      if (options->strict) {
        *error = ErrorLine("option '--strict' given twice");
        return false;
      }
      options->strict = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // Without a "=" `equals` is npos and the name is the whole argument; "--restore=/b" has it at
    // 9 and gives "--restore".
    const std::string_view name = std::string_view(arg).substr(0, equals);
    if (const FormatName* check_format = FindFormat(arg)) {
      // Refuses a second format even when it is the same one again.
      if (!format.empty()) {
        *error = ErrorLine("option " + Quoted(arg) + " cannot be combined with " + Quoted(format));
        return false;
      }
      format = arg;
      options->check_format = check_format->format;
      continue;
    }
    const OptionName* option = FindOption(name);
    // A "=" behind an option that takes no directory, as in "--check=x", makes the whole argument
    // unknown.
    if (option == nullptr || (equals != std::string::npos && !option->takes_directory)) {
      *error = ErrorLine("unknown option " + Quoted(arg));
      return false;
    }
    // Holds for a repeated action as well, and for --help and --version, which do not cut the
    // parsing short.
    if (!given.empty()) {
      *error = ErrorLine("option " + Quoted(name) + " cannot be combined with " + Quoted(given));
      return false;
    }
    given = name;
    options->action = option->action;
    // A directory taken from the next argument leaves `i` on it, so the loop goes on behind it.
    if (option->takes_directory && !TakeDirectory(args, i, equals, name, options, error)) {
      return false;
    }
  }
  return CheckCombination(*options, format, error);
}

// Written by hand: a change to kOptions, kCheckFormats or an exit status has to be made here as
// well. The statuses 130 and 143 are 128 plus the signal's number, 2 for SIGINT and 15 for
// SIGTERM.
std::string UsageText() {
  return "Usage: vantor-upgrade [--strict] [--backup DIR]\n"
         "   or: vantor-upgrade --check [--summary | --json]\n"
         "   or: vantor-upgrade --status [--json]\n"
         "   or: vantor-upgrade --restore DIR\n"
         "Upgrades the data files of the Vantor BBS in the current directory from data\n"
         "version 1.10 A11 to " +
         std::string(kLatestVersion) +
         ". Run it in the board's root directory, where\n"
         "vantor.dat is, while the board is down.\n"
         "\n"
         "Without an option the upgrade runs.\n"
         "  --strict         with the upgrade or --backup: exit with status 3 unless the\n"
         "                   board reaches " +
         kLatestVersion +
         " with every step done\n"
         "  --check          run the upgrade on a private copy of its changes and report\n"
         "                   what it would do and print; nothing is changed\n"
         "    --summary      with --check: only the warnings, the failures and the verdict\n"
         "    --json         with --check or --status: the report as one JSON document\n"
         "  --status         show the data version, the rungs to climb and whether an\n"
         "                   interrupted upgrade or restore waits; nothing is changed\n"
         "  --backup DIR     copy every file the upgrade may change into DIR (a new or\n"
         "                   empty directory), verify the copies, then upgrade\n"
         "  --restore DIR    put back the files that --backup saved in DIR and remove\n"
         "                   the files the upgrade created\n"
         "  -h, --help       show this text\n"
         "  -V, --version    show the version\n"
         "\n"
         "Exit status:\n"
         " 0  done, or nothing to do\n"
         " 1  the upgrade, the check, the backup or the restore failed, or vantor.dat\n"
         "    cannot be read\n"
         " 2  a wrong argument, or a DIR that cannot be used\n"
         " 3  with --strict: a step failed or a rung was not stamped; the board keeps\n"
         "    the last version stamped\n"
         " 130, 143  stopped by SIGINT or SIGTERM\n"
         "\n"
         "See vantor-upgrade(1), and UPGRADE.TXT of the installation.\n"
         "Report problems at <" +
         kReportAddress + ">.\n";
}

// The program has no version number of its own here: it shows the data version it upgrades to.
std::string VersionText() {
  return "vantor-upgrade " + std::string(kLatestVersion) + "\n" +
         "Upgrades Vantor BBS data files from data version 1.10 A11 to " + kLatestVersion +
         ".\n"
         "Copyright (C) 2026 The Vantor BBS Project\n"
         "License: MIT <https://opensource.org/licenses/MIT>\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace vantor
