// The dry run's report, made from what the run did on the overlay: one line
// per finding, each led by a tag in a column of its own so that the report
// can be searched ("grep ^failure"), and a one-line verdict at the end. The
// same findings give the JSON document (check_json.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/dry_run.h"

namespace vantor {

// The tags, as they lead the lines.
namespace check_tag {
inline constexpr std::string_view kCheck = "check";
inline constexpr std::string_view kBoard = "board";
inline constexpr std::string_view kRung = "rung";
inline constexpr std::string_view kStep = "step";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kStamp = "stamp";
inline constexpr std::string_view kJournal = "journal";
inline constexpr std::string_view kSpace = "space";
// A line of the run's predicted standard output, as it would print it;
// "partial" is its last part when that has no line end.
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kAssume = "assume";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kVerdict = "verdict";
}  // namespace check_tag

// What the run's loaded header said, and the marks found on the board.
struct CheckedBoard {
  std::string root;  // the directory checked, absolute
  bool header_loaded = false;
  std::string data_version;
  std::string root_directory;
  std::string data_directory;
  bool journal_found = false;
  bool restore_found = false;
};

struct ReportLineText {
  std::string_view tag;
  std::string text;
};

// The warnings and failures of one step, for the JSON document.
struct StepVerdicts {
  std::vector<std::string> warnings;
  std::vector<std::string> failures;
};

struct CheckReport {
  std::vector<ReportLineText> lines;  // the whole report, the verdict last
  std::vector<std::string> warnings;
  std::vector<std::string> failures;
  std::vector<std::string> assumptions;
  // [rung][step], as CheckObserver::rungs().
  std::vector<std::vector<StepVerdicts>> steps;
  bool ok = false;
  std::string verdict;  // the verdict line's text
  int stops_at_rung = 0;  // 0: none
  int exit_status = 0;
  int strict_exit_status = 0;  // the status of the same run under --strict
  std::string final_version;
};

// The report of a run that ended with `exit_status`, and with
// `strict_exit_status` under --strict.
CheckReport BuildCheckReport(const CheckObserver& run, const CheckedBoard& board,
                             int exit_status, int strict_exit_status);

// Whether a line of the run's output tells of a failure: a step's message in
// capitals ("UNABLE TO OPEN USERS.DAT"), "Error ...", "Cannot ...", the scan
// step's "An error occured during conversion." (the two lines after it say
// what to do), a refusal that changed nothing.
bool IsTroubleLine(std::string_view line);

// `tag`, padded to its column, then `text`.
std::string TaggedLine(std::string_view tag, std::string_view text);
// Writes one line of the report.
void ReportLine(std::string_view tag, std::string_view text);

// "1 record" / "12 records" and the like.
std::string Counted(uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace vantor
