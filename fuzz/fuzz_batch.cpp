// The record conversions of the A39 batch as whole steps on the in-memory
// platform: the users, file bases, message bases, servers or events of any
// file, of any length, with any root directory. The first input byte picks
// the step (its bit 7: the old file is missing; bit 6: a ".new" file of an
// earlier run is there), the second the length of the root directory,
// whose characters follow; the rest is the old file. The step must report
// as its file deserves, leave the old file alone, and write a ".new" file of
// one converted record per whole old record, each holding what a plain
// reading of the step's table says (see record_checks.h), the running
// number of the events and the web root of the servers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "convert/event_records.h"
#include "convert/file_base_records.h"
#include "convert/message_base_records.h"
#include "convert/server_records.h"
#include "convert/user_records.h"
#include "fileio/config_header.h"
#include "fileio/io_status.h"
#include "fuzz/check.h"
#include "fuzz/record_checks.h"
#include "tests/support/memory_env.h"
#include "tests/support/process_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Step {
  bool (*run)();
  std::span<const vantor::FieldMove> (*moves)();
  const char* old_name;
  const char* new_name;
  size_t old_size;
  size_t new_size;
  const char* title;
  const char* missing;
};

const Step kSteps[] = {
    {vantor::UpdateUserRecords, vantor::UserRecordMoves, "users.dat", "users.new", 1536, 1536,
     "Updating User records to 1.12 : ", "No database found"},
    {vantor::UpdateFileBaseRecords, vantor::FileBaseRecordMoves, "fbases.dat", "fbases.new", 495,
     640, "Updating File Base records to 1.12 : ", "No database found"},
    {vantor::UpdateMessageBaseRecords, vantor::MessageBaseRecordMoves, "mbases.dat", "mbases.new",
     640, 768, "Updating Message Base records to 1.12 : ", "No database found"},
    {vantor::UpdateServerRecords, vantor::ServerRecordMoves, "servers.dat", "servers.new", 128,
     384, "Updating Server records to 1.12 : ", "File not found"},
    {vantor::UpdateEventRecords, vantor::EventRecordMoves, "event.dat", "event.new", 412, 640,
     "Updating Event records to 1.12 : ", "File not found"},
};
constexpr size_t kServers = 3;
constexpr size_t kEvents = 4;

constexpr char kData[] = "/board/data/";

void Store(std::array<uint8_t, vantor::kConfigHeaderSize>& header, size_t offset,
           const std::string& text) {
  header[offset] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), header.begin() + static_cast<long>(offset) + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 300000) return 0;
  const size_t which = (data[0] & 63) % std::size(kSteps);
  const Step& step = kSteps[which];
  const bool missing = (data[0] & 128) != 0;
  const bool stale_new = (data[0] & 64) != 0;
  const size_t root_length = std::min<size_t>(data[1] % 81, size - 2);
  const std::string root(reinterpret_cast<const char*>(data + 2), root_length);
  const Bytes old(data + 2 + root_length, data + size);

  vantor::testing::MemoryEnv env;
  env.MakeDirectories(kData);
  env.SetCurrentDirectory("/board/");
  const std::string old_name = std::string(kData) + step.old_name;
  const std::string new_name = std::string(kData) + step.new_name;
  if (!missing) env.PutFile(old_name, old);
  if (stale_new) env.PutFile(new_name, Bytes(1000, 0xEE));

  vantor::testing::ResetProcessState();
  vantor::OpenMode = vantor::kModeReadWriteShared;
  Store(vantor::Config.bytes, vantor::kDataVersionOffset, "1.12 A37");
  Store(vantor::Config.bytes, vantor::kSystemPathOffset, root);
  Store(vantor::Config.bytes, vantor::kDataPathOffset, kData);

  vantor::SetEnv(&env);
  const bool result = step.run();
  vantor::SetEnv(nullptr);
  FUZZ_CHECK(env.open_handles() == 0);
  FUZZ_CHECK(vantor::IoStatus == vantor::kStatusOk);
  FUZZ_CHECK(result);

  Bytes after;
  if (missing) {
    FUZZ_CHECK(env.output == std::string(step.title) + step.missing + "\n");
    FUZZ_CHECK(!env.GetFile(old_name, &after));
    Bytes left;
    FUZZ_CHECK(env.GetFile(new_name, &left) == stale_new);
    return 0;
  }
  FUZZ_CHECK(env.output == std::string(step.title) + "Success\n");
  FUZZ_CHECK(env.GetFile(old_name, &after) && after == old);
  Bytes converted;
  FUZZ_CHECK(env.GetFile(new_name, &converted));
  const size_t records = old.size() / step.old_size;
  FUZZ_CHECK(converted.size() == records * step.new_size);

  // What the step adds beside its table.
  std::vector<bool> extra(step.new_size, false);
  const std::string web_root = (root + "webroot\\").substr(0, 80);
  if (which == kEvents) std::fill_n(extra.begin(), 4, true);
  if (which == kServers) std::fill_n(extra.begin() + 96, 81, true);
  for (size_t k = 0; k < records; ++k) {
    const std::span<const uint8_t> old_record(old.data() + k * step.old_size, step.old_size);
    const std::span<const uint8_t> record(converted.data() + k * step.new_size, step.new_size);
    vantor::fuzz::CheckConvertedRecord(step.moves(), old_record, record, extra);
    if (which == kEvents) {
      const uint32_t ordinal = record[0] | record[1] << 8 | record[2] << 16 |
                               static_cast<uint32_t>(record[3]) << 24;
      FUZZ_CHECK(ordinal == k + 1);
    }
    if (which == kServers) {
      FUZZ_CHECK(record[96] == web_root.size());
      FUZZ_CHECK(std::memcmp(record.data() + 97, web_root.data(), web_root.size()) == 0);
      FUZZ_CHECK(std::all_of(record.begin() + 97 + static_cast<long>(web_root.size()),
                             record.begin() + 177, [](uint8_t b) { return b == 0; }));
    }
  }
  // Nothing else appeared.
  FUZZ_CHECK(env.Snapshot("/").size() == 2);
  return 0;
}
