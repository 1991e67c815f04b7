#include "driver/check_report.h"

#include <cstdint>

#include "fileio/console.h"

namespace vantor {
namespace {

constexpr size_t kTagColumn = 9;

}  // namespace

void ReportLine(std::string_view tag, std::string_view text) {
  std::string line(tag);
  line.append(line.size() < kTagColumn ? kTagColumn - line.size() : 1, ' ');
  line += text;
  ConsoleWriteLine(line);
}

void CheckReport::Finding(Severity severity, std::string_view note_tag, std::string_view text) {
  switch (severity) {
    case Severity::kNote:
      ReportLine(note_tag, text);
      return;
    case Severity::kWarning:
      ++warnings_;
      ReportLine(check_tag::kWarning, text);
      return;
    case Severity::kFailure:
      ++failures_;
      ReportLine(check_tag::kFailure, text);
      return;
  }
}

int CheckReport::Verdict(std::string_view what_runs) const {
  std::string text = failures_ == 0 ? "OK: " : "FAIL: ";
  text += what_runs;
  text += "; " + Counted(static_cast<uint64_t>(failures_), "failure", "failures") + ", " +
          Counted(static_cast<uint64_t>(warnings_), "warning", "warnings");
  ReportLine(check_tag::kVerdict, text);
  return failures_ == 0 ? 0 : 1;
}

std::string Counted(uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace vantor
