// The lastread step of the first rung: every JAM lastread file of every
// message base ("<Path><FileName>.jlr", 16-byte records) named its users by
// their record number in "users.dat"; from "1.12 A3" on it names them by
// the UserId at the front of that record, or by -1 when there is none.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantor {

inline constexpr uint32_t kLastreadRecordSize = 16;
// int32 in every lastread record: the user.
inline constexpr uint32_t kLastreadUserOffset = 4;
inline constexpr int32_t kNoUser = -1;

// "<Path><FileName>.jlr" of one old message base record, cut to 255.
std::string LastreadFileName(std::span<const uint8_t> base);

// Rewrites every lastread file in place and prints one progress line.
void UpdateLastreadPointers();

// Reads record `number` (counted from 1) of "users.dat" into `record`
// (1536 bytes), opening and closing the user file for this one lookup.
// true only when the whole record was read.
bool FindUserId(int32_t number, uint8_t* record);

// The UserIds of every whole record of "users.dat", read at the first
// lookup and kept for the rest of the step, so that a board with thousands
// of users and hundreds of bases opens its user file once, not once per
// lastread record. The step never writes "users.dat", so the answers are
// those of the lookup above, also when the file fails: a refused open or
// read is retried as the retrying helpers do, and a failure that may pass
// costs only the lookup during which it happened, since the next lookup
// reads the table anew.
class UserIdTable {
 public:
  // The UserId of record `number`, as FindUserId would find it.
  bool Find(int32_t number, uint32_t* user_id);
  // Whether lookups change the table no more (it was read, or is given up
  // for the step), so that several threads may look up at once.
  bool Settled() const { return state_ != State::kNotLoaded; }

 private:
  enum class State {
    kNotLoaded,
    kLoaded,
    // For the rest of the step: the file is missing, or its open or a read
    // was refused every time it was tried (another process keeps it
    // locked; a lookup of its own would wait two seconds each time).
    kUnavailable,
  };
  State Load();

  State state_ = State::kNotLoaded;
  std::vector<uint32_t> ids_;
};

// The lookup the step uses: FindUserId through the table.
bool FindUserId(UserIdTable& users, int32_t number, uint32_t* user_id);

}  // namespace vantor
