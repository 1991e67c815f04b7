/*
 * Reads the state of the board in the current directory and prints it as lines or as JSON.
 * RunStatus fills one BoardStatus and hands it to PrintLines or PrintJson, so both forms tell the
 * same facts. Acting as the board's owner comes before the first read, and the version is read
 * before the rungs and the journal's outcome, which depend on it. A failed change of owner or an
 * unreadable version gives 1; an interrupted upgrade or restore is only reported and still gives
 * 0.
 */
#include "driver/board_status.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver/check_json.h"
#include "driver/upgrade_driver.h"
#include "fileio/board_owner.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"

namespace vantor {
namespace {

// `journal` and `restore_directory` count only while the flag before each is true; the printers
// test the flag first.
struct BoardStatus {
  std::string version;
  std::vector<std::string> rungs;  // "from -> to", in the order they are climbed
  bool journal_present = false;
  JournalInspection journal;
  bool restore_present = false;
  std::string restore_directory;
};

// What the next run does with the journal, as its recovery decides it.
std::string NextRunAction(const BoardStatus& status) {
  using State = JournalInspection::State;
  switch (status.journal.state) {
    case State::kNone:
    case State::kTorn:
    case State::kNotArmed:
      return "remove it: the interrupted run had changed nothing";
    case State::kFinishing:
      return "remove the files it kept: the rung had ended without its stamp";
    case State::kArmed:
    case State::kRollingBack:
      // In both states the outcome turns on whether the rung was stamped. The version is handed
      // over as a function, which here returns the one already read, so the answer fits the
      // version printed beside it.
      if (RecoveryKeepsStampedRung(status.journal, [&] { return status.version; })) {
        return "remove the files it kept: the rung had been stamped";
      }
      return "roll the rung back";
    case State::kCannotAct:
      break;
  }
  return "refuse to act on it: " + status.journal.reason;
}

std::string Rungs(const BoardStatus& status) {
  // This test has to come first: a board that is up to date has an empty rung list too, and would
  // otherwise be called an unknown version.
  if (status.version == kLatestVersion) return "none, up to date";
  if (status.rungs.empty()) return "none, unknown version";
  std::string text;
  for (const std::string& rung : status.rungs) text += (text.empty() ? "" : ", ") + rung;
  return text;
}

void PrintLines(const BoardStatus& status) {
  std::string text = "Data file version.............: v" + status.version + "\n" +
                     "Latest data file revision is..: v" + kLatestVersion + "\n" +
                     "Rungs to climb................: " + Rungs(status) + "\n" +
                     "Interrupted upgrade...........: ";
  if (!status.journal_present) {
    text += "none\n";
  } else {
    const std::string between = status.journal.from.empty()
                                    ? std::string()
                                    : " from v" + status.journal.from + " to v" + status.journal.to;
    text += std::string(kJournalFileName) + between + "; the next run will " +
            NextRunAction(status) + "\n";
  }
  text += "Unfinished restore............: ";
  if (!status.restore_present) {
    text += "none\n";
  } else if (status.restore_directory.empty()) {
    text += std::string(kRestoreMarkerName) + " names no backup; run --restore DIR again\n";
  } else {
    text += "from " + status.restore_directory + "; run --restore " + status.restore_directory +
            " again\n";
  }
  ConsoleWrite(text);
}

void PrintJson(const BoardStatus& status) {
  JsonList rungs('[');
  for (const std::string& rung : status.rungs) rungs.Item(JsonString(rung));
  JsonList journal('{');
  journal.Member("present", JsonBool(status.journal_present));
  if (status.journal_present) {
    journal.Member("from", JsonString(status.journal.from))
        .Member("to", JsonString(status.journal.to))
        .Member("next_run", JsonString(NextRunAction(status)));
  }
  JsonList restore('{');
  // Three cases stay apart for a script: null for no marker, an empty string for a marker that
  // names no backup, and otherwise the directory to restore from.
  restore.Member("present", JsonBool(status.restore_present))
      .Member("directory", status.restore_present ? JsonString(status.restore_directory)
                                                  : std::string("null"));
  JsonList object('{');
  object.Member("data_version", JsonString(status.version))
      .Member("latest", JsonString(kLatestVersion))
      .Member("up_to_date", JsonBool(status.version == kLatestVersion))
      .Member("known_version", JsonBool(FirstRungFor(status.version) != 0 ||
                                        status.version == kLatestVersion))
      .Member("rungs_to_climb", rungs.Close(']'))
      .Member("journal", journal.Close('}'))
      .Member("restore", restore.Close('}'));
  ConsoleWrite(object.Close('}') + "\n");
}

// A symbolic link counts by its name alone, so one that IsExistingFile turns down is still
// reported.
bool NameIsThere(const char* name) { return IsExistingFile(name) || IsSymbolicLinkName(name); }

}  // namespace

int RunStatus(bool json) {
  // As the other actions do: the board's owner reads what it can read.
  const BoardOwnership ownership = ActAsBoardOwner(kConfigFileName);
  if (ownership.status != kStatusOk) {
    ConsoleWriteLine("Cannot run as " + DescribeUser(ownership.became) + ", the owner of the board");
    return 1;
  }
  BoardStatus status;
  if (!ReadStampedVersion(&status.version)) {
    ConsoleWriteLine(IsExistingFile(kConfigFileName)
                         ? "Error reading VANTOR.DAT, the file is damaged"
                         : "Error opening VANTOR.DAT run this in root Vantor directory");
    return 1;
  }
  // None for a version that no rung knows (0) or that is the latest.
  const int first = FirstRungFor(status.version);
  // Rung n leads from entry n - 1 of the ladder to entry n, so a first rung of 3 starts with entry
  // 2 -> entry 3. The lower bound of 1 keeps n - 1 from going below the table; the test of `first`
  // keeps the loop from running at all when no rung fits.
  for (int rung = std::max(first, 1); first != 0 && rung <= kRungCount; ++rung) {
    status.rungs.push_back(std::string(kLadderVersions[static_cast<size_t>(rung) - 1]) + " -> " +
                           std::string(kLadderVersions[static_cast<size_t>(rung)]));
  }
  status.journal_present = NameIsThere(kJournalFileName);
  if (status.journal_present) status.journal = InspectJournal(PlannableInRung);
  status.restore_present = RestoreUnfinished(&status.restore_directory);
  if (json) {
    PrintJson(status);
  } else {
    PrintLines(status);
  }
  return 0;
}

}  // namespace vantor
