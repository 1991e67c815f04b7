/*
 * Checks the table-driven conversion of old records into new ones, where each row of a table moves
 * or converts one field. The MoveFields tests run a few rows through Apply, which starts from a
 * zeroed new record, then compare the target bytes and confirm that the rest stayed zero.
 * LayoutFits, the check of a table against its record sizes, is tried on small good and bad tables
 * first. The last test applies it to the real conversion tables, so a wrong offset there fails
 * without converting any data.
 */
#include "convert/field_mover.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "convert/event_records.h"
#include "convert/file_base_records.h"
#include "convert/message_base_records.h"
#include "convert/server_records.h"
#include "convert/user_records.h"

namespace vantor {
namespace {

using Record = std::vector<uint8_t>;

// An old record whose bytes all differ from their neighbours, so a byte taken
// from the wrong place shows.
Record Patterned(size_t size) {
  Record r(size);
  // 37 shares no factor with 256, so values repeat only after 256 bytes. The first zero comes at
  // index 145, beyond the records used here, so a copied byte never looks like an untouched one.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 37 + 11);
  return r;
}

// The length byte is independent of the characters, so a test can claim 200 while storing ten. The
// caller must leave room for the characters, as nothing is checked.
void PutText(Record& r, size_t offset, uint8_t length, const std::string& chars) {
  r[offset] = length;
  std::memcpy(r.data() + offset + 1, chars.data(), chars.size());
}

uint32_t Le32(const Record& r, size_t offset) {
  // The top byte is widened before its shift because a value of 0x80 or more would reach the sign
  // bit of an int.
  return r[offset] | (r[offset + 1] << 8) | (r[offset + 2] << 16) |
         (static_cast<uint32_t>(r[offset + 3]) << 24);
}

Record Apply(std::initializer_list<FieldMove> moves, const Record& old_record,
             size_t new_size) {
  std::vector<FieldMove> table(moves);
  // Starting from zeros makes any byte that a row writes outside its field visible.
  Record out(new_size, 0);
  MoveFields(table, old_record, out);
  return out;
}

// Every byte of `r` outside [first, first + count) is zero.
void ExpectZeroOutside(const Record& r, size_t first, size_t count) {
  for (size_t i = 0; i < r.size(); ++i) {
    if (i >= first && i < first + count) continue;
    EXPECT_EQ(r[i], 0) << "at " << i;
  }
}

// The arguments are old offset, size and new offset: old bytes 3 to 7 land at 10 to 14.
TEST(MoveFieldsTest, BytesAreCopiedAsTheyAre) {
  Record old_record = Patterned(16);
  Record out = Apply({Bytes(3, 5, 10)}, old_record, 20);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[10 + i], old_record[3 + i]);
  ExpectZeroOutside(out, 10, 5);
}

struct TextCase {
  const char* name;
  size_t old_size;         // the whole old record
  // Text sizes include the length byte, so a size of 11 holds ten characters.
  FieldMove move;
  uint8_t length_byte;     // placed at move.old_offset
  size_t expected_length;  // characters in the new field
};

class TextCopyTest : public ::testing::TestWithParam<TextCase> {};

// The old field's capacity is no limit: a length of 18 in a field for ten characters still copies
// 18. In "LengthBeyondRecord" the limits are 255, 50 and 37, and 37 wins.
TEST_P(TextCopyTest, TakesMinOfLengthCapacityAndBytesLeft) {
  const TextCase& c = GetParam();
  Record old_record = Patterned(c.old_size);
  old_record[c.move.old_offset] = c.length_byte;
  Record out = Apply({c.move}, old_record, 64);

  // This kind writes no length byte, so its characters start at the new offset itself and its
  // whole new size is available for them.
  const bool chars_only = c.move.kind == FieldKind::kTextChars;
  const size_t first_char = c.move.new_offset + (chars_only ? 0 : 1);
  if (!chars_only) {
    EXPECT_EQ(out[c.move.new_offset], c.expected_length);
  }
  for (size_t i = 0; i < c.expected_length; ++i) {
    EXPECT_EQ(out[first_char + i], old_record[c.move.old_offset + 1 + i]) << "char " << i;
  }
  ExpectZeroOutside(out, c.move.new_offset,
                    (chars_only ? 0 : 1) + c.expected_length);
}

// TextChars in a 20-byte record with its length at 4 has bytes 5 to 19 left, so 15 characters are
// copied although 30 would fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextCopyTest,
    ::testing::Values(
        TextCase{"Fits", 40, Text(2, 11, 5, 11), 7, 7},
        TextCase{"Empty", 40, Text(2, 11, 5, 11), 0, 0},
        TextCase{"FullOld", 40, Text(2, 11, 5, 21), 10, 10},
        TextCase{"NarrowedToNewCapacity", 40, Text(2, 11, 5, 6), 9, 5},
        // A damaged length byte reads the bytes behind the field, as the old
        // records were read...
        TextCase{"LengthAboveOldCapacity", 40, Text(2, 11, 5, 21), 18, 18},
        // ...but never beyond the record: 40 - 3 bytes follow the length.
        TextCase{"LengthBeyondRecord", 40, Text(2, 11, 5, 51), 255, 37},
        TextCase{"LastFieldOfRecord", 31, Text(0, 31, 0, 41), 255, 30},
        TextCase{"CharsOnly", 40, TextChars(4, 16, 9, 15), 6, 6},
        TextCase{"CharsOnlyCappedByMax", 40, TextChars(4, 16, 9, 15), 200, 15},
        TextCase{"CharsOnlyCappedByRecord", 20, TextChars(4, 16, 9, 30), 200, 15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoveFieldsTest, DosStampsBecomeUnixSecondsEvenWhenZero) {
  Record old_record(12, 0);
  const uint32_t stamp_2018 = 0x4CB16DBD;  // 2018-05-17 13:45:58
  const uint32_t stamp_2040 = 0x78210000;  // 2040-01-01 00:00:00
  // Stores both stamps low byte first and leaves bytes 0 to 3 as the zero stamp.
  for (int i = 0; i < 4; ++i) {
    old_record[4 + i] = static_cast<uint8_t>(stamp_2018 >> (8 * i));
    old_record[8 + i] = static_cast<uint8_t>(stamp_2040 >> (8 * i));
  }
  Record out = Apply({DosStampToUnix(0, 0), DosStampToUnix(4, 4), DosStampToUnix(8, 8)},
                     old_record, 12);
  // Month 0 and day 0 count back from January 1980 to 30 November 1979, 32 days before 1980
  // begins; a zero stamp is not turned into zero seconds.
  EXPECT_EQ(Le32(out, 0), 312768000u);   // month 0, day 0 of 1980
  EXPECT_EQ(Le32(out, 4), 1526564758u);
  // Past 2038 the 32-bit seconds wrap negative.
  EXPECT_EQ(static_cast<int32_t>(Le32(out, 8)), -2085978496);
}

TEST(MoveFieldsTest, DateTextsBecomeDayNumbersOrZero) {
  struct Case {
    std::string text;
    uint32_t expected;
  };
  // Month and day are checked against 12 and 31 but not against the length of the month, so
  // 02/31/99 runs on to 3 March 1999. The year 70 means 1970 and 19 means 2019.
  const Case cases[] = {
      {"01/01/70", 2440588}, {"12/31/19", 2458849}, {"02/31/99", 2451241},
      {"13/01/99", 0},       {"00/00/00", 0},       {"", 0},
      {"00/15/99", 0},       {"12/32/99", 0},
  };
  for (const Case& c : cases) {
    Record old_record = Patterned(20);
    // For the empty text the pattern bytes stay behind the length, so its zero must come from the
    // length and not from blank characters.
    PutText(old_record, 3, static_cast<uint8_t>(c.text.size()), c.text);
    Record out = Apply({DateTextToJulian(3, 2)}, old_record, 8);
    EXPECT_EQ(Le32(out, 2), c.expected) << c.text;
    ExpectZeroOutside(out, 2, 4);
  }
}

TEST(MoveFieldsTest, DateTextLengthIsCappedAtEightCharacters) {
  Record old_record = Patterned(20);
  // "01/01/70" followed by stray digits: only eight characters are the date.
  PutText(old_record, 0, 200, "01/01/7099");
  Record out = Apply({DateTextToJulian(0, 0)}, old_record, 4);
  EXPECT_EQ(Le32(out, 0), 2440588u);
}

// FF FF must become 65535; extending the sign would give all 32 bits set.
TEST(MoveFieldsTest, WidenFillsWithZerosNotTheSign) {
  Record old_record = {0xFF, 0xFF, 0x34, 0x12};
  Record out = Apply({Widen(0, 2, 0, 4), Widen(2, 2, 4, 4)}, old_record, 8);
  EXPECT_EQ(Le32(out, 0), 65535u);
  EXPECT_EQ(Le32(out, 4), 0x1234u);
}

// The row carries its value where other rows keep the old offset. Reading the one-byte record at
// 200 would be out of range, so getting 200 shows that nothing was read.
TEST(MoveFieldsTest, FixedByteIsWrittenWithoutReading) {
  Record old_record(1, 0xAA);
  Record out = Apply({FixedByte(200, 3)}, old_record, 4);
  EXPECT_EQ(out, (Record{0, 0, 0, 200}));
}

// A row that does not fit is dropped whole, not cut to size, and later rows still run. The first
// ends at old byte 11 of 10; the next two overrun the new record.
TEST(MoveFieldsTest, RowsOutsideEitherRecordAreSkipped) {
  Record old_record = Patterned(10);
  Record out = Apply({Bytes(8, 4, 0), Bytes(0, 4, 7), Text(0, 5, 8, 5), Bytes(1, 1, 1)},
                     old_record, 10);
  // Only the last row fits; none of the others wrote anything.
  EXPECT_EQ(out[1], old_record[1]);
  ExpectZeroOutside(out, 1, 1);
}

TEST(LayoutFitsTest, RejectsOverlapsOverrunsAndMisshapenRows) {
  struct Case {
    const char* name;
    std::vector<FieldMove> moves;
    bool fits;
  };
  // New ranges must not overlap, while an old field may be read twice. A text claims its full new
  // size whatever its length, so ten bytes from 0 collide with a row at 9. The huge offset plus 2
  // would wrap to 1 in 32 bits and seem in range.
  const Case cases[] = {
      {"disjoint", {Bytes(0, 4, 0), Text(4, 6, 4, 10), Widen(10, 2, 14, 4)}, true},
      {"adjacent", {Bytes(0, 4, 0), Bytes(0, 4, 4)}, true},
      {"same old field twice", {Text(0, 6, 0, 6), Text(0, 6, 6, 6)}, true},
      {"new bytes overlap", {Bytes(0, 4, 0), Bytes(4, 4, 3)}, false},
      {"text overlaps next", {Text(0, 6, 0, 10), Bytes(0, 1, 9)}, false},
      {"past old record", {Bytes(14, 4, 0)}, false},
      {"past new record", {Bytes(0, 4, 17)}, false},
      {"huge offset wraps", {Bytes(0xFFFFFFFFu, 2, 0)}, false},
      {"bytes resized", {FieldMove{0, 2, FieldKind::kBytes, 0, 3}}, false},
      {"widen narrows", {Widen(0, 4, 0, 2)}, false},
      {"stamp not 4", {FieldMove{0, 2, FieldKind::kDosStampToUnix, 0, 4}}, false},
      {"fixed byte value too big", {FieldMove{256, 1, FieldKind::kFixedByte, 0, 1}}, false},
      {"fixed byte needs no old bytes", {FixedByte(255, 19)}, true},
      {"empty text field", {Text(0, 0, 0, 4)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LayoutFits(c.moves, 16, 20), c.fits) << c.name;
}

TEST(LayoutFitsTest, EveryConversionTableFitsItsRecords) {
  struct Table {
    const char* name;
    std::span<const FieldMove> moves;
    size_t old_size;
    size_t new_size;
  };
  // These sizes must change together with the record layouts, or the check measures the tables
  // against the wrong bounds.
  const Table tables[] = {
      {"users", UserRecordMoves(), 1536, 1536},
      {"message bases", MessageBaseRecordMoves(), 640, 768},
      {"file bases", FileBaseRecordMoves(), 495, 640},
      // `Ordinal` (0..3) and `WebRoot` (96..176) are filled outside the tables.
      {"events", EventRecordMoves(), 412, 640},
      {"servers", ServerRecordMoves(), 128, 384},
  };
  for (const Table& t : tables) {
    EXPECT_TRUE(LayoutFits(t.moves, t.old_size, t.new_size)) << t.name;
  }
  std::vector<FieldMove> events(EventRecordMoves().begin(), EventRecordMoves().end());
  // Adds a row for the separately filled bytes 0 to 3. If a table row wrote any of them, the two
  // would overlap and the check would fail.
  events.push_back(Bytes(0, 4, 0));
  EXPECT_TRUE(LayoutFits(events, 412, 640));
  std::vector<FieldMove> servers(ServerRecordMoves().begin(), ServerRecordMoves().end());
  // Claims new bytes 96 to 176, since 96 + 81 = 177, to show that the table leaves `WebRoot` free.
  // The old offset only has to lie within the record.
  servers.push_back(Text(0, 81, 96, 81));
  EXPECT_TRUE(LayoutFits(servers, 128, 384));
}

}  // namespace
}  // namespace vantor
