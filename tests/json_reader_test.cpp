/*
 * Feeds literal documents to ParseJson and checks the JsonValue tree, or the error text, that
 * comes back. The tests of valid input go through one helper that expects success and returns the
 * value, while the rejection test calls ParseJson itself to look at the error. Two tests run
 * tables of cases and stream the document into the failure message, so a failing row can be
 * identified. The tests share no state and can run in any order.
 */
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vantor::testing {
namespace {

using namespace std::string_literals;

JsonValue Parsed(const std::string& document) {
  JsonValue value;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. A failed parse is therefore reported, and the caller still goes on with
  // whatever value holds.
  EXPECT_TRUE(ParseJson(document, &value, &error)) << document << ": " << error;
  return value;
}

TEST(JsonReader, ObjectsKeepTheirKeysInOrderAndNest) {
  const JsonValue doc = Parsed(
      " {\"z\": 1, \"a\": [true, false, null, -2.5e1, \"x\"],\n\t\"m\": {\"inner\": {\"deep\": 7}}, \"e\": {}, "
      "\"l\": []}\r\n");
  ASSERT_TRUE(doc.is_object());
  // Fatal, since the members() indexing below, up to 4, relies on this size.
  ASSERT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc.members()[0].first, "z");
  EXPECT_EQ(doc.members()[1].first, "a");
  EXPECT_EQ(doc.members()[4].first, "l");
  EXPECT_EQ(doc["z"].integer(), 1);
  const JsonValue& a = doc["a"];
  ASSERT_TRUE(a.is_array());
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].is_bool() && a[0].boolean());
  EXPECT_TRUE(a[1].is_bool() && !a[1].boolean());
  EXPECT_TRUE(a[2].is_null());
  EXPECT_EQ(a[3].kind(), JsonValue::Kind::kDouble);
  EXPECT_EQ(a[3].number(), -25.0);
  EXPECT_EQ(a[4].text(), "x");
  // An index past the end reads as null, just like the literal null at a[2], so only size() tells
  // the two apart.
  EXPECT_TRUE(a[5].is_null()) << "past the end";
  // Fatal because the next line dereferences the result.
  ASSERT_NE(doc.FindPath("m/inner/deep"), nullptr);
  EXPECT_EQ(doc.FindPath("m/inner/deep")->integer(), 7);
  EXPECT_EQ(doc.FindPath("m/absent/deep"), nullptr);
  EXPECT_EQ(doc.FindPath("z/deeper"), nullptr) << "a number has no members";
  EXPECT_TRUE(doc["absent"].is_null());
  EXPECT_TRUE(doc["e"].is_object() && doc["e"].size() == 0);
  EXPECT_TRUE(doc["l"].is_array() && doc["l"].size() == 0);
  // Accessors of another kind give neutral values.
  EXPECT_EQ(doc["z"].text(), "");
  EXPECT_EQ(doc["a"].integer(), 0);
}

TEST(JsonReader, NumbersAreIntegersWhileTheyFit) {
  struct Case {
    const char* document;
    JsonValue::Kind kind;
    // Expected integer(), which is 0 for every kDouble row, even a whole number such as 1e3: the
    // accessor does not convert.
    int64_t integer;
    double number;
  };
  const Case cases[] = {
      {"0", JsonValue::Kind::kInt, 0, 0},
      {"-0", JsonValue::Kind::kInt, 0, 0},
      {"42", JsonValue::Kind::kInt, 42, 42},
      {"9223372036854775807", JsonValue::Kind::kInt, std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", JsonValue::Kind::kInt, std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", JsonValue::Kind::kDouble, 0, 9223372036854775808.0},
      {"1.5", JsonValue::Kind::kDouble, 0, 1.5},
      {"1e3", JsonValue::Kind::kDouble, 0, 1000},
      {"-0.25E-2", JsonValue::Kind::kDouble, 0, -0.0025},
      {"2E+2", JsonValue::Kind::kDouble, 0, 200},
  };
  for (const Case& c : cases) {
    const JsonValue value = Parsed(c.document);
    EXPECT_EQ(value.kind(), c.kind) << c.document;
    EXPECT_EQ(value.integer(), c.integer) << c.document;
    // Exact comparison, so -0.25E-2 must give the same double as the literal -0.0025. The largest
    // int64_t and the value one above it both round to 2^63 as doubles; kind() and integer() are
    // what separate those rows.
    EXPECT_EQ(value.number(), c.number) << c.document;
  }
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  // The raw literal hands the backslashes to the parser untouched. The surrogate pair joins as
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8, the same bytes as the
  // unescaped emoji.
  const JsonValue value = Parsed(R"("q\" b\\ s\/ \b\f\n\r\t A\u0041 \u00e9 \u20AC \ud83d\ude00 é€😀")");
  EXPECT_EQ(value.text(),
            "q\" b\\ s/ \b\f\n\r\t AA \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The s suffix keeps the NUL in the expected string; a plain literal would end there and compare
  // as empty.
  EXPECT_EQ(Parsed(R"("\u0000")").text(), "\0"s);
}

TEST(JsonReader, EscapesBelow256GiveBackTheBoardsBytes) {
  // A name in a single-byte code page, written by escaping each byte that is
  // not UTF-8; characters beyond one byte and raw UTF-8 stay UTF-8.
  const JsonValue value = Parsed(R"("F\u00fcr \u0081\u00ff\u0000 \u20ac é")");
  EXPECT_EQ(value.bytes(), "F\xFCr \x81\xFF\0 \xE2\x82\xAC \xC3\xA9"s);
  EXPECT_EQ(value.text(), "F\xC3\xBCr \xC2\x81\xC3\xBF\0 \xE2\x82\xAC \xC3\xA9"s);
  // Plain ASCII is the same both ways, escaped or not.
  const JsonValue ascii = Parsed(R"("DONE\n\u0041")");
  EXPECT_EQ(ascii.bytes(), ascii.text());
}

TEST(JsonReader, RejectsWhatIsNotStrictJson) {
  struct Case {
    // A std::string because the nesting row is built at run time. Its 300 brackets are balanced,
    // so depth alone is the reason to reject it.
    std::string document;
    const char* reason;
  };
  const Case cases[] = {
      {"", "expected a value"},
      {"   ", "expected a value"},
      {"{} {}", "text after the document"},
      {"{\"a\":1,}", "expected a key"},
      {"[1,]", "not a JSON value"},
      {"[1 2]", "expected ',' or ']'"},
      {"{\"a\" 1}", "expected ':'"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}'"},
      {"{a:1}", "expected a key"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
      {"// note\n{}", "not a JSON value"},
      {"'x'", "not a JSON value"},
      {"01", "a number with a leading zero"},
      {"-", "not a JSON value"},
      {"+1", "not a JSON value"},
      {"1.", "a digit must follow the decimal point"},
      {".5", "not a JSON value"},
      {"1e", "a digit must follow the exponent"},
      {"1e999", "a number out of range"},
      {"NaN", "not a JSON value"},
      {"tru", "not a JSON value"},
      {"nul", "not a JSON value"},
      {"\"open", "unterminated string"},
      {"\"tab\there\"", "a control character in a string"},
      {"\"line\nbreak\"", "a control character in a string"},
      {R"("\x41")", "an unknown escape"},
      {R"("\u12")", "\\u needs four hex digits"},
      {R"("\u12G4")", "\\u needs four hex digits"},
      {R"("\ud83d")", "a high surrogate without a low one"},
      {R"("\ud83d\u0041")", "a high surrogate without a low one"},
      {R"("\ude00")", "a low surrogate without a high one"},
      {"\"\xFC\"", "invalid UTF-8 in a string"},
      {"\"\xC3\"", "invalid UTF-8 in a string"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string"},      // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string"},  // a surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string"},  // past U+10FFFF
      {std::string(300, '[') + std::string(300, ']'), "nested too deeply"},
  };
  for (const Case& c : cases) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(ParseJson(c.document, &value, &error)) << c.document;
    // Matched as a substring, since the message starts with a position.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.document << " gave: " << error;
    // A failed parse must leave no partial result, even when the error comes after complete
    // members, as with a duplicate key.
    EXPECT_TRUE(value.is_null()) << c.document;
  }
  std::string error;
  JsonValue value;
  ASSERT_FALSE(ParseJson("{\"ok\": tru}", &value, &error));
  // The position is a zero-based offset to the start of the bad token: the t of tru follows the
  // seven characters {"ok": and a space.
  EXPECT_EQ(error, "at 7: not a JSON value");
}

}  // namespace
}  // namespace vantor::testing
