/*
 * Turns the observed dry run and the finished report into one JSON text. CheckJson builds each
 * part in a JsonList of its own and puts the closed text into the list around it, so a part must
 * be complete before it is added. What happened comes from the observer, and the warnings,
 * failures and verdict come from the report, whose step lists are matched to the observer's rungs
 * and steps by index alone. Nothing is printed here; the caller gets the string.
 */
#include "driver/check_json.h"

#include <cstdint>
#include <vector>

namespace vantor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Scripts compare these words, so a change to one changes the document's format. The return after
// the switch covers a value outside the enumeration.
std::string_view ActionName(CheckedFile::Action action) {
  using Action = CheckedFile::Action;
  switch (action) {
    case Action::kRead:
      return "read";
    case Action::kWritten:
      return "write";
    case Action::kReplaced:
      return "replace";
    case Action::kCreated:
      return "create";
    case Action::kRemoved:
      return "remove";
    case Action::kMissing:
      return "missing";
    case Action::kRefused:
      return "refused";
  }
  return "read";
}

std::string Number(uint64_t value) { return std::to_string(value); }
std::string Bool(bool value) { return JsonBool(value); }

std::string Strings(const std::vector<std::string>& texts) {
  JsonList list('[');
  for (const std::string& text : texts) list.Item(JsonString(text));
  return list.Close(']');
}

// The records of a file, or null for a file of bytes.
std::string Records(uint64_t bytes, uint32_t record_size) {
  // Sizes 0 and 1 both mean plain bytes, which also keeps a zero out of the division. A trailing
  // part of a record is dropped: 1000 bytes in records of 300 give 3, and only the file's byte
  // count shows the other 100.
  return record_size > 1 ? Number(bytes / record_size) : "null";
}

std::string File(const CheckedFile& file) {
  JsonList object('{');
  object.Member("name", JsonString(file.name))
      .Member("action", JsonString(ActionName(file.action)))
      .Member("records", Records(file.bytes, file.record_size))
      .Member("record_size", file.record_size > 1 ? Number(file.record_size) : "null")
      .Member("bytes", Number(file.bytes))
      .Member("status", Number(file.status));
  // These members exist for a replaced file only; a reader has to look at "action" before it asks
  // for them.
  if (file.action == CheckedFile::Action::kReplaced) {
    object.Member("new_records", Records(file.new_bytes, file.new_record_size))
        .Member("new_record_size",
                file.new_record_size > 1 ? Number(file.new_record_size) : "null")
        .Member("new_bytes", Number(file.new_bytes));
  }
  return object.Close('}');
}

// `verdicts` must hold an entry for each step of the rung, in the same order, as BuildCheckReport
// sizes it. Files that IsReported turns down are left out, just as in the text report.
std::string Steps(const CheckedRung& rung, const std::vector<StepVerdicts>& verdicts) {
  JsonList steps('[');
  for (size_t s = 0; s < rung.steps.size(); ++s) {
    const CheckedStep& step = rung.steps[s];
    JsonList files('[');
    for (const CheckedFile& file : step.files) {
      if (IsReported(file)) files.Item(File(file));
    }
    JsonList object('{');
    object.Member("step", JsonString(step.name))
        .Member("after_stamp", Bool(step.after_stamp))
        .Member("files", files.Close(']'))
        .Member("output", Strings(step.output))
        .Member("warnings", Strings(verdicts[s].warnings))
        .Member("failures", Strings(verdicts[s].failures));
    steps.Item(object.Close('}'));
  }
  return steps.Close(']');
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      quoted += "\\u00";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string CheckJson(const CheckObserver& run, const CheckedBoard& board,
                      const CheckReport& report) {
  JsonList board_object('{');
  board_object.Member("root", JsonString(board.root))
      .Member("header_loaded", Bool(board.header_loaded))
      .Member("data_version", JsonString(board.data_version))
      .Member("root_directory", JsonString(board.root_directory))
      .Member("data_directory", JsonString(board.data_directory))
      .Member("journal_found", Bool(board.journal_found))
      .Member("restore_unfinished", Bool(board.restore_found));

  const std::vector<CheckedRung>& rungs = run.rungs();
  JsonList rung_list('[');
  // Entry 0 is what the run did before its first rung; it goes out as "start" below, so the list
  // of rungs begins at 1. The same index picks the rung's verdicts.
  for (size_t r = 1; r < rungs.size(); ++r) {
    JsonList rung('{');
    rung.Member("rung", Number(static_cast<uint64_t>(rungs[r].rung)))
        .Member("from", JsonString(rungs[r].from))
        .Member("to", JsonString(rungs[r].to))
        .Member("stamped", Bool(rungs[r].stamped))
        .Member("steps", Steps(rungs[r], report.steps[r]));
    rung_list.Item(rung.Close('}'));
  }

  JsonList space('[');
  for (const CheckedSpace& counted : run.space()) {
    JsonList object('{');
    // Free space that could not be found out is null, so that it is not mistaken for a full disk
    // with 0 bytes free.
    object.Member("directory", JsonString(counted.directory))
        .Member("block_size", Number(counted.block_size))
        .Member("free", counted.free_known ? Number(counted.free) : "null")
        .Member("peak", Number(counted.peak))
        .Member("peak_rung", Number(static_cast<uint64_t>(counted.peak_rung)));
    space.Item(object.Close('}'));
  }

  JsonList predicted('{');
  // The whole output stands here as one string, next to the lines listed under each step. The exit
  // statuses bypass Number, which takes unsigned values and would turn a negative one into a huge
  // number.
  predicted.Member("output", JsonString(run.output()))
      .Member("exit_status", std::to_string(report.exit_status))
      .Member("strict_exit_status", std::to_string(report.strict_exit_status))
      .Member("data_version", JsonString(report.final_version));

  JsonList verdict('{');
  verdict.Member("ok", Bool(report.ok))
      .Member("text", JsonString(report.verdict))
      .Member("stops_at_rung", report.stops_at_rung == 0
                                   ? std::string("null")
                                   : Number(static_cast<uint64_t>(report.stops_at_rung)));

  JsonList document('{');
  document.Member("board", board_object.Close('}'))
      .Member("start", Steps(rungs.front(), report.steps.front()))
      .Member("rungs", rung_list.Close(']'))
      .Member("warnings", Strings(report.warnings))
      .Member("failures", Strings(report.failures))
      .Member("space", space.Close(']'))
      .Member("assumptions", Strings(report.assumptions))
      .Member("predicted", predicted.Close('}'))
      .Member("verdict", verdict.Close('}'));
  return document.Close('}') + "\n";
}

}  // namespace vantor
