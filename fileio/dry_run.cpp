#include "fileio/dry_run.h"

#include <algorithm>
#include <span>

#include "fileio/io_status.h"
#include "fileio/run_notes.h"
#include "fileio/whole_files.h"
#include "platform/temporary_directory.h"
#include "fileio/config_header.h"
#include "util/bytes.h"

namespace vantor {
namespace {

bool NotFound(PlatformStatus status) {
  return status == kStatusFileNotFound || status == kStatusPathNotFound;
}

}  // namespace

bool IsReported(const CheckedFile& file) {
  if (file.gone && !file.existed) return false;
  return !(file.action == CheckedFile::Action::kCreated && file.gone);
}

std::string StampIn(const std::string& config) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(config.data());
  return std::string(CountedText(std::span<const uint8_t>(bytes, config.size()),
                                 kDataVersionCapacity));
}

// The version the overlay holds in "vantor.dat"; empty: no such file.
std::string StampNow(OverlayEnv& overlay) {
  std::string config;
  if (!overlay.Contents(kConfigFileName, &config)) return {};
  return StampIn(config);
}

int RunOnOverlay(CheckObserver& observer, const std::function<int()>& run) {
  Env& board = CurrentEnv();
  OverlayEnv overlay(board, &SystemEnvInstance(), TemporaryDirectory());
  observer.overlay_ = &overlay;
  observer.rungs_.assign(1, CheckedRung{});
  observer.latest_.clear();
  observer.rungs_.back().steps.emplace_back();
  overlay.listener = [&observer](const OverlayEvent& event) { observer.Event(event); };
  SetEnv(&overlay);
  SetRunNotes(&observer);
  const int status = run();
  // A failure the run left unread would silence what is written next.
  IoResult();
  observer.Finish();
  SetRunNotes(nullptr);
  SetEnv(&board == &SystemEnvInstance() ? nullptr : &board);
  observer.overlay_ = nullptr;
  for (CheckedSpace& space : observer.space_) space.directory = AbsoluteName(space.directory);
  return status;
}

CheckedFile* CheckObserver::Latest(const std::string& name, CheckedStep** step) {
  const auto found = latest_.find(name);
  if (found == latest_.end()) return nullptr;
  CheckedStep& in = rungs_[found->second.rung].steps[found->second.step];
  if (step != nullptr) *step = &in;
  return &in.files[found->second.file];
}

CheckedFile& CheckObserver::Entry(CheckedStep& step, const std::string& name) {
  CheckedStep* latest_step = nullptr;
  CheckedFile* latest = Latest(name, &latest_step);
  if (latest != nullptr && latest_step == &step) return *latest;
  // An older entry of an earlier step, which a rename into the step that
  // made its file may find; the current step's entries are all the newest.
  if (&step != &Current()) {
    const auto older = std::find_if(step.files.begin(), step.files.end(),
                                    [&](const CheckedFile& file) { return file.name == name; });
    if (older != step.files.end()) return *older;
  }
  // Entries are made in the current step, or in the step a renamed file
  // came from; the index follows the newest.
  size_t rung = rungs_.size() - 1;
  size_t index = rungs_[rung].steps.size() - 1;
  for (size_t r = rungs_.size(); r-- > 0;) {
    for (size_t s = rungs_[r].steps.size(); s-- > 0;) {
      if (&rungs_[r].steps[s] == &step) {
        rung = r;
        index = s;
        r = 0;
        break;
      }
    }
  }
  CheckedFile& file = step.files.emplace_back();
  file.name = name;
  latest_[name] = {rung, index, step.files.size() - 1};
  return file;
}

void CheckObserver::TakeOutput(const std::string& text) {
  output_ += text;
  partial_line_ += text;
  for (size_t end = partial_line_.find('\n'); end != std::string::npos;
       end = partial_line_.find('\n')) {
    Current().output.push_back(partial_line_.substr(0, end));
    partial_line_.erase(0, end + 1);
  }
}

void CheckObserver::Opened(const OverlayEvent& event) {
  using Action = CheckedFile::Action;
  CheckedFile& file = Entry(Current(), event.name);
  const bool create = event.kind == OverlayEvent::Kind::kCreated;
  if (event.status != kStatusOk) {
    // A name that is not there stays missing unless the step opens it
    // later; a refusal is kept with the number of tries.
    if (file.opened) return;
    if (NotFound(event.status) && !create) {
      if (file.action != Action::kRefused) file.action = Action::kMissing;
      return;
    }
    file.action = Action::kRefused;
    file.status = event.status;
    file.refused_create = create;
    ++file.tries;
    return;
  }
  // An open finds a file (the board's, or one the run made before); a
  // create makes one, or empties the board's.
  if (!file.opened) {
    file.existed = event.existed;
    file.action = create && !event.existed ? Action::kCreated : Action::kRead;
  }
  file.opened = true;
  file.gone = false;
  // An existing file emptied is written anew in place.
  if (create) file.written = file.written || event.existed;
}

void CheckObserver::Closed(const OverlayEvent& event) {
  CheckedFile* file = Latest(event.name);
  if (file == nullptr) return;
  const auto size = record_sizes_.find(event.name);
  if (size != record_sizes_.end()) file->record_size = size->second;
  file->written = file->written || event.written;
  // A board file's length is the one it had before a write changed it.
  if (!(file->existed && file->written && file->bytes != 0)) file->bytes = event.length;
  if (file->action == CheckedFile::Action::kRead && file->written) {
    file->action = CheckedFile::Action::kWritten;
  }
  // The stamp: what follows belongs to no step of the rung.
  if (event.name == kConfigFileName && event.written && rungs_.back().rung != 0) {
    rungs_.back().steps.emplace_back().after_stamp = true;
  }
}

void CheckObserver::Removed(const OverlayEvent& event) {
  CheckedFile* file = Latest(event.name);
  if (file == nullptr) {
    file = &Entry(Current(), event.name);
    file->existed = true;
  }
  file->gone = true;
  if (file->existed && file->action != CheckedFile::Action::kReplaced) {
    file->action = CheckedFile::Action::kRemoved;
  }
}

void CheckObserver::Renamed(const OverlayEvent& event) {
  using Action = CheckedFile::Action;
  CheckedStep* step = nullptr;
  CheckedFile* from = Latest(event.name, &step);
  if (from == nullptr) return;
  from->gone = true;
  if (from->existed) {
    // A board file moved away is gone from its name.
    from->action = Action::kRemoved;
    return;
  }
  const uint32_t record_size = from->record_size;
  const uint64_t bytes = from->bytes;
  // The new file takes the place of the target in the step that made it:
  // the target's own entry there, or one of its own. The run may remove the
  // old name just before it renames the new file to it: that is a
  // replacement all the same.
  const CheckedFile* before = Latest(event.other);
  const bool replaces = before != nullptr && before->existed;
  const uint32_t before_record_size = replaces ? before->record_size : 0;
  const uint64_t before_bytes = replaces ? before->bytes : 0;
  CheckedFile& target = Entry(*step, event.other);
  if (replaces && !target.opened) {
    target.existed = true;
    target.record_size = before_record_size;
    target.bytes = before_bytes;
  }
  if (target.existed) {
    target.action = Action::kReplaced;
    target.new_record_size = record_size;
    target.new_bytes = bytes;
  } else {
    target.action = Action::kCreated;
    target.record_size = record_size;
    target.bytes = bytes;
  }
  target.opened = true;
  target.gone = false;
}

void CheckObserver::Linked(const OverlayEvent& event) {
  CheckedFile& link = Entry(Current(), event.other);
  link.action = CheckedFile::Action::kCreated;
  link.opened = true;
  link.gone = false;
  if (const CheckedFile* file = Latest(event.name)) {
    link.record_size = file->record_size;
    link.bytes = file->bytes;
  }
}

void CheckObserver::Event(const OverlayEvent& event) {
  using Kind = OverlayEvent::Kind;
  switch (event.kind) {
    case Kind::kOpened:
    case Kind::kCreated:
      return Opened(event);
    case Kind::kClosed:
      return Closed(event);
    case Kind::kRemoved:
      if (event.status == kStatusOk) Removed(event);
      return;
    case Kind::kRenamed:
      if (event.status == kStatusOk) Renamed(event);
      return;
    case Kind::kLinked:
      if (event.status == kStatusOk) Linked(event);
      return;
    case Kind::kOutput:
      if (!event.standard_error) TakeOutput(event.name);
      return;
    case Kind::kSpaceShort:
      Entry(Current(), event.name).space_short = true;
      return;
  }
}

void CheckObserver::EndPhase() {
  CheckedRung& rung = rungs_.back();
  if (rung.rung != 0) rung.stamped = StampNow(*overlay_) == rung.to;
  for (const OverlaySpace& counted : overlay_->Space()) {
    auto known = std::find_if(space_.begin(), space_.end(), [&](const CheckedSpace& s) {
      return s.directory == counted.directory;
    });
    if (known == space_.end()) {
      known = space_.emplace(space_.end());
      known->directory = counted.directory;
    }
    known->block_size = counted.block_size;
    known->free = counted.free_at_start;
    known->free_known = counted.free_known;
    const uint64_t peak = counted.peak > 0 ? static_cast<uint64_t>(counted.peak) : 0;
    if (peak > known->peak) {
      known->peak = peak;
      known->peak_rung = rung.rung;
    }
  }
  overlay_->ResetPeaks();
}

void CheckObserver::Finish() {
  if (!partial_line_.empty()) {
    // The run's last words had no line end.
    Current().output.push_back(partial_line_);
    partial_line_.clear();
  }
  EndPhase();
  final_version_ = StampNow(*overlay_);
}

void CheckObserver::RungBegins(int rung, std::string_view from, std::string_view to) {
  EndPhase();
  CheckedRung& begun = rungs_.emplace_back();
  begun.rung = rung;
  begun.from = from;
  begun.to = to;
  begun.steps.emplace_back();
}

void CheckObserver::StepBegins(std::string_view step) {
  rungs_.back().steps.emplace_back().name = step;
}

void CheckObserver::RecordSize(std::string_view name, uint32_t record_size) {
  record_sizes_[std::string(name)] = record_size;
}

void CheckObserver::TextsCut(std::string_view name, uint64_t count) {
  Current().losses.push_back({std::string(name), true, count});
}

void CheckObserver::FragmentDropped(std::string_view name, uint64_t bytes) {
  Current().losses.push_back({std::string(name), false, bytes});
}

}  // namespace vantor
