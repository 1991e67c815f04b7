#include "util/dates.h"

#include "util/text.h"

namespace vantor {

namespace {

// Division and remainder rounding toward minus infinity. The dates that reach
// the Julian formula never go negative, but a stray argument must still give
// a defined number.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Results are 32-bit and wrap; the conversion of an out-of-range unsigned
// value to int32_t is modular.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The number held in characters `first`..`first + 1` (counted from 1) of a
// date text; a part running past the end is shorter or empty.
int64_t DatePart(std::string_view text, size_t first) {
  const size_t start = first - 1;
  if (start >= text.size()) return 0;  // an empty part is no number
  return TextToInt(text.substr(start, 2));
}

}  // namespace

int32_t DateToJulian(int32_t year, int32_t month, int32_t day) {
  int64_t y = year;
  int64_t m = month;
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;  // the year starts in March, so the leap day falls at its end
  const int64_t c = FloorDiv(y, 100);
  const int64_t r = FloorMod(y, 100);
  return Wrap32(FloorDiv(146097 * c, 4) + FloorDiv(1461 * r, 4) + FloorDiv(153 * m + 2, 5) +
                day + 1721119);
}

bool IsValidDateText(std::string_view text) {
  const int64_t month = DatePart(text, 1);
  const int64_t day = DatePart(text, 4);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

int32_t DateTextToJulian(std::string_view text) {
  const int64_t m = DatePart(text, 1);
  const int64_t d = DatePart(text, 4);
  int64_t y = DatePart(text, 7);
  if (m == 0 && d == 0 && y == 0) return 0;  // a date that was never set
  y += (y < 20) ? 2000 : 1900;

  // Parts of at most two characters keep every dividend of the formula
  // non-negative, so C++ division is the floor division it wants; `a` alone
  // is meant to round toward zero (-1 for January and February).
  const int64_t a = (m - 14) / 12;
  return Wrap32(d - 32075 + (1461 * (y + 4800 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 -
                (3 * ((y + 4900 + a) / 100)) / 4);
}

DateTimeParts UnpackDosDateTime(uint32_t stamp) {
  DateTimeParts p;
  p.Second = static_cast<uint16_t>((stamp & 31) * 2);
  p.Minute = static_cast<uint16_t>((stamp >> 5) & 63);
  p.Hour = static_cast<uint16_t>((stamp >> 11) & 31);
  p.Day = static_cast<uint16_t>((stamp >> 16) & 31);
  p.Month = static_cast<uint16_t>((stamp >> 21) & 15);
  p.Year = static_cast<uint16_t>((stamp >> 25) + 1980);
  return p;
}

uint32_t PackDosDateTime(const DateTimeParts& parts) {
  // Seven bits of year shifted into the top of 32 bits: the low seven bits of
  // the difference are all that survive, whatever its sign.
  const uint32_t year = (static_cast<uint32_t>(parts.Year) - 1980U) & 127U;
  // Month and day are added unmasked, as clock readings always fit them.
  const uint32_t time =
      ((uint32_t{parts.Hour} << 11) + (uint32_t{parts.Minute} << 5) + parts.Second / 2U) & 0xFFFFU;
  return (year << 25) + (uint32_t{parts.Month} << 21) + (uint32_t{parts.Day} << 16) + time;
}

int32_t DateTimeToUnix(const DateTimeParts& parts) {
  // Unsigned arithmetic gives the 32-bit wrap of times past 2038 without
  // signed overflow.
  const uint32_t days = static_cast<uint32_t>(DateToJulian(parts.Year, parts.Month, parts.Day)) -
                        2440588U;
  const uint32_t seconds = days * 86400U + uint32_t{parts.Hour} * 3600U +
                           uint32_t{parts.Minute} * 60U + uint32_t{parts.Second};
  return static_cast<int32_t>(seconds);
}

int32_t DosDateTimeToUnix(uint32_t stamp) { return DateTimeToUnix(UnpackDosDateTime(stamp)); }

}  // namespace vantor
