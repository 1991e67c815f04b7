// The date forms of the data files: MM/DD/YY texts, DOS date-time stamps,
// Julian day numbers and Unix seconds. All pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor {

struct DateTimeParts {
  uint16_t Year = 0;  // the full year, such as 2018
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
};

// Astronomical Julian day number; 1970-01-01 is 2440588.
int32_t DateToJulian(int32_t year, int32_t month, int32_t day);

// `text` is the characters of a counted string of the form MM/DD/YY.
bool IsValidDateText(std::string_view text);
int32_t DateTextToJulian(std::string_view text);

// Seconds since 1970-01-01 on the clock of the date itself, 32-bit wrapping.
int32_t DateTimeToUnix(const DateTimeParts& parts);
int32_t DosDateTimeToUnix(uint32_t stamp);

DateTimeParts UnpackDosDateTime(uint32_t stamp);
uint32_t PackDosDateTime(const DateTimeParts& parts);

}  // namespace vantor
