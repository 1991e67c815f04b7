// The event step of the A39 batch: "event.dat" (412-byte records) into
// "event.new" (640-byte records), numbering the events as it goes.
#pragma once

#include <span>

#include "convert/field_mover.h"

namespace vantor {

// true when the batch may go on.
bool UpdateEventRecords();

// The field table of the step, old layout into new; `Ordinal` is not in it.
std::span<const FieldMove> EventRecordMoves();

}  // namespace vantor
