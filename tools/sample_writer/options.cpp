/*
 * Walks the arguments once from left to right and stores each recognised one straight into the
 * caller's SampleOptions, so values not mentioned keep what the caller put there. The first bad
 * argument ends the walk with its reason in `error`, leaving the ones before it already stored. A
 * repeated flag overwrites its earlier value, while a second directory is an error.
 */
#include "tools/sample_writer/options.h"

#include <charconv>
#include <cstdint>

namespace vantor::sample {

const char* const kUsage =
    "usage: vantor-sample DIR [--version TEXT] [--seed N] [--users N] [--mbases N]\n"
    "                         [--fbases N] [--per-base N] [--events N] [--servers N]\n"
    "                         [--lived-in]\n"
    "  --lived-in  a board shaped as boards are after years of use: listed names of\n"
    "              up to 120 characters (a third of them 80 or more), a few with\n"
    "              bytes above 127; an index left from an earlier run beside one\n"
    "              file base in four and beside every missing listing; a few per\n"
    "              cent of the lastread, listing and scan files missing, and a few\n"
    "              message bases whose directory does not exist; message bases\n"
    "              spread over four directories; a few base names with bytes above\n"
    "              127 (ASCII on Windows)\n";

namespace {

// For an unsigned type from_chars takes no blanks or sign and reports overflow in `code`; `ptr ==
// end` refuses leftovers, so "12k" fails at the k.
bool ParseNumber(const std::string& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, code] = std::from_chars(text.data(), end, value);
  return !text.empty() && code == std::errc() && ptr == end;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, SampleOptions& options,
                      std::string& error) {
  struct CountOption {
    const char* flag;
    size_t* target;
  };
  const CountOption counts[] = {
      {"--users", &options.users},   {"--mbases", &options.mbases},
      {"--fbases", &options.fbases}, {"--per-base", &options.per_base},
      {"--events", &options.events}, {"--servers", &options.servers},
  };
  bool have_dir = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (have_dir) {
        error = "more than one directory given: " + arg;
        return false;
      }
      options.dir = arg;
      have_dir = true;
      continue;
    }
    if (arg == "--lived-in") {
      options.lived_in = true;
      continue;
    }
    // Everything from here on takes a value, so a flag without one must be handled above, as
    // --lived-in is.
    if (i + 1 >= args.size()) {
      error = arg + " needs a value";
      return false;
    }
    // Steps past the value, whatever it looks like, so that the loop does not read it as a
    // directory.
    const std::string& value = args[++i];
    if (arg == "--version") {
      options.version = value;
      continue;
    }
    uint64_t number = 0;
    if (!ParseNumber(value, number)) {
      error = arg + " needs a whole number, not \"" + value + "\"";
      return false;
    }
    if (arg == "--seed") {
      options.seed = number;
      continue;
    }
    bool known = false;
    for (const CountOption& count : counts) {
      if (arg == count.flag) {
        *count.target = static_cast<size_t>(number);
        known = true;
      }
    }
    if (!known) {
      error = "unknown option " + arg;
      return false;
    }
  }
  // Tested only after the loop because the directory may stand before, between or after the flags.
  if (!have_dir) {
    error = "no directory given";
    return false;
  }
  return true;
}

}  // namespace vantor::sample
