// The event step of the A39 batch: "event.dat" (412-byte records) into
// "event.new" (640-byte records), numbering the events as it goes.
#pragma once

#include <cstdint>
#include <span>

#include "convert/field_mover.h"

namespace vantor {

inline constexpr char kEventFileName[] = "event.dat";
inline constexpr uint32_t kOldEventRecordSize = 412;
inline constexpr uint32_t kNewEventRecordSize = 640;

// true when the batch may go on.
bool UpdateEventRecords();

// The field table of the step, old layout into new; `Ordinal` is not in it.
std::span<const FieldMove> EventRecordMoves();

}  // namespace vantor
