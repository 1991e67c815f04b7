// Plain models of the text, checksum and date rules, written for clarity
// rather than speed and sharing no code with the program, so that a fuzz
// target can hold the program's fast versions against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::fuzz {

// A whole number read character by character: spaces stripped from both
// ends, then blanks and tabs, a sign, a base prefix and digits up to the end
// or a zero byte; 0 for anything else and for a decimal beyond 64 bits.
int64_t ReferenceTextToInt(std::string_view text);

// The CRC computed one bit at a time from the reflected polynomial.
uint64_t ReferenceCrc64(uint64_t value, const uint8_t* bytes, size_t count);

std::string ReferenceUpper(std::string_view text);
std::string ReferenceStrip(std::string_view text, char c, bool leading, bool trailing);

// Days since 1970-01-01 of a real calendar date, by counting whole years and
// months.
int64_t ReferenceCivilDays(int64_t year, int64_t month, int64_t day);

// Julian day number of month `month` (0 counts as the December before, 13 to
// 15 as the months after December) and day `day` (0 the day before the
// first), for years of 1979 and later.
int64_t ReferenceJulian(int64_t year, int64_t month, int64_t day);

// The MM/DD/YY rules on the characters of a date text.
bool ReferenceIsValidDateText(std::string_view text);
int32_t ReferenceDateTextToJulian(std::string_view text);

// Unix seconds of a DOS date-time stamp, 32-bit wrapping.
int32_t ReferenceDosToUnix(uint32_t stamp);

}  // namespace vantor::fuzz
