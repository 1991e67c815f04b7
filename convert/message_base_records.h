// The message base step of the A39 batch: "mbases.dat" (640-byte records)
// into "mbases.new" (768-byte records).
#pragma once

#include <span>

#include "convert/field_mover.h"

namespace vantor {

// true when the batch may go on.
bool UpdateMessageBaseRecords();

// The field table of the step, old layout into new.
std::span<const FieldMove> MessageBaseRecordMoves();

}  // namespace vantor
