// Filling records from their layouts: random content of the right kind for
// each field, and the few values the writer puts in by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sample_writer/layouts.h"
#include "tools/sample_writer/random.h"

namespace vantor::sample {

// A whole record file held in memory, written to disk in one piece.
class RecordImage {
 public:
  RecordImage(const RecordLayout& layout, size_t count)
      : layout_(&layout), bytes_(layout.size * count) {}

  const RecordLayout& layout() const { return *layout_; }
  size_t count() const { return bytes_.size() / layout_->size; }
  std::span<uint8_t> Record(size_t index) {
    return std::span<uint8_t>(bytes_).subspan(index * layout_->size, layout_->size);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  const RecordLayout* layout_;
  std::vector<uint8_t> bytes_;
};

// Random bytes everywhere, then each field of the layout by its kind.
void FillRecord(const RecordLayout& layout, std::span<uint8_t> record, SampleRandom& random);
// FillRecord for every record of the image.
void FillImage(RecordImage& image, SampleRandom& random);

// Stores `text` as the counted string of `field` (of its first element),
// leaving the bytes behind the text as they are. The text must fit.
void PutText(std::span<uint8_t> record, const LayoutField& field, std::string_view text);
void PutText(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             std::string_view text);
void PutLe32(std::span<uint8_t> record, size_t offset, uint32_t value);
void PutLe32(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             uint32_t value);
void PutByte(std::span<uint8_t> record, const RecordLayout& layout, std::string_view name,
             uint8_t value);

// Printable characters, a random length up to `capacity`; empty and full
// texts come up more often than their share so that both edges are seen.
std::string RandomText(SampleRandom& random, size_t capacity);
// An MM/DD/YY text: mostly real dates, some "00/00/00", some empty, some out
// of range or oddly written.
std::string RandomDateText(SampleRandom& random);
// A valid DOS date-time stamp of 1980..2037; zero in one draw of ten.
uint32_t RandomDosStamp(SampleRandom& random);
// A listed file name of up to 120 characters in mixed case, now and then with
// a character above 127, now and then empty.
std::string RandomEntryName(SampleRandom& random);
// A listed name as listings that have grown for years hold them: a third of
// 80 to 120 characters, the rest up to 79, mostly with an extension; one in
// thirty with letters above 127.
std::string RandomLongEntryName(SampleRandom& random);

}  // namespace vantor::sample
