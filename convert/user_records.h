// The user step of the A39 batch: "users.dat" into "users.new", both of
// 1536-byte records, one new record for every old one in the same place.
#pragma once

#include <span>

#include "convert/field_mover.h"

namespace vantor {

// true when the batch may go on.
bool UpdateUserRecords();

// The field table of the step, old layout into new.
std::span<const FieldMove> UserRecordMoves();

}  // namespace vantor
