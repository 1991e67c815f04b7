// The system configuration record, "vantor.dat": 5282 bytes, of which the
// first 341 are the header (fileio/config_header.h).
#pragma once

#include <cstddef>

#include "fileio/config_header.h"

namespace vantor {

inline constexpr size_t kSystemConfigSize = 5282;

// Rewrites "vantor.dat" for the new data version; false stops the batch.
bool UpdateSystemConfig();

}  // namespace vantor
