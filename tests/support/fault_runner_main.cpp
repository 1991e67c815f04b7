// The upgrade with an injected platform: every argument is a fault rule
// ("operation:name_part:nth[+]:status", see fault_env.h).
#include <cstdio>

#include "driver/upgrade_driver.h"
#include "tests/support/fault_env.h"

int main(int argc, char** argv) {
  std::vector<vantor::testing::FaultRule> rules;
  for (int i = 1; i < argc; ++i) {
    vantor::testing::FaultRule rule;
    if (!vantor::testing::ParseFaultRule(argv[i], &rule)) {
      std::fprintf(stderr, "bad fault rule: %s\n", argv[i]);
      return 64;
    }
    rules.push_back(rule);
  }
  vantor::testing::FaultEnv env(std::move(rules));
  vantor::SetEnv(&env);
  int status = vantor::UpgradeDriver();
  // Files still open are closed at exit, after `env` is gone.
  vantor::SetEnv(nullptr);
  return status;
}
