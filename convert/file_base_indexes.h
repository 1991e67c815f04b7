// The hash index of every file base's listing: for the listing
// DataPath + FileName + ".dir" (121-byte records) the index
// DataPath + FileName + ".dfx" holds, record for record, the 64-bit CRC of the
// listed name in upper case.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vantor {

// Listing file: one 121-byte record per entry, the entry's name first.
inline constexpr int32_t kListingRecordSize = 121;
// Index file: one little-endian 64-bit name hash per listing record.
inline constexpr int32_t kIndexRecordSize = 8;

// DataPath + FileName + ".dfx" (".dir") of one old file base record, cut to
// 255.
std::string FileBaseIndexName(std::span<const uint8_t> base);
std::string FileBaseListingName(std::span<const uint8_t> base);

// Builds the index of every base in "fbases.dat", replacing existing ones,
// and prints its progress line. A base whose listing cannot be opened keeps
// whatever index it had; one whose index cannot be written whole has none.
void CreateFileBaseIndexes();

}  // namespace vantor
