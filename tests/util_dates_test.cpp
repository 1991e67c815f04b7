#include "util/dates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>


namespace vantor {
namespace {

using namespace std::string_literals;

struct JulianCase {
  int32_t year, month, day;
  int32_t julian;
};

TEST(DateToJulian, KnownDays) {
  const JulianCase cases[] = {
      {1970, 1, 1, 2440588},
      {2000, 1, 1, 2451545},
      {1999, 12, 31, 2451544},
      {2000, 2, 29, 2451604},  // a leap day
      {2000, 3, 1, 2451605},
      {1900, 3, 1, 2415080},  // 1900 had no 29th of February
      {1900, 2, 28, 2415079},
      {1980, 1, 1, 2444240},
      {2038, 1, 19, 2465443},
      // Month 0 is the December before, day 0 the day before the first.
      {1980, 0, 1, 2444209},
      {1980, 1, 0, 2444239},
      {1980, 0, 0, 2444208},
  };
  for (const JulianCase& tc : cases) {
    EXPECT_EQ(DateToJulian(tc.year, tc.month, tc.day), tc.julian)
        << tc.year << "-" << tc.month << "-" << tc.day;
  }
}

struct DateTextCase {
  std::string text;
  bool valid;
  int32_t julian;
};

TEST(DateText, ValidityAndDayNumbers) {
  const DateTextCase cases[] = {
      {"01/01/70", true, 2440588},
      {"01/01/00", true, 2451545},
      {"01/01/20", true, 2422325},  // 20 and above are the 1900s
      {"12/31/19", true, 2458849},  // 19 and below are the 2000s
      {"05/17/18", true, 2458256},
      {"02/29/00", true, 2451604},
      {"03/01/00", true, 2451605},
      {"02/31/99", true, 2451241},  // runs on to 1999-03-03
      {"02/30/99", true, 2451240},  // 1999-03-02
      {"12/31/99", true, 2451544},
      {" 1/ 5/99", true, 2451184},  // blanks around a part are ignored
      {"1 /5 /99", true, 2451184},
      {"01-05-99", true, 2451184},  // the separators are never looked at
      {"01/05/99 and more", true, 2451184},
      {"00/00/00", false, 0},
      {"", false, 0},
      {"        ", false, 0},
      {"  /  /  ", false, 0},
      {"13/01/99", false, 2451545},  // month 13 runs on into January 2000
      {"00/15/99", false, 2451163},
      {"12/32/99", false, 2451545},
      {"12/00/99", false, 2451513},
      {"1/5/99", false, 0},  // "1/" and "/9" are no numbers: an empty date
      {"01/0", false, 2451544},  // the empty year part is 00: 2000-01-00
      {"01", false, 2451544},
  };
  for (const DateTextCase& tc : cases) {
    EXPECT_EQ(IsValidDateText(tc.text), tc.valid) << '"' << tc.text << '"';
    EXPECT_EQ(DateTextToJulian(tc.text), tc.julian) << '"' << tc.text << '"';
  }
}

std::string TwoDigits(int n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// For every real date the text formula and the March-based one agree.
TEST(DateText, AgreesWithDateToJulian) {
  const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int year = 1920; year <= 2019; ++year) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    for (int month = 1; month <= 12; ++month) {
      const int last = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= last; ++day) {
        const std::string text = TwoDigits(month) + "/" + TwoDigits(day) + "/" + TwoDigits(year % 100);
        ASSERT_EQ(DateTextToJulian(text), DateToJulian(year, month, day)) << text;
      }
    }
  }
}

TEST(DosDateTime, UnpacksEveryField) {
  const DateTimeParts p = UnpackDosDateTime(0x4CB16DBD);
  EXPECT_EQ(p.Year, 2018);
  EXPECT_EQ(p.Month, 5);
  EXPECT_EQ(p.Day, 17);
  EXPECT_EQ(p.Hour, 13);
  EXPECT_EQ(p.Minute, 45);
  EXPECT_EQ(p.Second, 58);

  // All ones: every field at its bit limit, none range-checked.
  const DateTimeParts top = UnpackDosDateTime(0xFFFFFFFF);
  EXPECT_EQ(top.Year, 2107);
  EXPECT_EQ(top.Month, 15);
  EXPECT_EQ(top.Day, 31);
  EXPECT_EQ(top.Hour, 31);
  EXPECT_EQ(top.Minute, 63);
  EXPECT_EQ(top.Second, 62);
}

TEST(DosDateTime, PacksEveryField) {
  EXPECT_EQ(PackDosDateTime({2018, 5, 17, 13, 45, 58}), 0x4CB16DBDu);
  EXPECT_EQ(PackDosDateTime({1980, 1, 1, 0, 0, 0}), 0x00210000u);
  EXPECT_EQ(PackDosDateTime({2107, 12, 31, 23, 59, 58}), 0xFF9FBF7Du);
  // An odd second is stored as the even second below it.
  EXPECT_EQ(PackDosDateTime({2018, 5, 17, 13, 45, 59}), 0x4CB16DBDu);
  EXPECT_EQ(PackDosDateTime({2018, 5, 17, 13, 45, 1}), PackDosDateTime({2018, 5, 17, 13, 45, 0}));
  // The year keeps seven bits: 2108 wraps to 1980, 1979 to 2107.
  EXPECT_EQ(PackDosDateTime({2108, 1, 1, 0, 0, 0}), 0x00210000u);
  EXPECT_EQ(PackDosDateTime({1979, 1, 1, 0, 0, 0}), 0xFE210000u);
  // Month and day are added unmasked, so a day of 32 carries into the month;
  // the time stays inside its 16 bits, so hour 32 vanishes.
  EXPECT_EQ(PackDosDateTime({1980, 1, 32, 0, 0, 0}), 0x00400000u);
  EXPECT_EQ(PackDosDateTime({1980, 1, 1, 32, 0, 0}), 0x00210000u);
}

TEST(DosDateTime, PackUndoesUnpack) {
  const uint32_t stamps[] = {0x00210000, 0x4CB16DBD, 0x743319C3, 0xFF9FBF7D, 0x5A8C0000};
  for (uint32_t stamp : stamps) {
    EXPECT_EQ(PackDosDateTime(UnpackDosDateTime(stamp)), stamp) << std::hex << stamp;
  }
}

struct UnixCase {
  uint32_t stamp;
  int32_t seconds;
};

TEST(DosDateTimeToUnix, KnownStamps) {
  const UnixCase cases[] = {
      {0x00000000, 312768000},   // month 0, day 0 of 1980 is 1979-11-30
      {0x00210000, 315532800},   // 1980-01-01 00:00:00
      {0x4CB16DBD, 1526564758},  // 2018-05-17 13:45:58
      {0x743319C3, 2147483646},  // 2038-01-19 03:14:06, the last even second
      {0x78210000, -2085978496}, // 2040-01-01 00:00:00 wraps past 32 bits
      {0x00210001, 315532802},   // two seconds per unit
      {0x5A8C0000, 1744416000},  // 2025-04-12 00:00:00
  };
  for (const UnixCase& tc : cases) {
    EXPECT_EQ(DosDateTimeToUnix(tc.stamp), tc.seconds) << std::hex << tc.stamp;
  }
  EXPECT_LT(DosDateTimeToUnix(PackDosDateTime({2040, 6, 1, 12, 0, 0})), 0);
}

TEST(DateTimeToUnix, WrapsInThirtyTwoBits) {
  EXPECT_EQ(DateTimeToUnix({1970, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(DateTimeToUnix({2038, 1, 19, 3, 14, 7}), INT32_MAX);
  EXPECT_EQ(DateTimeToUnix({2038, 1, 19, 3, 14, 8}), INT32_MIN);
  EXPECT_EQ(DateTimeToUnix({2106, 2, 7, 6, 28, 16}), 0);  // 2^32 seconds
  EXPECT_EQ(DateTimeToUnix({1969, 12, 31, 23, 59, 59}), -1);
  // Fields out of range are carried through the arithmetic.
  EXPECT_EQ(DateTimeToUnix({1970, 1, 1, 25, 61, 70}), 25 * 3600 + 61 * 60 + 70);
}

}  // namespace
}  // namespace vantor
