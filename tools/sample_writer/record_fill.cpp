/*
 * Builds sample records in two layers: random bytes over the whole record, then each element of
 * each layout field overwritten according to its kind. The Put functions do the storing, texts as
 * a length byte followed by the characters and numbers lowest byte first, while the Random
 * functions make the values. All randomness comes from the caller's SampleRandom, so adding,
 * dropping or reordering a draw changes what later draws from that generator yield. Values put in
 * by name must follow FillRecord, which overwrites the entire record.
 */
#include "tools/sample_writer/record_fill.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vantor::sample {

namespace {

constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  return month == 2 && IsLeapYear(year) ? 29 : kDaysInMonth[month - 1];
}

// The remainder cuts a full year to its last two digits: 1987 gives "87", 2005 gives "05".
std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n % 100);
  return text;
}

// `bytes` already holds random bytes, which stay as garbage behind a text.
void FillField(const LayoutField& field, std::span<uint8_t> bytes, SampleRandom& random) {
  // `bytes` is already cut to one array element, so PutText gets a stand-alone field at offset 0
  // whose size is that of the element.
  const LayoutField whole{"", 0, bytes.size(), FillKind::kText};
  switch (field.kind) {
    case FillKind::kBytes:
    case FillKind::kKey:
      break;
    case FillKind::kText:
      // One byte goes to the length, so the element must have at least one byte.
      PutText(bytes, whole, RandomText(random, bytes.size() - 1));
      break;
    case FillKind::kDateText:
      // Dates run to eight characters, so the element needs nine bytes or PutText aborts.
      PutText(bytes, whole, RandomDateText(random));
      break;
    case FillKind::kDosStamp:
      PutLe32(bytes, 0, RandomDosStamp(random));
      break;
    case FillKind::kSetting:
      bytes[0] = static_cast<uint8_t>(random.Below(3));
      break;
  }
}

}  // namespace

void FillRecord(const RecordLayout& layout, std::span<uint8_t> record, SampleRandom& random) {
  random.Fill(record);
  for (const LayoutField& field : layout.fields) {
    for (size_t k = 0; k < field.count; ++k) {
      // Element k starts k sizes behind the first: with offset 10 and size 9, element 2 covers
      // bytes 28 to 36.
      FillField(field, record.subspan(field.offset + k * field.size, field.size), random);
    }
  }
}

void FillImage(RecordImage& image, SampleRandom& random) {
  // Records draw from one stream in index order, so a larger count leaves the contents of the
  // earlier records unchanged.
  for (size_t i = 0; i < image.count(); ++i) FillRecord(image.layout(), image.Record(i), random);
}

void PutText(std::span<uint8_t> record, const LayoutField& field, std::string_view text) {
  // The extra one is the length byte: a field of 9 holds at most 8 characters. A longer text ends
  // the program rather than spilling into the next field.
  if (text.size() + 1 > field.size) {
    std::fprintf(stderr, "vantor-sample: text of %zu characters for a field of %zu\n",
                 text.size(), field.size - 1);
    std::abort();
  }
  record[field.offset] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), record.begin() + static_cast<ptrdiff_t>(field.offset + 1));
}

void PutText(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             std::string_view text) {
  PutText(record, FieldNamed(layout, name), text);
}

void PutLe32(std::span<uint8_t> record, size_t offset, uint32_t value) {
  // 0x12345678 is stored as 78 56 34 12 on any host.
  for (size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe32(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             uint32_t value) {
  PutLe32(record, FieldNamed(layout, name).offset, value);
}

void PutByte(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             uint8_t value) {
  record[FieldNamed(layout, name).offset] = value;
}

std::string RandomText(SampleRandom& random, size_t capacity) {
  size_t length;
  const uint64_t roll = random.Below(10);
  if (roll == 0) {
    length = 0;
  } else if (roll == 1) {
    length = capacity;
  } else {
    // This range includes both edges again: with a capacity of 8, about 19 texts in 100 are empty,
    // 10 from the first case and 9 from here.
    length = random.Below(capacity + 1);
  }
  // Four characters from each draw: a 16-bit piece scaled to the 95
  // printable characters. Its slight bias does not matter for sample text,
  // and texts make up much of every file.
  std::string text(length, ' ');
  uint64_t bits = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i % 4 == 0) bits = random.Next();
    // Piece 0 gives a blank and piece 65535 gives 65535 * 95 >> 16 = 94, which is '~', so the
    // result stays within printable ASCII.
    text[i] = static_cast<char>(' ' + (((bits & 0xFFFF) * 95) >> 16));
    bits >>= 16;
  }
  return text;
}

std::string RandomDateText(SampleRandom& random) {
  const uint64_t roll = random.Below(100);
  if (roll < 70) {
    // DateTextToJulian reads years below 20 as 20xx and the others as 19xx, so these hundred years
    // survive the cut to two digits, and a 29 February stays in a leap year.
    const int year = static_cast<int>(random.Between(1920, 2019));
    const int month = static_cast<int>(random.Between(1, 12));
    const int day = static_cast<int>(random.Between(1, DaysIn(year, month)));
    return TwoDigits(month) + "/" + TwoDigits(day) + "/" + TwoDigits(year);
  }
  if (roll < 78) return "00/00/00";
  if (roll < 86) return "";
  const std::string year = TwoDigits(static_cast<int>(random.Below(100)));
  switch (random.Below(6)) {
    case 0:  // month past December
      return TwoDigits(static_cast<int>(random.Between(13, 99))) + "/01/" + year;
    case 1:  // day past 31
      return "12/" + TwoDigits(static_cast<int>(random.Between(32, 99))) + "/" + year;
    case 2:  // month zero with a day
      return "00/15/" + year;
    case 3:  // unpadded numbers: the month part is "1/"
      return "1/5/" + year;
    case 4: {  // blank-padded numbers, a valid date
      // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap
      // for a text prepended to a temporary string.
      std::string text = " ";
      text += std::to_string(random.Between(1, 9));
      text += "/ ";
      text += std::to_string(random.Between(1, 9));
      text += "/";
      text += year;
      return text;
    }
    default:  // a day past the end of February that still counts as valid
      return "02/" + TwoDigits(static_cast<int>(random.Between(30, 31))) + "/" + year;
  }
}

uint32_t RandomDosStamp(SampleRandom& random) {
  if (random.Below(10) == 0) return 0;
  const int year = static_cast<int>(random.Between(1980, 2037));
  const int month = static_cast<int>(random.Between(1, 12));
  const int day = static_cast<int>(random.Between(1, DaysIn(year, month)));
  const uint32_t hour = static_cast<uint32_t>(random.Below(24));
  const uint32_t minute = static_cast<uint32_t>(random.Below(60));
  const uint32_t half_second = static_cast<uint32_t>(random.Below(30));
  // Year from 1980 in the top seven bits, then four for the month and five for the day: 5 March
  // 2018 is 38 << 9 | 3 << 5 | 5 = 19557. UnpackDosDateTime takes the same fields apart.
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                        (static_cast<uint32_t>(month) << 5) | static_cast<uint32_t>(day);
  const uint32_t time = (hour << 11) | (minute << 5) | half_second;
  return (date << 16) | time;
}

namespace {

// There is no dot among these, so a dot in a name comes only from its extension.
constexpr std::string_view kPlain =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kExtensions[] = {".ZIP", ".zip", ".Txt", ".ARJ", ".lzh",
                                            ".EXE", ".gz",  ""};

}  // namespace

std::string RandomEntryName(SampleRandom& random) {
  const uint64_t roll = random.Below(50);
  if (roll == 0) return "";
  std::string name;
  if (roll == 1) {
    name.resize(120);
    for (char& c : name) c = kPlain[random.Below(kPlain.size())];
    return name;
  }
  // One name in fifty gets a stem of up to 60 characters, the usual ones up to 12; the extension
  // comes on top.
  const size_t stem = 1 + random.Below(roll == 2 ? 60 : 12);
  for (size_t i = 0; i < stem; ++i) {
    if (random.Chance(3)) {
      name += static_cast<char>(0xC0 + random.Below(64));  // accented letters
    } else {
      name += kPlain[random.Below(kPlain.size())];
    }
  }
  name += kExtensions[random.Below(std::size(kExtensions))];
  return name;
}

std::string RandomLongEntryName(SampleRandom& random) {
  const size_t length = static_cast<size_t>(random.Below(3) == 0 ? random.Between(80, 120)
                                                                   : random.Between(1, 79));
  // Decided once for the whole name; a short accented name may still end up with plain letters
  // only.
  const bool accented = random.Chance(3);
  std::string name(length, ' ');
  for (char& c : name) {
    c = accented && random.Chance(10) ? static_cast<char>(0xC0 + random.Below(64))
                                      : kPlain[random.Below(kPlain.size())];
  }
  const std::string_view extension = kExtensions[random.Below(std::size(kExtensions))];
  // The extension replaces the tail, so the drawn length holds. It must be shorter than the name,
  // leaving at least one stem character: ".ZIP" is skipped at length 4 and used at 5.
  if (extension.size() < length) {
    name.replace(length - extension.size(), extension.size(), extension);
  }
  return name;
}

}  // namespace vantor::sample
