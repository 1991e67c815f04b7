#include "convert/theme_definitions.h"

#include <algorithm>
#include <array>
#include <string>

#include "convert/record_copy.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"

namespace vantor {
namespace {

template <size_t... N>
constexpr auto Join(const std::array<FieldMove, N>&... parts) {
  std::array<FieldMove, (N + ...)> all{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + at), at += N), ...);
  return all;
}

// Everything in front of the blocks, in the order of the new record. Old
// byte 397, item 5 (old 455..467) and old 481..558 are dropped.
constexpr std::array kThemeFieldMoves = {
    //     old  size   new  new size
    Bytes(0, 4, 0),
    Text(4, 21, 4, 21),
    Text(25, 41, 25, 41),
    Text(66, 81, 66, 81),
    Text(147, 81, 147, 81),
    Text(228, 81, 228, 81),
    Text(309, 81, 309, 81),
    Bytes(390, 7, 390),
    FixedByte(0, 397),
    FixedByte(93, 398),
    FixedByte(9, 399),
    FixedByte(91, 400),
    FixedByte(9, 401),
    Bytes(398, 5, 402),
    Bytes(403, 13, 407),  // item 1
    Bytes(416, 13, 420),  // item 2
    Bytes(429, 13, 433),  // item 3
    Bytes(442, 13, 446),  // item 4
    Bytes(468, 13, 459),  // item 6
    Bytes(559, 10, 472),
    Bytes(569, 1, 482),
};

// Blocks 0, 2 and 3: the single bytes at old 570..579 around fixed values.
constexpr std::array<FieldMove, 10> SharedBlock(uint32_t at) {
  return {{
      //     old  size        new
      Bytes(570, 1, at + 0),
      FixedByte(0, at + 1),
      Bytes(571, 7, at + 2),  // places 2..8
      FixedByte(0, at + 9),
      Bytes(578, 1, at + 10),
      Bytes(579, 1, at + 11),
      FixedByte(113, at + 12),
      FixedByte(127, at + 13),
      FixedByte(30, at + 14),
      FixedByte(31, at + 15),
  }};
}

// Block 1: fixed values but for places 6, 7 and 10.
constexpr uint32_t kSecondBlock = 499;
constexpr std::array kSecondBlockMoves = {
    FixedByte(1, kSecondBlock + 0),
    FixedByte(0, kSecondBlock + 1),
    FixedByte(9, kSecondBlock + 2),
    FixedByte(1, kSecondBlock + 3),
    FixedByte(9, kSecondBlock + 4),
    FixedByte(9, kSecondBlock + 5),
    Bytes(575, 2, kSecondBlock + 6),  // places 6 and 7
    FixedByte(11, kSecondBlock + 8),
    FixedByte(0, kSecondBlock + 9),
    Bytes(578, 1, kSecondBlock + 10),
    FixedByte(7, kSecondBlock + 11),
    FixedByte(7, kSecondBlock + 12),
    FixedByte(15, kSecondBlock + 13),
    FixedByte(31, kSecondBlock + 14),
    FixedByte(27, kSecondBlock + 15),
};

// 547..575 stay zero.
constexpr auto kThemeMoves =
    Join(kThemeFieldMoves, SharedBlock(483), kSecondBlockMoves, SharedBlock(515), SharedBlock(531));

}  // namespace

std::span<const FieldMove> ThemeRecordMoves() { return kThemeMoves; }

bool UpdateThemeDefinitions() {
  ConsoleWrite("Updating Theme definitions: 1.10 -> 1.12 : ");

  const std::string theme_name = DataFile(kThemeFileName);
  const Replacement replacement = ReplacementOf(theme_name, kThemeTempFileName);

  RecordFile themes(replacement.target);
  themes.OpenExisting(kOldThemeRecordSize);
  if (IoResult() != kStatusOk) {
    ConsoleWriteLine("Unable to open theme.dat");
    return false;
  }

  RecordFile temp;
  CreateReplacement(temp, replacement, kNewThemeRecordSize, &themes);
  // A "theme.new" that could not be created is not ours to remove.
  const bool created = IoResult() == kStatusOk;
  const RecordCopy copy{kOldThemeRecordSize, kNewThemeRecordSize, kThemeMoves, nullptr};
  bool done = created && CopyConvertedRecords(copy, themes, temp);
  // Both files are given back before the temporary file is removed or
  // moved; their own failures change nothing now.
  CloseQuietly(temp);
  CloseQuietly(themes);

  // One atomic rename: "theme.dat" holds either all the old records or all
  // the new ones, and stays as it was when the rename fails.
  done = done && PutReplacementInPlace(replacement) == 0;
  if (!done) {
    // Nothing of this rung may be stamped on a theme file of the old layout.
    if (created) DeleteNamedFile(replacement.temp);
    ConsoleWriteLine("Unable to create theme.new");
    return false;
  }
  ConsoleWriteLine("DONE");
  return true;
}

}  // namespace vantor
