// The local clock, read through the platform, in the date form of the files.
#pragma once

#include <cstdint>

namespace vantor {

// The local date and time now, as a DOS date-time stamp.
uint32_t CurrentDosDateTime();

}  // namespace vantor
