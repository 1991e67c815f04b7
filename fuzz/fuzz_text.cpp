// The text helpers and the name hash against their plain models: TextToInt
// on any counted string, upper-casing, stripping, and the CRC-64 of any
// bytes from any running value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/references.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantor;
  // A counted string holds at most 255 characters.
  const std::string_view text(reinterpret_cast<const char*>(data), size < 255 ? size : 255);

  FUZZ_CHECK(TextToInt(text) == fuzz::ReferenceTextToInt(text));
  FUZZ_CHECK(UpperText(text) == fuzz::ReferenceUpper(text));
  // The buffered form cuts to its buffer and gives the same characters.
  char buffer[64];
  const std::string_view upper = UpperText(text, buffer);
  FUZZ_CHECK(upper == fuzz::ReferenceUpper(text.substr(0, sizeof buffer)));

  const char c = size > 0 ? static_cast<char>(data[0]) : ' ';
  FUZZ_CHECK(StripLeading(text, c) == fuzz::ReferenceStrip(text, c, true, false));
  FUZZ_CHECK(StripTrailing(text, c) == fuzz::ReferenceStrip(text, c, false, true));
  FUZZ_CHECK(StripBoth(text, c) == fuzz::ReferenceStrip(text, c, true, true));

  FUZZ_CHECK(TextCrc64(text) == fuzz::ReferenceCrc64(UINT64_MAX, data, text.size()));
  // Any running value and any length: the eight-byte passes must fold in
  // exactly as the single bytes would, whatever the alignment.
  uint64_t start = 0;
  if (size >= 8) std::memcpy(&start, data, 8);
  for (size_t skip = 0; skip < 8 && skip <= size; ++skip) {
    const auto count = static_cast<uint32_t>(size - skip);
    FUZZ_CHECK(Crc64Update(start, data + skip, count) ==
          fuzz::ReferenceCrc64(start, data + skip, count));
  }
  FUZZ_CHECK(Crc64Update(start, nullptr, static_cast<uint32_t>(size)) == UINT64_MAX);
  return 0;
}
