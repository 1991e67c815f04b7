// The check of one converted record against a plain reading of its table:
// every row holds what its kind says (texts cut to the new capacity and to
// the old record, bytes as they were, dates and stamps as the date models
// convert them), and every byte that no row fills is zero unless `extra`
// marks it as filled by something else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "convert/field_mover.h"

namespace vantor::fuzz {

void CheckConvertedRecord(std::span<const FieldMove> moves, std::span<const uint8_t> old_record,
                          std::span<const uint8_t> new_record,
                          const std::vector<bool>& extra = {});

}  // namespace vantor::fuzz
