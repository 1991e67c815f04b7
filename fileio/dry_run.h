// The dry run: the upgrade run on an overlay platform (platform/
// overlay_env.h) that keeps every change to itself, and what it saw the
// run do, gathered as it happens from the run's notes (rungs, steps, record
// sizes, cut texts) and the overlay's events (opens, closes, renames,
// removals, output), for the report to tell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/run_notes.h"
#include "platform/overlay_env.h"

namespace vantor {

// One file as one step met it.
struct CheckedFile {
  enum class Action {
    kRead,      // opened and only read
    kWritten,   // written in place
    kReplaced,  // a new file was renamed over it
    kCreated,   // a name the board did not have
    kRemoved,   // a board file whose name the step removed
    kMissing,   // opened, and not found
    kRefused,   // the open or create was refused
  };
  std::string name;
  Action action = Action::kRead;
  // Record size the step opened it with; 0 or 1: a file of bytes.
  uint32_t record_size = 0;
  // The file's length as the step saw it (kRead, kWritten, kReplaced,
  // kRemoved) or made it (kCreated).
  uint64_t bytes = 0;
  // kReplaced: the file put in its place.
  uint32_t new_record_size = 0;
  uint64_t new_bytes = 0;
  // kRefused: the platform's answer, and how often it was tried.
  PlatformStatus status = kStatusOk;
  int tries = 0;
  bool refused_create = false;

  // Bookkeeping while the run goes on.
  bool existed = false;  // on the board before the run
  bool opened = false;
  bool written = false;
  bool gone = false;  // removed, or renamed away, by the run
  bool space_short = false;
};

// Whether the report names the file: the run's own scratch names (its
// journal, kept originals, new files renamed into place) are told by what
// they became.
bool IsReported(const CheckedFile& file);

// A step of a rung, or of the start of the run; `name` is empty for what
// happens around the steps (a rung's journal and stamp, the run's start).
struct CheckedStep {
  std::string name;
  // The part of a rung that follows its stamp.
  bool after_stamp = false;
  std::vector<CheckedFile> files;
  // Lines the run printed meanwhile, without their line ends.
  std::vector<std::string> output;
  // Texts cut and fragments dropped.
  struct Loss {
    std::string name;
    bool cut_texts = false;  // else bytes of a cut record
    uint64_t count = 0;
  };
  std::vector<Loss> losses;
};

struct CheckedRung {
  int rung = 0;  // 0: the start of the run, before any rung
  std::string from;
  std::string to;
  bool stamped = false;
  std::vector<CheckedStep> steps;
};

// The space one file system would give the run, at its highest.
struct CheckedSpace {
  std::string directory;  // absolute
  uint64_t block_size = 0;
  uint64_t free = 0;
  bool free_known = false;
  uint64_t peak = 0;
  int peak_rung = 0;  // 0: before the first rung (a recovery)
};

class CheckObserver final : public RunNotes {
 public:
  CheckObserver() = default;

  // The overlay's listener.
  void Event(const OverlayEvent& event);

  void RungBegins(int rung, std::string_view from, std::string_view to) override;
  void StepBegins(std::string_view step) override;
  void RecordSize(std::string_view name, uint32_t record_size) override;
  void TextsCut(std::string_view name, uint64_t count) override;
  void FragmentDropped(std::string_view name, uint64_t bytes) override;

  // rungs()[0] is the start of the run; the rungs climbed follow.
  const std::vector<CheckedRung>& rungs() const { return rungs_; }
  const std::vector<CheckedSpace>& space() const { return space_; }
  // The run's standard output, byte for byte.
  const std::string& output() const { return output_; }
  // The version in "vantor.dat" as the run leaves it; empty: no such file.
  const std::string& final_version() const { return final_version_; }

 private:
  CheckedStep& Current() { return rungs_.back().steps.back(); }
  // The latest entry of `name` in the run so far, or null.
  CheckedFile* Latest(const std::string& name, CheckedStep** step = nullptr);
  CheckedFile& Entry(CheckedStep& step, const std::string& name);
  void TakeOutput(const std::string& text);
  // The events, one kind each.
  void Opened(const OverlayEvent& event);
  void Closed(const OverlayEvent& event);
  void Removed(const OverlayEvent& event);
  void Renamed(const OverlayEvent& event);
  void Linked(const OverlayEvent& event);
  // The version stamped now, to tell whether the rung under way was stamped.
  void EndPhase();
  // The run has returned: the last rung's stamp and space are taken.
  void Finish();
  std::string final_version_;

  OverlayEnv* overlay_ = nullptr;
  friend int RunOnOverlay(CheckObserver& observer, const std::function<int()>& run);
  std::vector<CheckedRung> rungs_;
  std::vector<CheckedSpace> space_;
  std::map<std::string, uint32_t, std::less<>> record_sizes_;
  // Where the newest entry of each name is.
  struct Place {
    size_t rung = 0;
    size_t step = 0;
    size_t file = 0;
  };
  std::unordered_map<std::string, Place> latest_;
  std::string output_;
  std::string partial_line_;
};

// Runs `run` (the upgrade) on an overlay over the current platform, with
// a scratch file in the system's directory for temporary files, and the
// observer listening; the platform is put back before it returns. The
// run's exit status.
int RunOnOverlay(CheckObserver& observer, const std::function<int()>& run);

// The version in the counted text at the start of `config` (the bytes of
// "vantor.dat").
std::string StampIn(const std::string& config);

}  // namespace vantor
