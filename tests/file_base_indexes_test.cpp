// The file base list indexes, built in-process over a scratch data
// directory. Expected hashes come from the tests' bitwise CRC, not from the
// program's table.
#include "convert/file_base_indexes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/io_status.h"
#include "tests/support/a39_install.h"
#include "tests/support/expected_records.h"
#include "tests/support/in_process.h"

namespace vantor::testing {
namespace {

constexpr size_t kBaseSize = 495;
constexpr size_t kFileNameAt = 104;
constexpr size_t kEntrySize = 121;
const std::string kDone = "Creating filebase list indexes           : DONE\n";

Bytes BaseRecord(const std::string& file_name, unsigned seed) {
  Bytes record = Patterned(kBaseSize, seed);
  PutText(record, kFileNameAt, file_name);
  return record;
}

Bytes EntryRecord(const std::string& name, unsigned seed) {
  Bytes record = Patterned(kEntrySize, seed);
  PutText(record, 0, name);
  return record;
}

Bytes Listing(const std::vector<std::string>& names) {
  std::vector<Bytes> records;
  for (size_t i = 0; i < names.size(); ++i) {
    records.push_back(EntryRecord(names[i], static_cast<unsigned>(i)));
  }
  return A39Install::Join(records);
}

Bytes IndexOf(const std::vector<uint64_t>& hashes) {
  Bytes bytes;
  for (uint64_t hash : hashes) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  }
  return bytes;
}

Bytes IndexOf(const std::vector<std::string>& names) {
  std::vector<uint64_t> hashes;
  for (const std::string& name : names) hashes.push_back(NameHash(name));
  return IndexOf(hashes);
}

// Distinct names, as a busy listing has them.
std::vector<std::string> ManyNames(size_t count, const std::string& prefix) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".zip");
  return names;
}

class FileBaseIndexesTest : public InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    InstallConfig("1.10 A11");
    // Bases the step converts side by side are done last first: a base
    // that depends on another's files must be found and done in order.
    env_.reverse_tasks = true;
  }
  std::string Data(const std::string& name) const { return data_dir_ + name; }
  void PutBases(const std::vector<std::string>& file_names, const Bytes& tail = {}) {
    std::vector<Bytes> records;
    for (size_t i = 0; i < file_names.size(); ++i) {
      records.push_back(BaseRecord(file_names[i], static_cast<unsigned>(i)));
    }
    Bytes bytes = A39Install::Join(records);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    WriteFileBytes(Data("fbases.dat"), bytes);
  }
  void PutListing(const std::string& base, const std::vector<std::string>& names) {
    WriteFileBytes(Data(base + ".dir"), Listing(names));
  }
  void AddFault(const std::string& rule) {
    ASSERT_TRUE(ParseFaultRule(rule, &env_.rules_for_test())) << rule;
  }
  void Run() {
    CreateFileBaseIndexes();
    EXPECT_EQ(env_.output, kDone);
    EXPECT_EQ(IoStatus, 0);
  }
};

TEST_F(FileBaseIndexesTest, CrcOfTheTestMatchesTheKnownCheckValue) {
  EXPECT_EQ(BitwiseCrc64("123456789"), 0xCAA717168609F281u);
  EXPECT_EQ(BitwiseCrc64("ABC"), 0x157F557E7933D0D4u);
}

TEST_F(FileBaseIndexesTest, EveryListedNameGetsItsUpperCaseHashInOrder) {
  const std::vector<std::string> names = {
      "readme.txt", "README.TXT", "ReadMe.Txt",
      // Letters above 127 are hashed as they are.
      "\xE9t\xE9.doc", "\xC9T\xC9.DOC",
      "", "123456789", "a-z_{|}~@[`].txt",
  };
  PutBases({"ALPHA", "beta"});
  PutListing("ALPHA", names);
  PutListing("beta", {});
  const Bytes bases = ReadFileBytes(Data("fbases.dat"));
  const Bytes listing = ReadFileBytes(Data("ALPHA.dir"));

  Run();

  const Bytes index = ReadFileBytes(Data("ALPHA.dfx"));
  ASSERT_EQ(index.size(), 8 * names.size());
  EXPECT_EQ(index, IndexOf(names));
  // The properties the index relies on, seen in the file itself.
  auto hash_at = [&](size_t i) {
    uint64_t hash = 0;
    for (int b = 7; b >= 0; --b) hash = (hash << 8) | index.at(8 * i + static_cast<size_t>(b));
    return hash;
  };
  EXPECT_EQ(hash_at(0), hash_at(1));
  EXPECT_EQ(hash_at(0), hash_at(2));
  EXPECT_EQ(hash_at(3), BitwiseCrc64("\xE9T\xE9.DOC"));
  EXPECT_NE(hash_at(3), hash_at(4));
  EXPECT_EQ(hash_at(5), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(hash_at(6), 0xCAA717168609F281u);

  EXPECT_EQ(ReadFileBytes(Data("beta.dfx")), Bytes{}) << "an empty listing gets an empty index";
  EXPECT_EQ(ReadFileBytes(Data("fbases.dat")), bases);
  EXPECT_EQ(ReadFileBytes(Data("ALPHA.dir")), listing);
  EXPECT_EQ(OpenMode, kModeReadWriteShared);
}

// A base whose listing is a link to another base's index reads what that
// base left there: the two are indexed in the order of the bases, whatever
// order the platform runs side-by-side work in.
TEST_F(FileBaseIndexesTest, BaseThatReadsAnotherOnesIndexIsDoneInItsOrder) {
  if (!SymbolicLinksWorkHere()) GTEST_SKIP() << kNoSymbolicLinks;
  auto put_board = [&] {
    PutBases({"A", "B", "C"});
    PutListing("B", {"one", "two"});
    PutListing("C", {"three"});
    WriteFileBytes(Data("B.dfx"), Listing({"old index"}));
    if (!FileExists(Data("A.dir"))) {
      ASSERT_TRUE(MakeSymbolicLink("B.dfx", Data("A.dir")));
    }
  };
  put_board();
  env_.reverse_tasks = false;
  Run();
  const auto in_order = SnapshotTree(dir_.path());
  // A read the old index of B as its listing.
  EXPECT_EQ(ReadFileBytes(Data("A.dfx")), IndexOf({"old index"}));

  put_board();
  env_.output.clear();
  env_.reverse_tasks = true;
  Run();
  EXPECT_EQ(SnapshotTree(dir_.path()), in_order);
}

TEST_F(FileBaseIndexesTest, ExistingIndexIsReplacedAndMissingListingKeepsItsIndex) {
  const Bytes stale = Patterned(8 * 50 + 3, 9);
  PutBases({"NEWER", "GONE", "NONE", "NEWER"});
  PutListing("NEWER", {"one", "two"});
  WriteFileBytes(Data("NEWER.dfx"), stale);
  WriteFileBytes(Data("GONE.dfx"), stale);

  Run();

  // Built twice by the two records that name it; the second replaces the first.
  EXPECT_EQ(ReadFileBytes(Data("NEWER.dfx")), IndexOf(std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ReadFileBytes(Data("GONE.dfx")), stale);
  EXPECT_FALSE(FileExists(Data("NONE.dfx")));
}

// Another program that has the index open without sharing it keeps it: the
// step cannot replace it, and must not remove it either.
TEST_F(FileBaseIndexesTest, IndexHeldByAnotherProgramIsLeftAsItWas) {
  const Bytes held = Patterned(8 * 3, 12);
  PutBases({"HELD", "FREE"});
  PutListing("HELD", {"one", "two"});
  PutListing("FREE", {"three"});
  WriteFileBytes(Data("HELD.dfx"), held);
  FileHandle other = kNoFile;
  ASSERT_EQ(SystemEnvInstance().OpenExisting(Data("HELD.dfx"), FileAccess{}, &other), 0);

  Run();

  SystemEnvInstance().Close(other);
  EXPECT_EQ(ReadFileBytes(Data("HELD.dfx")), held);
  EXPECT_EQ(ReadFileBytes(Data("FREE.dfx")), IndexOf(std::vector<std::string>{"three"}));
  // The create was tried as often as the retries allow.
  EXPECT_EQ(env_.sleeps, 20);
}

TEST_F(FileBaseIndexesTest, TrailingFragmentsAreNoRecords) {
  // The fragment holds a whole FileName whose listing exists.
  const Bytes ghost = BaseRecord("GHOST", 5);
  PutBases({"FIRST", "SECOND"}, Bytes(ghost.begin(), ghost.begin() + 200));
  PutListing("FIRST", {"a", "b"});
  PutListing("GHOST", {"c"});
  Bytes listing = Listing({"x", "y", "z"});
  const Bytes fragment = EntryRecord("w", 4);
  listing.insert(listing.end(), fragment.begin(), fragment.begin() + 60);
  WriteFileBytes(Data("SECOND.dir"), listing);

  Run();

  EXPECT_EQ(ReadFileBytes(Data("FIRST.dfx")), IndexOf(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFileBytes(Data("SECOND.dfx")), IndexOf(std::vector<std::string>{"x", "y", "z"}));
  EXPECT_FALSE(FileExists(Data("GHOST.dfx")));
}

TEST_F(FileBaseIndexesTest, DamagedNameLengthHashesTheWholeRecord) {
  Bytes entry = Patterned(kEntrySize, 7);
  entry[0] = 200;
  std::string chars(entry.begin() + 1, entry.end());
  PutBases({"BAD"});
  WriteFileBytes(Data("BAD.dir"), entry);

  Run();

  ASSERT_EQ(chars.size(), 120u);
  EXPECT_EQ(ReadFileBytes(Data("BAD.dfx")), IndexOf(std::vector<uint64_t>{NameHash(chars)}));
}

TEST_F(FileBaseIndexesTest, NoBasesCreateNothing) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "empty fbases.dat" : "no fbases.dat");
    env_.output.clear();
    std::remove(Data("fbases.dat").c_str());
    if (present) WriteFileBytes(Data("fbases.dat"), {});
    PutListing("", {"orphan"});
    const auto before = SnapshotTree(dir_.path());

    Run();

    EXPECT_EQ(SnapshotTree(dir_.path()), before);
  }
}

TEST_F(FileBaseIndexesTest, IndexThatCannotBeWrittenWholeIsRemoved) {
  struct Case {
    const char* rule;
    size_t entries;
  };
  // 33,000 hashes take two windows of the index stream (32,768 each): the
  // first write-back happens while listing, the second at the close. The
  // first close of the name is the one of the old index, read for its mode
  // and owner.
  for (const Case& c : {Case{"write:BROKEN.dfx:1:101", 33000}, Case{"write:BROKEN.dfx:2:101", 33000},
                        Case{"write:BROKEN.dfx:1:101", 3}, Case{"close:BROKEN.dfx:2:5", 3},
                        // A listing read that fails halfway would leave the
                        // index short of the listing.
                        Case{"read:BROKEN.dir:2:150", 33000}}) {
    SCOPED_TRACE(c.rule);
    FaultEnv env = QuietFaultEnv(c.rule);
    SetEnv(&env);
    const auto names = ManyNames(c.entries, "f");
    PutBases({"BROKEN", "FINE"});
    PutListing("BROKEN", names);
    PutListing("FINE", names);
    WriteFileBytes(Data("BROKEN.dfx"), Patterned(16));

    CreateFileBaseIndexes();

    EXPECT_EQ(env.output, kDone);
    EXPECT_EQ(IoStatus, 0);
    EXPECT_FALSE(FileExists(Data("BROKEN.dfx")));
    EXPECT_EQ(ReadFileBytes(Data("FINE.dfx")), IndexOf(names)) << "the step did not go on";
    SetEnv(&env_);
  }
}

TEST_F(FileBaseIndexesTest, UnreadableListingKeepsItsIndex) {
  AddFault("read:KEPT.dir:1:150");
  PutBases({"KEPT", "NEXT"});
  PutListing("KEPT", {"a"});
  PutListing("NEXT", {"b"});
  const Bytes old = Patterned(24);
  WriteFileBytes(Data("KEPT.dfx"), old);

  Run();

  EXPECT_EQ(ReadFileBytes(Data("KEPT.dfx")), old);
  EXPECT_EQ(ReadFileBytes(Data("NEXT.dfx")), IndexOf(std::vector<std::string>{"b"}));
}

// A board of more bases than the step reads at once (256): every base of
// every batch gets its index, in the batches' order, and a batch's bases go
// side by side as far as their buffers allow: 4 of 512 KiB in 2 MiB (the
// first base of the step alone, as it raises the open mode).
TEST_F(FileBaseIndexesTest, EveryBatchOfBasesIsIndexed) {
  constexpr size_t kBases = 2 * 256 + 88;
  std::vector<std::string> bases;
  for (size_t i = 0; i < kBases; ++i) bases.push_back("B" + std::to_string(i));
  PutBases(bases, Bytes(100, 0x55));
  for (size_t i = 0; i < kBases; ++i) {
    // One base in each batch goes without a listing; a listing names its
    // base, so a base indexed from another's listing shows.
    if (i % 256 == 128) continue;
    PutListing(bases[i], {bases[i] + ".zip", "x" + std::to_string(i % 3)});
  }
  env_.side_by_side_asked.clear();

  Run();

  for (size_t i = 0; i < kBases; ++i) {
    SCOPED_TRACE(bases[i]);
    if (i % 256 == 128) {
      EXPECT_FALSE(FileExists(Data(bases[i] + ".dfx")));
    } else {
      ASSERT_TRUE(FileExists(Data(bases[i] + ".dfx")));
      EXPECT_EQ(ReadFileBytes(Data(bases[i] + ".dfx")),
                IndexOf(std::vector<std::string>{bases[i] + ".zip", "x" + std::to_string(i % 3)}));
    }
  }
#ifndef _WIN32
  // (The Windows platform tells no directory's identity, so there the bases
  // go in file order.)
  EXPECT_EQ(env_.side_by_side_asked, (std::vector<size_t>{4, 4, 4}));
#endif
}

TEST_F(FileBaseIndexesTest, ListingIsReadAndIndexWrittenOneWindowAtATime) {
  const auto names = ManyNames(40000, "upload-");
  PutBases({"BIG"});
  PutListing("BIG", names);
  env_.calls.clear();

  Run();

  EXPECT_EQ(ReadFileBytes(Data("BIG.dfx")), IndexOf(names));
  // fbases.dat in one window; 40,000 entries of 121 bytes in windows of
  // 2,166 whole entries; 320,000 index bytes in windows of 262,144.
  EXPECT_EQ(env_.calls["read"], 1 + 19);
  EXPECT_EQ(env_.calls["write"], 2);
}

}  // namespace
}  // namespace vantor::testing
