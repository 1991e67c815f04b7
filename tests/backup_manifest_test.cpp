// The backup manifest: times round trip in its lines, a manifest of the
// first format (without times) still reads, and a damaged time is refused.
#include "driver/backup_manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/text.h"

namespace vantor {
namespace {

// `body` closed by its checksum line, as a manifest is.
std::string Sealed(const std::string& body) {
  char end[32];
  std::snprintf(end, sizeof end, "end %016llx\n",
                static_cast<unsigned long long>(Crc64Update(
                    Crc64Update(0, nullptr, 0), body.data(), static_cast<uint32_t>(body.size()))));
  return body + end;
}

TEST(BackupManifestTest, TimesRoundTrip) {
  BackupManifest sample;
  sample.root = "/srv/bbs/";
  sample.version = "1.10 A11";
  sample.files = {
      {"vantor.dat", "00001", 5282, 0644, 0x0123456789abcdefULL, true, 1700000000123456789},
      {"data/old name.dat", "00002", 7, 0600, 42, true, -1500000001},
      {"data/users.dat", "00003", 9, 0644, 7, false, 0},
  };
  BackupManifest read;
  std::string error;
  ASSERT_TRUE(ParseManifest(FormatManifest(sample), &read, &error)) << error;
  ASSERT_EQ(read.files.size(), sample.files.size());
  for (size_t i = 0; i < read.files.size(); ++i) {
    SCOPED_TRACE(sample.files[i].name);
    EXPECT_EQ(read.files[i].name, sample.files[i].name);
    EXPECT_EQ(read.files[i].copy, sample.files[i].copy);
    EXPECT_EQ(read.files[i].has_mtime, sample.files[i].has_mtime);
    EXPECT_EQ(read.files[i].mtime_ns, sample.files[i].mtime_ns);
  }
}

TEST(BackupManifestTest, FileLinesOfEitherFormat) {
  const std::string head1 = "vantor-upgrade backup 1\nroot /srv/bbs/\nversion 1.10 A11\n";
  const std::string head2 = "vantor-upgrade backup 2\nroot /srv/bbs/\nversion 1.10 A11\n";
  struct Case {
    std::string text;
    bool whole;
    bool has_mtime;
    std::string name;
  };
  const Case cases[] = {
      // The first format's line has no time; its name may hold blanks.
      {head1 + "file 0644 5 00000000000000ff 00001 a b.dat\n", true, false, "a b.dat"},
      {head2 + "file 0644 5 00000000000000ff 17 00001 a.dat\n", true, true, "a.dat"},
      {head2 + "file 0644 5 00000000000000ff - 00001 a.dat\n", true, false, "a.dat"},
      // A line of the first format under the second's head has no time.
      {head2 + "file 0644 5 00000000000000ff 00001 a.dat\n", false, false, ""},
      {head2 + "file 0644 5 00000000000000ff 1x 00001 a.dat\n", false, false, ""},
      {head2 + "file 0644 5 00000000000000ff --5 00001 a.dat\n", false, false, ""},
      {head2 + "file 0644 5 00000000000000ff +5 00001 a.dat\n", false, false, ""},
      {head2 + "file 0644 5 00000000000000ff 99999999999999999999 00001 a.dat\n", false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BackupManifest read;
    std::string error;
    EXPECT_EQ(ParseManifest(Sealed(c.text), &read, &error), c.whole) << error;
    if (!c.whole) continue;
    ASSERT_EQ(read.files.size(), 1u);
    EXPECT_EQ(read.files[0].has_mtime, c.has_mtime);
    EXPECT_EQ(read.files[0].name, c.name);
  }
}

}  // namespace
}  // namespace vantor
