// The dry run's report as one JSON document, for scripts that check many
// boards; doc/check-report.schema.json describes it.
#pragma once

#include <string>
#include <string_view>

#include "fileio/dry_run.h"
#include "driver/check_report.h"

namespace vantor {

// `text` as a JSON string, quotes included. Control bytes, '"' and '\' are
// escaped; every byte from 0x80 up is written as \u00XX, the code point of
// the byte's value, so that a reader gets the very bytes back (board names
// need not be UTF-8) by taking each code point as one byte.
std::string JsonString(std::string_view text);

// The whole document, with a line end.
std::string CheckJson(const CheckObserver& run, const CheckedBoard& board,
                      const CheckReport& report);

}  // namespace vantor
