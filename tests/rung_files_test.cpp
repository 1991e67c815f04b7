// The files planned for each rung, from hand-made base files: every name the
// steps would write, each once, board files behind links as their targets.
#include "convert/rung_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/a39_install.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

using Plan = std::vector<std::pair<std::string, FileChange>>;

constexpr FileChange kInPlace = FileChange::kRewrittenInPlace;
constexpr FileChange kReplaced = FileChange::kReplaced;
constexpr FileChange kByRename = FileChange::kReplacedByRename;
constexpr FileChange kCreated = FileChange::kCreated;

// Old message base: FileName at 116, Path at 157.
Bytes MessageBase(const std::string& path, const std::string& file_name) {
  Bytes r = Patterned(640, 1);
  PutText(r, 116, file_name);
  PutText(r, 157, path);
  return r;
}

// Old file base: FileName at 104.
Bytes FileBase(const std::string& file_name) {
  Bytes r = Patterned(495, 2);
  PutText(r, 104, file_name);
  return r;
}

class RungFilesTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.10 A11");
    MakeDirectory(dir_ / "msgs/");
  }
  std::string D(const std::string& name) const { return data_dir_ + name; }
  std::string M(const std::string& name) const { return dir_ / ("msgs/" + name); }

  Plan Planned(int rung, bool expect_ok = true) {
    std::vector<PlannedFile> files;
    EXPECT_EQ(PlanRungFiles(rung, &files), expect_ok);
    Plan plan;
    for (const PlannedFile& f : files) plan.emplace_back(f.name, f.change);
    return plan;
  }
};

TEST_F(RungFilesTest, EachRungPlansEveryFileItsStepsWrite) {
  // Two spellings of the msgs directory name one lastread file; the first
  // spelling stands.
  WriteFileBytes(D("mbases.dat"), A39Install::Join({MessageBase(M(""), "GENERAL"),
                                                    MessageBase(dir_ / "msgs/./", "GENERAL"),
                                                    MessageBase(M(""), "LOCAL")}));
  // A trailing fragment is no base.
  Bytes file_bases = A39Install::Join({FileBase("UPLOADS"), FileBase("GENERAL")});
  file_bases.resize(file_bases.size() + 100, 7);
  WriteFileBytes(D("fbases.dat"), file_bases);

  EXPECT_EQ(Planned(1), (Plan{{"vantor.dat", kInPlace},
                              {M("GENERAL.jlr"), kInPlace},
                              {M("LOCAL.jlr"), kInPlace},
                              {D("groups_g.dat"), kReplaced},
                              {D("newgroups.temp"), kCreated},
                              {D("groups_f.dat"), kReplaced},
                              {D("UPLOADS.dfx"), kReplaced},
                              {D("GENERAL.dfx"), kReplaced}}));
  EXPECT_EQ(Planned(2), (Plan{{"vantor.dat", kInPlace},
                              {D("theme.dat"), kReplaced},
                              {D("theme.new"), kCreated}}));
  // The file base GENERAL keeps its scan file in the data directory, the
  // message base in msgs/: two files.
  EXPECT_EQ(Planned(3), (Plan{{"vantor.dat", kInPlace},
                              {M("GENERAL.scn"), kByRename},
                              {M("GENERAL.newscn"), kCreated},
                              {M("LOCAL.scn"), kByRename},
                              {M("LOCAL.newscn"), kCreated},
                              {D("UPLOADS.scn"), kByRename},
                              {D("UPLOADS.newscn"), kCreated},
                              {D("GENERAL.scn"), kByRename},
                              {D("GENERAL.newscn"), kCreated}}));
  Plan batch{{"vantor.dat", kReplaced}, {"vantor.new", kCreated}};
  for (const char* name : {"fbases", "mbases", "users", "event", "servers"}) {
    batch.emplace_back(D(std::string(name) + ".dat"), kReplaced);
    batch.emplace_back(D(std::string(name) + ".new"), kCreated);
  }
  EXPECT_EQ(Planned(4), batch);
  EXPECT_EQ(Planned(5), Plan{});
}

TEST_F(RungFilesTest, SharedScanFileIsPlannedOnce) {
  // A message base whose directory is the data directory shares the scan
  // file of the file base of the same name.
  WriteFileBytes(D("mbases.dat"), MessageBase(data_dir_, "SHARED"));
  WriteFileBytes(D("fbases.dat"), FileBase("SHARED"));
  EXPECT_EQ(Planned(3), (Plan{{"vantor.dat", kInPlace},
                              {D("SHARED.scn"), kByRename},
                              {D("SHARED.newscn"), kCreated}}));
}

TEST_F(RungFilesTest, LinkedBoardFilesArePlannedAsTheirTargets) {
  MakeDirectory(dir_ / "elsewhere/");
  WriteFileBytes(dir_ / "elsewhere/themes.bin", Bytes(768, 1));
  if (!MakeSymbolicLink(dir_ / "elsewhere/themes.bin", D("theme.dat"))) {
    GTEST_SKIP() << kNoSymbolicLinks;
  }
  WriteFileBytes(dir_ / "elsewhere/config.bin", MakeSystemConfig("1.12 A37", dir_.path(), data_dir_));
  ASSERT_EQ(std::remove("vantor.dat"), 0);
  ASSERT_TRUE(MakeSymbolicLink("elsewhere/config.bin", "vantor.dat"));

  const std::string theme = dir_ / "elsewhere/themes.bin";
  const std::string config = dir_ / "elsewhere/config.bin";
  EXPECT_EQ(Planned(2), (Plan{{config, kInPlace},
                              {theme, kReplaced},
                              {dir_ / "elsewhere/theme.new", kCreated}}));
  Plan batch = Planned(4);
  ASSERT_GE(batch.size(), 2u);
  EXPECT_EQ(batch[0], (std::pair{config, kReplaced}));
  EXPECT_EQ(batch[1], (std::pair{dir_ / "elsewhere/vantor.new", kCreated}));
}

TEST_F(RungFilesTest, BaseFilesThatCannotBeOpenedPlanNoBaseFiles) {
  // No base files at all: the steps touch no base's files either.
  EXPECT_EQ(Planned(1), (Plan{{"vantor.dat", kInPlace},
                              {D("groups_g.dat"), kReplaced},
                              {D("newgroups.temp"), kCreated},
                              {D("groups_f.dat"), kReplaced}}));
  EXPECT_EQ(Planned(3), (Plan{{"vantor.dat", kInPlace}}));
}

TEST_F(RungFilesTest, BaseFileThatCannotBeReadThroughFailsThePlan) {
  WriteFileBytes(D("mbases.dat"), MessageBase(M(""), "GENERAL"));
  WriteFileBytes(D("fbases.dat"), FileBase("UPLOADS"));
  // Each rule fails one call: the plan after it succeeds again.
  const std::pair<const char*, int> cases[] = {
      {"read:mbases.dat:1:5", 1}, {"read:fbases.dat:1:154", 1}, {"length:fbases:1:5", 3},
      {"read:mbases.dat:1:100", 3}};
  for (const auto& [rule, rung] : cases) {
    SCOPED_TRACE(rule);
    ASSERT_TRUE(ParseFaultRule(rule, &env_.rules_for_test()));
    Planned(rung, false);
    Planned(rung, true);
  }
}

}  // namespace
}  // namespace vantor::testing
