/*
 * Forwards a run's notes to one listener, or drops them when none is installed. The pointer is not
 * owned and is shared by all threads, so the listener must outlive the notes sent to it or be
 * uninstalled with null first.
 */
#include "fileio/run_notes.h"

namespace vantor {
namespace {

RunNotes* installed_notes = nullptr;

}  // namespace

void SetRunNotes(RunNotes* notes) { installed_notes = notes; }

RunNotes* CurrentRunNotes() { return installed_notes; }

void NoteRungBegins(int rung, std::string_view from, std::string_view to) {
  if (installed_notes != nullptr) installed_notes->RungBegins(rung, from, to);
}

void NoteStepBegins(std::string_view step) {
  if (installed_notes != nullptr) installed_notes->StepBegins(step);
}

void NoteRecordSize(std::string_view name, uint32_t record_size) {
  if (installed_notes != nullptr) installed_notes->RecordSize(name, record_size);
}

void NoteTextsCut(std::string_view name, uint64_t count) {
  // A zero count is dropped here, so callers can pass their totals untested.
  if (installed_notes != nullptr && count != 0) installed_notes->TextsCut(name, count);
}

void NoteFragmentDropped(std::string_view name, uint64_t bytes) {
  if (installed_notes != nullptr && bytes != 0) installed_notes->FragmentDropped(name, bytes);
}

}  // namespace vantor
