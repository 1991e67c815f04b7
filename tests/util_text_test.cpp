#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor {
namespace {

using namespace std::string_literals;

// The CRC one bit at a time, straight from the polynomial: independent of
// both the table and the eight-byte loop.
uint64_t BitwiseCrc64(uint64_t value, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    value ^= p[i];
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0x95AC9329AC4BC9B5 : value >> 1;
    }
  }
  return value;
}

TEST(Crc64Table, EveryEntryFollowsThePolynomial) {
  EXPECT_EQ(Crc64Table[0], 0u);
  EXPECT_EQ(Crc64Table[1], 0x7AD870C830358979u);
  EXPECT_EQ(Crc64Table[128], 0x95AC9329AC4BC9B5u);
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    // One byte into a zero register leaves exactly the table entry.
    EXPECT_EQ(Crc64Table[i], BitwiseCrc64(0, &byte, 1)) << "entry " << i;
  }
}

TEST(TextCrc64, CheckValues) {
  EXPECT_EQ(TextCrc64("123456789"), 0xCAA717168609F281u);
  EXPECT_EQ(TextCrc64(""), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(TextCrc64(std::string_view()), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(TextCrc64("ABC"), 0x157F557E7933D0D4u);
  EXPECT_EQ(TextCrc64(UpperText("abc")), 0x157F557E7933D0D4u);
  EXPECT_NE(TextCrc64("abc"), TextCrc64("ABC"));
  // Every character counts, a zero byte and bytes above 127 included.
  EXPECT_NE(TextCrc64("AB\0"s), TextCrc64("AB"));
  EXPECT_NE(TextCrc64("\xE9"), TextCrc64("\xC9"));
}

TEST(Crc64Update, NullPointerGivesAllOnes) {
  EXPECT_EQ(Crc64Update(0, nullptr, 0), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(Crc64Update(0x1234, nullptr, 10), 0xFFFFFFFFFFFFFFFFu);
}

TEST(Crc64Update, NoBytesKeepsTheRunningValue) {
  const uint8_t byte = 0x55;
  EXPECT_EQ(Crc64Update(0x0123456789ABCDEF, &byte, 0), 0x0123456789ABCDEFu);
  EXPECT_EQ(Crc64Update(0, &byte, 0), 0u);
}

// The loop folds eight bytes per pass; every length around the pass
// boundaries, at every alignment and from several running values, must give
// the byte-by-byte result.
TEST(Crc64Update, EightBytePassesMatchTheByteRule) {
  std::vector<uint8_t> buffer(64);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint64_t starts[] = {0xFFFFFFFFFFFFFFFF, 0, 0x0123456789ABCDEF};
  for (uint64_t start : starts) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (uint32_t length = 0; length <= 40; ++length) {
        const uint8_t* p = buffer.data() + offset;
        EXPECT_EQ(Crc64Update(start, p, length), BitwiseCrc64(start, p, length))
            << "start " << start << " offset " << offset << " length " << length;
      }
    }
  }
}

TEST(Crc64Update, SplitInputGivesTheSameValue) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint64_t whole = Crc64Update(0xFFFFFFFFFFFFFFFF, p, n);
  EXPECT_EQ(whole, 0x13350A9130D11E97u);
  for (uint32_t cut = 0; cut <= n; ++cut) {
    const uint64_t first = Crc64Update(0xFFFFFFFFFFFFFFFF, p, cut);
    EXPECT_EQ(Crc64Update(first, p + cut, n - cut), whole) << "cut " << cut;
  }
}

TEST(UpperText, OnlyLowerCaseLettersChange) {
  EXPECT_EQ(UpperText("abcxyz"), "ABCXYZ");
  EXPECT_EQ(UpperText("File_01.ZIP"), "FILE_01.ZIP");
  // The bytes just outside 'a'..'z' are '`' and '{'.
  EXPECT_EQ(UpperText("`az{"), "`AZ{");
  EXPECT_EQ(UpperText(""), "");
  EXPECT_EQ(UpperText("a\0b"s), "A\0B"s);

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string upper = UpperText(all);
  ASSERT_EQ(upper.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    const int expected = (i >= 'a' && i <= 'z') ? i - 32 : i;
    EXPECT_EQ(static_cast<uint8_t>(upper[i]), expected) << "byte " << i;
  }
}

// The index's one-pass hash must equal hashing the upper-cased copy for
// every byte at every place of an eight-byte word, and for every length a
// listed name can have (the tail loop and the word loop both).
TEST(UpperTextCrc64, EqualsTheCrcOfTheUpperCasedText) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t place = 0; place < 9; ++place) {
      std::string text(9, 'q');
      text[place] = static_cast<char>(byte);
      ASSERT_EQ(UpperTextCrc64(text), TextCrc64(UpperText(text)))
          << "byte " << byte << " at " << place;
    }
  }
  uint64_t seed = 12345;
  for (size_t length = 0; length <= 130; ++length) {
    std::string text(length, '\0');
    for (char& c : text) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>(seed >> 56);
    }
    EXPECT_EQ(UpperTextCrc64(text), TextCrc64(UpperText(text))) << "length " << length;
  }
  EXPECT_EQ(UpperTextCrc64(""), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(UpperTextCrc64("abc"), 0x157F557E7933D0D4u);
}

struct StripCase {
  std::string text;
  char c;
  std::string leading, trailing, both;
};

TEST(StripText, RemovesOnlyTheRunsAtTheEnds) {
  const StripCase cases[] = {
      {"  a  ", ' ', "a  ", "  a", "a"},
      {"a b", ' ', "a b", "a b", "a b"},
      {" a b ", ' ', "a b ", " a b", "a b"},
      {"    ", ' ', "", "", ""},
      {"", ' ', "", "", ""},
      {"x", ' ', "x", "x", "x"},
      {"00700", '0', "700", "007", "7"},
      {"\t a \t", ' ', "\t a \t", "\t a \t", "\t a \t"},
      {"**a*b**", '*', "a*b**", "**a*b", "a*b"},
  };
  for (const StripCase& tc : cases) {
    EXPECT_EQ(StripLeading(tc.text, tc.c), tc.leading) << '"' << tc.text << '"';
    EXPECT_EQ(StripTrailing(tc.text, tc.c), tc.trailing) << '"' << tc.text << '"';
    EXPECT_EQ(StripBoth(tc.text, tc.c), tc.both) << '"' << tc.text << '"';
  }
}

struct IntCase {
  std::string text;
  int64_t value;
};

TEST(TextToInt, ConvertsWholeNumbers) {
  const IntCase cases[] = {
      {"7", 7},
      {" 7", 7},
      {"7 ", 7},
      {"  7  ", 7},
      {"07", 7},
      {"08", 8},  // a leading zero never means octal
      {"0", 0},
      {"-12", -12},
      {"+12", 12},
      {"-0", 0},
      {"\t7", 7},
      {"\t 7", 7},
      {" \t-7", -7},
      {"$FF", 255},
      {"$ff", 255},
      {"xFF", 255},
      {"X1a", 26},
      {"0x10", 16},
      {"0X10", 16},
      {"-$10", -16},
      {"+0x10", 16},
      {"%101", 5},
      {"&11", 9},
      {"-&17", -15},
      {"12\0"s, 12},
      {"12\0junk"s, 12},
      {"$1F\0 9"s, 31},
  };
  for (const IntCase& tc : cases) {
    EXPECT_EQ(TextToInt(tc.text), tc.value) << '"' << tc.text << '"';
  }
}

TEST(TextToInt, InvalidTextGivesZero) {
  const std::string cases[] = {
      "",
      "    ",
      "-",
      "+",
      "1/",
      "ab",
      "1 2",
      "12a",
      "$",
      "x",
      "0x",
      "-$",
      "%",
      "&",
      "%102",
      "&8",
      "$FG",
      "--1",
      "+-1",
      "$-1",
      "- 1",
      "7\t",     // tabs are skipped only in front
      "1.5",
      "\0" "12"s,  // the zero byte ends the text before any digit
      "7 \0"s,     // the blank before the zero byte is not at the end
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(TextToInt(text), 0) << '"' << text << '"';
  }
}

TEST(TextToInt, SixtyFourBitLimits) {
  const IntCase cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"+9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"18446744073709551615", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      // Base 2, 8 and 16 may fill all 64 bits, read as the same-bits signed
      // number.
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$8000000000000000", INT64_MIN},
      {"$7FFFFFFFFFFFFFFF", INT64_MAX},
      {"-$FFFFFFFFFFFFFFFF", 1},
      {"-$8000000000000000", INT64_MIN},
      {"$10000000000000000", 0},
      {"$FFFFFFFFFFFFFFFFF", 0},
      {"$0FFFFFFFFFFFFFFFF", -1},  // leading zeros add no bits
      {"&1777777777777777777777", -1},
      {"&2000000000000000000000", 0},
      {"%" + std::string(64, '1'), -1},
      {"%1" + std::string(64, '0'), 0},
  };
  for (const IntCase& tc : cases) {
    EXPECT_EQ(TextToInt(tc.text), tc.value) << '"' << tc.text << '"';
  }
}

}  // namespace
}  // namespace vantor
