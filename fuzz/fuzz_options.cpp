// The command line on any arguments: the input is the arguments, each
// ended by a zero byte (a command line cannot hold one). The parser must
// answer as a plain reading of the usage does: at most one action, each
// option spelled exactly (or by its short form), a directory behind "=" or
// as the next argument when that is no option, --summary and --json only
// with what they go with, --strict only with the upgrade and --backup, each
// at most once. A refused line is one line on standard error that names an
// argument of the line; and so a mistyped option never starts an upgrade.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/options.h"
#include "fuzz/check.h"

namespace {

using vantor::CheckFormat;
using vantor::ProgramAction;
using vantor::ProgramOptions;

struct Expected {
  bool accepted = true;
  ProgramOptions options;
};

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

Expected Model(const std::vector<std::string>& args) {
  Expected e;
  int actions = 0;
  int formats = 0;
  int stricts = 0;
  std::string format;
  auto refuse = [&] {
    e.accepted = false;
    return e;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h") arg = "--help";
    if (arg == "-V") arg = "--version";
    struct Plain {
      const char* name;
      ProgramAction action;
    };
    const Plain plain[] = {{"--help", ProgramAction::kHelp},
                           {"--version", ProgramAction::kVersion},
                           {"--check", ProgramAction::kCheck},
                           {"--status", ProgramAction::kStatus}};
    const Plain* plain_action = nullptr;
    for (const Plain& p : plain) {
      if (arg == p.name) plain_action = &p;
    }
    if (plain_action != nullptr) {
      e.options.action = plain_action->action;
      ++actions;
    } else if (arg == "--strict") {
      ++stricts;
      e.options.strict = true;
    } else if (arg == "--summary" || arg == "--json") {
      ++formats;
      format = arg;
      e.options.check_format = arg == "--json" ? CheckFormat::kJson : CheckFormat::kSummary;
    } else if (arg == "--backup" || arg == "--restore" || StartsWith(arg, "--backup=") ||
               StartsWith(arg, "--restore=")) {
      const bool backup = StartsWith(arg, "--backup");
      e.options.action = backup ? ProgramAction::kBackup : ProgramAction::kRestore;
      ++actions;
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        e.options.directory = arg.substr(equals + 1);
      } else if (i + 1 < args.size() && !StartsWith(args[i + 1], "-")) {
        e.options.directory = args[++i];
      }
      if (e.options.directory.empty()) return refuse();
    } else {
      return refuse();
    }
    if (actions > 1 || formats > 1 || stricts > 1) return refuse();
  }
  const ProgramAction action = e.options.action;
  if (formats == 1 && action != ProgramAction::kCheck &&
      !(format == "--json" && action == ProgramAction::kStatus)) {
    return refuse();
  }
  if (stricts == 1 && action != ProgramAction::kUpgrade && action != ProgramAction::kBackup) {
    return refuse();
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (!arg.empty()) args.push_back(arg);

  ProgramOptions options;
  std::string error;
  const bool accepted = vantor::ParseOptions(args, &options, &error);
  const Expected expected = Model(args);
  FUZZ_CHECK(accepted == expected.accepted);
  if (!accepted) {
    FUZZ_CHECK(StartsWith(error, "vantor-upgrade: "));
    FUZZ_CHECK(error.ends_with("; see 'vantor-upgrade --help'"));
    // One line, unless an argument quoted in it holds a line end itself.
    bool names_one = false;
    for (const std::string& a : args) {
      const std::string name = a.substr(0, a.find('='));
      names_one = names_one || error.find("'" + a + "'") != std::string::npos ||
                  error.find("'" + name + "'") != std::string::npos;
      if (a == "-h" || a == "-V") names_one = names_one || error.find("'--") != std::string::npos;
    }
    FUZZ_CHECK(names_one);
    bool quoted_line_end = false;
    for (const std::string& a : args) {
      quoted_line_end = quoted_line_end || a.find('\n') != std::string::npos;
    }
    FUZZ_CHECK(quoted_line_end || error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(options.action == expected.options.action);
  FUZZ_CHECK(options.directory == expected.options.directory);
  FUZZ_CHECK(options.check_format == expected.options.check_format);
  FUZZ_CHECK(options.strict == expected.options.strict);
  // Only a line of nothing but "--strict" upgrades without a backup, and an
  // upgrade with one has exactly its option and its directory besides.
  if (options.action == ProgramAction::kUpgrade) {
    for (const std::string& a : args) FUZZ_CHECK(a == "--strict");
  }
  if (options.action == ProgramAction::kBackup) {
    size_t named = 0;
    for (const std::string& a : args) {
      named += a == "--strict" || a == "--backup" || StartsWith(a, "--backup=") ||
               a == options.directory;
    }
    FUZZ_CHECK(named == args.size());
  }
  return 0;
}
