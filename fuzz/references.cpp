/*
 * Recomputes text, checksum and date results by slow, direct means, so that faster code can be
 * compared with them. Number parsing rests on the stripping model, and the date texts read their
 * parts through that number parser. Calendar days are counted year by year and month by month, and
 * the DOS stamp conversion goes through that count. The date-text conversion instead evaluates a
 * closed formula in floating point.
 */
#include "fuzz/references.h"

#include <cmath>

namespace vantor::fuzz {

// Unusable text gives 0, the same as a real zero. A sign may precede the base mark: "-$10" is -16,
// "%101" is 5 and "&17" is 15.
int64_t ReferenceTextToInt(std::string_view text) {
  std::string s = ReferenceStrip(text, ' ', true, true);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  bool minus = false;
  if (i < s.size() && s[i] == '-') {
    minus = true;
    i++;
  } else if (i < s.size() && s[i] == '+') {
    i++;
  }
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    i++;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < s.size() && s[i] == '%') {
    base = 2;
    i++;
  } else if (i < s.size() && s[i] == '&') {
    base = 8;
    i++;
  }
  // The digits run to the end of the text or to its first zero byte.
  size_t end = s.find('\0', i);
  if (end == std::string::npos) end = s.size();
  // A sign or base mark with no digits behind it gives 0.
  if (i == end) return 0;
  const std::string digits = "0123456789abcdef";
  unsigned __int128 value = 0;
  for (; i < end; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    size_t d = digits.find(c);
    if (d == std::string::npos || static_cast<int>(d) >= base) return 0;
    value = value * static_cast<unsigned>(base) + d;
    // Stopping here keeps the 128-bit value from overflowing on long digit strings; 2 to the 64th
    // itself gets through and is refused after the loop.
    if (value > (static_cast<unsigned __int128>(1) << 64)) return 0;
  }
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  const unsigned __int128 two63 = static_cast<unsigned __int128>(1) << 63;
  if (value >= two64) return 0;
  // Only decimal is held to the signed range. Other bases may use all 64 bits, so
  // "$FFFFFFFFFFFFFFFF" is -1, while the same number in decimal gives 0.
  if (base == 10) {
    if (!minus && value >= two63) return 0;
    if (minus && value > two63) return 0;
  }
  const auto bits = static_cast<uint64_t>(value);
  // Negating in unsigned arithmetic lets "-9223372036854775808" reach the lowest value without
  // signed overflow.
  return static_cast<int64_t>(minus ? ~bits + 1 : bits);
}

uint64_t ReferenceCrc64(uint64_t value, const uint8_t* bytes, size_t count) {
  // Bits go through lowest first, with no final inversion, so the result can be passed back as
  // `value` to continue over further bytes.
  for (size_t i = 0; i < count; i++) {
    value ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) {
      value = (value & 1) != 0 ? (value >> 1) ^ 0x95AC9329AC4BC9B5ull : value >> 1;
    }
  }
  return value;
}

std::string ReferenceUpper(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Only a to z change; bytes of 128 and above stay as they are.
    out.push_back(b >= 97 && b <= 122 ? static_cast<char>(b - 32) : c);
  }
  return out;
}

std::string ReferenceStrip(std::string_view text, char c, bool leading, bool trailing) {
  std::string s(text);
  while (leading && !s.empty() && s.front() == c) s.erase(s.begin());
  while (trailing && !s.empty() && s.back() == c) s.pop_back();
  return s;
}

namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t MonthLength(int64_t y, int64_t m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t kJulianOf1970 = 2440588;

// Part `first` (counted from 1) of a date text: two characters or fewer.
int64_t DatePart(std::string_view text, size_t first) {
  // A text too short for this part counts as 0, and `substr` would throw on a start beyond the
  // end. In "12/31/99" parts 1, 4 and 7 are 12, 31 and 99.
  if (first > text.size()) return 0;
  return ReferenceTextToInt(text.substr(first - 1, 2));
}

}  // namespace

// The result is 0 for 1 January 1970 and negative before it. `day` is added without a range check,
// so day 0 is the last day of the previous month.
int64_t ReferenceCivilDays(int64_t year, int64_t month, int64_t day) {
  int64_t days = 0;
  for (int64_t y = 1970; y < year; y++) days += IsLeap(y) ? 366 : 365;
  for (int64_t y = year; y < 1970; y++) days -= IsLeap(y) ? 366 : 365;
  for (int64_t m = 1; m < month; m++) days += MonthLength(year, m);
  return days + day - 1;
}

int64_t ReferenceJulian(int64_t year, int64_t month, int64_t day) {
  // Month 0 counts as December of the year before. The four-bit month of a DOS stamp can hold 0
  // and 13 to 15, so these need an answer too.
  if (month == 0) {
    month = 12;
    year -= 1;
  }
  int64_t extra_years = 0;
  if (month > 12 && month <= 14) {
    // January and February of the next year.
    month -= 12;
    extra_years = 1;
  }
  if (month == 15) {
    // Past the February of the next year the formula counts on 30 days.
    return ReferenceJulian(year + 1, 2, 1) + 30 + (day - 1);
  }
  return ReferenceCivilDays(year + extra_years, month, 1) + (day - 1) + kJulianOf1970;
}

bool ReferenceIsValidDateText(std::string_view text) {
  const int64_t m = DatePart(text, 1);
  const int64_t d = DatePart(text, 4);
  // The day is not held against the month's length, so "02/31/99" passes.
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

int32_t ReferenceDateTextToJulian(std::string_view text) {
  const double m = static_cast<double>(DatePart(text, 1));
  const double d = static_cast<double>(DatePart(text, 4));
  double y = static_cast<double>(DatePart(text, 7));
  if (m == 0 && d == 0 && y == 0) return 0;
  // Two-digit years below 20 belong to the 2000s: 19 is 2019, 20 is 1920.
  y += y < 20 ? 2000 : 1900;
  // The formula with every quotient formed in floating point and truncated.
  const double a = std::trunc((m - 14) / 12);
  // For "01/01/70" `a` is -1 and the sum is 1 - 32075 + 2472377 + 336 - 51 = 2440588, the same day
  // number as `kJulianOf1970`.
  const double j = d - 32075 + std::trunc(1461 * (y + 4800 + a) / 4) +
                   std::trunc(367 * (m - 2 - 12 * a) / 12) -
                   std::trunc(3 * std::trunc((y + 4900 + a) / 100) / 4);
  return static_cast<int32_t>(static_cast<int64_t>(j));
}

int32_t ReferenceDosToUnix(uint32_t stamp) {
  // Seconds are stored halved, in five bits. A stamp of 0 has month 0 and day 0 of 1980, which
  // works out as 30 November 1979, or 312768000.
  const int64_t second = (stamp & 31) * 2;
  const int64_t minute = (stamp >> 5) & 63;
  const int64_t hour = (stamp >> 11) & 31;
  const int64_t day = (stamp >> 16) & 31;
  const int64_t month = (stamp >> 21) & 15;
  const int64_t year = (stamp >> 25) + 1980;
  const int64_t days = ReferenceJulian(year, month, day) - kJulianOf1970;
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // Years reach 2107, beyond what 32 signed bits of seconds can hold; the low 32 bits are kept, so
  // late dates turn negative.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

}  // namespace vantor::fuzz
