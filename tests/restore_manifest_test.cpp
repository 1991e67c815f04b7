// A restore carries out its manifest whole or not at all: a manifest that
// lists a name twice, a name in the backup directory, a file of the
// program's own or a name too long for the platform, or a file whose place
// on the board is gone (or a directory is where the journal would be), is
// refused
// before the first change, and the whole tree (board, backup, everything
// else) stays as it was. In memory, over a real backup of a sample board.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/backup_manifest.h"
#include "tests/support/backup_sweep.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

// The board backed up by --backup and upgraded, its manifest parsed.
struct BackedUp {
  // Ends in a slash, so names are appended to it directly; saved has none and needs one added.
  std::string root;
  std::string saved;
  MemoryEnv env;
  // Stays empty if a step of the setup fails, which the test's check for at least three files
  // catches.
  BackupManifest manifest;
};

// Built once, on the first call, and shared as const; a test copies env and manifest before
// changing them. The board is written to disk, loaded into memory, and backed up there, so later
// runs work on the in-memory tree.
const BackedUp& Board() {
  static const BackedUp* board = [] {
    auto* made = new BackedUp;
    ScratchDir dir;
    made->root = dir / "board/";
    made->saved = dir / "saved";
    MakeDirectory(made->root);
    WriteSweepBoard(made->root, "1.10 A11");
    if (!made->env.LoadTree(made->root)) return made;
    made->env.SetCurrentDirectory(made->root);
    if (RunProgramIn(made->env, {"--backup", made->saved}) != 0) return made;
    Bytes text;
    std::string error;
    made->env.GetFile(made->saved + "/" + kManifestFileName, &text);
    ParseManifest(std::string(text.begin(), text.end()), &made->manifest, &error);
    return made;
  }();
  return *board;
}

// Each case edits a copy of the good manifest or of the tree, stores the manifest in the backup,
// and runs --restore. It then compares exit status, message, file contents and modes with what
// they were just before the run.
TEST(RestoreManifestTest, ManifestThatCannotBeCarriedOutWholeIsRefusedBeforeAnyChange) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  const BackedUp& board = Board();
  ASSERT_GE(board.manifest.files.size(), 3u);
  const std::string first = board.manifest.files[0].name;
  struct Case {
    const char* what;
    std::function<void(BackupManifest&, MemoryEnv&)> edit;
    // 2 where the manifest itself is refused, 1 where its names are acceptable but the board as it
    // stands cannot take the restore.
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a file listed twice, in another spelling",
       [&](BackupManifest& m, MemoryEnv&) {
         // Entry 1 is copied and given entry 0's name as a full path with "./" in it. The two
         // names differ as text but lead to one file, so comparing the strings alone would miss
         // the clash.
         m.files.push_back(m.files[1]);
         m.files.back().name = board.root + "./" + m.files[0].name;
       },
       2, "the manifest lists " + board.root + "./" + first + " twice"},
      {"a file to be put back and removed",
       [&](BackupManifest& m, MemoryEnv&) { m.created.push_back(m.files[0].name); }, 2,
       "the manifest lists " + first + " twice"},
      {"a file put back over a copy",
       [&](BackupManifest& m, MemoryEnv&) { m.files[0].name = board.saved + "/00002"; }, 2,
       "the manifest lists " + board.saved + "/00002, a name in the backup directory"},
      {"a copy to be removed",
       [&](BackupManifest& m, MemoryEnv&) { m.created.push_back(board.saved + "/00001"); }, 2,
       "the manifest lists " + board.saved + "/00001, a name in the backup directory"},
      {"the restore's mark put back",
       [&](BackupManifest& m, MemoryEnv&) { m.files[0].name = "vantor-upgrade.restore"; }, 2,
       "the manifest lists vantor-upgrade.restore, a file of vantor-upgrade's own"},
      {"a journal put back",
       [&](BackupManifest& m, MemoryEnv&) {
         // Removes the journal from the files to be deleted, if it is listed there, so that the
         // name is not refused for being listed twice instead.
         std::erase(m.created, "vantor-upgrade.journal");
         m.files[0].name = "vantor-upgrade.journal";
       },
       2, "the manifest lists vantor-upgrade.journal, a file of vantor-upgrade's own"},
      {"a name longer than the platform takes, which would be cut to another's",
       [&](BackupManifest& m, MemoryEnv& env) {
         // Root and filler together make exactly 255 characters. With ".new" the listed name has
         // 259, and cut to 255 it would be this existing file, which the restore would then
         // remove.
         const std::string longest = board.root + std::string(255 - board.root.size(), 'x');
         env.PutFile(longest, {'o', 'k'});
         m.created.push_back(longest + ".new");
       },
       2, "the manifest lists a name longer than 255 characters"},
      {"a file whose directory is gone",
       [&](BackupManifest& m, MemoryEnv&) { m.files[1].name = board.root + "gone/users.dat"; }, 1,
       "Restore FAILED: " + board.root +
           "gone/users.dat cannot be put back (its directory is not there); nothing was changed"},
      {"a file whose name a directory has",
       [&](BackupManifest& m, MemoryEnv&) { m.files[1].name = board.root + "data"; }, 1,
       "Restore FAILED: " + board.root +
           "data cannot be put back (a directory has its name); nothing was changed"},
      {"a directory where the journal would be",
       [&](BackupManifest&, MemoryEnv& env) {
         env.MakeDirectories(board.root + "vantor-upgrade.journal");
       },
       1,
       "Restore FAILED: vantor-upgrade.journal is a directory, which the restore cannot remove; "
       "nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnv env = board.env;
    BackupManifest manifest = board.manifest;
    // The edit may also add files or directories to env, so it has to come before the snapshots,
    // as does storing the manifest; otherwise the case's own setup would count as a change.
    c.edit(manifest, env);
    const std::string text = FormatManifest(manifest);
    env.PutFile(board.saved + "/" + kManifestFileName, Bytes(text.begin(), text.end()));
    // Taken from "/" and not from the board's root, so that the backup directory is covered too.
    const Tree files = env.Snapshot("/");
    const Modes modes = ModesInMemory(env, "/");
    const int status = RunProgramIn(env, {"--restore", board.saved});
    EXPECT_EQ(status, c.status) << env.output << env.error_output;
    // The two outputs are searched together, so a case does not depend on which of them carries
    // the message.
    EXPECT_NE((env.output + env.error_output).find(c.message), std::string::npos)
        << env.output << env.error_output;
    EXPECT_EQ(TreeDifference(files, env.Snapshot("/")), "");
    EXPECT_EQ(ModeDifference(modes, ModesInMemory(env, "/")), "");
  }
  // The backup as it was made still restores.
  MemoryEnv env = board.env;
  // A fresh copy with the unedited manifest succeeds, which ties the refusals above to the edits
  // and not to the backup.
  EXPECT_EQ(RunProgramIn(env, {"--restore", board.saved}), 0) << env.output << env.error_output;
}

TEST(RestoreManifestTest, NameWithAZeroByteIsRefused) {
  BackupManifest manifest;
  manifest.root = "/srv/bbs/";
  manifest.version = "1.10 A11";
  // The length is given because a string built from the bare literal would stop at the zero byte:
  // 14 characters of name, the zero and the x make 16.
  manifest.files = {{std::string("data/users.dat\0x", 16), "00001", 0, 0644, 0, false, 0}};
  BackupManifest read;
  std::string error;
  EXPECT_FALSE(ParseManifest(FormatManifest(manifest), &read, &error));
  // With the files list empty, the second refusal can come only from the name in created, so both
  // lists are shown to be checked.
  manifest.files.clear();
  manifest.created = {std::string("data/users.new\0", 15)};
  EXPECT_FALSE(ParseManifest(FormatManifest(manifest), &read, &error));
}

}  // namespace
}  // namespace vantor::testing
