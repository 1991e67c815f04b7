// The server step of the A39 batch: "servers.dat" (128-byte records) into
// "servers.new" (384-byte records), giving every server the same web root.
#pragma once

#include <cstdint>
#include <span>

#include "convert/field_mover.h"

namespace vantor {

inline constexpr char kServerFileName[] = "servers.dat";
inline constexpr uint32_t kOldServerRecordSize = 128;
inline constexpr uint32_t kNewServerRecordSize = 384;

// true when the batch may go on.
bool UpdateServerRecords();

// The field table of the step, old layout into new; `WebRoot` is not in it.
std::span<const FieldMove> ServerRecordMoves();

}  // namespace vantor
