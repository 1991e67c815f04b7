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

// Members of an object or items of an array, separated as they are added.
class JsonList {
 public:
  explicit JsonList(char open) : text_(1, open) {}
  JsonList& Item(const std::string& value) {
    if (text_.size() > 1) text_ += ',';
    text_ += value;
    return *this;
  }
  JsonList& Member(std::string_view name, const std::string& value) {
    return Item(JsonString(name) + ":" + value);
  }
  std::string Close(char close) { return text_ + close; }

 private:
  std::string text_;
};

inline std::string JsonBool(bool value) { return value ? "true" : "false"; }

// The whole document, with a line end.
std::string CheckJson(const CheckObserver& run, const CheckedBoard& board,
                      const CheckReport& report);

}  // namespace vantor
