/*
 * Checks the packed DOS stamp against a fake environment's fixed time.
 */
#include "fileio/clock.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/fault_env.h"

namespace vantor {
namespace {

TEST(CurrentDosDateTime, PacksThePlatformLocalTime) {
  testing::FaultEnv env;
  env.fixed_now = DateTimeParts{2018, 5, 17, 13, 45, 59};
  SetEnv(&env);
  const uint32_t stamp = CurrentDosDateTime();
  SetEnv(nullptr);
  // Date 0x4CB1 is (2018-1980)<<9 | 5<<5 | 17; time 0x6DBD is 13<<11 | 45<<5 | 29, since 59
  // seconds halve to 29.
  EXPECT_EQ(stamp, 0x4CB16DBDu);
  // Reading the clock touches no file.
  EXPECT_TRUE(env.calls.empty());
}

}  // namespace
}  // namespace vantor
