// The step of the rung "1.12 A19": every message base and file base scan
// file is rebuilt so that each record begins with its user's UserId.
#pragma once

#include <cstdint>

#include "convert/scan_layout.h"

namespace vantor {

// The users whose records one platform call writes (and reads from the old
// scan file): 256 KiB of new records for each kind of base. No more, as each
// base converted side by side holds a block of its own.
inline constexpr uint32_t kScanUsersPerBlock = 256 * 1024 / kNewMessageScanRecordSize;
inline constexpr uint32_t kFileScanUsersPerBlock = 256 * 1024 / kNewFileScanRecordSize;

// false when "users.dat", "mbases.dat" or "fbases.dat" cannot be opened or
// read through; then no scan file has been touched. A base whose new scan
// file cannot be made whole keeps its old one, is reported, and does not
// fail the step.
bool UpdateScanSettings();

}  // namespace vantor
