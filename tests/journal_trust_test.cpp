// Where a journal may be acted on, and the names and directories it is
// told apart by: journals that name what no rung writes, or that are not
// this board's, are refused with nothing touched inside the board or
// beside it; no name the journal builds is ever cut; two names of one
// CRC-64 are two files; one directory spelt two ways is one directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "convert/message_base_layout.h"
#include "fileio/rung_journal.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"
#include "util/text.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// --- Colliding names -----------------------------------------------------

// Two different names of `length` letters with the same CRC-64. The CRC of a
// name of fixed length is affine in its bits, so the CRC of a name with some
// bits flipped differs from the first name's by the XOR of what each flip
// alone changes. Flipping the low three bits of letters 'h'..'o' keeps them
// letters: 3 * length flips, of which any 65 have a combination that
// changes nothing, found by elimination over GF(2).
std::pair<std::string, std::string> CollidingNames(size_t length) {
  const std::string first(length, 'h');
  const auto crc = [](const std::string& name) {
    return Crc64Update(UINT64_MAX, name.data(), static_cast<uint32_t>(name.size()));
  };
  const uint64_t base = crc(first);
  struct Row {
    uint64_t change = 0;
    std::vector<bool> flips;
  };
  std::vector<Row> basis(64);
  const size_t flips = 3 * length;
  for (size_t j = 0; j < flips; ++j) {
    std::string flipped = first;
    flipped[j / 3] = static_cast<char>(flipped[j / 3] ^ (1 << (j % 3)));
    Row row{crc(flipped) ^ base, std::vector<bool>(flips)};
    row.flips[j] = true;
    for (int bit = 63; bit >= 0 && row.change != 0; --bit) {
      if ((row.change >> bit & 1) == 0) continue;
      if (basis[bit].change == 0) {
        basis[bit] = row;
        break;
      }
      row.change ^= basis[bit].change;
      for (size_t k = 0; k < flips; ++k) row.flips[k] = row.flips[k] != basis[bit].flips[k];
    }
    if (row.change != 0) continue;
    std::string second = first;
    for (size_t k = 0; k < flips; ++k) {
      if (row.flips[k]) second[k / 3] = static_cast<char>(second[k / 3] ^ (1 << (k % 3)));
    }
    return {first, second};
  }
  return {};
}

TEST(CollidingNamesTest, TwoLetterNamesOfOneCrc) {
  const auto [a, b] = CollidingNames(40);
  ASSERT_EQ(a.size(), 40u);
  ASSERT_NE(a, b);
  for (char c : b) EXPECT_TRUE(c >= 'h' && c <= 'o') << b;
  // The same however the name goes on and whatever comes before it.
  EXPECT_EQ(TextCrc64("msgs/" + a + ".jlr"), TextCrc64("msgs/" + b + ".jlr"));
}

// The journal tells its names apart by their bytes: a name of the same
// CRC-64 as a journalled one is not journalled, and both of two such names
// are, each with its own original.
TEST(JournalNamesTest, NamesOfOneCrcAreTwoNames) {
  const auto [a, b] = CollidingNames(40);
  ScratchDir dir;
  WriteFileBytes(dir / (a + ".jlr"), Bytes(16, 1));
  WriteFileBytes(dir / (b + ".jlr"), Bytes(16, 2));
  const std::string kept_a = dir / (a + ".dfx");
  const std::string kept_b = dir / (b + ".dfx");
  WriteFileBytes(kept_a, Bytes(20 * 1024, 3));
  WriteFileBytes(kept_b, Bytes(20 * 1024, 4));
  RungJournal journal;
  std::string failed;
  ASSERT_TRUE(journal.Begin("1.10 A11", "1.12 A3", {{kept_a, JournalChange::kReplaced}}, &failed))
      << failed;
  EXPECT_TRUE(journal.Covers(kept_a));
  EXPECT_FALSE(journal.Covers(kept_b));
  EXPECT_FALSE(RestoreOriginal(kept_b));
  journal.Finish();

  ASSERT_TRUE(journal.Begin("1.10 A11", "1.12 A3",
                            {{kept_a, JournalChange::kReplaced},
                             {kept_b, JournalChange::kReplaced}},
                            &failed))
      << failed;
  ASSERT_EQ(std::remove(kept_b.c_str()), 0);
  ASSERT_TRUE(RestoreOriginal(kept_b));
  EXPECT_EQ(ReadFileBytes(kept_b), Bytes(20 * 1024, 4));
  journal.Finish();
}

// --- Boards of other shapes ------------------------------------------------

// Every record of the board's "mbases.dat" (old layout) through `edit`.
void EditMessageBases(const std::string& root,
                      const std::function<void(size_t, uint8_t*)>& edit) {
  const std::string name = root + "data/" + kMessageBaseFileName;
  Bytes bases = ReadFileBytes(name);
  for (size_t i = 0; i * kOldMessageBaseRecordSize < bases.size(); ++i) {
    edit(i, bases.data() + i * kOldMessageBaseRecordSize);
  }
  WriteFileBytes(name, bases);
}

void PutText(uint8_t* record, uint32_t offset, const std::string& text) {
  record[offset] = static_cast<uint8_t>(text.size());
  std::memcpy(record + offset + 1, text.data(), text.size());
}

std::string TextAt(const uint8_t* record, uint32_t offset) {
  return std::string(reinterpret_cast<const char*>(record + offset + 1), record[offset]);
}

// Gives both message bases a lastread and a scan file: the board's own
// files of a kind, copied where a base has none.
void GiveEveryBaseItsFiles(const std::string& root) {
  std::vector<std::string> names;
  EditMessageBases(root, [&](size_t, uint8_t* record) {
    names.push_back(TextAt(record, kOldMessageBaseFileNameOffset));
  });
  for (const char* extension : {".jlr", ".scn"}) {
    std::string existing;
    for (const std::string& name : names) {
      if (FileExists(root + "msgs/" + name + extension)) existing = root + "msgs/" + name + extension;
    }
    if (existing.empty()) continue;
    for (const std::string& name : names) {
      const std::string file = root + "msgs/" + name + extension;
      if (!FileExists(file)) fs::copy_file(existing, file);
    }
  }
}

// The second message base names the first one's directory another way.
void SpellSecondBasePath(const std::string& root, const std::string& path) {
  GiveEveryBaseItsFiles(root);
  EditMessageBases(root, [&](size_t i, uint8_t* record) {
    if (i == 1) PutText(record, kOldMessageBasePathOffset, path);
  });
}

// The two message bases get file names of one CRC-64, and their files with
// them.
void GiveBasesCollidingNames(const std::string& root) {
  GiveEveryBaseItsFiles(root);
  const auto [a, b] = CollidingNames(40);
  const std::string names[] = {a, b};
  EditMessageBases(root, [&](size_t i, uint8_t* record) {
    if (i > 1) return;
    const std::string old = TextAt(record, kOldMessageBaseFileNameOffset);
    for (const auto& entry : fs::directory_iterator(root + "msgs")) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(old + ".", 0) == 0) {
        fs::rename(entry.path(), root + "msgs/" + names[i] + file.substr(old.size()));
      }
    }
    PutText(record, kOldMessageBaseFileNameOffset, names[i]);
  });
}

// Every file of the root and the data directory becomes a link to a file
// of another name in "store/": the journal names the files behind them.
void PutDataFilesBehindLinks(const std::string& root) {
  fs::create_directory(root + "store");
  int n = 0;
  for (const std::string directory : {"", "data/"}) {
    for (const auto& entry : fs::directory_iterator(root + directory)) {
      if (!entry.is_regular_file()) continue;
      const std::string target = root + "store/file" + std::to_string(++n) + ".bin";
      fs::rename(entry.path(), target);
      fs::create_symlink(target, entry.path());
    }
  }
}

struct ShapeCase {
  const char* name;
  const char* version;
  std::function<void(const std::string&)> reshape;
};

class BoardShapeSweepTest : public ::testing::TestWithParam<ShapeCase> {};

// Killed or cut off at any call of the rung that keeps these bases' files
// by copy (rung 1: lastread files; rung 3: small scan files), the next run
// recovers the files of one uninterrupted run.
TEST_P(BoardShapeSweepTest, InterruptedRunsEndAsOneRun) {
  if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  const ShapeCase& c = GetParam();
  const SweepBoard board = MakeSweepBoard(c.version, SweepPlatform::kOneFileSystem, {}, c.reshape);
  const SweepResult result = SweepInMemory(board, 0, 0);
  std::string text;
  for (size_t i = 0; i < result.findings.size() && i < 8; ++i) {
    text += "\n  " + Describe(result.findings[i]);
  }
  EXPECT_TRUE(result.findings.empty()) << result.findings.size() << " of " << result.runs
                                       << " interrupted upgrades did not end as one run" << text;
}

std::vector<ShapeCase> ShapeCases() {
  std::vector<ShapeCase> cases;
  const std::pair<const char*, std::function<void(const std::string&)>> shapes[] = {
      {"RelativeAndAbsolute", [](const std::string& root) { SpellSecondBasePath(root, "msgs/"); }},
      {"DoubledSlash",
       [](const std::string& root) { SpellSecondBasePath(root, root + "msgs//"); }},
      {"ThroughALink",
       [](const std::string& root) {
         fs::create_directory_symlink("msgs", root + "msgslink");
         SpellSecondBasePath(root, root + "msgslink/");
       }},
      {"ThroughDotDot", [](const std::string& root) { SpellSecondBasePath(root, "data/../msgs/"); }},
      {"CollidingNames", GiveBasesCollidingNames},
  };
  for (const auto& [name, reshape] : shapes) {
    cases.push_back({name, "1.10 A11", reshape});
    cases.push_back({name, "1.12 A19", reshape});
  }
  for (const char* version : {"1.10 A11", "1.12 A3", "1.12 A37"}) {
    cases.push_back({"DataFilesBehindLinks", version, PutDataFilesBehindLinks});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardShapeSweepTest, ::testing::ValuesIn(ShapeCases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                           return std::string(info.param.name) + "From" +
                                  VersionTestName(info.param.version);
                         });

#ifndef _WIN32

// Every name below `dir` with its state, but for the times of the board's
// root directory itself, where the run makes and removes its lock file.
std::vector<TreeEntry> StateBeside(const std::string& dir) {
  std::vector<TreeEntry> state = SnapshotTreeState(dir);
  std::erase_if(state, [](const TreeEntry& entry) { return entry.name == "board"; });
  return state;
}

// --- Opening without following links -------------------------------------------

// The journal opens its kept originals and copy files only as the files it
// names: a link in their place is refused by every platform, not followed.
TEST(NoFollowOpenTest, ALinkIsRefusedAndAFileOpens) {
  ScratchDir dir;
  WriteFileBytes(dir / "file", Bytes(4, 1));
  fs::create_symlink(dir / "file", dir / "link");
  MemoryEnv memory;
  memory.PutFile("/file", Bytes(4, 1));
  memory.PutSymbolicLink("/link", "/file");
  const std::pair<Env*, std::string> platforms[] = {{&SystemEnvInstance(), dir.path()},
                                                    {&memory, "/"}};
  for (const auto& [env, root] : platforms) {
    for (bool follow : {true, false}) {
      FileHandle file = kNoFile;
      const FileAccess access{.read = true, .write = false, .follow_links = follow};
      EXPECT_EQ(env->OpenExisting(root + "file", access, &file), 0);
      env->Close(file);
      const PlatformStatus status = env->OpenExisting(root + "link", access, &file);
      EXPECT_EQ(status == 0, follow) << root;
      if (status == 0) env->Close(file);
    }
  }
}

// --- Names that cannot be kept whole -----------------------------------------

// Board files behind links into a directory whose name leaves no room for
// the journal's kept names: the rung does not start, and says why.
TEST(KeptNameLengthTest, LinksIntoALongDirectoryRefuseTheRung) {
  ScratchDir dir;
  const std::string root = dir / "board/";
  WriteSweepBoard(root, "1.12 A37");
  std::string store = dir / "store";
  while (store.size() < 236) store += "/" + std::string(std::min<size_t>(60, 236 - store.size()), 'd');
  store += "/";
  fs::create_directories(store);
  for (const char* file : {"users.dat", "mbases.dat", "fbases.dat", "event.dat"}) {
    fs::rename(root + "data/" + file, store + file);
    fs::create_symlink(store + file, root + "data/" + file);
  }
  const auto before = StateBeside(dir.path());
  const RunResult run = RunUpgrade(root);
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find("Error keeping the original of " + store +
                            "fbases.dat: the name its original would be kept under is longer "
                            "than 255 characters; nothing was changed, data version not updated"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(StateBeside(dir.path()), before);
}

// --- Hostile journals ----------------------------------------------------------

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void Le(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A journal as the upgrader writes it (format 4): the versions, the root by
// identity and name, directory records, file records, the length and CRC-64
// of all that, and the state byte.
struct TestJournal {
  struct Directory {
    std::string name;
    FileIdentity id;
    uint8_t state = 0;  // 0 known, 1 missing, 2 unknown
  };
  struct Entry {
    uint8_t change;  // 0 rewritten in place, 1 replaced, 2 created
    uint8_t kept;    // 0 not kept, 1 by link, 2 by copy, 3 by copy (replaced), 4 link by link
    uint32_t directory;
    std::string base;
    // The board's name of a file reached through a link.
    std::string via = {};
  };
  uint32_t format = 4;
  std::string from = "1.10 A11";
  std::string to = "1.12 A3";
  FileIdentity root;
  std::string root_name;
  std::vector<Directory> directories;
  std::vector<Entry> entries;

  Bytes Encode() const {
    Bytes out;
    Append(out, std::string("VNTRJNL\x1a", 8));
    Le(out, format, 4);
    for (const std::string& version : {from, to}) {
      Le(out, version.size(), 1);
      Append(out, version);
    }
    Le(out, 0, 1);
    Le(out, root.device, 8);
    Le(out, root.node, 8);
    Le(out, root_name.size(), 2);
    Append(out, root_name);
    Le(out, directories.size() + entries.size(), 4);
    for (const Directory& d : directories) {
      Le(out, 0xFF, 1);
      Le(out, d.state, 1);
      Le(out, d.name.size() + 16, 2);
      Le(out, d.id.device, 8);
      Le(out, d.id.node, 8);
      Append(out, d.name);
    }
    for (const Entry& e : entries) {
      Le(out, e.change, 1);
      Le(out, e.kept, 1);
      const std::string bytes = e.via.empty() ? e.base : e.base + '\0' + e.via;
      Le(out, bytes.size() + 4, 2);
      Le(out, e.directory, 4);
      Append(out, bytes);
    }
    const uint64_t length = out.size();
    Le(out, length, 8);
    Le(out, Crc64Update(UINT64_MAX, out.data(), static_cast<uint32_t>(length)), 8);
    out.push_back('A');
    return out;
  }
};

// A board of version 1.10 A11 with a sentinel tree beside it, which no
// journal may change.
class HostileJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeBoard(dir_); }

  void MakeBoard(const ScratchDir& dir) {
    root_ = dir / "board/";
    victim_ = dir / "victim/";
    WriteSweepBoard(root_, "1.10 A11");
    fs::create_directories(victim_);
    WriteFileBytes(victim_ + "other.txt", Bytes(10, 7));
    WriteFileBytes(victim_ + "x.jlr", Bytes(12, 8));
    WriteFileBytes(victim_ + "vantor-upgrade-keep.copies", Bytes(40, 9));
    ASSERT_TRUE(PutMode(victim_ + "vantor-upgrade-keep.copies", 0600));
  }

  // A journal that may be acted on: a temporary name of rung 1, created.
  TestJournal Whole() const {
    TestJournal journal;
    journal.root = IdentityOfPath(root_);
    journal.root_name = root_.substr(0, root_.size() - 1);
    journal.directories = {{"data/", IdentityOfPath(root_ + "data")},
                           {"msgs/", IdentityOfPath(root_ + "msgs")}};
    journal.entries = {{2, 0, 0, "newgroups.temp"}};
    return journal;
  }

  void WriteJournal(const TestJournal& journal) {
    WriteFileBytes(root_ + kJournalFileName, journal.Encode());
  }

  ScratchDir dir_;
  std::string root_;
  std::string victim_;
};

TEST_F(HostileJournalTest, AJournalThatBelongsHereIsActedOn) {
  WriteJournal(Whole());
  const RunResult run = RunUpgrade(root_);
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find("An interrupted upgrade from v1.10 A11 to v1.12 A3 was rolled back"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(FileExists(root_ + kJournalFileName));
}

struct Hostile {
  const char* what;
  // Changes the journal, and the board once the journal is written.
  std::function<void(TestJournal&, const std::string& root, const std::string& victim)> journal;
  std::function<void(const std::string& root, const std::string& victim)> board;
  const char* reason;
};

TEST_F(HostileJournalTest, IsRefusedWithNothingTouched) {
  const auto outside = [](TestJournal& j, const std::string& victim, const std::string& base,
                          uint8_t change, uint8_t kept) {
    j.directories.push_back({victim, IdentityOfPath(victim)});
    j.entries.push_back({change, kept, static_cast<uint32_t>(j.directories.size() - 1), base});
  };
  const Hostile cases[] = {
      {"absolute name outside the board",
       [&](TestJournal& j, const std::string&, const std::string& victim) {
         outside(j, victim, "other.txt", 2, 0);
       },
       {},
       "which is no file this rung of the upgrade writes"},
      {"a file said to be behind a board file that is no link",
       [&](TestJournal& j, const std::string&, const std::string& victim) {
         outside(j, victim, "other.txt", 1, 1);
         j.entries.back().via = "data/users.dat";
       },
       [](const std::string&, const std::string& victim) {
         fs::copy_file(victim + "other.txt", victim + "vantor-upgrade-keep.1");
       },
       "which is no file this rung of the upgrade writes"},
      {"a created file said to be behind a link",
       [&](TestJournal& j, const std::string&, const std::string& victim) {
         outside(j, victim, "other.txt", 2, 0);
         j.entries.back().via = "data/users.dat";
       },
       [](const std::string& root, const std::string& victim) {
         fs::rename(root + "data/users.dat", root + "data/users.moved");
         fs::create_symlink(victim + "other.txt", root + "data/users.dat");
       },
       "which is no file this rung of the upgrade writes"},
      {"a name through ..",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.directories.push_back({"data/../../victim/", {}, 1});
         j.entries.push_back({2, 0, 2, "x.jlr"});
       },
       {},
       "a name with a \"..\" component"},
      {"a copy file through .. over a private file",
       [](TestJournal& j, const std::string& root, const std::string&) {
         j.directories.push_back({"msgs/../../victim/", IdentityOfPath(root + "../victim")});
         j.entries.push_back({0, 2, 2, "x.jlr"});
       },
       {},
       "a name with a \"..\" component"},
      {"a name over the limit",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({2, 0, 0, std::string(250, 'n') + ".jlr"});
       },
       {},
       "a name longer than 255 characters"},
      {"a NUL byte in a directory",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.directories[1].name = std::string("ms\0gs/", 6);
       },
       {},
       "a NUL byte"},
      {"a directory that is now a link",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({0, 2, 1, "x.jlr"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::rename(root + "msgs", root + "msgs.moved");
         fs::create_directory_symlink(victim, root + "msgs");
       },
       "the directory msgs/ is not the one it was written for"},
      {"a directory that did not exist",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.directories.push_back({"newdir/", {}, 1});
         j.entries.push_back({2, 0, 2, "x.jlr"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::create_directory_symlink(victim, root + "newdir");
       },
       "the directory newdir/ did not exist when it was written"},
      {"a journal from another board",
       [](TestJournal& j, const std::string&, const std::string& victim) {
         j.root = IdentityOfPath(victim);
         j.root_name = victim;
       },
       {},
       "it was written for the board in"},
      {"a copy file that is a link to another directory's",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({0, 2, 1, "mbase001.jlr"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::create_symlink(victim + "vantor-upgrade-keep.copies",
                            root + "msgs/vantor-upgrade-keep.copies");
       },
       "its copy file msgs/vantor-upgrade-keep.copies is a symbolic link"},
      {"a foreign copy file",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({0, 2, 1, "mbase001.jlr"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::copy_file(victim + "vantor-upgrade-keep.copies",
                       root + "msgs/vantor-upgrade-keep.copies");
       },
       "its kept original msgs/vantor-upgrade-keep.copies (the copy of msgs/mbase001.jlr) is "
       "missing"},
      {"a kept name that is a link",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({1, 1, 0, "groups_g.dat"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::create_symlink(victim + "other.txt", root + "data/vantor-upgrade-keep.1");
       },
       "its kept original data/vantor-upgrade-keep.1 is a symbolic link"},
      {"a kept name that is a directory, where the file is missing",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({1, 1, 0, "fbase009.dfx"});
       },
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "data/vantor-upgrade-keep.1/inside");
         WriteFileBytes(root + "data/vantor-upgrade-keep.1/inside/file", Bytes(5, 6));
       },
       "its kept original data/vantor-upgrade-keep.1 is a directory"},
      {"a file kept by copy that is now a link",
       [](TestJournal& j, const std::string&, const std::string&) {
         j.entries.push_back({0, 2, 1, "mbase001.jlr"});
       },
       [](const std::string& root, const std::string& victim) {
         fs::remove(root + "msgs/mbase001.jlr");
         fs::create_symlink(victim + "x.jlr", root + "msgs/mbase001.jlr");
       },
       "msgs/mbase001.jlr is now a symbolic link"},
      {"a journal that is a link",
       {},
       [](const std::string& root, const std::string& victim) {
         fs::rename(root + kJournalFileName, victim + "journal");
         fs::create_symlink(victim + "journal", root + kJournalFileName);
       },
       "vantor-upgrade.journal is a symbolic link"},
      {"a journal of the earlier format",
       [](TestJournal& j, const std::string&, const std::string&) { j.format = 3; },
       {},
       "vantor-upgrade.journal is of another format"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    MakeBoard(fresh);
    TestJournal journal = Whole();
    if (c.journal) c.journal(journal, root_, victim_);
    WriteJournal(journal);
    if (c.board) c.board(root_, victim_);
    const auto before = StateBeside(fresh.path());

    const RunResult run = RunUpgrade(root_);
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_NE(run.output.find("Cannot recover the interrupted upgrade: "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nothing was changed, see vantor-upgrade.journal"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(StateBeside(fresh.path()), before);

    // The dry run recovers as the run does, a roll-back's copy files too.
    const RunResult check = RunProgram(VANTOR_UPGRADE_BIN, {"--check"}, root_);
    EXPECT_EQ(check.exit_status, 1) << check.output;
    EXPECT_NE(check.output.find("failure  the run prints \"Cannot recover the interrupted upgrade: "),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find(c.reason), std::string::npos) << check.output;
    EXPECT_EQ(StateBeside(fresh.path()), before);
  }
}

// A roll-back that makes a file anew from its copy file gives it the
// permission bits its record holds, but never set-user-ID, set-group-ID or
// sticky: whoever can write a board directory can write a copy file there,
// and a run as root must not make a privileged program of its bytes.
TEST_F(HostileJournalTest, ACopyFileGivesNoSpecialPermissionBits) {
  TestJournal journal = Whole();
  journal.entries.push_back({0, 2, 1, "mbase009.jlr"});
  const Bytes encoded = journal.Encode();
  WriteFileBytes(root_ + kJournalFileName, encoded);
  Bytes copies;
  Append(copies, "VNTRKEP2");
  copies.insert(copies.end(), encoded.end() - 9, encoded.end() - 1);
  Le(copies, 1, 4);
  Le(copies, 5, 8);
  Le(copies, 07755, 4);
  Le(copies, UINT32_MAX, 4);
  Le(copies, UINT32_MAX, 4);
  Append(copies, "hello");
  WriteFileBytes(root_ + "msgs/vantor-upgrade-keep.copies", copies);

  const RunResult run = RunUpgrade(root_);
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find("was rolled back"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFileBytes(root_ + "msgs/mbase009.jlr"), Bytes({'h', 'e', 'l', 'l', 'o'}));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "msgs/mbase009.jlr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The run looks at a journal before the version: on a board that is up to
// date a journal it cannot act on stops it all the same, and the dry run
// says so too.
TEST_F(HostileJournalTest, IsRefusedOnABoardThatIsUpToDateToo) {
  const RunResult upgraded = RunUpgrade(root_);
  ASSERT_EQ(upgraded.exit_status, 0) << upgraded.output;
  TestJournal journal = Whole();
  journal.root = IdentityOfPath(victim_);
  journal.root_name = victim_.substr(0, victim_.size() - 1);
  WriteJournal(journal);
  const auto before = StateBeside(dir_.path());
  const char reason[] = "it was written for the board in";

  const RunResult check = RunProgram(VANTOR_UPGRADE_BIN, {"--check"}, root_);
  EXPECT_EQ(check.exit_status, 1) << check.output;
  EXPECT_NE(check.output.find(reason), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("verdict  FAIL: the upgrade would reach 1.12 A39 but end with exit "
                              "status 1: Cannot recover the interrupted upgrade: "),
            std::string::npos)
      << check.output;
  const RunResult run = RunUpgrade(root_);
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find(reason), std::string::npos) << run.output;
  EXPECT_EQ(StateBeside(dir_.path()), before);
}

#endif  // _WIN32

}  // namespace
}  // namespace vantor::testing
