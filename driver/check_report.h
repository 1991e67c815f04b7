// The dry run's report: one line per finding, each led by a tag in a column
// of its own so that the report can be searched ("grep ^failure"), and a
// one-line verdict at the end.
#pragma once

#include <string>
#include <string_view>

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
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kStamp = "stamp";
inline constexpr std::string_view kJournal = "journal";
inline constexpr std::string_view kSpace = "space";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kVerdict = "verdict";
}  // namespace check_tag

enum class Severity { kNote, kWarning, kFailure };

// Writes one line of the report: `tag`, padded to its column, then `text`.
void ReportLine(std::string_view tag, std::string_view text);

class CheckReport {
 public:
  // A finding: a note is written under `note_tag`, a warning or a failure
  // under its own tag and counted.
  void Finding(Severity severity, std::string_view note_tag, std::string_view text);
  // The last line; the exit status: 0 without a failure, else 1.
  int Verdict(std::string_view what_runs) const;

  int warnings() const { return warnings_; }
  int failures() const { return failures_; }

 private:
  int warnings_ = 0;
  int failures_ = 0;
};

// "1 record" / "12 records" and the like.
std::string Counted(uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace vantor
