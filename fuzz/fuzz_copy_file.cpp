// The copy files of the journal ("<directory>vantor-upgrade-keep.copies"),
// written by a rung's journal over originals of any bytes and mode, then
// torn or altered, and read back by the recovery the program runs at its
// start, on the in-memory board of journal_board.h.
// Input: a flag byte (bit 0: the rung removed its files, so the roll-back
// makes them anew; bit 1: each copy file's head is given the journal's
// CRC-64 again after the edits), then for each of the files below a mode
// byte and its original as a 16-bit little-endian length (0xFFFF: the file
// is missing) and its bytes, then edits of the copy files, each an
// operation byte (bits 0-1: cut the file at the place, write the bytes
// there, put them in there, remove the file; bit 2: the copy file of
// data/, else of msgs/), the place (16 bits) and the bytes (a length byte
// and its bytes).
//
// The property: the writer's copy file holds, in the journal's order, one
// record of each original's bytes and mode; the roll-back takes a copy
// file whose records name every original it keeps, in order and whole,
// and puts back what the last record of each holds (the originals
// themselves, with their modes, when nothing was edited); any other is
// refused with nothing of the board touched.
//
// VANTOR_FUZZ_WRITE_SEEDS=<dir> writes the seeds (see WriteSeeds) and ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fileio/rung_journal.h"
#include "fuzz/check.h"
#include "fuzz/journal_board.h"
#include "fuzz/journal_model.h"
#include "tests/support/memory_env.h"

namespace {

using vantor::JournalChange;
using vantor::fuzz::Bytes;
using vantor::fuzz::ModelJournal;
using vantor::testing::MemoryEnv;
using Outcome = vantor::RecoveryReport::Outcome;

struct Original {
  const char* name;  // as the rung names it
  const char* path;  // absolute
  JournalChange change;
  int copies;  // 0: msgs/, 1: data/
};

// Two spellings of msgs/, one copy file; two small files replaced by a
// rename in data/, kept in its copy file too.
const Original kOriginals[] = {
    {"msgs/mbase001.jlr", "/board/msgs/mbase001.jlr", JournalChange::kRewrittenInPlace, 0},
    {"/board/msgs/mbase002.jlr", "/board/msgs/mbase002.jlr", JournalChange::kRewrittenInPlace, 0},
    {"msgs/extra.jlr", "/board/msgs/extra.jlr", JournalChange::kRewrittenInPlace, 0},
    {"data/groups_g.dat", "/board/data/groups_g.dat", JournalChange::kReplacedByRename, 1},
    {"data/groups_f.dat", "/board/data/groups_f.dat", JournalChange::kReplacedByRename, 1},
};
constexpr size_t kFiles = std::size(kOriginals);
const char* const kCopies[] = {"/board/msgs/vantor-upgrade-keep.copies",
                               "/board/data/vantor-upgrade-keep.copies"};
constexpr uint32_t kModes[] = {0644, 0600, 0444, 0640, 0755, 0400, 0660, 0604};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Number(int size, size_t* value) {
    if (size_ - at_ < static_cast<size_t>(size)) return false;
    *value = 0;
    for (int i = 0; i < size; ++i) *value |= static_cast<size_t>(data_[at_ + i]) << (8 * i);
    at_ += size;
    return true;
  }
  Bytes Take(size_t length) {
    length = std::min(length, size_ - at_);
    Bytes bytes(data_ + at_, data_ + at_ + length);
    at_ += length;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The seeds: the board's own lastread and group files as the originals,
// the copy files as written, and torn, altered and missing ones.
void WriteSeeds(const std::string& dir) {
  Bytes board;
  board.push_back(0);
  uint8_t mode = 0;
  size_t data_copies = 16;
  for (const Original& file : kOriginals) {
    Bytes bytes;
    const bool there = vantor::fuzz::JournalBoard().GetFile(file.path, &bytes);
    if (there && file.copies == 1) data_copies += 24 + bytes.size();
    board.push_back(mode++);
    const size_t length = there ? bytes.size() : 0xFFFF;
    board.push_back(static_cast<uint8_t>(length));
    board.push_back(static_cast<uint8_t>(length >> 8));
    board.insert(board.end(), bytes.begin(), bytes.end());
  }
  const auto edit = [&](uint8_t flags, uint8_t op, size_t at, const Bytes& bytes) {
    Bytes input = board;
    input[0] = flags;
    input.push_back(op);
    input.push_back(static_cast<uint8_t>(at));
    input.push_back(static_cast<uint8_t>(at >> 8));
    input.push_back(static_cast<uint8_t>(bytes.size()));
    input.insert(input.end(), bytes.begin(), bytes.end());
    return input;
  };
  const std::pair<const char*, Bytes> seeds[] = {
      {"board", board},
      {"board-removed", Bytes(board)},
      {"torn-head", edit(0, 0, 20, {})},
      {"torn-record", edit(0, 0, 60, {})},
      {"torn-last-byte", edit(0, 4, data_copies - 1, {})},
      {"entry-altered", edit(0, 1, 16, {1})},
      {"bytes-altered", edit(0, 1, 50, {0xAA, 0x55})},
      {"record-inserted", edit(2, 2, 16, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0x42})},
      {"old-layout", edit(2, 1, 6, {'E', 'P'})},
      {"data-removed", edit(1, 7, 0, {})},
  };
  for (auto [name, bytes] : seeds) {
    if (std::string(name) == "board-removed") bytes[0] = 1;
    const std::string file = dir + "/" + name;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const char* dir = std::getenv("VANTOR_FUZZ_WRITE_SEEDS"); dir != nullptr) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100000) return 0;
  const uint8_t flags = data[0];
  Input input(data + 1, size - 1);
  // The board's configuration and its two directories, no more: the
  // copies are all this target reads.
  static const MemoryEnv board = [] {
    MemoryEnv tree;
    Bytes config;
    vantor::fuzz::JournalBoard().GetFile("/board/vantor.dat", &config);
    tree.PutFile("/board/vantor.dat", config);
    tree.MakeDirectories("/board/msgs");
    tree.MakeDirectories("/board/data");
    tree.SetCurrentDirectory(vantor::fuzz::kBoardRoot);
    return tree;
  }();
  MemoryEnv env(board);
  bool present[kFiles] = {};
  Bytes originals[kFiles];
  uint32_t modes[kFiles] = {};
  for (size_t i = 0; i < kFiles; ++i) {
    size_t mode = 0;
    size_t length = 0xFFFF;
    if (input.Number(1, &mode)) input.Number(2, &length);
    env.Delete(kOriginals[i].path);
    present[i] = length != 0xFFFF;
    if (!present[i]) continue;
    originals[i] = input.Take(length);
    modes[i] = kModes[mode % std::size(kModes)];
    env.PutFile(kOriginals[i].path, originals[i], modes[i]);
  }
  env.MakeDurable();

  // The rung keeps its originals, changes its files and is cut off.
  bool begun = false;
  vantor::testing::RunProcessIn(env, [&] {
    vantor::RungJournal journal;
    journal.Plan("1.10 A11", "1.12 A3");
    for (const Original& file : kOriginals) journal.Add(file.name, file.change);
    std::string failed;
    begun = journal.Begin(&failed);
    return 0;
  });
  FUZZ_CHECK(begun);
  Bytes journal_bytes;
  FUZZ_CHECK(env.GetFile(vantor::kJournalFileName, &journal_bytes));
  const ModelJournal journal = vantor::fuzz::ReadModelJournal(journal_bytes);
  FUZZ_CHECK(journal.form == ModelJournal::Form::kWhole && journal.state == 'A' &&
             journal.entries.size() == kFiles);

  // The writer's copy files: every original there is, in order.
  Bytes copies[2];
  bool copies_present[2];
  std::vector<vantor::fuzz::ModelCopyRecord> records[2];
  for (int c = 0; c < 2; ++c) {
    copies_present[c] = env.GetFile(kCopies[c], &copies[c]);
    FUZZ_CHECK(copies_present[c] == std::any_of(std::begin(kOriginals), std::end(kOriginals),
                                                [&, i = size_t{0}](const Original& o) mutable {
                                                  return present[i++] && o.copies == c;
                                                }));
    if (!copies_present[c]) continue;
    FUZZ_CHECK(env.ModeOf(kCopies[c]) == 0600);
    FUZZ_CHECK(vantor::fuzz::ReadModelCopies(copies[c], journal.checksum, &records[c]));
    size_t next = 0;
    for (uint32_t i = 0; i < kFiles; ++i) {
      if (!present[i] || kOriginals[i].copies != c) continue;
      FUZZ_CHECK(vantor::fuzz::KeptInCopies(journal.entries[i].kept));
      FUZZ_CHECK(next < records[c].size());
      const vantor::fuzz::ModelCopyRecord& record = records[c][next++];
      FUZZ_CHECK(record.entry == i && record.bytes == originals[i] && record.mode == modes[i]);
    }
    FUZZ_CHECK(next == records[c].size());
    size_t length = 16;
    for (const auto& record : records[c]) length += 24 + record.bytes.size();
    FUZZ_CHECK(length == copies[c].size());
  }

  for (size_t i = 0; i < kFiles; ++i) {
    if ((flags & 1) != 0) {
      env.Delete(kOriginals[i].path);
    } else {
      env.PutFile(kOriginals[i].path, Bytes(3, static_cast<uint8_t>(i)), 0664);
    }
  }
  // The copy files torn or altered.
  bool edited = false;
  size_t op = 0;
  size_t at = 0;
  size_t length = 0;
  while (input.Number(1, &op) && input.Number(2, &at) && input.Number(1, &length)) {
    const Bytes bytes = input.Take(length);
    const int c = (op & 4) != 0 ? 1 : 0;
    if (!copies_present[c]) continue;
    Bytes& file = copies[c];
    at = std::min(at, file.size());
    switch (op & 3) {
      case 0:
        file.resize(at);
        break;
      case 1:
        file.resize(std::max(file.size(), at + bytes.size()));
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
        break;
      case 2:
        file.insert(file.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
        break;
      default:
        copies_present[c] = false;
        break;
    }
    edited = true;
  }
  for (int c = 0; c < 2; ++c) {
    if ((flags & 2) != 0 && copies[c].size() >= 16) {
      for (int i = 0; i < 8; ++i) copies[c][8 + i] = static_cast<uint8_t>(journal.checksum >> (8 * i));
    }
    env.Delete(kCopies[c]);
    if (copies_present[c]) env.PutFile(kCopies[c], copies[c], 0600);
  }
  env.MakeDurable();

  // What the recovery must find: a record of each original, in order.
  bool whole = true;
  for (int c = 0; c < 2; ++c) {
    const bool used = std::any_of(std::begin(kOriginals), std::end(kOriginals),
                                  [&, i = size_t{0}](const Original& o) mutable {
                                    return present[i++] && o.copies == c;
                                  });
    if (!used) continue;
    if (!copies_present[c] ||
        !vantor::fuzz::ReadModelCopies(copies[c], journal.checksum, &records[c])) {
      whole = false;
      continue;
    }
    size_t found = 0;
    std::vector<uint32_t> wanted;
    for (uint32_t i = 0; i < kFiles; ++i) {
      if (present[i] && kOriginals[i].copies == c) wanted.push_back(i);
    }
    for (const auto& record : records[c]) {
      if (found < wanted.size() && record.entry == wanted[found]) ++found;
    }
    whole = whole && found == wanted.size();
  }

  const vantor::fuzz::TreeState before = vantor::fuzz::StateOf(env);
  const vantor::RecoveryReport report = vantor::fuzz::RecoverAtStart(env);
  FUZZ_CHECK(env.open_handles() == 0);
  const vantor::fuzz::TreeState after = vantor::fuzz::StateOf(env);
  if (!whole) {
    FUZZ_CHECK(report.outcome == Outcome::kCannotAct && report.kept_missing);
    FUZZ_CHECK(vantor::fuzz::ChangedNames(before, after).empty());
    return 0;
  }
  FUZZ_CHECK(report.outcome == Outcome::kRolledBack);
  for (uint32_t i = 0; i < kFiles; ++i) {
    const auto now = after.find(kOriginals[i].path);
    if (!present[i]) {
      FUZZ_CHECK(now == after.end());
      continue;
    }
    const vantor::fuzz::ModelCopyRecord* last = nullptr;
    for (const auto& record : records[kOriginals[i].copies]) {
      if (record.entry == i) last = &record;
    }
    FUZZ_CHECK(last != nullptr && now != after.end() && now->second.bytes == last->bytes);
    if (!edited) {
      FUZZ_CHECK(now->second.bytes == originals[i]);
      // A file made anew takes its original's mode; one written into
      // keeps its own but for a read-only original's.
      if ((flags & 1) != 0 || (modes[i] & 0222) == 0) FUZZ_CHECK(now->second.mode == modes[i]);
    }
  }
  for (const char* name : kCopies) FUZZ_CHECK(!after.contains(name));
  FUZZ_CHECK(!after.contains(std::string(vantor::fuzz::kBoardRoot) + vantor::kJournalFileName));
  return 0;
}
