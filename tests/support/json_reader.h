// A small, strict JSON reader (RFC 8259) for tests that read the program's
// JSON output: the whole document into a tree of values, or a message
// saying where and why it is not JSON. Strict so that a writer's fault shows:
// no comments, trailing commas, leading zeros, bare control characters,
// lone surrogates, invalid UTF-8, duplicate keys in one object, or anything
// after the document but white space.
//
// Strings. A board's names and texts are bytes, not always UTF-8, and a JSON
// string can hold only characters; a writer keeps such bytes by writing each
// byte that is not part of valid UTF-8 as the escape \u0080..\u00FF of the
// same value. So every string is kept two ways:
//   text():  the characters, decoded to UTF-8 (every escape, \uXXXX and
//            surrogate pairs included) -- for keys, tags and plain words;
//   bytes(): the same string but with each escape \u0000..\u00FF giving back
//            the one byte of that value -- for a board's bytes (the
//            predicted output, file names). Characters written as themselves
//            and escapes above \u00FF are UTF-8 in both.
// The two agree on every string of ASCII alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::testing {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;  // key as text()

  JsonValue() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  // A number without fraction or exponent that fits in 64 bits is an int;
  // every other number is a double.
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kDouble; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // The accessors give a neutral value (false, 0, "", nothing) for a value
  // of another kind, so a test reads on and its comparison fails with the
  // value it got; check the kind where the kind itself is the point.
  bool boolean() const { return kind_ == Kind::kBool && bool_; }
  int64_t integer() const { return kind_ == Kind::kInt ? int_ : 0; }
  double number() const;  // an int as a double too
  const std::string& text() const;
  const std::string& bytes() const;
  const std::vector<JsonValue>& items() const;  // an array's values
  const std::vector<Member>& members() const;   // an object's, in order
  size_t size() const;  // items or members; 0 for others

  // An object's member, or nullptr (absent, or not an object).
  const JsonValue* Find(std::string_view key) const;
  // Members along a path of keys joined by '/', as "predicted/output".
  const JsonValue* FindPath(std::string_view path) const;
  // The value at `key`, or a null value when there is none.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](size_t index) const;

  // The kind's name, for messages: "null", "bool", "int", ...
  static const char* KindName(Kind kind);

 private:
  friend class JsonParser;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::string bytes_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses the whole of `document`. On failure returns false and sets `error`
// to the byte offset and the reason ("at 12: expected ':'").
bool ParseJson(std::string_view document, JsonValue* value, std::string* error);

}  // namespace vantor::testing
