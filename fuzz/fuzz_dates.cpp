// The date conversions against plain models: MM/DD/YY texts of any
// characters, DOS date-time stamps of any bits, and the calendar for every
// real date.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/references.h"
#include "util/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantor;
  uint32_t stamp = 0;
  std::memcpy(&stamp, data, size < 4 ? size : 4);

  // Every stamp: the same seconds as the model, and unpacking and packing
  // again gives back every bit.
  FUZZ_CHECK(DosDateTimeToUnix(stamp) == fuzz::ReferenceDosToUnix(stamp));
  const DateTimeParts parts = UnpackDosDateTime(stamp);
  FUZZ_CHECK(PackDosDateTime(parts) == stamp);
  FUZZ_CHECK(DateTimeToUnix(parts) == DosDateTimeToUnix(stamp));
  // A clock reading with an odd second packs to the even second below.
  DateTimeParts odd = parts;
  odd.Second = static_cast<uint16_t>(parts.Second + 1);
  FUZZ_CHECK(PackDosDateTime(odd) == stamp);

  // Real calendar dates from the stamp's fields: the Julian day number is
  // the count of days.
  const int32_t year = parts.Year;
  const int32_t month = 1 + parts.Month % 12;
  const int32_t day = 1 + parts.Day % 28;
  FUZZ_CHECK(DateToJulian(year, month, day) ==
        fuzz::ReferenceCivilDays(year, month, day) + 2440588);
  FUZZ_CHECK(DateToJulian(year, parts.Month, parts.Day) ==
        fuzz::ReferenceJulian(year, parts.Month, parts.Day));

  // The characters of a date text: at most eight.
  const std::string_view text(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  const bool valid = IsValidDateText(text);
  FUZZ_CHECK(valid == fuzz::ReferenceIsValidDateText(text));
  const int32_t julian = DateTextToJulian(text);
  FUZZ_CHECK(julian == fuzz::ReferenceDateTextToJulian(text));
  if (valid) {
    // A valid text names a calendar day of 1920..2019, or a day that runs
    // on past the end of its month.
    auto part = [&](size_t first) {
      return first > text.size() ? 0 : fuzz::ReferenceTextToInt(text.substr(first - 1, 2));
    };
    int64_t y = part(7);
    y += y < 20 ? 2000 : 1900;
    if (y >= 1920 && y <= 2019) {
      FUZZ_CHECK(julian == fuzz::ReferenceCivilDays(y, part(1), 1) + part(4) - 1 + 2440588);
    }
  }
  return 0;
}
