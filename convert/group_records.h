// The group step of the first rung: "groups_g.dat" and "groups_f.dat" go
// from 63-byte records to 67-byte records that begin with their running
// number, each through "newgroups.temp", which replaces its group file only
// once it has been written whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "convert/field_mover.h"

namespace vantor {

inline constexpr uint32_t kOldGroupRecordSize = 63;
inline constexpr uint32_t kNewGroupRecordSize = 67;
// int32 at the front of every new record: 1 for the first record of its file.
inline constexpr uint32_t kGroupOrdinalOffset = 0;
inline constexpr char kGroupTempFileName[] = "newgroups.temp";
// The two group files of the data directory, in the order they are converted.
inline constexpr const char* kGroupFileNames[] = {"groups_g.dat", "groups_f.dat"};

// Converts both group files and prints one progress line.
void UpdateGroupRecords();

// Converts the group file `name` of the data directory. A missing file, and
// one whose conversion fails, stays as it was.
void ConvertGroupFile(std::string_view name);

// The field table, old layout into new; the Ordinal is not in it.
std::span<const FieldMove> GroupRecordMoves();

}  // namespace vantor
