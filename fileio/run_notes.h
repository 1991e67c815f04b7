// What a run tells about itself beyond its output, for a listener that
// wants to know: the dry run's report. A run without a listener pays one
// test per note.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor {

class RunNotes {
 public:
  virtual ~RunNotes() = default;
  // A rung of the ladder begins: `rung` 1..4 from version `from` to `to`.
  virtual void RungBegins(int rung, std::string_view from, std::string_view to) = 0;
  // A step of the rung begins, named as the report names it ("user
  // records"); also "recovery" before an interrupted run's journal is
  // acted on, and "commit" before the A39 batch is put in place.
  virtual void StepBegins(std::string_view step) = 0;
  // The file `name` is opened or created as records of `record_size` bytes.
  virtual void RecordSize(std::string_view name, uint32_t record_size) = 0;
  // Reading `name`, the step met `count` counted texts longer than the
  // fields they go to, which are cut.
  virtual void TextsCut(std::string_view name, uint64_t count) = 0;
  // `name` ends in `bytes` bytes that make no whole record; the new file
  // does not hold them.
  virtual void FragmentDropped(std::string_view name, uint64_t bytes) = 0;
};

// Installs `notes` (not owned) for the rest of the run; null: none.
void SetRunNotes(RunNotes* notes);
// The listener, or null: a step that would have to work for a note (count
// cut texts) asks first.
RunNotes* CurrentRunNotes();

void NoteRungBegins(int rung, std::string_view from, std::string_view to);
void NoteStepBegins(std::string_view step);
void NoteRecordSize(std::string_view name, uint32_t record_size);
void NoteTextsCut(std::string_view name, uint64_t count);
void NoteFragmentDropped(std::string_view name, uint64_t bytes);

}  // namespace vantor
