#include "convert/file_base_indexes.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/file_base_layout.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_buffer.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/side_by_side.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vantor {
namespace {

// Windows of 256 KiB: one platform call reads a listing of 2,166 entries or
// writes the index of 32,768, so most bases take one read and one write.
constexpr int32_t kBaseBufferSize = 256 * 1024;
constexpr int32_t kListingBufferSize = 256 * 1024;
constexpr int32_t kIndexBufferSize = 256 * 1024;

constexpr size_t kEntryNameCapacity = 120;

// Bases read before any of them is indexed: enough to keep a few threads
// busy, few enough to keep the names small.
constexpr size_t kBasesPerBatch = 256;

// DataPath + FileName + `extension` of one old file base record.
std::string BaseFileName(std::span<const uint8_t> base, std::string_view extension) {
  const std::span<const uint8_t> field = base.subspan(kOldFileBaseFileNameOffset);
  std::string name = DataPath();
  name += CountedText(field.first(kFileBaseFileNameCapacity + 1), kFileBaseFileNameCapacity);
  name += extension;
  return name.substr(0, kMaxNameLength);
}

// The two streams every base is indexed through, made once for the step so
// that their windows are not made again for each base.
struct IndexStreams {
  TFileBuffer listing{kListingBufferSize};
  TFileBuffer index{kIndexBufferSize};
};

// Closes the index first, then the listing.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(IndexStreams& streams) : streams_(streams) {}
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
  ~ClosedAtEnd() {
    streams_.index.Close();
    streams_.listing.Close();
  }

 private:
  IndexStreams& streams_;
};

// The files of one base: the listing it reads and the index it writes. A
// link stays a link: the file behind it is the one written anew.
struct BaseFiles {
  std::string listing;
  std::string index;
};

BaseFiles FilesOf(std::span<const uint8_t> base) {
  return {FileBehindName(FileBaseListingName(base)), FileBehindName(FileBaseIndexName(base))};
}

// Writes the index of one base's listing. The two streams are closed when
// it ends: the index first, then the listing.
void IndexListing(const BaseFiles& files, IndexStreams& streams) {
  const ClosedAtEnd closed(streams);
  TFileBuffer& listing = streams.listing;
  TFileBuffer& index = streams.index;
  if (!listing.Open(files.listing, kListingRecordSize, kOpenExisting, kModeReadWriteShared, 0)) {
    return;
  }
  const std::string& index_name = files.index;
  if (!index.Open(index_name, kIndexRecordSize, kOpenReplace, kModeReadWriteShared, 0)) {
    // Emptied but never written: an empty index would claim an empty listing.
    if (index.WasCreated()) DeleteNamedFile(index_name);
    return;
  }

  std::array<uint8_t, kIndexRecordSize> hash{};
  while (!listing.Eof()) {
    // A trailing fragment is no entry and gets no hash. Each name is hashed
    // where it lies in the window.
    const uint8_t* entry = listing.ReadRecordInPlace();
    if (entry == nullptr) break;
    // A length byte above 120 is damaged; the record holds 120 characters.
    const std::string_view name =
        CountedText(std::span<const uint8_t>(entry, kListingRecordSize), kEntryNameCapacity);
    StoreLe64(hash.data(), UpperTextCrc64(name));
    index.WriteRecord(hash.data());
  }

  // Index record i must belong to listing record i: an index that missed
  // part of the listing, or that did not reach the disk whole, would name
  // the wrong entries, so the base is better off with none.
  const bool written = index.Close();
  if (!written || listing.ReadFailed()) DeleteNamedFile(index_name);
}

// The bases read before any of them is indexed, and what indexing them
// side by side needs.
class BaseBatch {
 public:
  // Reads the next bases; false when none was left. A trailing fragment is
  // no base, and ends the bases.
  bool Read(TFileBuffer& bases) {
    count_ = 0;
    while (!ended_ && count_ < kBasesPerBatch && !bases.Eof()) {
      if (!bases.ReadRecord(records_[count_].data())) {
        ended_ = true;
        break;
      }
      ++count_;
    }
    return count_ > 0;
  }

  // Indexes the bases read. The first index written raises the open mode
  // for the rest of the run; until then bases go one at a time. Then side
  // by side when no two bases of the batch touch one file (no base reads a
  // listing that another writes as its index, no two write one index).
  void Index() {
    const BatchSteps steps{
        .next_goes_alone = [] { return OpenMode != kModeReadWriteShared; },
        .plan =
            [&](size_t i, DistinctFiles& names) {
              files_[i] = FilesOf(records_[i]);
              return names.Add(files_[i].listing) && names.Add(files_[i].index);
            },
        .convert_planned = [&](size_t i) { IndexListing(files_[i], *streams_.Take()); },
        .convert = [&](size_t i) { IndexListing(FilesOf(records_[i]), *streams_.Take()); },
        // An index record for each record of the listing.
        .disk_bytes =
            [&](size_t i) {
              int64_t length = 0;
              if (CurrentEnv().KindAndLengthOf(files_[i].listing, &length) != NameKind::kFile ||
                  length < 0) {
                return uint64_t{0};
              }
              return static_cast<uint64_t>(length) / kListingRecordSize * kIndexRecordSize;
            },
    };
    ConvertBatch(count_, kListingBufferSize + kIndexBufferSize, distinct_, steps);
  }

 private:
  std::vector<std::array<uint8_t, kOldFileBaseRecordSize>> records_ =
      std::vector<std::array<uint8_t, kOldFileBaseRecordSize>>(kBasesPerBatch);
  std::vector<BaseFiles> files_ = std::vector<BaseFiles>(kBasesPerBatch);
  BufferPool<IndexStreams> streams_{[] { return std::make_unique<IndexStreams>(); }};
  DistinctFiles distinct_;
  size_t count_ = 0;
  bool ended_ = false;
};

}  // namespace

std::string FileBaseIndexName(std::span<const uint8_t> base) { return BaseFileName(base, ".dfx"); }
std::string FileBaseListingName(std::span<const uint8_t> base) { return BaseFileName(base, ".dir"); }

void CreateFileBaseIndexes() {
  ConsoleWrite("Creating filebase list indexes           : ");
  {
    TFileBuffer bases(kBaseBufferSize);
    if (bases.Open(DataFile(kFileBaseFileName), kOldFileBaseRecordSize, kOpenExisting,
                   kModeReadWriteShared, 0)) {
      BaseBatch batch;
      while (batch.Read(bases)) batch.Index();
    }
  }
  ConsoleWriteLine("DONE");
}

}  // namespace vantor
