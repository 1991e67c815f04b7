// The board the journal targets recover on: a small installation of
// version 1.10 A11, written by the sample writer straight into the in-memory
// tree under /board/, and a directory /victim/ beside it holding files of
// names a rung writes and of names none writes, which no journal written
// for the board may touch. The board is built once; each input runs on a
// copy of it (a fresh process on the same disk), so every directory and
// file has the same identity in every run and the identities recorded in
// the seed journals hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fileio/rung_journal.h"
#include "tests/support/memory_env.h"

namespace vantor::fuzz {

inline constexpr char kBoardRoot[] = "/board/";
inline constexpr char kVictimDir[] = "/victim/";

const testing::MemoryEnv& JournalBoard();
// The same installation at version 1.12 A37, with nothing beside it: the
// A39 batch is its one rung left.
const testing::MemoryEnv& BatchBoard();

// The recovery the program runs at its start, run on `env` as one process.
RecoveryReport RecoverAtStart(testing::MemoryEnv& env);

// One name of the tree as a run leaves it.
struct NameState {
  char kind = 0;  // 'f' file, 'd' directory, 'l' symbolic link
  std::vector<uint8_t> bytes;
  uint32_t mode = 0;
  uint64_t node = 0;     // the file's inode
  std::string target;  // where a link leads, as it is written
  bool operator==(const NameState&) const = default;
};
// Every name of the tree, by absolute name.
using TreeState = std::map<std::string, NameState>;
TreeState StateOf(const testing::MemoryEnv& env);
// The absolute names whose state differs between `before` and `after`
// (made, changed or removed).
std::vector<std::string> ChangedNames(const TreeState& before, const TreeState& after);

// The version text stamped at the start of "vantor.dat" (`bytes`) set to
// `version`.
void StampInto(std::vector<uint8_t>& bytes, const std::string& version);

}  // namespace vantor::fuzz
