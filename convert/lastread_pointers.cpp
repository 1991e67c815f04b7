#include "convert/lastread_pointers.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "convert/message_base_layout.h"
#include "convert/user_layout.h"
#include "fileio/config_header.h"
#include "fileio/block_reader.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/side_by_side.h"
#include "util/bytes.h"

namespace vantor {
namespace {

// Lastread files in blocks of about 256 KiB: a whole file of tens of
// thousands of users per platform call. The user file, read once for the
// step, goes in blocks of 64 KB: a bigger block would save a few hundred
// calls on a board of tens of thousands of users and cost the run a quarter
// of its memory.
constexpr uint32_t kLastreadsPerBlock = kReadBlockBytes / kLastreadRecordSize;
constexpr uint32_t kUsersPerBlock = 42;

// Rewrites the user field of every whole record in place, block by block.
// A base without a lastread file, or whose file cannot be opened, is
// skipped. A failed read or write ends the pass over this file: what was
// written stays, and the rest of the file keeps its record numbers.
void ConvertLastreadFile(const std::string& name, UserIdTable& users) {
  RecordFile lastread(name);
  lastread.OpenExisting(kLastreadRecordSize);
  if (IoResult() != kStatusOk) return;

  const int64_t total = lastread.Size();
  std::vector<uint8_t> block(
      static_cast<size_t>(std::min<int64_t>(total, kLastreadsPerBlock)) * kLastreadRecordSize);
  for (int64_t done = 0; done < total && !IoPending();) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(kLastreadsPerBlock, total - done));
    // A short read is a failure too: the file shrank under us.
    lastread.BlockRead(block.data(), count);
    if (IoPending()) break;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* user = block.data() + static_cast<size_t>(i) * kLastreadRecordSize + kLastreadUserOffset;
      uint32_t user_id = 0;
      bool found = FindUserId(users, static_cast<int32_t>(LoadLe32(user)), &user_id);
      StoreLe32(user, found ? user_id : static_cast<uint32_t>(kNoUser));
    }
    lastread.Seek(done);
    lastread.BlockWrite(block.data(), count);
    done += count;
  }
  IoResult();
  lastread.Close();
  IoResult();
}

// Appends the UserId of every whole record of the open user file to `ids`,
// block by block. A refused read is retried as ReadRetry retries it, from
// the front of its block, since a read that failed may have moved the
// position.
enum class ReadOutcome { kWhole, kFailed, kRefused };
ReadOutcome ReadUserIds(RecordFile& users, std::vector<uint32_t>& ids) {
  const int64_t total = users.Size();
  if (IoResult() != kStatusOk) return ReadOutcome::kFailed;
  ids.reserve(static_cast<size_t>(total));
  std::vector<uint8_t> block(size_t{kUsersPerBlock} * kUserRecordSize);
  while (static_cast<int64_t>(ids.size()) < total) {
    const auto first = static_cast<int64_t>(ids.size());
    const auto count = static_cast<uint32_t>(std::min<int64_t>(kUsersPerBlock, total - first));
    uint32_t got = 0;
    const uint16_t read = StatusAfterRetries([&] {
      users.Seek(first);
      got = users.BlockReadCount(block.data(), count);
    });
    if (read == kStatusAccessDenied) return ReadOutcome::kRefused;
    if (read != kStatusOk) return ReadOutcome::kFailed;
    for (uint32_t i = 0; i < got; ++i) {
      ids.push_back(LoadLe32(block.data() + static_cast<size_t>(i) * kUserRecordSize + kUserIdOffset));
    }
    // The file ended before its length said: the records behind its end
    // name nobody, as a read of one of them would find.
    if (got < count) break;
  }
  return ReadOutcome::kWhole;
}

}  // namespace

std::string LastreadFileName(std::span<const uint8_t> base) {
  auto path = base.subspan(kOldMessageBasePathOffset, kMessageBasePathCapacity + 1);
  auto file_name = base.subspan(kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity + 1);
  std::string name(CountedText(path, kMessageBasePathCapacity));
  name += CountedText(file_name, kMessageBaseFileNameCapacity);
  name += ".jlr";
  return name.substr(0, kMaxNameLength);
}

bool FindUserId(int32_t number, uint8_t* record) {
  RecordFile users(DataFile(kUserFileName));
  if (!OpenRetry(users, kUserRecordSize, kModeReadWriteShared)) return false;
  // Numbers count from 1: 0 and below name no record, just as a seek before
  // the first record fails.
  const int64_t index = int64_t{number} - 1;
  const bool found =
      index >= 0 && SeekRetry(users, static_cast<int32_t>(index)) && ReadRetry(users, record);
  users.Close();
  IoResult();
  return found;
}

UserIdTable::State UserIdTable::Load() {
  ids_.clear();
  RecordFile users(DataFile(kUserFileName));
  // The open of OpenRetry, which only says yes or no; the table must know
  // why it failed.
  IoResult();
  const uint8_t saved_mode = OpenMode;
  OpenMode = kModeReadWriteShared;
  const uint16_t opened = StatusAfterRetries([&] { users.OpenExisting(kUserRecordSize); });
  OpenMode = saved_mode;
  // A missing file, or a missing directory, stays so: the step creates
  // neither. A file refused all twenty times is given up for the step as
  // well, although each lookup on its own would have tried it again, for
  // two seconds a lookup on a file that another process keeps locked.
  if (opened == kStatusFileNotFound || opened == kStatusPathNotFound ||
      opened == kStatusAccessDenied) {
    return State::kUnavailable;
  }
  if (opened != kStatusOk) return State::kNotLoaded;
  const ReadOutcome read = ReadUserIds(users, ids_);
  users.Close();
  IoResult();
  if (read == ReadOutcome::kWhole) return State::kLoaded;
  // A table with a hole would answer -1 for users that a lookup of their
  // own would find. Reads refused all twenty times are given up for the
  // step like such an open.
  ids_.clear();
  return read == ReadOutcome::kRefused ? State::kUnavailable : State::kNotLoaded;
}

bool UserIdTable::Find(int32_t number, uint32_t* user_id) {
  // Also for numbers that name nobody: a lookup of its own opens the file
  // before it looks at the number, so a failure lands on the same lookup.
  if (state_ == State::kNotLoaded) state_ = Load();
  if (state_ != State::kLoaded) return false;
  if (number < 1 || static_cast<uint64_t>(number) > ids_.size()) return false;
  *user_id = ids_[static_cast<size_t>(number) - 1];
  return true;
}

bool FindUserId(UserIdTable& users, int32_t number, uint32_t* user_id) {
  return users.Find(number, user_id);
}

void UpdateLastreadPointers() {
  ConsoleWrite("Updating Lastread pointers: 1.10 -> 1.12 : ");

  RecordFile bases(DataFile(kMessageBaseFileName));
  bases.OpenExisting(kOldMessageBaseRecordSize);
  const uint16_t opened = IoResult();
  // A board without message bases has no lastread files to convert.
  if (opened == kStatusFileNotFound) {
    ConsoleWriteLine("DONE");
    return;
  }
  if (opened != kStatusOk) {
    ConsoleWriteLine("UNABLE TO OPEN MBASES.DAT");
    return;
  }

  UserIdTable users;
  DistinctFiles files;
  std::vector<std::string> names;
  auto convert = [&](size_t i) { ConvertLastreadFile(names[i], users); };
  // The first lookup reads the user table; until then bases go one at a
  // time. Then side by side, unless two bases lead to one lastread file
  // (by a name, a link or a second name of the file): it is rewritten in
  // place, once for each of them, one after the other.
  const BatchSteps steps{
      .next_goes_alone = [&] { return !users.Settled(); },
      .plan = [&](size_t i, DistinctFiles& lastreads) { return lastreads.AddFileItself(names[i]); },
      .convert_planned = convert,
      .convert = convert,
      // In place: the file keeps its length.
      .disk_bytes = nullptr,
  };
  // A base file that cannot be read further ends the step where it failed.
  ReadRecordBlocks(bases, kOldMessageBaseRecordSize, [&](const uint8_t* records, uint32_t count) {
    names.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const std::span<const uint8_t> base(records + size_t{i} * kOldMessageBaseRecordSize,
                                          kOldMessageBaseRecordSize);
      names[i] = LastreadFileName(base);
    }
    ConvertBatch(count, kReadBlockBytes, files, steps);
    return true;
  });
  IoResult();
  bases.Close();
  IoResult();
  ConsoleWriteLine("DONE");
}

}  // namespace vantor
