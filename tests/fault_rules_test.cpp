// Fault rules are strict: a rule that would inject nothing is refused, so no
// test can pass by testing nothing. The crash rule ends the process at a
// file-changing call as a kill would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/a39_install.h"
#include "tests/support/fault_env.h"
#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

TEST(FaultRuleTest, WellFormedRulesParse) {
  struct Case {
    std::string text;
    std::string operation;
    std::string name_part;
    int nth;
    bool and_later;
    PlatformStatus status;
  };
  const Case cases[] = {
      {"write:users.new:3:101", "write", "users.new", 3, false, 101},
      {"rename:.new:1+:5", "rename", ".new", 1, true, 5},
      {"open::12:65535", "open", "", 12, false, 65535},
      {"syncall::1:5", "syncall", "", 1, false, 5},
      {"crash::17", "crash", "", 17, false, 0},
      {"crash:theme.new:2", "crash", "theme.new", 2, false, 0},
      {"signal::40:2", "signal", "", 40, false, 2},
      {"owner:4321:1:5", "owner", "4321", 1, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultRule rule;
    ASSERT_TRUE(ParseFaultRule(c.text, &rule));
    EXPECT_EQ(rule.operation, c.operation);
    EXPECT_EQ(rule.name_part, c.name_part);
    EXPECT_EQ(rule.nth, c.nth);
    EXPECT_EQ(rule.and_later, c.and_later);
    EXPECT_EQ(rule.status, c.status);
  }
}

TEST(FaultRuleTest, RulesThatWouldInjectNothingAreRefused) {
  const char* const refused[] = {
      "wirte:users.new:1:101",  // misspelt operation
      "Write:users.new:1:101",  // operations are lower case
      ":users.new:1:101",       // no operation
      "write:users.new:1",      // no status
      "signal::40",             // no signal
      "write:users.new:1:101:5",
      "write:users.new:0:101",   // calls count from 1
      "write:users.new:-1:101",
      "write:users.new:1x:101",  // trailing text after the count
      "write:users.new::101",
      "write:users.new:+:101",
      "write:users.new:1:0",  // status 0 is success
      "write:users.new:1:65536",
      "write:users.new:1:5e",
      "write:users.new:1: 5",
      "crash::0",
      "crash::1+",       // a process ends once
      "crash::3:101",    // a crash has no status
      "crash",
      "",
  };
  for (const char* text : refused) {
    FaultRule rule;
    rule.operation = "untouched";
    EXPECT_FALSE(ParseFaultRule(text, &rule)) << text;
    EXPECT_EQ(rule.operation, "untouched") << text;
  }
  // A rule filled in by hand is checked when the in-process fixture ends.
  FaultEnv env;
  env.rules_for_test().operation = "rename";
  EXPECT_EQ(env.UnknownRule(), nullptr);
  env.rules_for_test().operation = "wirte";
  ASSERT_NE(env.UnknownRule(), nullptr);
  EXPECT_EQ(env.UnknownRule()->operation, "wirte");
}

TEST(FaultRuleTest, FileChangingCallsAreTheOnesThatTouchTheDisk) {
  for (const char* changing : {"create", "write", "truncate", "sync", "syncfs", "syncall", "delete",
                               "rename", "exchange", "link", "lock", "permissions"}) {
    EXPECT_TRUE(IsFileChanging(changing)) << changing;
  }
  for (const char* reading : {"open", "read", "length", "close", "crash", "wirte"}) {
    EXPECT_FALSE(IsFileChanging(reading)) << reading;
  }
}

// An exchange is one call, though rename rules apply to it as well.
TEST(FaultRuleTest, CrashRuleCountsEachCallOnce) {
  static std::vector<std::pair<int, std::string>> crashes;
  crashes.clear();
  ScratchDir dir;
  WriteFileBytes(dir / "a.dat", {1});
  WriteFileBytes(dir / "b.dat", {2});
  FaultEnv env;
  ASSERT_TRUE(ParseFaultRule("crash::2", &env.rules_for_test()));
  // Only the random directory name could hold a "/b." elsewhere, and it has
  // neither slashes nor dots; on Windows the rule's "/" matches "\" too.
  ASSERT_TRUE(ParseFaultRule("crash:/b.:2", &env.rules_for_test()));
  env.crash_handler = [](int number, const std::string& call) { crashes.emplace_back(number, call); };
  // Windows cannot swap two names; the call counts all the same.
  const PlatformStatus swapped = env.ExchangeNames(dir / "a.dat", dir / "b.dat");
  EXPECT_TRUE(swapped == kStatusOk || swapped == kStatusNotSupported) << swapped;
  FileHandle file = kNoFile;
  ASSERT_EQ(env.OpenExisting(dir / "a.dat", FileAccess{}, &file), 0);
  EXPECT_EQ(env.Close(file), 0);
  EXPECT_EQ(env.Delete(dir / "a.dat"), 0);
  EXPECT_EQ(env.Delete(dir / "b.dat"), 0);
  EXPECT_EQ(env.changing_calls, 3);
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[0], std::make_pair(2, "delete " + dir / "a.dat"));
  EXPECT_EQ(crashes[1], std::make_pair(3, "delete " + dir / "b.dat"));
}

TEST(FaultRunnerTest, MisspeltRuleEndsTheRunnerBeforeAnythingIsTouched) {
  A39Install install;
  install.Put("users.dat", Patterned(1536 * 2));
  const auto before = SnapshotTree(install.root());
  std::string errors;
  RunResult run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {"wirte:users.new:1:101"}, install.root(),
                             &errors);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(errors.find("bad fault rule: wirte:users.new:1:101"), std::string::npos) << errors;
  EXPECT_EQ(SnapshotTree(install.root()), before);

  run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {"--now=yesterday"}, install.root(), &errors);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(SnapshotTree(install.root()), before);
}

// A probe stands for its call: the call's rules fail it, and it is neither
// a file-changing call nor counted by a crash or signal rule.
TEST(FaultRuleTest, ProbesMeetTheRulesOfTheirCalls) {
  static int crashes = 0;
  crashes = 0;
  MemoryEnv memory;
  memory.PutFile("/d/f", {1});
  FaultEnv env;
  env.base = &memory;
  for (const char* text : {"open:/d/f:1:162", "create:/d/new:2:101", "lock:/d/lock:1+:181",
                           "crash::1", "signal::1:15"}) {
    ASSERT_TRUE(ParseFaultRule(text, &env.rules_for_test()));
  }
  env.crash_handler = [](int, const std::string&) { ++crashes; };
  const FileAccess reading{.write = false};
  EXPECT_EQ(env.ProbeOpenExisting("/d/f", reading), 162);
  EXPECT_EQ(env.ProbeOpenExisting("/d/f", reading), 0) << "the first match only";
  EXPECT_EQ(env.ProbeOpenExisting("/d/none", reading), kStatusFileNotFound);
  EXPECT_EQ(env.ProbeCreate("/d/new", FileAccess{}, true), 0);
  EXPECT_EQ(env.ProbeCreate("/d/new", FileAccess{}, false), 101) << "either kind of create";
  EXPECT_EQ(env.ProbeCreate("/d/f", FileAccess{}, true), kStatusAccessDenied);
  EXPECT_EQ(env.ProbeLockName("/d/lock"), 181);
  EXPECT_EQ(env.ProbeLockName("/d/lock"), 181);
  EXPECT_EQ(env.ProbeLockName("/d/other"), 0);
  Env::SpaceFacts facts;
  memory.block_size = 512;
  ASSERT_EQ(env.SpaceOf("/d/f", &facts), 0);
  EXPECT_EQ(facts.block_size, 512u);
  EXPECT_EQ(facts.allocated, 512u);
  EXPECT_EQ(facts.links, 1u);

  EXPECT_EQ(env.changing_calls, 0);
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(env.calls["probe open"], 3);
  EXPECT_EQ(env.calls["probe create"], 3);
  EXPECT_EQ(env.calls["probe lock"], 3);
  EXPECT_EQ(env.calls.count("open") + env.calls.count("create") + env.calls.count("lock"), 0u);
  EXPECT_EQ(memory.changing_calls(), 0);
  EXPECT_EQ(memory.open_handles(), 0);
  // The lock rule goes on failing the call itself.
  FileHandle file = kNoFile;
  EXPECT_EQ(env.LockName("/d/lock", &file), 181);
}

// The runner stops before the first call that touches "users.new": the
// configuration is already rewritten, the user step has printed its title,
// and nothing of "users.new" exists.
TEST(FaultRunnerTest, CrashRuleEndsTheProcessBeforeTheCall) {
  A39Install install;
  install.Put("users.dat", Patterned(1536 * 2));
  std::string errors;
  RunResult run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {"crash:users.new:1"}, install.root(),
                             &errors);
  EXPECT_EQ(run.exit_status, kCrashExitStatus);
  std::string expected = BatchOutput({A39Steps()[0].title});
  expected.pop_back();  // the title waits for its outcome
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(errors.rfind("crashed before file-changing call ", 0), 0u) << errors;
  EXPECT_NE(errors.find(": create " + install.data_dir() + "users.new\n"), std::string::npos)
      << errors;
  EXPECT_FALSE(install.Has("users.new"));
  EXPECT_EQ(install.Version(), "1.12 A37");

  // A crash rule that never comes due tells how many calls the run made.
  run = RunProgram(VANTOR_FAULT_RUNNER_BIN, {"crash:no such name:1"}, install.root(), &errors);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(errors.rfind("file-changing calls: ", 0), 0u) << errors;
}

}  // namespace
}  // namespace vantor::testing
