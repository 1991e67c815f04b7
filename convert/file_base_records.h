// The file base step of the A39 batch: "fbases.dat" (495-byte records) into
// "fbases.new" (640-byte records).
#pragma once

#include <span>

#include "convert/field_mover.h"

namespace vantor {

// true when the batch may go on.
bool UpdateFileBaseRecords();

// The field table of the step, old layout into new.
std::span<const FieldMove> FileBaseRecordMoves();

}  // namespace vantor
