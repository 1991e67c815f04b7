// Text helpers for the single-byte texts of the data files, and the 64-bit
// CRC that names listed files in the file base indexes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

// Bytes 'a'..'z' become 'A'..'Z'; every other byte, 128..255 included, stays.
std::string UpperText(std::string_view text);
// The same into `buffer`, for loops over many names; a text longer than the
// buffer is cut to it.
std::string_view UpperText(std::string_view text, std::span<char> buffer);

// The text without its leading (trailing, both) run of `c`.
std::string StripLeading(std::string_view text, char c);
std::string StripTrailing(std::string_view text, char c);
std::string StripBoth(std::string_view text, char c);

// The characters of a counted string read as a signed whole number: blanks
// at both ends are ignored, an optional sign and base prefix ("$", "x", "X",
// "0x", "0X" hexadecimal, "%" binary, "&" octal) may lead, a zero byte ends
// the text. Anything else, and a decimal value outside 64 bits, gives 0.
int64_t TextToInt(std::string_view text);

// Reflected CRC-64 with the Jones polynomial, no final exclusive-or.
extern const std::array<uint64_t, 256> Crc64Table;

// The running value after `count` more bytes; a null pointer gives all ones.
uint64_t Crc64Update(uint64_t value, const void* bytes, uint32_t count);

// CRC of a counted string's characters, starting from all ones.
uint64_t TextCrc64(std::string_view text);

// TextCrc64(UpperText(text)) in one pass over the bytes, eight at a time and
// without a copy: the hash of every listed name of a file base index.
uint64_t UpperTextCrc64(std::string_view text);

}  // namespace vantor
