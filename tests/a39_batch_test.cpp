// The A39 batch as a whole: which steps run, what a failing step leaves
// behind, and the commit that puts the ".new" files in place, including
// failures that only an injected platform or a full disk can show.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/a39_install.h"

namespace vantor::testing {
namespace {

// One small old file for every step, each a few records long.
void PutAllOldFiles(const A39Install& install, size_t records = 2) {
  unsigned seed = 0;
  for (const A39Step& step : A39Steps()) {
    Bytes file = Patterned(step.old_size * records, seed++);
    install.Put(step.old_file, file);
  }
}

std::vector<std::string> SuccessLines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back(A39Steps()[i].title + "Success");
  return lines;
}

// The data directory without "vantor.dat".
std::vector<std::pair<std::string, Bytes>> DataFiles(const A39Install& install) {
  return SnapshotTree(install.data_dir());
}

// What a run that converted the first `done` steps and then stopped must
// leave: the old files untouched, the ".new" files of those steps, and
// nothing of the later ones.
void ExpectStoppedAfter(const A39Install& install,
                        const std::vector<std::pair<std::string, Bytes>>& before,
                        size_t done) {
  EXPECT_EQ(install.Version(), "1.12 A37");
  std::map<std::string, Bytes> after;
  for (auto& [name, bytes] : DataFiles(install)) after[name] = bytes;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " is gone";
      continue;
    }
    EXPECT_EQ(it->second, bytes) << name << " changed";
    after.erase(it);
  }
  std::vector<std::string> left;
  for (const auto& entry : after) left.push_back(entry.first);
  std::vector<std::string> expected;
  for (size_t i = 0; i < done; ++i) expected.push_back(A39Steps()[i].new_file);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// --- Missing files and stale ".new" files -----------------------------------

TEST(A39BatchTest, MissingOldFilesAreReportedAndTheBatchStillCommits) {
  A39Install install;
  RunResult run = install.Run();
  std::vector<std::string> lines;
  for (const A39Step& step : A39Steps()) lines.push_back(step.title + step.missing);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, BatchOutput(lines) + ExpectedClosing());
  EXPECT_EQ(install.Version(), "1.12 A39");
  EXPECT_TRUE(DataFiles(install).empty());
}

// A ".new" file from an earlier run whose old file has gone since is put in
// place like a fresh one.
TEST(A39BatchTest, StaleNewFileWithoutOldFileIsCommitted) {
  A39Install install;
  const Bytes stale = Patterned(768 * 2, 7);
  install.Put("mbases.new", stale);
  RunResult run = install.Run();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(install.Version(), "1.12 A39");
  EXPECT_EQ(install.Get("mbases.dat"), stale);
  EXPECT_FALSE(install.Has("mbases.new"));
}

// --- A step that cannot open or create its file stops the batch --------------

struct BlockedCase {
  size_t step;        // index in the call order
  bool old_blocked;   // a directory instead of the old file, else of the new
};

class BlockedFileTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(BlockedFileTest, StopsTheBatchAndCommitsNothing) {
  const BlockedCase& c = GetParam();
  const A39Step& blocked = A39Steps()[c.step];
  A39Install install;
  PutAllOldFiles(install);
  if (c.old_blocked) {
    std::remove((install.data_dir() + blocked.old_file).c_str());
    install.PutDirectory(blocked.old_file);
  } else {
    install.PutDirectory(blocked.new_file);
  }
  const auto before = DataFiles(install);

  RunResult run = install.Run();
  std::vector<std::string> lines = SuccessLines(c.step);
  lines.push_back(blocked.title + (c.old_blocked ? blocked.open_failed : blocked.create_failed));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, BatchOutput(lines) + ExpectedClosing());
  ExpectStoppedAfter(install, before, c.step);
}

std::vector<BlockedCase> AllBlockedCases() {
  std::vector<BlockedCase> cases;
  for (size_t i = 0; i < 5; ++i) {
    cases.push_back({i, true});
    cases.push_back({i, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BlockedFileTest, ::testing::ValuesIn(AllBlockedCases()),
                         [](const auto& info) {
                           std::string name = A39Steps()[info.param.step].old_file;
                           name = name.substr(0, name.find('.'));
                           return name + (info.param.old_blocked ? "_OldIsDirectory"
                                                                 : "_NewIsDirectory");
                         });

// A data directory that does not exist is no "missing file": nothing may be
// committed into it.
TEST(A39BatchTest, MissingDataDirectoryStopsTheBatch) {
  A39Install install;
  std::filesystem::remove(install.data_dir());
  RunResult run = install.Run();
  const A39Step& users = A39Steps()[0];
  EXPECT_EQ(run.output, BatchOutput({users.title + users.open_failed}) + ExpectedClosing());
  EXPECT_EQ(install.Version(), "1.12 A37");
}

// --- Failures while copying: the step reports them and leaves no .new -------

struct CopyFaultCase {
  const char* name;
  size_t step;
  std::string rule;
};

class CopyFaultTest : public ::testing::TestWithParam<CopyFaultCase> {};

TEST_P(CopyFaultTest, NothingIsCommittedAndThePartialFileIsRemoved) {
  const CopyFaultCase& c = GetParam();
  const A39Step& failing = A39Steps()[c.step];
  A39Install install;
  // Enough records for several blocks of 256 KiB of every file (mbases.dat
  // takes 409 records a block).
  PutAllOldFiles(install, 1300);
  const auto before = DataFiles(install);

  RunResult run = install.RunWithFaults({c.rule});
  std::vector<std::string> lines = SuccessLines(c.step);
  lines.push_back(failing.title + failing.write_failed);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, BatchOutput(lines) + ExpectedClosing());
  ExpectStoppedAfter(install, before, c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CopyFaultTest,
    ::testing::Values(CopyFaultCase{"FirstWriteDiskFull", 0, "write:users.new:1:101"},
                      CopyFaultCase{"LaterWriteDiskFull", 2, "write:mbases.new:3:101"},
                      CopyFaultCase{"ReadFails", 1, "read:fbases.dat:2:5"},
                      CopyFaultCase{"LengthFails", 3, "length:servers.dat:1:5"},
                      CopyFaultCase{"CloseOfNewFails", 0, "close:users.new:1:5"},
                      CopyFaultCase{"CloseOfOldFails", 2, "close:mbases.dat:1:5"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The commit --------------------------------------------------------------

// A replacement that fails stops the commit at its row and rolls the rung
// back: every file of the installation is as before the rung, ".new" files
// and the configuration included, and the version stays; the run fails. The
// rows go fbases, mbases, users, event, servers.
TEST(A39CommitTest, FailedReplacementRollsTheRungBack) {
  const std::vector<std::string> order = {"fbases", "mbases", "users", "event", "servers"};
  for (size_t failing = 0; failing < order.size(); ++failing) {
    SCOPED_TRACE(order[failing]);
    A39Install install;
    PutAllOldFiles(install);
    const auto before = SnapshotTree(install.root());
    RunResult run = install.RunWithFaults({"rename:" + order[failing] + ".new:1:5"});

    std::string shown = order[failing] + ".DAT";
    for (char& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::string> lines = SuccessLines(5);
    lines.push_back("Error replacing " + shown + ", upgrade not completed");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, BatchOutput(lines));
    EXPECT_EQ(SnapshotTree(install.root()), before);

    // The next run finds what a first run would.
    RunResult again = install.Run();
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.output, BatchOutput(SuccessLines(5)) + ExpectedClosing());
    EXPECT_EQ(install.Version(), "1.12 A39");
    for (const std::string& name : order) {
      const A39Step& step = A39StepFor(name + ".dat");
      EXPECT_EQ(install.Get(step.old_file).size(), 2 * step.new_size) << step.old_file;
      EXPECT_FALSE(install.Has(step.new_file)) << step.new_file;
    }
  }
}

TEST(A39CommitTest, FullBatchReplacesEveryFileAndStamps) {
  A39Install install;
  PutAllOldFiles(install, 3);
  RunResult run = install.Run();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, BatchOutput(SuccessLines(5)) + ExpectedClosing());
  const Bytes config = ReadFileBytes(install.root() + "vantor.dat");
  EXPECT_EQ(std::string(config.begin(), config.begin() + 9), "\x08" "1.12 A39");
  auto files = DataFiles(install);
  ASSERT_EQ(files.size(), 5u);
  for (const auto& [name, bytes] : files) {
    const A39Step& step = A39StepFor(name);
    EXPECT_EQ(bytes.size(), 3 * step.new_size) << name;
  }
}

// A "vantor.dat" that cannot take the new version stops the run before the
// commit and rolls the rung back, so the next run does not convert new files
// a second time.
TEST(A39CommitTest, UnstampableConfigurationCommitsNothing) {
  A39Install install;
  PutAllOldFiles(install);
  const auto before = SnapshotTree(install.root());
  // The load, the configuration update, then the stamp's own open.
  RunResult run = install.RunWithFaults({"open:vantor.dat:3:5"});
  std::vector<std::string> lines = SuccessLines(5);
  lines.push_back("Error writing VANTOR.DAT, data version not updated");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, BatchOutput(lines));
  EXPECT_EQ(SnapshotTree(install.root()), before);
}

// A stamp that cannot be written after the commit undoes the commit, and a
// write that failed part way leaves the old version, not a torn one.
TEST(A39CommitTest, FailedStampWriteUndoesTheCommit) {
  for (const char* rule : {"write:vantor.dat:1:101", "close:vantor.dat:3:5"}) {
    SCOPED_TRACE(rule);
    A39Install install;
    PutAllOldFiles(install);
    const auto before = SnapshotTree(install.root());
    RunResult run = install.RunWithFaults({rule});
    std::vector<std::string> lines = SuccessLines(5);
    lines.push_back("Error writing VANTOR.DAT, data version not updated");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, BatchOutput(lines));
    EXPECT_EQ(SnapshotTree(install.root()), before);
  }
}

// --- A real full disk ---------------------------------------------------------

// A small tmpfs as the data directory: the old user file fits, its
// conversion does not. Skipped where mounting is not permitted, and on
// Windows, which has no small file system to mount in a directory.
class TmpfsDataDir {
 public:
  TmpfsDataDir(const std::string& dir, const std::string& options) : dir_(dir) {
#ifdef _WIN32
    (void)options;
#else
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = errno;
#endif
  }
  ~TmpfsDataDir() {
#ifndef _WIN32
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(A39FullDiskTest, FullDiskDuringACopyLosesNothing) {
  A39Install install;
  TmpfsDataDir tmpfs(install.data_dir(), "size=96k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (errno " << tmpfs.error() << ")";

  // 40 users take 60 KiB; their conversion needs 60 KiB more.
  const Bytes users = Patterned(1536 * 40, 3);
  const Bytes servers = Patterned(128 * 4, 4);
  install.Put("users.dat", users);
  install.Put("servers.dat", servers);
  const auto before = DataFiles(install);

  RunResult run = install.Run();
  const A39Step& step = A39Steps()[0];
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, BatchOutput({step.title + step.write_failed}) + ExpectedClosing());
  EXPECT_EQ(install.Version(), "1.12 A37");
  EXPECT_EQ(DataFiles(install), before);
}

}  // namespace
}  // namespace vantor::testing
