// A fixture for tests that run parts of the upgrade inside the test process:
// a scratch directory as the current directory, the process-wide values
// reset, and a platform that keeps the output and skips the pauses.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fault_env.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch.h"

namespace vantor::testing {

// A platform that fails as `rule` says ("operation:name_part:nth[+]:status"),
// keeps the output and skips the pauses; a malformed rule fails the test.
FaultEnv QuietFaultEnv(const std::string& rule);

class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "vantor.dat" for `version` with the directories inside the
  // scratch directory and loads its header as the driver would.
  void InstallConfig(const std::string& version);

  ScratchDir dir_;
  FaultEnv env_;
  std::string data_dir_;

 private:
  std::string saved_cwd_;
};

}  // namespace vantor::testing
