// The theme step of the second rung: "theme.dat" goes from 768-byte records
// to 576-byte records through "theme.new", which replaces it only once it
// has been written whole. A theme file that cannot be read, or converted,
// ends the program: the later rungs need the new layout.
#pragma once

#include <cstdint>
#include <span>

#include "convert/field_mover.h"

namespace vantor {

inline constexpr char kThemeFileName[] = "theme.dat";
inline constexpr char kThemeTempFileName[] = "theme.new";
inline constexpr uint32_t kOldThemeRecordSize = 768;
inline constexpr uint32_t kNewThemeRecordSize = 576;

// Converts "theme.dat" and prints one progress line. false when the file
// cannot be opened or its replacement cannot be written: "theme.dat" is as
// it was, and the program must end (exit status 0) after the message.
bool UpdateThemeDefinitions();

// The field table, old layout into new, the four 16-byte blocks included.
std::span<const FieldMove> ThemeRecordMoves();

}  // namespace vantor
