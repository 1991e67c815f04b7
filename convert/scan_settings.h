// The step of the rung "1.12 A19": every message base and file base scan
// file is rebuilt so that each record begins with its user's UserId.
#pragma once

namespace vantor {

// false when "users.dat", "mbases.dat" or "fbases.dat" cannot be opened or
// read through; then no scan file has been touched. A base whose new scan
// file cannot be made whole keeps its old one, is reported, and does not
// fail the step.
bool UpdateScanSettings();

}  // namespace vantor
