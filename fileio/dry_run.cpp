#include "fileio/dry_run.h"

#include <algorithm>
#include <span>

#include "fileio/io_status.h"
#include "fileio/run_notes.h"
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
  return status;
}

CheckedFile* CheckObserver::Latest(const std::string& name, CheckedStep** step) {
  for (auto rung = rungs_.rbegin(); rung != rungs_.rend(); ++rung) {
    for (auto s = rung->steps.rbegin(); s != rung->steps.rend(); ++s) {
      for (auto file = s->files.rbegin(); file != s->files.rend(); ++file) {
        if (file->name != name) continue;
        if (step != nullptr) *step = &*s;
        return &*file;
      }
    }
  }
  return nullptr;
}

CheckedFile& CheckObserver::Entry(CheckedStep& step, const std::string& name) {
  for (CheckedFile& file : step.files) {
    if (file.name == name) return file;
  }
  CheckedFile& file = step.files.emplace_back();
  file.name = name;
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

void CheckObserver::Event(const OverlayEvent& event) {
  using Kind = OverlayEvent::Kind;
  using Action = CheckedFile::Action;
  switch (event.kind) {
    case Kind::kOpened:
    case Kind::kCreated: {
      CheckedFile& file = Entry(Current(), event.name);
      const bool create = event.kind == Kind::kCreated;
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
      return;
    }
    case Kind::kClosed: {
      CheckedFile* file = Latest(event.name);
      if (file == nullptr) return;
      const auto size = record_sizes_.find(event.name);
      if (size != record_sizes_.end()) file->record_size = size->second;
      file->written = file->written || event.written;
      // A board file's length is the one it had before a write changed it.
      if (!(file->existed && file->written && file->bytes != 0)) file->bytes = event.length;
      if (file->action == Action::kRead && file->written) file->action = Action::kWritten;
      // The stamp: what follows belongs to no step of the rung.
      if (event.name == kConfigFileName && event.written && rungs_.back().rung != 0) {
        CheckedStep& after = rungs_.back().steps.emplace_back();
        after.after_stamp = true;
      }
      return;
    }
    case Kind::kRemoved: {
      if (event.status != kStatusOk) return;
      CheckedFile* file = Latest(event.name);
      if (file == nullptr) {
        file = &Entry(Current(), event.name);
        file->existed = true;
      }
      file->gone = true;
      if (file->existed && file->action != Action::kReplaced) file->action = Action::kRemoved;
      return;
    }
    case Kind::kRenamed: {
      if (event.status != kStatusOk) return;
      CheckedStep* step = nullptr;
      CheckedFile* from = Latest(event.name, &step);
      if (from == nullptr) return;
      from->gone = true;
      const bool board_file = from->existed;
      const uint32_t record_size = from->record_size;
      const uint64_t bytes = from->bytes;
      if (board_file) {
        from->action = Action::kRemoved;
        return;
      }
      // The new file takes the place of the target in the step that made
      // it: the target's own entry there, or one of its own.
      // The run may remove the old name just before it renames the new
      // file to it: that is a replacement all the same.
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
        target.existed = false;
        target.record_size = record_size;
        target.bytes = bytes;
      }
      target.opened = true;
      target.gone = false;
      return;
    }
    case Kind::kLinked: {
      if (event.status != kStatusOk) return;
      CheckedFile& link = Entry(Current(), event.other);
      link.action = Action::kCreated;
      link.opened = true;
      link.gone = false;
      if (const CheckedFile* file = Latest(event.name)) {
        link.record_size = file->record_size;
        link.bytes = file->bytes;
      }
      return;
    }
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
