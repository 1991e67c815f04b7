#include "driver/check_run.h"

#include <string>

#include "fileio/dry_run.h"
#include "driver/check_json.h"
#include "driver/check_report.h"
#include "driver/upgrade_driver.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"
#include "fileio/whole_files.h"

namespace vantor {
namespace {

bool NameIsThere(const char* name) { return IsExistingFile(name) || IsSymbolicLinkName(name); }

void WriteReport(CheckFormat format, const CheckObserver& run, const CheckedBoard& board,
                 const CheckReport& report) {
  if (format == CheckFormat::kJson) {
    ConsoleWrite(CheckJson(run, board, report));
    return;
  }
  std::string text;
  for (size_t i = 0; i < report.lines.size(); ++i) {
    const ReportLineText& line = report.lines[i];
    // The summary: the first line, the warnings, the failures, the verdict.
    if (format == CheckFormat::kSummary && i != 0 && line.tag != check_tag::kWarning &&
        line.tag != check_tag::kFailure && line.tag != check_tag::kVerdict) {
      continue;
    }
    text += TaggedLine(line.tag, line.text);
    text += '\n';
  }
  ConsoleWrite(text);
}

}  // namespace

int RunCheck(CheckFormat format, PredictedRun* predicted) {
  CheckedBoard board;
  board.root = AbsoluteName(".");
  board.journal_found = NameIsThere(kJournalFileName);
  board.restore_found = NameIsThere(kRestoreMarkerName);

  auto take_header = [&board] {
    board.header_loaded = true;
    board.data_version = DataVersion();
    board.root_directory = SystemPath();
    board.data_directory = DataPath();
    return true;
  };
  // The very run of the upgrade, on a platform that keeps every change to
  // itself; its output, exit status and last stamp are the prediction. The
  // header is taken where the bare run calls nothing, at a point that
  // changes nothing: once it is loaded.
  CheckObserver run;
  int strict_exit_status = 0;
  const int exit_status =
      RunOnOverlay(run, [&] { return UpgradeDriver(take_header, &strict_exit_status); });
  // A run that stopped before that point may still have loaded it.
  if (!board.header_loaded && !DataVersion().empty()) take_header();

  const CheckReport report = BuildCheckReport(run, board, exit_status, strict_exit_status);
  if (predicted != nullptr) {
    predicted->output = run.output();
    predicted->exit_status = exit_status;
    predicted->strict_exit_status = strict_exit_status;
    predicted->data_version = report.final_version;
  }
  WriteReport(format, run, board, report);
  return report.ok ? 0 : 1;
}

}  // namespace vantor
