#include "util/text.h"

#include <algorithm>
#include <cstddef>

#include "util/bytes.h"

namespace vantor {

std::string_view UpperText(std::string_view text, std::span<char> buffer) {
  const size_t n = std::min(text.size(), buffer.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain byte arithmetic: the data files use a single-byte character set
    // whose upper half must never be touched, whatever the C locale thinks.
    const char ch = text[i];
    buffer[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - ('a' - 'A')) : ch;
  }
  return {buffer.data(), n};
}

std::string UpperText(std::string_view text) {
  std::string out(text.size(), '\0');
  UpperText(text, out);
  return out;
}

std::string StripLeading(std::string_view text, char c) {
  size_t start = 0;
  while (start < text.size() && text[start] == c) ++start;
  return std::string(text.substr(start));
}

std::string StripTrailing(std::string_view text, char c) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == c) --end;
  return std::string(text.substr(0, end));
}

std::string StripBoth(std::string_view text, char c) {
  return StripTrailing(StripLeading(text, c), c);
}

namespace {

// The value of one digit in any base up to 16, or 16 for a non-digit.
unsigned DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<unsigned>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<unsigned>(ch - 'A' + 10);
  return 16;
}

// The base that the prefix at `pos` of `text` selects (10 without one), and
// `pos` moved past the prefix.
unsigned ConsumeBasePrefix(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return 10;
  const char ch = text[pos];
  if (ch == '$' || ch == 'x' || ch == 'X') {
    pos += 1;
    return 16;
  }
  if (ch == '0' && pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    pos += 2;
    return 16;
  }
  if (ch == '%') {
    pos += 1;
    return 2;
  }
  if (ch == '&') {
    pos += 1;
    return 8;
  }
  return 10;
}

// The digits of `base` from `pos` to the end of `text`; false when another
// character is among them or the value needs more than 64 bits. Unsigned, so
// that a full 64-bit hexadecimal value fits and no step can overflow.
bool ParseMagnitude(std::string_view text, size_t pos, unsigned base, uint64_t& magnitude) {
  magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const unsigned digit = DigitValue(text[pos]);
    if (digit >= base) return false;
    if (magnitude > (UINT64_MAX - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  return true;
}

}  // namespace

int64_t TextToInt(std::string_view text) {
  const std::string trimmed = StripBoth(text, ' ');
  std::string_view rest = trimmed;
  // A zero byte ends the text; what follows it is leftover field content.
  if (size_t zero = rest.find('\0'); zero != std::string_view::npos) {
    rest = rest.substr(0, zero);
  }

  size_t pos = 0;
  while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;

  bool negative = false;
  if (pos < rest.size() && (rest[pos] == '-' || rest[pos] == '+')) {
    negative = rest[pos] == '-';
    ++pos;
  }

  const unsigned base = ConsumeBasePrefix(rest, pos);
  if (pos == rest.size()) return 0;  // empty, or a sign or prefix with no digits

  uint64_t magnitude = 0;
  if (!ParseMagnitude(rest, pos, base, magnitude)) return 0;

  if (base == 10) {
    // Decimal stays inside the signed range: up to 2^63 - 1, or 2^63 when
    // negated.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return 0;
  }
  // Other bases are the signed number with the same bits; negation wraps the
  // same way (two's complement: invert and add one).
  const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return static_cast<int64_t>(bits);
}

namespace {

constexpr uint64_t kCrc64Reflected = 0x95AC9329AC4BC9B5;

// Eight tables: entry k of table n is the running value that byte k yields
// after n further zero bytes, so eight bytes can be folded in one pass.
using Crc64Slices = std::array<std::array<uint64_t, 256>, 8>;

constexpr Crc64Slices MakeCrc64Slices() {
  Crc64Slices t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) != 0 ? (v >> 1) ^ kCrc64Reflected : v >> 1;
    t[0][i] = v;
  }
  for (size_t n = 1; n < 8; ++n) {
    for (size_t i = 0; i < 256; ++i) {
      t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xFF];
    }
  }
  return t;
}

constexpr Crc64Slices kCrc64Slices = MakeCrc64Slices();

static_assert(kCrc64Slices[0][1] == 0x7AD870C830358979);
static_assert(kCrc64Slices[0][128] == 0x95AC9329AC4BC9B5);

}  // namespace

constexpr std::array<uint64_t, 256> Crc64Table = kCrc64Slices[0];

uint64_t Crc64Update(uint64_t value, const void* bytes, uint32_t count) {
  if (bytes == nullptr) return UINT64_MAX;
  const auto* p = static_cast<const uint8_t*>(bytes);
  const Crc64Slices& t = kCrc64Slices;

  for (; count >= 8; count -= 8, p += 8) {
    const uint64_t v = value ^ LoadLe64(p);
    value = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
            t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
            t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; count > 0; --count, ++p) {
    value = (value >> 8) ^ t[0][(value ^ *p) & 0xFF];
  }
  return value;
}

namespace {

// The eight bytes of `word` with 'a'..'z' made 'A'..'Z' and every other byte
// as it was. Each byte's low seven bits plus a constant reach the high bit
// exactly when they are at least 'a' (or above 'z'); no sum carries into the
// next byte, and bytes with their own high bit set are left out.
constexpr uint64_t UpperWord(uint64_t word) {
  constexpr uint64_t kEach = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x80 * kEach;
  const uint64_t low7 = word & ~kHigh;
  const uint64_t from_a = low7 + (0x80 - 'a') * kEach;
  const uint64_t past_z = low7 + (0x80 - 'z' - 1) * kEach;
  const uint64_t lower = from_a & ~past_z & ~word & kHigh;
  return word ^ (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

constexpr uint8_t UpperByte(uint8_t ch) {
  return ch >= 'a' && ch <= 'z' ? static_cast<uint8_t>(ch - ('a' - 'A')) : ch;
}

static_assert(UpperWord(0x6061627A7B7F80E1) == 0x6041425A7B7F80E1);

}  // namespace

uint64_t UpperTextCrc64(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t count = text.size();
  const Crc64Slices& t = kCrc64Slices;
  uint64_t value = UINT64_MAX;
  for (; count >= 8; count -= 8, p += 8) {
    const uint64_t v = value ^ UpperWord(LoadLe64(p));
    value = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
            t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
            t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; count > 0; --count, ++p) {
    value = (value >> 8) ^ t[0][(value ^ UpperByte(*p)) & 0xFF];
  }
  return value;
}

uint64_t TextCrc64(std::string_view text) {
  // An empty view may carry a null pointer, which would read as "no bytes at
  // all" and give all ones anyway; pass a real pointer to stay on the rule.
  static constexpr char kNone = 0;
  const char* data = text.empty() ? &kNone : text.data();
  return Crc64Update(UINT64_MAX, data, static_cast<uint32_t>(text.size()));
}

}  // namespace vantor
