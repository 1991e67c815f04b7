// The record layouts of the Vantor data files as this writer knows them: for
// each record, the fields that need more than random bytes. Every byte that
// no row names is seeded random, since nothing gives it a meaning.
//
// These tables are written from the layout descriptions alone and share no
// code with the upgrader, so that a fault in its conversion tables shows up
// as a difference instead of being repeated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::sample {

enum class FillKind : uint8_t {
  // Seeded random bytes.
  kBytes,
  // A counted string of size - 1 characters: a random length up to that,
  // printable characters, and random garbage behind the text.
  kText,
  // A counted string of 8 characters holding an MM/DD/YY date: mostly real
  // dates, some "00/00/00", some empty, some out of range.
  kDateText,
  // A 32-bit DOS date-time stamp of 1980..2037, now and then zero.
  kDosStamp,
  // A scan default or scan setting byte: 0, 1 or 2.
  kSetting,
  // A 32-bit value that only the writer knows (an id, a running number, a
  // user reference); random until the writer sets it.
  kKey,
};

struct LayoutField {
  std::string_view name;  // empty for fields known only by their offset
  size_t offset;
  size_t size;  // of one element; a counted string's size includes its length byte
  FillKind kind;
  size_t count = 1;  // elements laid out one behind the other
};

struct RecordLayout {
  std::string_view name;
  size_t size;
  std::span<const LayoutField> fields;
};

// "vantor.dat", one record.
extern const RecordLayout kSystemConfigLayout;
// "users.dat" up to data version "1.12 A37".
extern const RecordLayout kOldUserLayout;
// "mbases.dat" and "fbases.dat" up to "1.12 A37".
extern const RecordLayout kOldMessageBaseLayout;
extern const RecordLayout kOldFileBaseLayout;
// "event.dat" and "servers.dat" up to "1.12 A37".
extern const RecordLayout kOldEventLayout;
extern const RecordLayout kOldServerLayout;
// JAM lastread records; the layout is the same before and after the users
// are named by UserId, only the meaning of the user field changes.
extern const RecordLayout kLastreadLayout;
// "groups_g.dat" and "groups_f.dat": before "1.12 A3", and from it on.
extern const RecordLayout kOldGroupLayout;
extern const RecordLayout kNewGroupLayout;
// File listings "<FileName>.dir".
extern const RecordLayout kListingLayout;
// "theme.dat": before "1.12 A19", and from it on.
extern const RecordLayout kOldThemeLayout;
extern const RecordLayout kNewThemeLayout;
// Scan files: before "1.12 A37", and from it on.
extern const RecordLayout kOldMessageScanLayout;
extern const RecordLayout kNewMessageScanLayout;
extern const RecordLayout kOldFileScanLayout;
extern const RecordLayout kNewFileScanLayout;

// Every layout above, for checks that look at all of them.
std::span<const RecordLayout* const> AllLayouts();

// The field called `name`; a name the layout lacks is a fault of this
// program and ends it.
const LayoutField& FieldNamed(const RecordLayout& layout, std::string_view name);

}  // namespace vantor::sample
