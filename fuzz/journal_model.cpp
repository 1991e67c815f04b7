/*
 * Parses a journal and its copy files straight from their bytes, with no help from the recovery
 * code apart from the shared CRC-64. `ReadModelJournal` moves a bounds-checked reader through the
 * header, the records and the trailer, and calls the journal whole only when all of them agree.
 * The checksum it yields is what `ReadModelCopies` needs to tell whether a copy file belongs to
 * that journal. `AppendTrailer` is the writing counterpart of the trailer check.
 */
#include "fuzz/journal_model.h"

#include <cstring>

#include "util/text.h"

namespace vantor::fuzz {
namespace {

// Reads little-endian numbers and counted texts, failing once the bytes end.
class Reader {
 public:
  Reader(const Bytes& bytes, size_t end) : bytes_(bytes), end_(end) {}
  bool Number(int size, uint64_t* value) {
    // `at_` never passes `end_`, so the subtraction cannot wrap, whereas adding a huge length to
    // `at_` could. A failed read leaves both the position and the output unchanged.
    if (end_ - at_ < static_cast<size_t>(size)) return false;
    *value = 0;
    for (int i = 0; i < size; ++i) *value |= uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += size;
    return true;
  }
  bool Text(size_t length, std::string* text) {
    if (end_ - at_ < length) return false;
    text->assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }
  size_t at() const { return at_; }

 private:
  const Bytes& bytes_;
  size_t end_;
  size_t at_ = 0;
};

uint64_t Crc(const Bytes& bytes, size_t count) {
  return Crc64Update(UINT64_MAX, bytes.data(), static_cast<uint32_t>(count));
}

// There is no bounds check here; callers first make sure that `size` bytes exist at `at`. The
// bytes 34 12 read as 0x1234.
uint64_t Le(const Bytes& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

}  // namespace

uint32_t ModelJournal::CopyGroupOf(uint32_t d) const {
  // Identities are compared only between directories in state 0; one in any other state is a group
  // of its own. If directories 0 and 2 are both known and share an identity, the group of 2 is 0.
  if (directories[d].state != 0) return d;
  for (uint32_t first = 0; first < d; ++first) {
    if (directories[first].state == 0 && directories[first].id == directories[d].id) return first;
  }
  return d;
}

// `form` starts as torn, so each early return below reports a torn journal, possibly with some
// fields already filled in. Only a journal reported whole may be relied on for its entries.
ModelJournal ReadModelJournal(const Bytes& bytes) {
  ModelJournal journal;
  Reader in(bytes, bytes.size());
  std::string magic;
  uint64_t value = 0;
  if (!in.Text(8, &magic) || magic != std::string("VNTRJNL\x1a", 8) || !in.Number(4, &value)) {
    return journal;
  }
  // Another format number ends the reading at once, since the layout behind it is not known to be
  // the same.
  if (value != 4) {
    journal.form = ModelJournal::Form::kOtherFormat;
    return journal;
  }
  for (std::string* version : {&journal.from, &journal.to}) {
    if (!in.Number(1, &value) || !in.Text(value, version)) return journal;
  }
  if (!in.Number(1, &value)) return journal;
  journal.root_state = static_cast<uint8_t>(value);
  if (!in.Number(8, &journal.root.device) || !in.Number(8, &journal.root.node) ||
      !in.Number(2, &value) || !in.Text(value, &journal.root_name)) {
    return journal;
  }
  uint64_t count = 0;
  if (!in.Number(4, &count)) return journal;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t kind = 0;
    uint64_t how = 0;
    uint64_t length = 0;
    std::string record;
    // The record is taken out whole by its stated length before its kind is looked at, so the
    // reader stands at the next record whatever the contents were.
    if (!in.Number(1, &kind) || !in.Number(1, &how) || !in.Number(2, &length) ||
        !in.Text(length, &record)) {
      return journal;
    }
    const Bytes raw(record.begin(), record.end());
    if (kind == 0xFF) {
      // A directory record carries two eight-byte identity numbers, then the name; `how` is its
      // state.
      if (length < 16) return journal;
      journal.directories.push_back(
          {static_cast<uint8_t>(how), {Le(raw, 0, 8), Le(raw, 8, 8)}, record.substr(16)});
      continue;
    }
    // An entry may only refer to a directory recorded before it, which keeps the index used by
    // `NameOf` and `CopyGroupOf` in range.
    if (length < 4 || Le(raw, 0, 4) >= journal.directories.size()) return journal;
    ModelEntry entry{static_cast<uint8_t>(kind), static_cast<uint8_t>(how),
                     static_cast<uint32_t>(Le(raw, 0, 4)), record.substr(4), ""};
    // A NUL splits the text into two names: "a.txt", NUL, "b.txt" gives base "a.txt" and via
    // "b.txt". `via` must be taken before `base` is cut.
    if (const size_t nul = entry.base.find('\0'); nul != std::string::npos) {
      entry.via = entry.base.substr(nul + 1);
      entry.base.resize(nul);
    }
    journal.entries.push_back(std::move(entry));
  }
  const size_t body = in.at();
  uint64_t length = 0;
  // The stored length must equal the offset where the body ended, and the CRC covers the body
  // alone, without the length.
  if (!in.Number(8, &length) || length != body || !in.Number(8, &journal.checksum) ||
      journal.checksum != Crc(bytes, body)) {
    return journal;
  }
  // The state byte lies outside the checksum and may be absent, so neither its value nor its
  // absence affects whether the journal is whole.
  if (in.Number(1, &value)) journal.state = static_cast<int>(value);
  journal.form = ModelJournal::Form::kWhole;
  return journal;
}

void AppendTrailer(Bytes& body) {
  // The length is fixed before anything is appended, so the CRC below still covers only the
  // original body. A body of 300 bytes gets 2C 01 and six zeros as its length.
  const uint64_t length = body.size();
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(length >> (8 * i)));
  const uint64_t crc = Crc(body, length);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

bool ReadModelCopies(const Bytes& bytes, uint64_t checksum,
                     std::vector<ModelCopyRecord>* records) {
  records->clear();
  // The size test must come first, as the checksum at offset 8 and the eight-byte mark at 0 are
  // read unchecked.
  if (bytes.size() < 16 || Le(bytes, 8, 8) != checksum) return false;
  const bool old_layout = std::memcmp(bytes.data(), "VNTRKEEP", 8) == 0;
  if (!old_layout && std::memcmp(bytes.data(), "VNTRKEP2", 8) != 0) return false;
  // Both layouts begin a record with a four-byte entry number and an eight-byte length. The longer
  // head adds mode, user and group, which stay UINT32_MAX for the old layout.
  const size_t head = old_layout ? 12 : 24;
  size_t at = 16;
  while (bytes.size() - at >= head) {
    ModelCopyRecord record;
    record.entry = static_cast<uint32_t>(Le(bytes, at, 4));
    const uint64_t length = Le(bytes, at + 4, 8);
    if (!old_layout) {
      record.mode = static_cast<uint32_t>(Le(bytes, at + 12, 4));
      record.user = static_cast<uint32_t>(Le(bytes, at + 16, 4));
      record.group = static_cast<uint32_t>(Le(bytes, at + 20, 4));
    }
    at += head;
    // Comparing with the bytes left avoids overflow in `at + length`. A record cut short is
    // dropped, the ones before it are kept, and the result is still true.
    if (length > bytes.size() - at) break;
    record.bytes.assign(bytes.begin() + static_cast<long>(at),
                        bytes.begin() + static_cast<long>(at + length));
    at += length;
    records->push_back(std::move(record));
  }
  return true;
}

bool WholeName(const std::string& name) {
  if (name.find('\0') != std::string::npos || name.size() > 255) return false;
  // Each component between slashes is compared whole: "a/../b" is refused, "a/..b" is accepted. An
  // empty name passes.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vantor::fuzz
