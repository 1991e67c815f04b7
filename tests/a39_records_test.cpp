// The five record conversions of the A39 batch, end to end through the
// upgrader: hand-made old records in, every byte of the committed files out.
// The expected records are written here from the layout tables, field by
// field in the order of the old layouts, without the conversion code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/a39_install.h"
#include "tests/support/expected_records.h"

namespace vantor::testing {
namespace {

// --- Helpers for writing expected records by hand --------------------------

struct TextField {
  size_t offset;
  size_t capacity;
};

// Gives every text field of an old record a length byte: the full capacity
// for `full`, otherwise a shorter length that differs from field to field.
void SetLengths(Bytes& record, const std::vector<TextField>& fields, bool full) {
  for (const TextField& f : fields) {
    record.at(f.offset) = static_cast<uint8_t>(full ? f.capacity : f.offset % f.capacity);
  }
}

void SetLengthBytes(Bytes& record, const std::vector<TextField>& fields, uint8_t length) {
  for (const TextField& f : fields) record.at(f.offset) = length;
}

std::string Success(const std::string& old_file) {
  return A39StepFor(old_file).title + "Success";
}
std::string Missing(const std::string& old_file) {
  const A39Step& step = A39StepFor(old_file);
  return step.title + step.missing;
}

// The output of a batch in which only the files of `present` exist.
std::string OutputWith(const std::vector<std::string>& present) {
  std::vector<std::string> lines;
  for (const A39Step& step : A39Steps()) {
    bool here = std::find(present.begin(), present.end(), step.old_file) != present.end();
    lines.push_back(here ? Success(step.old_file) : Missing(step.old_file));
  }
  return BatchOutput(lines) + ExpectedClosing();
}

// Compares record by record, so a failure names the record and the offset.
void ExpectRecords(const Bytes& actual, const std::vector<Bytes>& expected) {
  Bytes all = A39Install::Join(expected);
  ASSERT_EQ(actual.size(), all.size());
  size_t at = 0;
  for (size_t k = 0; k < expected.size(); ++k) {
    for (size_t i = 0; i < expected[k].size(); ++i, ++at) {
      if (actual[at] != all[at]) {
        ADD_FAILURE() << "record " << k << " offset " << i << ": got " << int(actual[at])
                      << ", want " << int(all[at]);
        return;
      }
    }
  }
}

// --- Users: 1536 bytes in both layouts --------------------------------------

const std::vector<TextField> kUserTexts = {
    {8, 30},   {39, 30},  {70, 15},  {86, 30},  {117, 25}, {143, 9},  {153, 15},
    {169, 15}, {190, 60}, {251, 60}, {312, 60}, {373, 60}, {434, 60}, {495, 60},
    {556, 60}, {617, 60}, {678, 60}, {739, 60}, {800, 60}, {861, 30}, {892, 20},
    {942, 20}, {963, 4},  {972, 20}, {993, 50},
};

struct UserDates {
  std::string first_text;   // at old 923
  std::string second_text;  // at old 933
  uint32_t first_stamp;     // at old 1044
  uint32_t second_stamp;    // at old 1048
  uint32_t first_day;       // expected at new 1008
  uint32_t second_day;      // expected at new 1013
  uint32_t first_seconds;   // expected at new 1235
  uint32_t second_seconds;  // expected at new 1239
};

Bytes OldUser(unsigned seed, bool full, const UserDates& d) {
  Bytes r = Patterned(1536, seed);
  SetLengths(r, kUserTexts, full);
  PutText(r, 923, d.first_text);
  PutText(r, 933, d.second_text);
  PutLe32(r, 1044, d.first_stamp);
  PutLe32(r, 1048, d.second_stamp);
  return r;
}

Bytes ExpectedUser(const Bytes& o, const UserDates& d) {
  Bytes n(1536, 0);
  Copy(o, 0, n, 0, 4);  // UserId
  Copy(o, 4, n, 4, 4);
  CopyText(o, 8, n, 109, 30);
  CopyText(o, 39, n, 140, 30);
  CopyText(o, 70, n, 1412, 15);
  Copy(o, 71, n, 9, o[70]);  // the bare characters, behind a zero at 8
  CopyText(o, 86, n, 171, 30);
  CopyText(o, 117, n, 202, 25);
  CopyText(o, 143, n, 228, 9);
  CopyText(o, 153, n, 238, 15);
  CopyText(o, 169, n, 254, 15);
  Copy(o, 185, n, 270, 4);
  Copy(o, 189, n, 274, 1);
  CopyText(o, 190, n, 275, 60);
  for (size_t k = 0; k < 10; ++k) CopyText(o, 251 + 61 * k, n, 336 + 61 * k, 60);
  CopyText(o, 861, n, 946, 30);
  CopyText(o, 892, n, 977, 20);
  Copy(o, 913, n, 998, 4);
  Copy(o, 917, n, 1002, 4);
  Copy(o, 921, n, 1006, 2);
  PutLe32(n, 1008, d.first_day);
  Copy(o, 932, n, 1012, 1);
  PutLe32(n, 1013, d.second_day);
  CopyText(o, 942, n, 1017, 20);
  CopyText(o, 963, n, 1038, 4);
  Copy(o, 968, n, 1043, 4);
  CopyText(o, 972, n, 1047, 45);
  CopyText(o, 993, n, 1093, 80);
  PutLe32(n, 1235, d.first_seconds);
  PutLe32(n, 1239, d.second_seconds);
  Copy(o, 1052, n, 1243, 4);
  Copy(o, 1056, n, 1247, 6);
  Copy(o, 1062, n, 1253, 24);
  Copy(o, 1086, n, 1277, 2);
  // 1088..1089 dropped
  Copy(o, 1090, n, 1279, 2);
  // 1092..1099 dropped
  Copy(o, 1100, n, 1281, 8);
  Copy(o, 1108, n, 1289, 20);
  Copy(o, 1128, n, 1388, 3);
  Copy(o, 1131, n, 1391, 4);
  Copy(o, 1135, n, 1395, 7);
  // 1142..1145 dropped
  Copy(o, 1146, n, 1402, 1);
  // 1147 dropped
  Copy(o, 1148, n, 1403, 1);
  Copy(o, 1149, n, 1404, 4);
  // 1153..1535 dropped; new 1408..1411 stay 0
  return n;
}

// Stamps: 2038-01-19 03:14:06, 2018-05-17 13:45:58, 2040-01-01 00:00:00,
// 1980-01-01 00:00:00.
constexpr uint32_t kStamp2038 = 0x743319C3;
constexpr uint32_t kStamp2018 = 0x4CB16DBD;
constexpr uint32_t kStamp2040 = 0x78210000;
constexpr uint32_t kStamp1980 = 0x00210000;
constexpr uint32_t kZeroStampSeconds = 312768000;  // 1979-11-30: month 0, day 0
constexpr uint32_t kSeconds2038 = 2147483646;
constexpr uint32_t kSeconds2018 = 1526564758;
constexpr uint32_t kSeconds2040 = 2208988800u;  // wrapped: -2085978496
constexpr uint32_t kSeconds1980 = 315532800;

const UserDates kUserDates[] = {
    {"01/01/70", "02/31/99", 0, kStamp2038, 2440588, 2451241, kZeroStampSeconds, kSeconds2038},
    {"13/01/99", "", kStamp2018, kStamp2040, 0, 0, kSeconds2018, kSeconds2040},
    {"00/00/00", "12/31/19", kStamp1980, 0, 0, 2458849, kSeconds1980, kZeroStampSeconds},
};

// --- Message bases: 640 bytes into 768 --------------------------------------

const std::vector<TextField> kMessageBaseTexts = {
    {0, 40},   {41, 13},  {55, 60},  {116, 40}, {157, 80}, {242, 30}, {273, 30}, {304, 30},
    {335, 30}, {366, 30}, {434, 50}, {491, 20}, {512, 20}, {533, 20}, {564, 40},
};

Bytes OldMessageBase(unsigned seed, bool full, uint32_t stamp) {
  Bytes r = Patterned(640, seed);
  SetLengths(r, kMessageBaseTexts, full);
  PutLe32(r, 560, stamp);
  return r;
}

Bytes ExpectedMessageBase(const Bytes& o, uint32_t seconds) {
  Bytes n(768, 0);
  CopyText(o, 0, n, 2, 60);
  CopyText(o, 41, n, 63, 13);
  CopyText(o, 55, n, 77, 60);
  CopyText(o, 116, n, 138, 40);  // FileName
  CopyText(o, 157, n, 179, 80);  // Path
  // 238 dropped
  Copy(o, 239, n, 260, 3);
  CopyText(o, 242, n, 263, 30);
  CopyText(o, 273, n, 294, 30);
  CopyText(o, 304, n, 325, 30);
  CopyText(o, 335, n, 387, 30);  // fourth into the fifth place
  CopyText(o, 366, n, 356, 30);  // fifth into the fourth place
  // 397..427 dropped
  Copy(o, 428, n, 449, 6);
  CopyText(o, 434, n, 455, 50);
  Copy(o, 485, n, 506, 1);  // ScanDefault1
  Copy(o, 486, n, 507, 1);  // ScanDefault2
  Copy(o, 487, n, 508, 2);  // widened: 510..511 stay 0
  Copy(o, 489, n, 512, 2);
  CopyText(o, 491, n, 514, 20);
  CopyText(o, 512, n, 535, 20);
  CopyText(o, 533, n, 556, 20);
  Copy(o, 554, n, 0, 2);
  Copy(o, 556, n, 577, 4);
  PutLe32(n, 581, seconds);
  CopyText(o, 564, n, 585, 40);
  Copy(o, 605, n, 626, 4);
  Copy(o, 609, n, 630, 2);
  // 611..639 dropped
  return n;
}

// --- File bases: 495 bytes into 640 -----------------------------------------

const std::vector<TextField> kFileBaseTexts = {
    {2, 40},   {43, 60},  {104, 40}, {145, 20}, {166, 20}, {187, 30}, {218, 30},
    {249, 30}, {280, 30}, {311, 30}, {342, 30}, {373, 80}, {464, 30},
};

Bytes OldFileBase(unsigned seed, bool full, uint32_t stamp) {
  Bytes r = Patterned(495, seed);
  SetLengths(r, kFileBaseTexts, full);
  PutLe32(r, 459, stamp);
  return r;
}

Bytes ExpectedFileBase(const Bytes& o, uint32_t seconds) {
  Bytes n(640, 0);
  Copy(o, 0, n, 0, 2);
  CopyText(o, 2, n, 2, 60);
  CopyText(o, 43, n, 63, 60);
  CopyText(o, 104, n, 124, 40);  // FileName
  CopyText(o, 145, n, 165, 20);
  CopyText(o, 166, n, 186, 20);
  for (size_t i = 0; i < 6; ++i) CopyText(o, 187 + 31 * i, n, 207 + 31 * i, 30);
  CopyText(o, 373, n, 424, 80);
  Copy(o, 454, n, 505, 1);  // ScanDefault
  Copy(o, 455, n, 506, 4);
  PutLe32(n, 510, seconds);
  Copy(o, 463, n, 514, 1);
  CopyText(o, 464, n, 515, 40);
  return n;
}

// --- Events: 412 bytes into 640 ---------------------------------------------

const std::vector<TextField> kEventTexts = {{1, 40}, {52, 160}, {213, 160}};

Bytes OldEvent(unsigned seed, bool full) {
  Bytes r = Patterned(412, seed);
  SetLengths(r, kEventTexts, full);
  return r;
}

Bytes ExpectedEvent(const Bytes& o, uint32_t ordinal) {
  Bytes n(640, 0);
  PutLe32(n, 0, ordinal);
  Copy(o, 0, n, 4, 1);
  CopyText(o, 1, n, 6, 40);
  Copy(o, 42, n, 47, 1);
  Copy(o, 43, n, 48, 2);
  Copy(o, 45, n, 50, 7);
  CopyText(o, 52, n, 57, 160);
  CopyText(o, 213, n, 218, 160);
  CopyText(o, 213, n, 379, 160);  // the same text twice
  // 374 dropped
  Copy(o, 375, n, 540, 1);
  Copy(o, 376, n, 547, 4);
  Copy(o, 380, n, 551, 1);
  // 381..411 dropped
  return n;
}

// --- Servers: 128 bytes into 384 --------------------------------------------

const std::vector<TextField> kServerTexts = {{1, 19}, {21, 39}, {66, 6}};

Bytes OldServer(unsigned seed, bool full) {
  Bytes r = Patterned(128, seed);
  SetLengths(r, kServerTexts, full);
  return r;
}

Bytes ExpectedServer(const Bytes& o, const std::string& web_root) {
  Bytes n(384, 0);
  Copy(o, 0, n, 0, 1);
  CopyText(o, 1, n, 1, 19);
  CopyText(o, 21, n, 21, 39);
  Copy(o, 61, n, 61, 1);
  Copy(o, 62, n, 62, 4);
  CopyText(o, 66, n, 66, 8);
  Copy(o, 73, n, 75, 2);
  Copy(o, 75, n, 77, 2);
  Copy(o, 77, n, 79, 1);
  Copy(o, 78, n, 80, 1);
  Copy(o, 79, n, 81, 2);
  Copy(o, 81, n, 87, 1);
  Copy(o, 82, n, 88, 1);
  Copy(o, 83, n, 89, 1);
  Copy(o, 84, n, 83, 2);
  Copy(o, 86, n, 85, 1);
  Copy(o, 87, n, 90, 2);
  Copy(o, 89, n, 92, 1);
  Copy(o, 90, n, 93, 1);
  Copy(o, 91, n, 94, 1);
  Copy(o, 92, n, 86, 1);
  Copy(o, 93, n, 95, 1);
  // 94..127 dropped
  PutText(n, 96, web_root);
  return n;
}

Bytes WithFragment(Bytes file, size_t fragment) {
  Bytes tail = Patterned(fragment, 99);
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

// --- Tests ------------------------------------------------------------------

// Every file present, several records each, a trailing fragment shorter than
// a record behind each, and a longer ".new" left from an earlier run.
TEST(A39RecordsTest, ConvertsEveryFieldOfEveryFile) {
  A39Install install;
  std::vector<Bytes> users, user_out, mbases, mbase_out, fbases, fbase_out, events, event_out,
      servers, server_out;
  for (unsigned k = 0; k < 3; ++k) {
    users.push_back(OldUser(k, k != 1, kUserDates[k]));
    user_out.push_back(ExpectedUser(users.back(), kUserDates[k]));
    events.push_back(OldEvent(k, k != 1));
    event_out.push_back(ExpectedEvent(events.back(), k + 1));
    servers.push_back(OldServer(k, k != 1));
    server_out.push_back(ExpectedServer(servers.back(), install.root() + "webroot\\"));
  }
  const std::pair<uint32_t, uint32_t> stamps[] = {
      {0, kZeroStampSeconds}, {kStamp2018, kSeconds2018}, {kStamp2038, kSeconds2038}};
  for (unsigned k = 0; k < 3; ++k) {
    mbases.push_back(OldMessageBase(k, k != 1, stamps[k].first));
    fbases.push_back(OldFileBase(k, k != 0, stamps[(k + 1) % 3].first));
    // Scan defaults keep their values, 2 (forced) included.
    mbases.back()[485] = 2;
    fbases.back()[454] = 2;
    mbase_out.push_back(ExpectedMessageBase(mbases.back(), stamps[k].second));
    fbase_out.push_back(ExpectedFileBase(fbases.back(), stamps[(k + 1) % 3].second));
  }
  // The largest 16-bit value widens to 65535, not to -1.
  mbases[1][487] = 0xFF;
  mbases[1][488] = 0xFF;
  mbase_out[1] = ExpectedMessageBase(mbases[1], stamps[1].second);
  ASSERT_EQ(GetLe32(mbase_out[1], 508), 65535u);

  install.Put("users.dat", WithFragment(A39Install::Join(users), 1535));
  install.Put("mbases.dat", WithFragment(A39Install::Join(mbases), 639));
  install.Put("fbases.dat", WithFragment(A39Install::Join(fbases), 1));
  install.Put("event.dat", WithFragment(A39Install::Join(events), 411));
  install.Put("servers.dat", WithFragment(A39Install::Join(servers), 127));
  for (const A39Step& step : A39Steps()) install.Put(step.new_file, Bytes(9000, 0xEE));

  RunResult run = install.Run();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, OutputWith({"users.dat", "fbases.dat", "mbases.dat", "servers.dat",
                                    "event.dat"}));
  EXPECT_EQ(install.Version(), "1.12 A39");
  ExpectRecords(install.Get("users.dat"), user_out);
  ExpectRecords(install.Get("mbases.dat"), mbase_out);
  ExpectRecords(install.Get("fbases.dat"), fbase_out);
  ExpectRecords(install.Get("event.dat"), event_out);
  ExpectRecords(install.Get("servers.dat"), server_out);
  for (const A39Step& step : A39Steps()) EXPECT_FALSE(install.Has(step.new_file)) << step.new_file;
}

// Length bytes of 255 everywhere. A text field that keeps or loses capacity
// comes out as if it were full; one that gains capacity takes the bytes that
// follow its length byte, never more than the record holds.
TEST(A39RecordsTest, DamagedLengthBytesStayInsideTheOldRecord) {
  A39Install install;
  const UserDates& dates = kUserDates[0];
  Bytes user = OldUser(5, true, dates);
  Bytes user_out = ExpectedUser(user, dates);
  Bytes mbase = OldMessageBase(5, true, 0);
  Bytes mbase_out = ExpectedMessageBase(mbase, kZeroStampSeconds);
  Bytes fbase = OldFileBase(5, true, 0);
  Bytes fbase_out = ExpectedFileBase(fbase, kZeroStampSeconds);
  Bytes event = OldEvent(5, true);
  Bytes event_out = ExpectedEvent(event, 1);
  Bytes server = OldServer(5, true);
  Bytes server_out = ExpectedServer(server, install.root() + "webroot\\");

  SetLengthBytes(user, kUserTexts, 255);
  SetLengthBytes(mbase, kMessageBaseTexts, 255);
  SetLengthBytes(fbase, kFileBaseTexts, 255);
  SetLengthBytes(event, kEventTexts, 255);
  SetLengthBytes(server, kServerTexts, 255);

  // Widened fields: the new capacity's worth of the following old bytes.
  user_out[1047] = 45;
  Copy(user, 973, user_out, 1048, 45);
  user_out[1093] = 80;
  Copy(user, 994, user_out, 1094, 80);
  mbase_out[2] = 60;
  Copy(mbase, 1, mbase_out, 3, 60);
  fbase_out[2] = 60;
  Copy(fbase, 3, fbase_out, 3, 60);
  server_out[66] = 8;
  Copy(server, 67, server_out, 67, 8);
  // The last file base text ends the record: 30 characters are all there is.
  ASSERT_EQ(fbase_out[515], 30);
  // The text at user offset 70 gives at most 15 bare characters at 9..23.
  ASSERT_EQ(user_out[24], 0);
  ASSERT_EQ(user_out[23], user[85]);

  install.Put("users.dat", user);
  install.Put("mbases.dat", mbase);
  install.Put("fbases.dat", fbase);
  install.Put("event.dat", event);
  install.Put("servers.dat", server);
  RunResult run = install.Run();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, OutputWith({"users.dat", "fbases.dat", "mbases.dat", "servers.dat",
                                    "event.dat"}));
  ExpectRecords(install.Get("users.dat"), {user_out});
  ExpectRecords(install.Get("mbases.dat"), {mbase_out});
  ExpectRecords(install.Get("fbases.dat"), {fbase_out});
  ExpectRecords(install.Get("event.dat"), {event_out});
  ExpectRecords(install.Get("servers.dat"), {server_out});
}

// Files larger than any buffer the conversion may use: every record lands in
// its own place and the events are numbered straight through.
TEST(A39RecordsTest, LargeFilesKeepRecordOrder) {
  A39Install install;
  std::vector<Bytes> users, user_out, events, event_out;
  for (unsigned k = 0; k < 150; ++k) {
    const UserDates& dates = kUserDates[k % 3];
    users.push_back(OldUser(k, k % 2 == 0, dates));
    PutLe32(users.back(), 0, 100000 + k);  // UserId
    user_out.push_back(ExpectedUser(users.back(), dates));
  }
  for (unsigned k = 0; k < 400; ++k) {
    events.push_back(OldEvent(k, k % 2 == 0));
    event_out.push_back(ExpectedEvent(events.back(), k + 1));
  }
  install.Put("users.dat", A39Install::Join(users));
  install.Put("event.dat", WithFragment(A39Install::Join(events), 200));
  RunResult run = install.Run();
  EXPECT_EQ(run.output, OutputWith({"users.dat", "event.dat"}));
  ExpectRecords(install.Get("users.dat"), user_out);
  ExpectRecords(install.Get("event.dat"), event_out);
}

TEST(A39RecordsTest, EmptyFilesGiveEmptyFiles) {
  A39Install install;
  for (const A39Step& step : A39Steps()) install.Put(step.old_file, {});
  install.Put("users.new", Bytes(1536, 1));  // left from an earlier run
  RunResult run = install.Run();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, OutputWith({"users.dat", "fbases.dat", "mbases.dat", "servers.dat",
                                    "event.dat"}));
  EXPECT_EQ(install.Version(), "1.12 A39");
  for (const A39Step& step : A39Steps()) {
    EXPECT_TRUE(install.Get(step.old_file).empty()) << step.old_file;
    EXPECT_FALSE(install.Has(step.new_file)) << step.new_file;
  }
}

// `WebRoot` is the root directory's text as it stands, then "webroot\",
// cut to 80 characters; the same in every record.
TEST(A39RecordsTest, WebRootFollowsTheSystemPath) {
  const std::string long_path = "/" + std::string(72, 'r') + "/";  // 74 characters
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\BBS\\", "C:\\BBS\\webroot\\"},
      {"/srv/bbs", "/srv/bbswebroot"
                   "\\"},
      {long_path, long_path + "webroo"},
  };
  for (const auto& [system_path, web_root] : cases) {
    A39Install install(system_path);
    std::vector<Bytes> servers, server_out;
    for (unsigned k = 0; k < 2; ++k) {
      servers.push_back(OldServer(k, true));
      server_out.push_back(ExpectedServer(servers.back(), web_root));
    }
    install.Put("servers.dat", A39Install::Join(servers));
    RunResult run = install.Run();
    EXPECT_EQ(run.output, OutputWith({"servers.dat"})) << system_path;
    ExpectRecords(install.Get("servers.dat"), server_out);
  }
}

}  // namespace
}  // namespace vantor::testing
