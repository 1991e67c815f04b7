/*
 * Holds the record layouts as tables of offsets, sizes and fill kinds, together with the lookup
 * that finds a field by name. Each layout ties one table to the record's full size, which is given
 * outright because the tables leave gaps and cannot supply it. Names are compared as text at run
 * time, so a renamed row still compiles and then stops the program when a writer asks for the old
 * name.
 */
#include "tools/sample_writer/layouts.h"

#include <cstdio>
#include <cstdlib>

namespace vantor::sample {

namespace {

using K = FillKind;

// A text's size includes its length byte: 9 bytes hold 8 characters of version, 81 hold 80 of a
// path. SystemPath ends at 17 + 81 = 98, where DataPath starts.
constexpr LayoutField kSystemConfigFields[] = {
    {"DataVersion", 0, 9, K::kText},
    {"SystemPath", 17, 81, K::kText},
    {"DataPath", 98, 81, K::kText},
    {"", 503, 81, K::kText},
};

// A fifth number in a row repeats the element: ten texts of 61 bytes from 251 end at 861, the
// offset of the next row. Gaps, such as bytes 4 to 7, are left to the random fill.
constexpr LayoutField kOldUserFields[] = {
    {"UserId", 0, 4, K::kKey},
    {"", 8, 31, K::kText},
    {"", 39, 31, K::kText},
    {"", 70, 16, K::kText},
    {"", 86, 31, K::kText},
    {"", 117, 26, K::kText},
    {"", 143, 10, K::kText},
    {"", 153, 16, K::kText},
    {"", 169, 16, K::kText},
    {"", 190, 61, K::kText},
    {"", 251, 61, K::kText, 10},
    {"", 861, 31, K::kText},
    {"", 892, 21, K::kText},
    {"", 923, 9, K::kDateText},
    {"", 933, 9, K::kDateText},
    {"", 942, 21, K::kText},
    {"", 963, 5, K::kText},
    {"", 972, 21, K::kText},
    {"", 993, 51, K::kText},
    {"", 1044, 4, K::kDosStamp},
    {"", 1048, 4, K::kDosStamp},
};

constexpr LayoutField kOldMessageBaseFields[] = {
    {"", 0, 41, K::kText},
    {"", 41, 14, K::kText},
    {"", 55, 61, K::kText},
    {"FileName", 116, 41, K::kText},
    {"Path", 157, 81, K::kText},
    {"", 242, 31, K::kText, 5},
    {"", 434, 51, K::kText},
    {"ScanDefault1", 485, 1, K::kSetting},
    {"ScanDefault2", 486, 1, K::kSetting},
    {"", 491, 21, K::kText, 3},
    {"", 560, 4, K::kDosStamp},
    {"", 564, 41, K::kText},
};

constexpr LayoutField kOldFileBaseFields[] = {
    {"", 2, 41, K::kText},
    {"", 43, 61, K::kText},
    {"FileName", 104, 41, K::kText},
    {"", 145, 21, K::kText},
    {"", 166, 21, K::kText},
    {"", 187, 31, K::kText, 6},
    {"", 373, 81, K::kText},
    {"ScanDefault", 454, 1, K::kSetting},
    {"", 459, 4, K::kDosStamp},
    {"", 464, 31, K::kText},
};

constexpr LayoutField kOldEventFields[] = {
    {"", 1, 41, K::kText},
    {"", 52, 161, K::kText},
    {"", 213, 161, K::kText},
};

constexpr LayoutField kOldServerFields[] = {
    {"", 1, 20, K::kText},
    {"", 21, 40, K::kText},
    {"", 66, 7, K::kText},
};

constexpr LayoutField kLastreadFields[] = {
    {"User", 4, 4, K::kKey},
};

constexpr LayoutField kOldGroupFields[] = {
    {"", 0, 31, K::kText},
    {"", 31, 31, K::kText},
};

// The 4-byte Ordinal goes in front, so each text sits 4 bytes later than in the old record: 0
// becomes 4 and 31 becomes 35.
constexpr LayoutField kNewGroupFields[] = {
    {"Ordinal", 0, 4, K::kKey},
    {"", 4, 31, K::kText},
    {"", 35, 31, K::kText},
};

constexpr LayoutField kListingFields[] = {
    {"EntryName", 0, 121, K::kText},
};

// Four texts of 81 bytes from 66 end at 390, inside both the 768 bytes of an old record and the
// 576 of a new one.
constexpr LayoutField kOldThemeFields[] = {
    {"", 4, 21, K::kText},
    {"", 25, 41, K::kText},
    {"", 66, 81, K::kText, 4},
};

// The new theme keeps the leading texts in place.
constexpr LayoutField kNewThemeFields[] = {
    {"", 4, 21, K::kText},
    {"", 25, 41, K::kText},
    {"", 66, 81, K::kText, 4},
};

constexpr LayoutField kOldMessageScanFields[] = {
    {"ScanSetting1", 0, 1, K::kSetting},
    {"ScanSetting2", 1, 1, K::kSetting},
};

// The leading UserId moves both settings back by 4 and grows the record from 2 to 6 bytes; the old
// record names no user itself.
constexpr LayoutField kNewMessageScanFields[] = {
    {"UserId", 0, 4, K::kKey},
    {"ScanSetting1", 4, 1, K::kSetting},
    {"ScanSetting2", 5, 1, K::kSetting},
};

// The fields are packed: the stamp starts at offset 1 with no padding, giving 1 + 4 = 5 bytes.
constexpr LayoutField kOldFileScanFields[] = {
    {"ScanSetting", 0, 1, K::kSetting},
    {"ScanStamp", 1, 4, K::kDosStamp},
};

constexpr LayoutField kNewFileScanFields[] = {
    {"UserId", 0, 4, K::kKey},
    {"ScanSetting", 4, 1, K::kSetting},
    {"ScanStamp", 5, 4, K::kDosStamp},
};

}  // namespace

// The `extern` declarations in the header give these const objects external linkage; without them
// each would be private to this file.
const RecordLayout kSystemConfigLayout{"SystemConfig", 5282, kSystemConfigFields};
const RecordLayout kOldUserLayout{"old UserRecord", 1536, kOldUserFields};
const RecordLayout kOldMessageBaseLayout{"old MessageBaseRecord", 640, kOldMessageBaseFields};
const RecordLayout kOldFileBaseLayout{"old FileBaseRecord", 495, kOldFileBaseFields};
const RecordLayout kOldEventLayout{"old EventRecord", 412, kOldEventFields};
const RecordLayout kOldServerLayout{"old ServerRecord", 128, kOldServerFields};
const RecordLayout kLastreadLayout{"JAM lastread record", 16, kLastreadFields};
const RecordLayout kOldGroupLayout{"old GroupRecord", 63, kOldGroupFields};
const RecordLayout kNewGroupLayout{"new GroupRecord", 67, kNewGroupFields};
const RecordLayout kListingLayout{"listing record", 121, kListingFields};
const RecordLayout kOldThemeLayout{"old ThemeRecord", 768, kOldThemeFields};
const RecordLayout kNewThemeLayout{"new ThemeRecord", 576, kNewThemeFields};
const RecordLayout kOldMessageScanLayout{"old MessageScanRecord", 2, kOldMessageScanFields};
const RecordLayout kNewMessageScanLayout{"new MessageScanRecord", 6, kNewMessageScanFields};
const RecordLayout kOldFileScanLayout{"old FileScanRecord", 5, kOldFileScanFields};
const RecordLayout kNewFileScanLayout{"new FileScanRecord", 9, kNewFileScanFields};

std::span<const RecordLayout* const> AllLayouts() {
  // Static, so the returned span still points at live storage after the call. A new layout has to
  // be added here by hand, or checks that walk this list miss it.
  static const RecordLayout* const kAll[] = {
      &kSystemConfigLayout,   &kOldUserLayout,        &kOldMessageBaseLayout,
      &kOldFileBaseLayout,    &kOldEventLayout,       &kOldServerLayout,
      &kLastreadLayout,       &kOldGroupLayout,       &kNewGroupLayout,
      &kListingLayout,        &kOldThemeLayout,       &kNewThemeLayout,
      &kOldMessageScanLayout, &kNewMessageScanLayout, &kOldFileScanLayout,
      &kNewFileScanLayout,
  };
  return kAll;
}

const LayoutField& FieldNamed(const RecordLayout& layout, std::string_view name) {
  // The first row with the name wins, and an empty name would match the first unnamed row of a
  // layout that has one. The returned reference points into the static tables, so it stays valid.
  for (const LayoutField& field : layout.fields) {
    if (field.name == name) return field;
  }
  std::fprintf(stderr, "vantor-sample: %.*s has no field %.*s\n",
               static_cast<int>(layout.name.size()), layout.name.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace vantor::sample
