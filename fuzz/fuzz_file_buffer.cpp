// The buffered record stream under any sequence of opens, reads, writes,
// end tests and closes, held against a model that is nothing but the file's
// bytes and a position. Small windows put every record across window ends.
// With a platform failure injected, the stream may fail, but never
// silently: while it reports no failed read or write its reads still match
// the model, and a close that reports success leaves exactly the model's
// bytes in the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/file_buffer.h"
#include "fileio/io_status.h"
#include "fuzz/check.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/fault_env.h"
#include "tests/support/file_bytes.h"

namespace {

using vantor::TFileBuffer;

bool FileExists(const std::string& name) { return std::filesystem::exists(name); }

std::vector<uint8_t> DiskBytes(const std::string& name) {
  return FileExists(name) ? vantor::testing::ReadFileBytes(name) : std::vector<uint8_t>{};
}

struct Model {
  std::vector<uint8_t> bytes;
  bool exists = false;
  bool open = false;
  int64_t pos = 0;
  int32_t record_size = 1;
  // The stream's position is no longer known, until the next close.
  bool lost = false;

  void Write(const std::vector<uint8_t>& block) {
    if (block.empty()) return;
    if (bytes.size() < static_cast<size_t>(pos) + block.size()) {
      bytes.resize(static_cast<size_t>(pos) + block.size(), 0);
    }
    std::copy(block.begin(), block.end(), bytes.begin() + pos);
    pos += static_cast<int64_t>(block.size());
  }
  int64_t Available() const { return std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - pos); }
};

const char* const kFaultOperations[] = {"read", "write", "length", "close", "open", "create"};
const vantor::PlatformStatus kFaultStatuses[] = {5, 101, 13, 2, 150};

// FUZZ_TRACE=1 prints every operation, to read a failing input.
const bool kTrace = std::getenv("FUZZ_TRACE") != nullptr;
#define TRACE(...) \
  do {                                      \
    if (kTrace) std::fprintf(stderr, __VA_ARGS__); \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string& dir = vantor::fuzz::FuzzScratchDir();
  vantor::fuzz::ClearFuzzScratchDir();
  const std::string name = dir + "stream.dat";

  vantor::testing::FaultEnv env;
  env.capture_output = true;
  env.skip_sleep = true;
  const vantor::testing::FaultRule* fault = nullptr;
  if (in.ConsumeBool()) {
    vantor::testing::FaultRule& rule = env.rules_for_test();
    rule.operation = kFaultOperations[in.ConsumeIntegralInRange<size_t>(0, 5)];
    rule.nth = in.ConsumeIntegralInRange<int>(1, 8);
    rule.and_later = in.ConsumeBool();
    rule.status = kFaultStatuses[in.ConsumeIntegralInRange<size_t>(0, 4)];
    fault = &rule;
  }
  if (fault != nullptr) {
    TRACE("fault %s:%d%s:%d\n", fault->operation.c_str(), fault->nth, fault->and_later ? "+" : "",
          fault->status);
  }
  auto fault_fired = [&] { return fault != nullptr && fault->seen >= fault->nth; };

  Model model;
  if (in.ConsumeBool()) {
    model.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    model.exists = true;
    vantor::testing::WriteFileBytes(name, model.bytes);
  }

  vantor::IoStatus = vantor::kStatusOk;
  vantor::OpenMode = vantor::kModeReadWrite;
  vantor::SetEnv(&env);
  {
    const int32_t buffer_size = in.ConsumeIntegralInRange<int32_t>(1, 64);
    TRACE("window %d, file of %zu bytes%s\n", buffer_size, model.bytes.size(),
          model.exists ? "" : " (missing)");
    TFileBuffer stream(buffer_size);
    // After a close that reported a failure the model no longer knows the
    // file; it starts again from what the file holds.
    auto after_close = [&](bool closed_well) {
      const std::vector<uint8_t> disk = DiskBytes(name);
      TRACE("file now %zu bytes, model %zu\n", disk.size(), model.bytes.size());
      if (closed_well && !model.lost) FUZZ_CHECK(disk == model.bytes);
      model.lost = false;
      model.bytes = disk;
      model.exists = FileExists(name);
      model.open = false;
    };

    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
      // While the stream reports no failure it must agree with the model, also
      // after an injected failure that it got past.
      const bool exact = !stream.ReadFailed() && !stream.WriteFailed() && !model.lost;
      switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
          const auto type = in.ConsumeIntegralInRange<uint8_t>(0, 6);
          const int32_t record_size = in.ConsumeIntegralInRange<int32_t>(0, 40);
          const int64_t start = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 300) : 0;
          const uint8_t mode = in.ConsumeBool() ? 66 : 2;
          const bool was_open = model.open;
          const bool close_ok = !was_open || !stream.WriteFailed();
          const bool opened = stream.Open(name, record_size, type, mode, start);
          TRACE("open type %d record %d start %lld mode %d: %d\n", type, record_size,
                static_cast<long long>(start), mode, opened);
          // Records keep the size asked for, whether or not the open worked.
          model.record_size = record_size;
          // Opening an open stream closed it first, writing back its window.
          // A truncating open empties what that close wrote back.
          if (was_open && !(opened && type >= 4)) after_close(close_ok && !fault_fired());
          const bool usable = type >= 1 && type <= 5 && record_size >= 1;
          const bool expected = usable && (type != 1 || model.exists);
          if (!fault_fired()) FUZZ_CHECK(opened == expected);
          if (!opened) {
            FUZZ_CHECK(!stream.IsOpened() && stream.Eof());
            model.bytes = DiskBytes(name);
            model.exists = FileExists(name);
            model.open = false;
            model.lost = false;
            break;
          }
          // Types 4 and 5 begin an empty file, emptied or made anew.
          if (!model.exists || type >= 4) model.bytes.clear();
          model.exists = true;
          model.open = true;
          model.pos = type == 3 ? static_cast<int64_t>(model.bytes.size()) : 0;
          if (start != 0) model.pos = start;
          break;
        }
        case 1:
        case 2: {
          const bool whole_record = in.ConsumeBool();
          const int32_t count =
              whole_record ? model.record_size : in.ConsumeIntegralInRange<int32_t>(-2, 80);
          uint8_t dest[100];
          std::memset(dest, 0xEE, sizeof dest);
          int32_t got = 0;
          bool whole = false;
          if (whole_record) {
            whole = stream.ReadRecord(dest);
          } else {
            stream.ReadBlock(dest, count, got);
          }
          TRACE("read %s %d at %lld: whole %d got %d (read failed %d)\n",
                whole_record ? "record" : "block", count, static_cast<long long>(model.pos), whole,
                got, stream.ReadFailed());
          if (!model.open) {
            FUZZ_CHECK(!whole && got == 0);
            break;
          }
          const int64_t want = std::max<int64_t>(
              0, std::min<int64_t>({count, buffer_size, model.Available()}));
          if (exact && !stream.ReadFailed() && !stream.WriteFailed()) {
            if (whole_record) {
              FUZZ_CHECK(whole == (want == count));
              got = static_cast<int32_t>(want);
            }
            FUZZ_CHECK(got == want);
            if (got > 0) FUZZ_CHECK(std::equal(dest, dest + got, model.bytes.begin() + model.pos));
            // The bytes behind those read keep their old contents.
            FUZZ_CHECK(std::all_of(dest + got, dest + sizeof dest, [](uint8_t b) { return b == 0xEE; }));
            // A loop that reads until the end must end.
            if (count > 0 && got == 0) FUZZ_CHECK(stream.Eof());
          } else if (whole_record) {
            // How far a failed record read went is not told.
            if (!whole) model.lost = true;
            got = whole ? count : 0;
          } else if (got > 0 && !stream.WriteFailed() && !model.lost &&
                     model.pos + got <= static_cast<int64_t>(model.bytes.size())) {
            // Whatever a failing stream still hands out is the file's bytes.
            FUZZ_CHECK(std::equal(dest, dest + got, model.bytes.begin() + model.pos));
          }
          model.pos += got;
          break;
        }
        case 3:
        case 4: {
          const bool whole_record = in.ConsumeBool();
          const size_t count = whole_record ? static_cast<size_t>(model.record_size)
                                            : in.ConsumeIntegralInRange<size_t>(0, 80);
          std::vector<uint8_t> block = in.ConsumeBytes<uint8_t>(count);
          block.resize(count, 0x5A);
          if (whole_record) {
            stream.WriteRecord(block.data());
          } else {
            stream.WriteBlock(block.data(), static_cast<int32_t>(count));
          }
          TRACE("write %zu at %lld\n", count, static_cast<long long>(model.pos));
          if (model.open) {
            model.Write(block);
          } else {
            FUZZ_CHECK(count == 0 || stream.WriteFailed());
          }
          break;
        }
        case 5:
          if (!model.open) {
            FUZZ_CHECK(stream.Eof());
          } else if (exact && stream.Eof()) {
            FUZZ_CHECK(model.Available() == 0);
          }
          break;
        case 6: {
          const bool was_open = model.open;
          const bool closed = stream.Close();
          TRACE("close: %d\n", closed);
          FUZZ_CHECK(!stream.IsOpened());
          if (was_open) after_close(closed);
          break;
        }
      }
      // The stream never leaves a status for somebody else to trip over.
      FUZZ_CHECK(vantor::IoStatus == vantor::kStatusOk);
    }
    if (model.open) {
      const bool closed = stream.Close();
      after_close(closed);
    }
  }
  vantor::SetEnv(nullptr);
  return 0;
}
