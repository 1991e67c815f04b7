/*
 * Runs a test inside a scratch directory with a quiet fault platform installed for the whole
 * process, and undoes both afterwards. Order matters: the old working directory is saved before
 * the change, and the platform is uninstalled while the fixture that owns it still lives.
 */
#include "tests/support/in_process.h"

#include <algorithm>
#include <filesystem>

#include "driver/system_config.h"
#include "fileio/io_status.h"

namespace vantor::testing {

FaultEnv QuietFaultEnv(const std::string& rule) {
  FaultEnv env;
  env.capture_output = true;
  env.skip_sleep = true;
  if (!ParseFaultRule(rule, &env.rules_for_test())) ADD_FAILURE() << "bad fault rule: " << rule;
  return env;
}

void InProcessTest::SetUp() {
  saved_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_.path());
  ResetProcessState();
  env_.capture_output = true;
  env_.skip_sleep = true;
  SetEnv(&env_);
  data_dir_ = dir_ / "data/";
  MakeDirectory(data_dir_);
}

void InProcessTest::TearDown() {
  if (const FaultRule* rule = env_.UnknownRule()) {
    ADD_FAILURE() << "fault rule with an unknown operation: \"" << rule->operation << "\"";
  }
  SetEnv(nullptr);
  ResetProcessState();
  std::filesystem::current_path(saved_cwd_);
}

void InProcessTest::InstallConfig(const std::string& version) {
  Bytes config = MakeSystemConfig(version, dir_.path(), data_dir_);
  WriteFileBytes(dir_ / "vantor.dat", config);
  // Only the header reaches the global Config, so the built configuration must hold at least
  // kConfigHeaderSize bytes.
  std::copy_n(config.begin(), kConfigHeaderSize, Config.bytes.begin());
}

}  // namespace vantor::testing
