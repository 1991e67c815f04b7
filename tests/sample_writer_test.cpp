// The sample installation writer: files and sizes at every data version,
// consistency between its files, repeatability, and the paths it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tools/sample_writer/layouts.h"

namespace vantor::testing {
namespace {

namespace sample = vantor::sample;

// Joins four bytes, lowest first, so 01 02 03 04 gives 0x04030201. It does no bounds check: offset
// + 4 must not exceed the size, which is why callers check file sizes first.
uint32_t Le32(const Bytes& bytes, size_t offset) {
  // Each byte is widened to 32 bits unsigned before its shift, so a top byte of 0x80 or more
  // cannot shift into the sign bit of an int.
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// Reads a counted string: the byte at offset is the length n, and the text is the n bytes behind
// it. A length of 0 gives an empty string. The length is taken as stored, not compared with the
// field's capacity.
std::string Text(const Bytes& bytes, size_t offset) {
  return std::string(bytes.begin() + static_cast<ptrdiff_t>(offset + 1),
                     bytes.begin() + static_cast<ptrdiff_t>(offset + 1 + bytes[offset]));
}

// A missing file makes file_size throw, so it fails the test instead of passing for an empty file.
size_t FileSize(const std::string& path) {
  return static_cast<size_t>(std::filesystem::file_size(path));
}

// A small installation: three bases of each kind, so that one of each lacks
// its lastread, listing or scan file and two keep theirs.
constexpr size_t kUsers = 7;
// Must stay below 10: the loops over the bases build file names from "00" and a single digit.
constexpr size_t kBases = 3;
constexpr size_t kPerBase = 5;

// Runs the writer with the small counts above. The program is started in "/", so dir has to be
// absolute; the paths test calls RunProgram itself to try a relative one.
RunResult WriteSample(const std::string& dir, const std::string& version, uint64_t seed = 1,
                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {dir,
                                   "--version",
                                   version,
                                   "--seed",
                                   std::to_string(seed),
                                   "--users",
                                   std::to_string(kUsers),
                                   "--mbases",
                                   std::to_string(kBases),
                                   "--fbases",
                                   std::to_string(kBases),
                                   "--per-base",
                                   std::to_string(kPerBase)};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProgram(VANTOR_SAMPLE_BIN, args, "/");
}

// Returns the ids in file order, one per 1536-byte record, duplicates included. The scan file
// checks rely on that order: ids[u] belongs to the user at position u. root must end with a
// separator, because the file name is simply appended.
std::vector<uint32_t> UserIds(const std::string& root) {
  const Bytes users = ReadFileBytes(root + "data/users.dat");
  std::vector<uint32_t> ids;
  // Only whole records count: 7 * 1536 = 10752 bytes give 7 ids, and a shorter piece at the end
  // gives none.
  for (size_t offset = 0; offset + 1536 <= users.size(); offset += 1536) {
    ids.push_back(Le32(users, offset));
  }
  return ids;
}

// The two per-base files that may be missing for one base: how many of the
// three bases have the file, and are all present ones whole records?
struct BaseFiles {
  size_t present = 0;
  // One entry per file found, in base order. Missing bases leave no gap, so an index here is not a
  // base number.
  std::vector<size_t> record_counts;
};

BaseFiles CountBaseFiles(const std::string& dir, const std::string& prefix,
                         const std::string& extension, size_t record_size) {
  BaseFiles files;
  for (size_t i = 1; i <= kBases; ++i) {
    const std::string path = dir + prefix + "00" + std::to_string(i) + extension;
    if (!FileExists(path)) continue;
    ++files.present;
    // Does not stop the count; the next division rounds down, so a file with a broken tail still
    // adds its whole records.
    EXPECT_EQ(FileSize(path) % record_size, 0u) << path;
    files.record_counts.push_back(FileSize(path) / record_size);
  }
  return files;
}

// What one data version must produce. The two sizes are in bytes and both flags say whether
// records name their user by UserId or by position in users.dat.
struct VersionCase {
  const char* version;
  size_t group_record;
  size_t theme_record;
  bool scans_by_id;
  bool lastreads_by_id;
};

// GoogleTest finds this by argument-dependent lookup and shows the version in messages instead of
// the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << '"' << c.version << '"'; }

class SampleAtVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SampleAtVersion, WritesEveryFileInTheLayoutOfItsVersion) {
  const VersionCase& c = GetParam();
  ScratchDir dir;
  const RunResult run = WriteSample(dir.path(), c.version);
  ASSERT_EQ(run.exit_status, 0);
  // A successful run prints exactly one line.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1);

  const std::string data = dir / "data/";
  const std::string msgs = dir / "msgs/";
  const Bytes config = ReadFileBytes(dir / "vantor.dat");
  // Stops the test on a wrong size, since the version text is read from these bytes next.
  ASSERT_EQ(config.size(), 5282u);
  EXPECT_EQ(Text(config, 0), c.version);

  EXPECT_EQ(FileSize(data + "users.dat"), kUsers * 1536);
  EXPECT_EQ(FileSize(data + "mbases.dat"), kBases * 640);
  EXPECT_EQ(FileSize(data + "fbases.dat"), kBases * 495);
  // WriteSample passes no option for events or servers, so three of each is the writer's own
  // number.
  EXPECT_EQ(FileSize(data + "event.dat"), 3u * 412);
  EXPECT_EQ(FileSize(data + "servers.dat"), 3u * 128);
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    const Bytes groups = ReadFileBytes(data + name);
    ASSERT_EQ(groups.size() % c.group_record, 0u) << name;
    // An empty file would pass the remainder check, as 0 % 67 is 0, so at least one record is
    // required too.
    ASSERT_GE(groups.size(), c.group_record) << name;
    if (c.group_record == 67) {
      // The 67-byte record starts with a 4-byte id that counts from 1: the record at byte 0 holds
      // 1, the one at byte 67 holds 2.
      for (size_t i = 0; i < groups.size() / 67; ++i) EXPECT_EQ(Le32(groups, i * 67), i + 1);
    }
  }
  // Two or three themes: sizes that no count of the other layout gives.
  const size_t theme = FileSize(data + "theme.dat");
  EXPECT_EQ(theme % c.theme_record, 0u);
  EXPECT_GE(theme / c.theme_record, 2u);
  // The upper limit is needed to tell the layouts apart: three 768-byte themes are 2304 bytes,
  // which is also four 576-byte ones. The other sizes, 1536, 1152 and 1728, already fail the
  // remainder check of the wrong layout.
  EXPECT_LE(theme / c.theme_record, 3u);

  const BaseFiles lastreads = CountBaseFiles(msgs, "mbase", ".jlr", 16);
  EXPECT_EQ(lastreads.present, kBases - 1);
  for (size_t n : lastreads.record_counts) EXPECT_EQ(n, kPerBase);
  const BaseFiles listings = CountBaseFiles(data, "fbase", ".dir", 121);
  EXPECT_EQ(listings.present, kBases - 1);
  for (size_t n : listings.record_counts) EXPECT_EQ(n, kPerBase);

  const std::vector<uint32_t> ids = UserIds(dir.path());
  const std::set<uint32_t> id_set(ids.begin(), ids.end());
  for (size_t i = 1; i <= kBases; ++i) {
    const std::string path = msgs + "mbase00" + std::to_string(i) + ".jlr";
    if (!FileExists(path)) continue;
    const Bytes lastread = ReadFileBytes(path);
    for (size_t offset = 0; offset < lastread.size(); offset += 16) {
      const uint32_t user = Le32(lastread, offset + 4);
      // With ids, the field must name a user in users.dat or hold all ones, which is -1 when read
      // as signed. Where it holds a position, nothing is checked here.
      if (c.lastreads_by_id) {
        EXPECT_TRUE(user == 0xFFFFFFFF || id_set.count(user)) << path;
      }
    }
  }

  // The id adds 4 bytes to each record: 2 settings become 6 bytes, and a setting with its 4-byte
  // stamp goes from 5 to 9.
  const BaseFiles message_scans = CountBaseFiles(msgs, "mbase", ".scn", c.scans_by_id ? 6 : 2);
  const BaseFiles file_scans = CountBaseFiles(data, "fbase", ".scn", c.scans_by_id ? 9 : 5);
  if (c.scans_by_id) {
    EXPECT_EQ(message_scans.present, kBases);
    EXPECT_EQ(file_scans.present, kBases);
    for (size_t i = 1; i <= kBases; ++i) {
      const std::string number = "00" + std::to_string(i) + ".scn";
      const Bytes message_scan = ReadFileBytes(msgs + "mbase" + number);
      const Bytes file_scan = ReadFileBytes(data + "fbase" + number);
      // The exact size matters: 7 users take 42 bytes, which would also divide into 2-byte
      // records. It also keeps the reads below inside the file.
      ASSERT_EQ(message_scan.size(), kUsers * 6);
      ASSERT_EQ(file_scan.size(), kUsers * 9);
      for (size_t u = 0; u < kUsers; ++u) {
        // Record u must carry the id of user u, so scan files follow the order of users.dat.
        EXPECT_EQ(Le32(message_scan, u * 6), ids[u]);
        EXPECT_EQ(Le32(file_scan, u * 9), ids[u]);
      }
    }
  } else {
    // Without ids, one base of each kind has no scan file, which the conversion has to cope with.
    EXPECT_EQ(message_scans.present, kBases - 1);
    EXPECT_EQ(file_scans.present, kBases - 1);
  }
  EXPECT_FALSE(FileExists(data + "fbase001.dfx"));
}

// Each known version changes something from the one before: 1.12 A3 the groups and lastreads, A19
// the themes, A37 the scan files. The last case repeats the expectations of 1.10 A11.
INSTANTIATE_TEST_SUITE_P(
    Versions, SampleAtVersion,
    ::testing::Values(VersionCase{"1.10 A11", 63, 768, false, false},
                      VersionCase{"1.12 A3", 67, 768, false, true},
                      VersionCase{"1.12 A19", 67, 576, false, true},
                      VersionCase{"1.12 A37", 67, 576, true, true},
                      // A version the ladder does not know gets the oldest files.
                      VersionCase{"1.12 A39", 63, 768, false, false}),
    [](const auto& info) {
      // GoogleTest rejects dots and spaces in a parameter name, so "1.10 A11" becomes "1_10_A11".
      std::string name = info.param.version;
      std::replace(name.begin(), name.end(), '.', '_');
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(SampleWriter, SameSeedGivesSameBytesAndAnotherSeedOthers) {
  for (const std::vector<std::string>& shape :
       {std::vector<std::string>{}, std::vector<std::string>{"--lived-in"}}) {
    SCOPED_TRACE(shape.empty() ? "tidy" : "lived-in");
    ScratchDir dir;
    const std::string root = dir / "inst/";
    ASSERT_EQ(WriteSample(root, "1.10 A11", 7, shape).exit_status, 0);
    const auto first = SnapshotTree(root);
    // The second run must use the same path, because the files store absolute paths and another
    // directory would change their bytes. Removing the tree first keeps leftovers out of the
    // second snapshot.
    std::filesystem::remove_all(root);
    ASSERT_EQ(WriteSample(root, "1.10 A11", 7, shape).exit_status, 0);
    EXPECT_EQ(SnapshotTree(root), first);

    std::filesystem::remove_all(root);
    ASSERT_EQ(WriteSample(root, "1.10 A11", 8, shape).exit_status, 0);
    for (const auto& [name, bytes] : first) {
      // Only these two files have to differ under another seed; nothing is asked of the rest.
      if (name == "vantor.dat" || name == "data/users.dat") {
        EXPECT_NE(ReadFileBytes(root + name), bytes) << name;
      }
    }
  }
}

TEST(SampleWriter, StoresAbsolutePathsThatPointInsideTheDirectory) {
  ScratchDir dir;
  // A relative directory, resolved against the writer's working directory.
  const RunResult run = RunProgram(VANTOR_SAMPLE_BIN, {"inst", "--mbases", "2"}, dir.path());
  ASSERT_EQ(run.exit_status, 0);
  // Directories end with the system's separator, "\" on Windows.
  const std::string separator(1, dir.path().back());
  const std::string root = dir / ("inst" + separator);
  EXPECT_NE(run.output.find(root), std::string::npos) << run.output;

  const Bytes config = ReadFileBytes(root + "vantor.dat");
  EXPECT_EQ(Text(config, 17), root);
  EXPECT_EQ(Text(config, 98), root + "data" + separator);
  // The test runs in its own working directory, so this also shows that the stored path does not
  // depend on the writer's.
  EXPECT_TRUE(std::filesystem::is_directory(Text(config, 98)));

  const Bytes bases = ReadFileBytes(root + "data/mbases.dat");
  ASSERT_EQ(bases.size(), 2u * 640);
  for (size_t i = 0; i < 2; ++i) {
    // Both texts repeat every 640 bytes: the second base has its name at 756 and its directory at
    // 797.
    EXPECT_EQ(Text(bases, i * 640 + 116), "mbase00" + std::to_string(i + 1));
    EXPECT_EQ(Text(bases, i * 640 + 157), root + "msgs" + separator);
  }
}

// Positions in old lastread records and old scan file lengths cover the
// cases the conversions must handle; the counts are large enough that a
// missing case means the writer never makes it.
TEST(SampleWriter, OldFilesCoverTheCasesOfTheirConversions) {
  ScratchDir dir;
  ASSERT_EQ(RunProgram(VANTOR_SAMPLE_BIN,
                       {dir.path(), "--users", "30", "--mbases", "6", "--fbases", "6",
                        "--per-base", "200"},
                       "/")
                .exit_status,
            0);
  // Pooled over all bases, so a single base need not show every case.
  std::set<std::string> seen;
  for (size_t i = 1; i <= 6; ++i) {
    const std::string path = dir / ("msgs/mbase00" + std::to_string(i) + ".jlr");
    if (!FileExists(path)) continue;
    const Bytes lastread = ReadFileBytes(path);
    for (size_t offset = 0; offset < lastread.size(); offset += 16) {
      // Read as signed so that 0xFFFFFFFF counts as negative; unsigned, it would pass for a
      // position past the end.
      const int32_t user = static_cast<int32_t>(Le32(lastread, offset + 4));
      // Positions count from 1, so with 30 users 1 to 30 are users and 31 is past the end.
      seen.insert(user == 0 ? "zero" : user < 0 ? "negative" : user > 30 ? "past end" : "user");
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"zero", "negative", "past end", "user"}));

  std::set<std::string> lengths;
  for (size_t i = 1; i <= 6; ++i) {
    const std::string path = dir / ("data/fbase00" + std::to_string(i) + ".scn");
    if (!FileExists(path)) continue;
    // The division drops a fragment at the end: 152 bytes are 30 records and count as equal.
    const size_t records = FileSize(path) / 5;
    lengths.insert(records < 30 ? "shorter" : records > 30 ? "longer" : "equal");
  }
  EXPECT_EQ(lengths, (std::set<std::string>{"shorter", "longer", "equal"}));
}

// Every counted string of every record is a valid text with room behind it
// used by garbage somewhere, every stamp a real date, every setting 0..2.
TEST(SampleWriter, FieldsHoldValuesOfTheirKind) {
  ScratchDir dir;
  // The layouts below are the old ones, so the sample needs a version that still uses them.
  ASSERT_EQ(WriteSample(dir.path(), "1.10 A11").exit_status, 0);
  struct FileLayout {
    std::string path;
    const sample::RecordLayout* layout;
  };
  const std::vector<FileLayout> files = {
      {"vantor.dat", &sample::kSystemConfigLayout},
      {"data/users.dat", &sample::kOldUserLayout},
      {"data/mbases.dat", &sample::kOldMessageBaseLayout},
      {"data/fbases.dat", &sample::kOldFileBaseLayout},
      {"data/event.dat", &sample::kOldEventLayout},
      {"data/servers.dat", &sample::kOldServerLayout},
      {"data/groups_g.dat", &sample::kOldGroupLayout},
      {"data/theme.dat", &sample::kOldThemeLayout},
  };
  bool garbage_behind_text = false;
  for (const FileLayout& file : files) {
    const Bytes bytes = ReadFileBytes(dir / file.path);
    for (size_t base = 0; base < bytes.size(); base += file.layout->size) {
      for (const sample::LayoutField& field : file.layout->fields) {
        for (size_t k = 0; k < field.count; ++k) {
          // A field may repeat: with offset 10, size 9 and count 3, its elements start at 10, 19
          // and 28 of the record.
          const size_t at = base + field.offset + k * field.size;
          switch (field.kind) {
            case sample::FillKind::kText:
            case sample::FillKind::kDateText:
              // The length byte takes one byte of the field, so a 9-byte field holds at most 8
              // characters. A longer length would also make the next loop meaningless.
              ASSERT_LE(bytes[at], field.size - 1) << file.path << " @" << at - base;
              for (size_t p = at + 1 + bytes[at]; p < at + field.size; ++p) {
                garbage_behind_text = garbage_behind_text || bytes[p] != 0;
              }
              break;
            case sample::FillKind::kDosStamp: {
              const uint32_t v = Le32(bytes, at);
              // A zero stamp means no date and is accepted; its month and day of 0 would fail the
              // check below.
              if (v == 0) break;
              // From the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of
              // minute and 5 of seconds halved, hence the limit of 30. 0x4CB16DBD gives 38, 5, 17,
              // 13, 45 and 29, which is 2018-05-17 13:45:58.
              const uint32_t year = (v >> 25) + 1980, month = (v >> 21) & 15, day = (v >> 16) & 31;
              EXPECT_TRUE(year <= 2037 && month >= 1 && month <= 12 && day >= 1 &&
                          ((v >> 11) & 31) < 24 && ((v >> 5) & 63) < 60 && (v & 31) < 30)
                  << file.path << " @" << at - base << " " << v;
              break;
            }
            case sample::FillKind::kSetting:
              EXPECT_LE(bytes[at], 2) << file.path;
              break;
            default:
              break;
          }
        }
      }
    }
  }
  EXPECT_TRUE(garbage_behind_text);
  const std::vector<uint32_t> ids = UserIds(dir.path());
  // UserIds must be unique and, by the next check, never 0, since converted records find their
  // user by id alone.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
}

// The layout tables, checked against themselves: a mistyped offset shows as
// a field outside its record or overlapping another.
TEST(SampleWriter, LayoutFieldsLieInsideTheirRecordsWithoutOverlap) {
  for (const sample::RecordLayout* layout : sample::AllLayouts()) {
    // One flag per byte of the record. Bytes that no field claims stay false and are not reported.
    std::vector<bool> used(layout->size, false);
    for (const sample::LayoutField& field : layout->fields) {
      const size_t end = field.offset + field.size * field.count;
      // Has to stop the test, because the loop below would index past the flags otherwise.
      ASSERT_LE(end, layout->size) << layout->name << " @" << field.offset;
      for (size_t p = field.offset; p < end; ++p) {
        EXPECT_FALSE(used[p]) << layout->name << " overlaps at " << p;
        used[p] = true;
      }
      switch (field.kind) {
        case sample::FillKind::kText: EXPECT_GE(field.size, 2u) << layout->name; break;
        // One length byte and the eight characters of a date.
        case sample::FillKind::kDateText: EXPECT_EQ(field.size, 9u) << layout->name; break;
        case sample::FillKind::kDosStamp:
        case sample::FillKind::kKey: EXPECT_EQ(field.size, 4u) << layout->name; break;
        case sample::FillKind::kSetting: EXPECT_EQ(field.size, 1u) << layout->name; break;
        case sample::FillKind::kBytes: break;
      }
    }
  }
}

TEST(SampleWriter, RefusesAVersionTooLongForItsField) {
  ScratchDir dir;
  // The trailing space makes nine characters, one more than "1.12 A39", which the version cases
  // above show is accepted.
  const RunResult run = WriteSample(dir / "inst/", "1.12 A39 ");
  EXPECT_NE(run.exit_status, 0);
  // The refusal has to come before the configuration file is written, so no half-made installation
  // is left with one.
  EXPECT_FALSE(FileExists(dir / "inst/vantor.dat"));
}

}  // namespace
}  // namespace vantor::testing
