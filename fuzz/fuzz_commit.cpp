// The A39 batch and its commit under failures, on an in-memory board of
// version 1.12 A37 (journal_board.h). Input: a byte for each file of the
// batch, in the commit's order (bit 0: the old file is missing; bit 1: its
// last byte is cut off; bit 2: a ".new" file of an earlier run is there),
// a byte whose bit 0 has the first run end in a power cut rather than a
// kill, then up to four failures of the first run, each three bytes: the
// operation (open, read, create, write, sync, delete, rename, link), the
// name (bits 0-3: the file of the batch; bit 4: its ".new" name; bits 5-6:
// status 5, 28, 101 or the disk gone away), and the call that fails
// (bits 0-2: the nth, from 1; bit 7: that one and every later one).
//
// The property: whatever failed, the run after it (a plain one) ends with
// the board one plain run leaves, or the one two plain runs leave: the
// failed run either completed or left the board for the next run to
// recover, never a board of its own.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "convert/batch_files.h"
#include "fuzz/check.h"
#include "fuzz/journal_board.h"
#include "tests/support/fault_env.h"
#include "tests/support/memory_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantor::testing::MemoryEnv;
using Tree = std::vector<std::pair<std::string, Bytes>>;

constexpr size_t kRows = std::size(vantor::kBatchFiles);
const char* const kOperations[] = {"open", "read", "create", "write",
                                   "sync", "delete", "rename", "link"};
constexpr int kStatuses[] = {5, 28, 101, 150};

std::string DataName(std::string_view name) { return "/board/data/" + std::string(name); }

// The board with the rows' files as the input has them.
MemoryEnv Board(const uint8_t* rows) {
  MemoryEnv env(vantor::fuzz::BatchBoard());
  for (size_t r = 0; r < kRows; ++r) {
    const std::string old_name = DataName(vantor::kBatchFiles[r].old_name);
    if ((rows[r] & 1) != 0) {
      env.Delete(old_name);
    } else if ((rows[r] & 2) != 0) {
      Bytes bytes;
      if (env.GetFile(old_name, &bytes) && !bytes.empty()) {
        bytes.pop_back();
        env.PutFile(old_name, bytes, env.ModeOf(old_name));
      }
    }
    if ((rows[r] & 4) != 0) env.PutFile(DataName(vantor::kBatchFiles[r].new_name), Bytes(700, 0xEE));
  }
  env.MakeDurable();
  return env;
}

// The files and their modes, by name.
struct State {
  Tree files;
  std::vector<uint32_t> modes;
  bool operator==(const State&) const = default;
};

State StateOf(const MemoryEnv& env) {
  State state;
  state.files = env.Snapshot("/board");
  for (const auto& [name, bytes] : state.files) state.modes.push_back(env.ModeOf("/board/" + name));
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kRows + 1) return 0;
  const uint8_t* rows = data;
  const bool power_cut = (data[kRows] & 1) != 0;
  std::vector<vantor::testing::FaultRule> faults;
  for (size_t at = kRows + 1; at + 3 <= size && faults.size() < 4; at += 3) {
    const uint8_t name = data[at + 1];
    const uint8_t call = data[at + 2];
    vantor::testing::FaultRule rule;
    rule.operation = kOperations[data[at] % std::size(kOperations)];
    const vantor::BatchFile& row = vantor::kBatchFiles[(name & 15) % kRows];
    rule.name_part = std::string((name & 16) != 0 ? row.new_name : row.old_name);
    rule.status = kStatuses[(name >> 5) & 3];
    rule.nth = 1 + (call & 7);
    rule.and_later = (call & 128) != 0;
    faults.push_back(rule);
  }

  // What one and two plain runs leave, for each shape of the batch's files.
  static std::map<std::vector<uint8_t>, std::pair<State, State>> plain;
  std::vector<uint8_t> shape(rows, rows + kRows);
  for (uint8_t& row : shape) row &= 7;
  auto known = plain.find(shape);
  if (known == plain.end()) {
    if (plain.size() == 256) plain.clear();
    MemoryEnv once = Board(rows);
    vantor::testing::RunUpgradeIn(once);
    MemoryEnv twice(once);
    vantor::testing::RunUpgradeIn(twice);
    known = plain.emplace(shape, std::pair(StateOf(once), StateOf(twice))).first;
  }
  const State& after_one = known->second.first;
  const State& after_two = known->second.second;

  MemoryEnv env = Board(rows);
  env.faults = faults;
  vantor::testing::RunUpgradeIn(env);
  env.Crash(power_cut ? vantor::testing::CrashKind::kPowerLoss : vantor::testing::CrashKind::kKill);
  env.faults.clear();
  vantor::testing::RunUpgradeIn(env);
  const State after = StateOf(env);
  FUZZ_CHECK(after == after_one || after == after_two);
  return 0;
}
