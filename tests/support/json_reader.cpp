/*
 * Parses JSON by recursive descent straight into a tree of JsonValue, then answers lookups on that
 * tree. ParseJson runs one JsonParser over the text; ParseValue picks a parse method by the next
 * character, and objects and arrays call back into it one level deeper. The parse methods share
 * pos_, the byte offset of the next unread character, and pass false up the chain once Fail has
 * recorded the place and the reason. The bracket operators answer a miss with one shared null
 * value, so they can be chained.
 */
#include "tests/support/json_reader.h"

#include <charconv>
#include <system_error>

namespace vantor::testing {

namespace {

const JsonValue& NullValue() {
  static const JsonValue null_value;
  return null_value;
}

// Picks the shortest form for the code point and spreads its bits six at a time over the trailing
// bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC. Callers pass no surrogates;
// ParseUnicodeEscape has joined or refused them.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The length of the valid UTF-8 sequence at the start of `rest`, or 0
// (overlong forms, surrogates and values past U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view rest) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
  // Reads the first byte unchecked, so `rest` must not be empty.
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // Leads C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so both
  // fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range, and it depends on the lead: E0 80 would be
    // overlong, ED A0 would start a surrogate, F0 80 would be overlong, and F4 90 would pass
    // U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view document) : in_(document) {}

  bool ParseDocument(JsonValue* value, std::string* error) {
    SkipSpace();
    bool ok = ParseValue(value, 0);
    if (ok) {
      SkipSpace();
      if (pos_ != in_.size()) ok = Fail("text after the document");
    }
    if (!ok && error != nullptr) *error = "at " + std::to_string(error_pos_) + ": " + error_;
    return ok;
  }

 private:
  // Deep enough for any report; shallow enough that hostile nesting cannot
  // exhaust the stack.
  static constexpr int kMaxDepth = 200;

  // Returns false so that callers can write `return Fail(...)`. A later call replaces the earlier
  // reason, which the object and array loops use to widen the message of Expect.
  bool Fail(const std::string& why) {
    error_pos_ = pos_;
    error_ = why;
    return false;
  }

  bool AtEnd() const { return pos_ >= in_.size(); }
  // Has no bounds check; callers test AtEnd first.
  char Peek() const { return in_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  bool Expect(char c) {
    if (AtEnd() || Peek() != c) return Fail(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }

  bool ParseLiteral(std::string_view word) {
    // substr shortens at the end of the input, so a cut-off "tru" simply compares unequal. A
    // longer word such as "nullx" passes here and fails in the caller, which finds the "x" where
    // it wants a separator or the end.
    if (in_.substr(pos_, word.size()) != word) return Fail("not a JSON value");
    pos_ += word.size();
    return true;
  }

  // Expects a fresh `value` and no white space before it. `depth` counts the containers already
  // open, so an outermost array gets 1, and the 201st nested level is refused.
  bool ParseValue(JsonValue* value, int depth) {
    if (AtEnd()) return Fail("expected a value");
    switch (Peek()) {
      case '{':
        return ParseObject(value, depth + 1);
      case '[':
        return ParseArray(value, depth + 1);
      case '"':
        value->kind_ = JsonValue::Kind::kString;
        return ParseString(&value->text_, &value->bytes_);
      case 't':
        value->kind_ = JsonValue::Kind::kBool;
        value->bool_ = true;
        return ParseLiteral("true");
      case 'f':
        value->kind_ = JsonValue::Kind::kBool;
        value->bool_ = false;
        return ParseLiteral("false");
      case 'n':
        value->kind_ = JsonValue::Kind::kNull;
        return ParseLiteral("null");
      default:
        // Any other character lands here too, and ParseNumber reports it as not a JSON value.
        return ParseNumber(value);
    }
  }

  bool ParseObject(JsonValue* value, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    value->kind_ = JsonValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Fail("expected a key");
      // Kept so that a duplicate is reported at the opening quote of the second key and not after
      // it.
      const size_t key_pos = pos_;
      std::string key;
      std::string key_bytes;
      if (!ParseString(&key, &key_bytes)) return false;
      if (value->Find(key) != nullptr) {
        pos_ = key_pos;
        return Fail("duplicate key \"" + key + "\"");
      }
      SkipSpace();
      if (!Expect(':')) return false;
      SkipSpace();
      JsonValue member;
      if (!ParseValue(&member, depth)) return false;
      value->members_.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (AtEnd()) return Fail("expected ',' or '}'");
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      // After a comma the loop demands another key, which is how {"a":1,} is refused.
      if (!Expect(',')) return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(JsonValue* value, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    value->kind_ = JsonValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      JsonValue item;
      // A trailing comma, as in [1,], fails here because ']' starts no value.
      if (!ParseValue(&item, depth)) return false;
      value->items_.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return Fail("expected ',' or ']'");
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (!Expect(',')) return Fail("expected ',' or ']'");
    }
  }

  bool ParseHex4(uint32_t* code) {
    // The subtraction cannot wrap, since pos_ never passes the end. pos_ moves only after all four
    // digits are good, so an error points at the first of them.
    if (in_.size() - pos_ < 4) return Fail("\\u needs four hex digits");
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_ + static_cast<size_t>(i)];
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("\\u needs four hex digits");
      }
      result = result * 16 + digit;
    }
    pos_ += 4;
    *code = result;
    return true;
  }

  // After the 'u' of an escape: one code point, a surrogate pair joined.
  bool ParseUnicodeEscape(std::string* text, std::string* bytes) {
    uint32_t code = 0;
    if (!ParseHex4(&code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a low surrogate without a high one");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (in_.substr(pos_, 2) != "\\u") return Fail("a high surrogate without a low one");
      pos_ += 2;
      uint32_t low = 0;
      if (!ParseHex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate without a low one");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(code, text);
    if (code <= 0xFF) {
      bytes->push_back(static_cast<char>(code));
    } else {
      AppendUtf8(code, bytes);
    }
    return true;
  }

  // Appends to both strings as it goes, so they must start empty, and after a failure they hold
  // the part already read.
  bool ParseString(std::string* text, std::string* bytes) {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return Fail("unterminated string");
      const char c = Peek();
      // char may be signed; without the cast, bytes from 0x80 up could compare below 0x20 and be
      // refused as control characters.
      const auto byte = static_cast<uint8_t>(c);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return Fail("a control character in a string");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("unterminated string");
        const char escape = Peek();
        ++pos_;
        char plain = 0;
        switch (escape) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u':
            if (!ParseUnicodeEscape(text, bytes)) return false;
            // Continues the outer loop, because the escape has already appended its own
            // characters.
            continue;
          default:
            // Steps back so that the error points at the character after the backslash.
            --pos_;
            return Fail("an unknown escape");
        }
        text->push_back(plain);
        bytes->push_back(plain);
        continue;
      }
      size_t length = 1;
      if (byte >= 0x80) {
        length = Utf8SequenceLength(in_.substr(pos_));
        if (length == 0) return Fail("invalid UTF-8 in a string");
      }
      text->append(in_.substr(pos_, length));
      bytes->append(in_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Checks the JSON grammar by hand first, because from_chars is looser: it would take "01", "1."
  // or "inf". The conversion then sees only the span from `start` to pos_.
  bool ParseNumber(JsonValue* value) {
    const size_t start = pos_;
    const auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (!digit()) return Fail("not a JSON value");
    if (Peek() == '0') {
      ++pos_;
      if (digit()) return Fail("a number with a leading zero");
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (!AtEnd() && Peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return Fail("a digit must follow the decimal point");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digit()) return Fail("a digit must follow the exponent");
      while (digit()) ++pos_;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (integral) {
      int64_t n = 0;
      // An integer too big for 64 bits fails here and falls through to a double:
      // 9223372036854775807 stays an int, 9223372036854775808 does not.
      const auto [end, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && end == last) {
        value->kind_ = JsonValue::Kind::kInt;
        value->int_ = n;
        return true;
      }
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || end != last) {
      // A number such as 1e999 is well formed but fits no double; the error points at its first
      // character.
      pos_ = start;
      return Fail("a number out of range");
    }
    value->kind_ = JsonValue::Kind::kDouble;
    value->double_ = d;
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t error_pos_ = 0;
  std::string error_;
};

// Integers beyond 2^53 in magnitude may be rounded here; integer() keeps them exact.
double JsonValue::number() const {
  if (kind_ == Kind::kInt) return static_cast<double>(int_);
  return kind_ == Kind::kDouble ? double_ : 0;
}

const std::string& JsonValue::text() const {
  static const std::string empty;
  return kind_ == Kind::kString ? text_ : empty;
}

const std::string& JsonValue::bytes() const {
  static const std::string empty;
  return kind_ == Kind::kString ? bytes_ : empty;
}

// Needs no kind test, because the parser fills items_ only for arrays, as it fills members_ only
// for objects.
const std::vector<JsonValue>& JsonValue::items() const { return items_; }

const std::vector<JsonValue::Member>& JsonValue::members() const { return members_; }

size_t JsonValue::size() const {
  if (kind_ == Kind::kArray) return items_.size();
  return kind_ == Kind::kObject ? members_.size() : 0;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const Member& member : members_) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// Takes one key per turn: "predicted/output" looks up "predicted", then "output" in what that
// gave. A key that itself contains '/' cannot be reached this way, and array elements cannot be
// addressed.
const JsonValue* JsonValue::FindPath(std::string_view path) const {
  const JsonValue* value = this;
  while (value != nullptr) {
    const size_t slash = path.find('/');
    value = value->Find(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return value;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* value = Find(key);
  return value != nullptr ? *value : NullValue();
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < items_.size() ? items_[index] : NullValue();
}

const char* JsonValue::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "?";
}

// Clears `value` first because the parser appends to its lists and would mix old members with new
// ones, and again on failure so that no half-built tree is left. `error` may be null and is not
// touched on success.
bool ParseJson(std::string_view document, JsonValue* value, std::string* error) {
  *value = JsonValue();
  JsonParser parser(document);
  if (parser.ParseDocument(value, error)) return true;
  *value = JsonValue();
  return false;
}

}  // namespace vantor::testing
