// The upgrade with an injected platform. Every argument is a fault rule
// ("operation:name_part:nth[+]:status", or "crash:name_part:nth", which ends
// the process as a kill would at the nth file-changing call; see
// fault_env.h), "--now=YYYY-MM-DD HH:MM:SS", a local clock that stands still,
// so that runs can be compared byte for byte, or "--free-space=BYTES", the
// free space every file system reports. An argument that is none of these
// ends the runner with status 2 before anything is touched. The arguments
// after "--" are the program's own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/program.h"
#include "tests/support/fault_env.h"

namespace {

constexpr int kUsageError = 2;

bool ParseNow(const std::string& text, vantor::DateTimeParts* now) {
  unsigned y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  *now = {static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
          static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<vantor::testing::FaultRule> rules;
  std::optional<vantor::DateTimeParts> now;
  bool crash_rule = false;
  std::optional<uint64_t> free_space;
  std::vector<std::string> program_args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      program_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg.rfind("--free-space=", 0) == 0) {
      char* end = nullptr;
      free_space = std::strtoull(arg.c_str() + 13, &end, 10);
      if (arg.size() == 13 || *end != '\0') {
        std::fprintf(stderr, "bad free space: %s\n", argv[i]);
        return kUsageError;
      }
      continue;
    }
    if (arg.rfind("--now=", 0) == 0) {
      vantor::DateTimeParts parts;
      if (!ParseNow(arg.substr(6), &parts)) {
        std::fprintf(stderr, "bad clock: %s\n", argv[i]);
        return kUsageError;
      }
      now = parts;
      continue;
    }
    vantor::testing::FaultRule rule;
    if (!vantor::testing::ParseFaultRule(arg, &rule)) {
      std::fprintf(stderr,
                   "bad fault rule: %s (operation:name_part:nth[+]:status or "
                   "crash:name_part:nth)\n",
                   argv[i]);
      return kUsageError;
    }
    crash_rule = crash_rule || rule.operation == "crash";
    rules.push_back(rule);
  }
  vantor::testing::FaultEnv env(std::move(rules));
  env.fixed_now = now;
  env.fixed_free_space = free_space;
  vantor::SetEnv(&env);
  int status = vantor::RunProgram(program_args);
  // A crash rule that never came due tells how many calls it could have
  // stopped at, so a sweep knows its range.
  if (crash_rule) std::fprintf(stderr, "file-changing calls: %d\n", env.changing_calls);
  // Files still open are closed at exit, after `env` is gone.
  vantor::SetEnv(nullptr);
  return status;
}
