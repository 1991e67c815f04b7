// Telling whether the bases of a batch touch one file: every way two names
// can lead to one file must be caught, or two bases would write it at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileio/side_by_side.h"
#include "tests/support/file_bytes.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

class DistinctFilesTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    FileIdentity id;
    // A platform that cannot tell identities never converts side by side.
    if (CurrentEnv().IdentityOf(".", &id) == kStatusNotSupported) {
      GTEST_SKIP() << "this platform tells no file identities";
    }
    MakeDirectory(dir_ / "a/sub");
    WriteFileBytes(dir_ / "a/f.scn", {1});
  }
};

// Each pair names one file (or one name within a directory) and must be
// found; the first of each is always apart from what came before.
TEST_F(DistinctFilesTest, TwoNamesOfOneFileAreFound) {
  struct Pair {
    const char* first;
    const char* second;
  };
  const std::vector<Pair> same = {
      {"a/f.scn", "a/f.scn"},
      {"a/f.scn", "a/sub/../f.scn"},
      {"a/f.scn", "a//f.scn"},
      // A file system that ignores case would take these for one.
      {"a/f.scn", "a/F.SCN"},
      // Not there yet: both would create it.
      {"a/new.scn", "a/./new.scn"},
  };
  for (const Pair& pair : same) {
    DistinctFiles files;
    EXPECT_TRUE(files.Add(pair.first)) << pair.first;
    EXPECT_FALSE(files.Add(pair.second)) << pair.first << " and " << pair.second;
  }
  DistinctFiles files;
  EXPECT_TRUE(files.Add("a/f.scn"));
  EXPECT_TRUE(files.Add("a/f.newscn"));
  EXPECT_TRUE(files.Add("a/sub/f.scn"));
  files.Clear();
  EXPECT_TRUE(files.Add("a/f.scn")) << "cleared";
}

TEST_F(DistinctFilesTest, DirectoryReachedThroughALinkIsTheSameDirectory) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ASSERT_TRUE(MakeSymbolicLink("a", dir_ / "b"));
  DistinctFiles files;
  EXPECT_TRUE(files.Add(dir_ / "a/f.scn"));
  EXPECT_FALSE(files.Add(dir_ / "b/f.scn"));
}

// A link that cannot be followed is replaced by a file of its own, which
// may change where another base's name leads.
TEST_F(DistinctFilesTest, LinkThatCannotBeFollowedIsNeverApart) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  ASSERT_TRUE(MakeSymbolicLink("e.scn", dir_ / "a/d.scn"));
  ASSERT_TRUE(MakeSymbolicLink("d.scn", dir_ / "a/e.scn"));
  DistinctFiles files;
  EXPECT_FALSE(files.Add("a/d.scn"));
}

// A directory that cannot be looked at cannot be told apart from another.
TEST_F(DistinctFilesTest, NameInAMissingDirectoryIsNeverApart) {
  DistinctFiles files;
  EXPECT_FALSE(files.Add("nowhere/f.scn"));
}

// A file written where it stands is the same file under every name it has.
TEST_F(DistinctFilesTest, FileItselfIsFoundUnderItsOtherNames) {
  DistinctFiles files;
  EXPECT_TRUE(files.AddFileItself("a/f.scn"));
  EXPECT_FALSE(files.AddFileItself("a/sub/../f.scn"));
  std::error_code error;
  std::filesystem::create_hard_link(dir_ / "a/f.scn", dir_ / "a/g.scn", error);
  if (!error) {
    EXPECT_FALSE(files.AddFileItself("a/g.scn")) << "a second hard link";
  }
  if (SymbolicLinksWorkHere()) {
    ASSERT_TRUE(MakeSymbolicLink("f.scn", dir_ / "a/h.scn"));
    EXPECT_FALSE(files.AddFileItself("a/h.scn")) << "a symbolic link";
  }
  // Nothing there: nothing to write twice.
  EXPECT_TRUE(files.AddFileItself("a/missing.jlr"));
  EXPECT_TRUE(files.AddFileItself("a/missing.jlr"));
}

// Side by side only where every file system of the batch has room for all
// its bases may write; else in file order, as the dry run's platform runs
// them: on a disk that runs full, which base meets it first must not depend
// on the order the threads write in.
TEST_F(DistinctFilesTest, BasesGoInFileOrderWhereTheDiskMayRunFull) {
  constexpr uint64_t kNeeded = 3 * (kLastBlockRoom + 1000);
  env_.reverse_tasks = true;
  for (const uint64_t free : {kNeeded, kNeeded - 1}) {
    SCOPED_TRACE(free);
    env_.fixed_free_space = free;
    std::vector<size_t> order;
    const auto convert = [&](size_t i) { order.push_back(i); };
    const BatchSteps steps{
        .next_goes_alone = [] { return false; },
        .plan = [](size_t i,
                   DistinctFiles& names) { return names.Add("a/" + std::to_string(i) + ".scn"); },
        .convert_planned = convert,
        .convert = convert,
        .disk_bytes = [](size_t) { return uint64_t{1000}; },
    };
    DistinctFiles files;
    ConvertBatch(3, 1024, files, steps);
    const std::vector<size_t> expected =
        free == kNeeded ? std::vector<size_t>{2, 1, 0} : std::vector<size_t>{0, 1, 2};
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace vantor::testing
