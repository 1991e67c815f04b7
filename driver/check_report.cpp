/*
 * Turns what a dry run observed into a report of tagged lines, warnings, failures and one verdict.
 * A Builder walks the rungs and their steps in the order they ran, then judges the disk space, and
 * forms the verdict last, because that needs the counts and the first trouble gathered on the way.
 * Whether the run succeeded is settled before the walk starts, and it decides if a trouble line or
 * a refused file counts as a failure or as a warning. The lines are only collected here;
 * ReportLine is the separate way to print one.
 */
#include "driver/check_report.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "driver/upgrade_driver.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"
#include "fileio/whole_files.h"

namespace vantor {
namespace {

constexpr size_t kTagColumn = 9;

// Free space within this share of the peak (or 64 blocks) is too close to
// promise anything: another writer could take it first.
constexpr uint64_t kSpaceMarginDivisor = 10;
constexpr uint64_t kSpaceMarginBlocks = 64;

// A status without words of its own keeps its number in the text, so that it can still be looked
// up.
std::string Reason(PlatformStatus status) {
  switch (status) {
    case kStatusAccessDenied:
      return "locked by another program, or no permission";
    case kStatusFileNotFound:
    case kStatusPathNotFound:
      return "not found";
    case kStatusWriteProtected:
      return "read-only file system";
    case kStatusNotPlainFile:
      return "a directory, a link or no plain file";
    case kStatusNoPermission:
      return "no permission";
    case kStatusWriteFailed:
      return "the disk is full";
    default:
      return "status " + std::to_string(status);
  }
}

// Bytes beyond the last whole record are named too: 1000 bytes in records of 300 give "3 records
// of 300 bytes and 100 bytes". A record size of 0 or 1 means plain bytes and never reaches the
// division.
std::string Sized(uint64_t bytes, uint32_t record_size) {
  if (record_size <= 1) return Counted(bytes, "byte", "bytes");
  std::string text = Counted(bytes / record_size, "record", "records") + " of " +
                     std::to_string(record_size) + " bytes";
  if (bytes % record_size != 0) text += " and " + Counted(bytes % record_size, "byte", "bytes");
  return text;
}

std::string RungName(const CheckedRung& rung) {
  return "rung " + std::to_string(rung.rung) + " (" + rung.from + " -> " + rung.to + ")";
}

// Serves for one report: Build appends to `report_` and does not empty it first, so a second call
// would repeat the lines. The run and the board are held by reference and must outlive the
// Builder.
class Builder {
 public:
  Builder(const CheckObserver& run, const CheckedBoard& board, int exit_status,
          int strict_exit_status)
      : run_(run), board_(board) {
    report_.exit_status = exit_status;
    report_.strict_exit_status = strict_exit_status;
    report_.final_version = run.final_version();
    // Success takes both the latest version in the data and exit status 0; the strict status has
    // no say in it. The value is fixed before any line is built, since Step relies on it.
    report_.ok = report_.final_version == kLatestVersion && exit_status == 0;
  }
  CheckReport Build();

 private:
  void Line(std::string_view tag, std::string text) {
    report_.lines.push_back({tag, std::move(text)});
  }
  // Each warning goes to the printed lines, to the list for the whole run and, when `step` is
  // given, to that step's own list. A null `step` marks a finding that belongs to no single step,
  // such as one about disk space.
  void Warning(StepVerdicts* step, const std::string& text) {
    Line(check_tag::kWarning, text);
    report_.warnings.push_back(text);
    if (step != nullptr) step->warnings.push_back(text);
  }
  // Spreads its text as Warning does and also remembers the first one, which Verdict gives as the
  // reason when the run printed no trouble line.
  void Failure(StepVerdicts* step, const std::string& text) {
    Line(check_tag::kFailure, text);
    report_.failures.push_back(text);
    if (step != nullptr) step->failures.push_back(text);
    if (first_failure_.empty()) first_failure_ = text;
  }
  void Board();
  void Step(const CheckedRung& rung, const CheckedStep& step, StepVerdicts* verdicts);
  void File(const CheckedFile& file, const CheckedStep& step, int rung_number, bool step_failed,
            StepVerdicts* verdicts);
  // An open or create the board refused: told once a rung, as a failure
  // in a step that failed and as a warning otherwise.
  void Refused(const CheckedFile& file, bool step_failed, StepVerdicts* verdicts);
  void Space();
  void Verdict();

  const CheckObserver& run_;
  const CheckedBoard& board_;
  CheckReport report_;
  // The first line of the run that tells why it stops.
  std::string first_trouble_;
  std::string first_failure_;
  // Holds whole texts, not file names, so a file refused again for another reason is told again.
  // Build empties it at the start of each rung.
  std::set<std::string> refusals_told_;
};

// Adds plain lines only: a leftover journal or restore is shown here but does not raise the count
// of warnings. Without a loaded header the version and the directories are left out.
void Builder::Board() {
  Line(check_tag::kCheck, "a dry run of vantor-upgrade " + std::string(kLatestVersion) + " in " +
                              board_.root + "; nothing is changed");
  if (board_.header_loaded) {
    std::string text = std::string(kConfigFileName) + ": data version \"" + board_.data_version +
                       "\"";
    Line(check_tag::kBoard, text);
    Line(check_tag::kBoard, "root directory \"" + board_.root_directory + "\", data directory \"" +
                                board_.data_directory + "\"");
  }
  if (board_.journal_found) {
    Line(check_tag::kJournal, std::string(kJournalFileName) +
                                  ": left by an interrupted run; the upgrade acts on it first");
  }
  if (board_.restore_found) {
    Line(check_tag::kBoard,
         std::string(kRestoreMarkerName) + ": an interrupted restore is not finished");
  }
}

// Cases that have no line to add leave the switch with break, not return, so that the note on
// missing space below is still reached for them.
void Builder::File(const CheckedFile& file, const CheckedStep& step, int rung_number,
                   bool step_failed, StepVerdicts* verdicts) {
  using Action = CheckedFile::Action;
  if (!IsReported(file)) return;
  const std::string& name = file.name;
  switch (file.action) {
    case Action::kRead:
      // What a rung reads before its steps (to plan and keep its files) the
      // steps read again.
      if (step.name.empty() && !step.after_stamp && rung_number != 0) break;
      Line(check_tag::kRead, name + ": " + Sized(file.bytes, file.record_size));
      break;
    case Action::kWritten:
      // Its stamp has a line of its own.
      if (name == kConfigFileName) break;
      Line(check_tag::kWrite,
           name + ": " + Sized(file.bytes, file.record_size) + ", rewritten in place");
      break;
    case Action::kReplaced:
      Line(check_tag::kWrite, name + ": " + Sized(file.bytes, file.record_size) +
                                  ", replaced by " + Sized(file.new_bytes, file.new_record_size));
      break;
    case Action::kCreated:
      Line(check_tag::kCreate, name + ": " + Sized(file.bytes, file.record_size));
      break;
    case Action::kRemoved:
      Line(check_tag::kRemove, name + ": " + Sized(file.bytes, file.record_size) + ", removed");
      break;
    case Action::kMissing: {
      std::string text = name + ": not found";
      // The last line the step printed is added so that the reader sees how the run took the
      // missing file.
      if (!step.output.empty()) text += "; the step then printed \"" + step.output.back() + "\"";
      Line(check_tag::kMissing, text);
      break;
    }
    case Action::kRefused:
      Refused(file, step_failed, verdicts);
      break;
  }
  if (file.space_short) {
    // Comes as an extra line after the file's own, whatever was done to the file; it adds no
    // warning by itself.
    Line(check_tag::kSpace, name + ": a write here would not fit in the free space");
  }
}

// The reason is picked in order: a directory under that name wins over the status, then a create
// that was denied is put down to a taken name or a missing permission, and only then does the
// status speak for itself. The board is looked at while the report is built, so it has to be in
// the state the dry run met.
void Builder::Refused(const CheckedFile& file, bool step_failed, StepVerdicts* verdicts) {
  const std::string& name = file.name;
  // A directory in a file's place refuses as a held file does; the
  // board tells which.
  const DirectoryState state = InspectDirectory(name);
  const bool directory = state != DirectoryState::kMissing &&
                         state != DirectoryState::kNotDirectory;
  const std::string reason = directory ? "a directory stands in its place"
                             : file.refused_create && file.status == kStatusAccessDenied
                                 ? "its name is taken, or no permission"
                                 : Reason(file.status);
  const std::string text = name + ": cannot be " +
                           (file.refused_create ? "created" : "opened") + " (" + reason + ")";
  // A rung that meets a refusal before its steps (planning, keeping its
  // files) often meets it again in a step: it is told once a rung.
  if (!refusals_told_.insert(text).second) return;
  if (step_failed) {
    Failure(verdicts, text);
  } else {
    Warning(verdicts, text);
  }
  // More than one try means the run would wait for the file; this stays a warning even when the
  // refusal itself was a failure.
  if (file.tries > 1) {
    Warning(verdicts, name + ": the run would wait and try " +
                          Counted(static_cast<uint64_t>(file.tries), "time", "times") +
                          " before it gives up; another program holds it now");
  }
}

void Builder::Step(const CheckedRung& rung, const CheckedStep& step, StepVerdicts* verdicts) {
  // The stamp line goes in just before the step that follows the stamp, so the report keeps the
  // order of events. For a rung without such a step Build adds the line at the end.
  if (step.after_stamp && rung.stamped) {
    Line(check_tag::kStamp, std::string(kConfigFileName) + ": data version " + rung.to);
  }
  if (!step.name.empty()) Line(check_tag::kStep, step.name);
  // Before its steps a rung prints nothing of its own: it fails there when
  // it is not stamped.
  const bool step_failed =
      !report_.ok && (std::any_of(step.output.begin(), step.output.end(), IsTroubleLine) ||
                      (step.name.empty() && !step.after_stamp && rung.rung != 0 && !rung.stamped));
  for (const CheckedFile& file : step.files) File(file, step, rung.rung, step_failed, verdicts);
  // Lost data is a warning even in a run that succeeds, since the upgrade goes on without it. The
  // count means texts when `cut_texts` is set and otherwise the bytes left over at the end of the
  // old file.
  for (const CheckedStep::Loss& loss : step.losses) {
    Warning(verdicts, loss.name + ": " +
                          (loss.cut_texts ? Counted(loss.count, "text is", "texts are") +
                                                " longer than the field it goes to and cut"
                                          : "the last " + Counted(loss.count, "byte is",
                                                                  "bytes are") +
                                                " no whole record; the new file does not hold "
                                                "them"));
  }
  // Output without a line end at its close stopped in the middle of a line, and that line gets a
  // tag of its own.
  const bool partial = !run_.output().empty() && run_.output().back() != '\n';
  for (size_t i = 0; i < step.output.size(); ++i) {
    const std::string& line = step.output[i];
    // Compares addresses, not words, so an earlier line with the same text is not taken for the
    // last one. `partial` stands first so that the chain of back() calls is followed only when
    // there is such a line.
    const bool last = partial && &line == &run_.rungs().back().steps.back().output.back();
    Line(last ? check_tag::kPartial : check_tag::kOutput, line);
    if (!IsTroubleLine(line)) continue;
    // The first trouble line of the whole run is kept, since later ones are often only its
    // consequences.
    if (first_trouble_.empty()) first_trouble_ = line;
    if (report_.ok) {
      Warning(verdicts, "the run prints \"" + line + "\"");
    } else {
      Failure(verdicts, "the run prints \"" + line + "\"");
    }
  }
}

void Builder::Space() {
  for (const CheckedSpace& space : run_.space()) {
    // A block size of 0 would divide by zero below, so it is counted as 1.
    const uint64_t block = std::max<uint64_t>(space.block_size, 1);
    const std::string where = "file system of " + space.directory;
    std::string text = where + ": at most " +
                       Counted(space.peak, "byte", "bytes") + " (" +
                       Counted((space.peak + block - 1) / block, "block", "blocks") + " of " +
                       std::to_string(block) + " bytes) at the peak of " +
                       (space.peak_rung == 0 ? std::string("the start of the run")
                                             : "rung " + std::to_string(space.peak_rung));
    // Without a known free space the margin below has nothing to compare, so the loop moves on
    // after the warning.
    if (!space.free_known) {
      Line(check_tag::kSpace, text + ", free space unknown");
      Warning(nullptr, where + ": its free space cannot be found out; the run may find it full");
      continue;
    }
    Line(check_tag::kSpace, text + ", " + Counted(space.free, "byte", "bytes") + " free");
    // The larger of the two limits counts. With blocks of 4096 the floor is 64 * 4096 = 262144
    // bytes: a peak of 1000000 uses that floor, as its tenth is only 100000, while a peak of
    // 10000000 asks for 1000000.
    const uint64_t margin = std::max(space.peak / kSpaceMarginDivisor, kSpaceMarginBlocks * block);
    // The values are unsigned, so the peak is checked against the free space before the
    // subtraction, which would otherwise wrap to a huge number. A peak of 0 gives no warning
    // however full the disk is.
    if (space.peak != 0 && space.peak <= space.free && space.free - space.peak < margin) {
      Warning(nullptr, where + ": only " +
                           Counted(space.free - space.peak, "byte", "bytes") +
                           " would be left free at the peak; a program that writes there "
                           "before the upgrade runs could make it fail");
    }
  }
}

// Adds the failures that concern the whole run first and builds the verdict text from them
// afterwards. A Warning or Failure added after the counts are taken would be missing from the
// verdict.
void Builder::Verdict() {
  const std::vector<CheckedRung>& rungs = run_.rungs();
  const CheckedRung* stopped = nullptr;
  // Finds the first rung without a stamp; entry 0 is the start of the run, which is no rung.
  for (size_t i = 1; i < rungs.size() && stopped == nullptr; ++i) {
    if (!rungs[i].stamped) stopped = &rungs[i];
  }
  if (stopped != nullptr) {
    Failure(nullptr, RungName(*stopped) + ": not stamped; the data version stays " +
                         stopped->from);
    report_.stops_at_rung = stopped->rung;
  }
  // Covers a run that ended before its first rung or between two rungs: no rung is left unstamped,
  // yet the data is not at the latest version. An empty version means that no vantor.dat would be
  // left.
  if (stopped == nullptr && !report_.ok && report_.final_version != kLatestVersion) {
    Failure(nullptr, report_.final_version.empty()
                         ? std::string("the run would leave no vantor.dat")
                         : "the run would leave the data version at \"" +
                               report_.final_version + "\"");
  }
  if (report_.exit_status != 0) {
    Failure(nullptr, "the run would end with exit status " + std::to_string(report_.exit_status));
  }
  Line(check_tag::kAssume, report_.assumptions.front());
  Line(check_tag::kResult,
       "exit status " + std::to_string(report_.exit_status) + ", data version " +
           (report_.final_version.empty() ? std::string("none (no vantor.dat)")
                                          : report_.final_version) +
           ", exit status with --strict " + std::to_string(report_.strict_exit_status));

  const std::string counts =
      "; " + Counted(report_.failures.size(), "failure", "failures") + ", " +
      Counted(report_.warnings.size(), "warning", "warnings");
  // Entry 0 is always expected to be there; with an empty list the unsigned subtraction would
  // wrap. Four entries mean three rungs.
  const size_t climbed = rungs.size() - 1;
  if (report_.ok) {
    report_.verdict = climbed == 0 ? "OK: the data files are up to date; the upgrade has nothing to do"
                                   : "OK: the upgrade would climb " +
                                         Counted(climbed, "rung", "rungs") + " to " +
                                         kLatestVersion;
  } else {
    // The run's own words are preferred. The fallback is never empty here: a run that is not ok
    // missed the latest version or has a non-zero exit status, and each of these has added a
    // failure above.
    const std::string why = !first_trouble_.empty() ? first_trouble_ : first_failure_;
    // The latest version with a failing exit status is told apart first, because nothing is left
    // to climb then and "would not reach" would be wrong.
    if (report_.final_version == kLatestVersion) {
      report_.verdict = "FAIL: the upgrade would reach " + std::string(kLatestVersion) +
                        " but end with exit status " + std::to_string(report_.exit_status) +
                        ": " + why;
    } else if (stopped != nullptr) {
      report_.verdict = "FAIL: the upgrade would not reach " + std::string(kLatestVersion) +
                        "; it stops at rung " + std::to_string(stopped->rung) + " (" +
                        stopped->from + " -> " + stopped->to + "): " + why;
    } else {
      report_.verdict = "FAIL: the upgrade would not reach " + std::string(kLatestVersion) +
                        "; it stops " +
                        (climbed == 0 ? std::string("before its first rung")
                                      : "after " + RungName(rungs.back())) +
                        ": " + why;
    }
  }
  report_.verdict += counts;
  Line(check_tag::kVerdict, report_.verdict);
}

CheckReport Builder::Build() {
  report_.assumptions.push_back(
      "no other program takes a lock on these files or uses disk space before the upgrade runs");
  Board();
  const std::vector<CheckedRung>& rungs = run_.rungs();
  // The lists of verdicts get the same shape as the rungs and steps of the run, and CheckJson
  // reads them by the same indexes. Each list has its full size before a pointer into it goes to
  // Step, so the pointer holds for the whole call.
  report_.steps.resize(rungs.size());
  for (size_t r = 0; r < rungs.size(); ++r) {
    const CheckedRung& rung = rungs[r];
    report_.steps[r].resize(rung.steps.size());
    refusals_told_.clear();
    if (rung.rung != 0) {
      Line(check_tag::kRung, std::to_string(rung.rung) + ": " + rung.from + " -> " + rung.to);
    }
    bool stamp_told = false;
    for (size_t s = 0; s < rung.steps.size(); ++s) {
      // Set before the call because Step itself writes the stamp line for such a step; the test
      // after the loop then does not write it again.
      stamp_told = stamp_told || rung.steps[s].after_stamp;
      Step(rung, rung.steps[s], &report_.steps[r][s]);
    }
    if (rung.rung != 0 && rung.stamped && !stamp_told) {
      Line(check_tag::kStamp, std::string(kConfigFileName) + ": data version " + rung.to);
    }
  }
  Space();
  Verdict();
  return report_;
}

}  // namespace

// The match is on the exact words, capitals included, so a message reworded where it is printed
// has to be reworded here too, or it no longer counts as trouble. "Error replacing ..." from the
// batch commit, for one, is caught by its start, while the second list is looked for anywhere in
// the line.
bool IsTroubleLine(std::string_view line) {
  static constexpr std::string_view kStarts[] = {"Error ", "Cannot ", "An interrupted restore",
                                                  "Interrupted by ", "Another upgrade is running"};
  // The scan step's failure follows its title on the same line.
  static constexpr std::string_view kParts[] = {"UNABLE TO ", "CANNOT ", "Unable to ",
                                                 "An error occured", "; nothing was changed"};
  for (std::string_view start : kStarts) {
    if (line.starts_with(start)) return true;
  }
  return std::any_of(std::begin(kParts), std::end(kParts), [&](std::string_view part) {
    return line.find(part) != std::string_view::npos;
  });
}

CheckReport BuildCheckReport(const CheckObserver& run, const CheckedBoard& board,
                             int exit_status, int strict_exit_status) {
  return Builder(run, board, exit_status, strict_exit_status).Build();
}

// Pads the tag so that texts line up: a tag of 5 characters gets 4 blanks. A tag that fills the
// column or runs past it still gets one, so that it never touches the text.
std::string TaggedLine(std::string_view tag, std::string_view text) {
  std::string line(tag);
  line.append(line.size() < kTagColumn ? kTagColumn - line.size() : 1, ' ');
  line += text;
  return line;
}

void ReportLine(std::string_view tag, std::string_view text) {
  ConsoleWriteLine(TaggedLine(tag, text));
}

// Only a count of 1 takes the singular; 0 reads as "0 bytes".
std::string Counted(uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace vantor
