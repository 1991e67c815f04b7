/*
 * Builds in-memory installations by giving the sample writer its two output functions here, which
 * write into whichever tree `sample_target` points at. `SampleBoard` sets that pointer just for
 * the length of one writing call. The two board functions each keep one finished tree for the life
 * of the process. A target copies a board, runs `RecoverAtStart` on the copy, then takes `StateOf`
 * before and after and compares the two with `ChangedNames`.
 */
#include "fuzz/journal_board.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "driver/upgrade_driver.h"
#include "fileio/config_header.h"
#include "tools/sample_writer/file_output.h"
#include "tools/sample_writer/installation.h"

namespace vantor::sample {

// The sample writer's output, here into the tree being built rather than
// onto the disk: the board gets the same absolute names in every process.
namespace {
// Null except while `SampleBoard` is writing; the output functions below fail with a message when
// called outside that window.
testing::MemoryEnv* sample_target = nullptr;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
  if (sample_target == nullptr) {
    error = "no tree to write " + path + " into";
    return false;
  }
  // Every sample file gets mode 0640, while the files under /victim/ get 0600.
  sample_target->PutFile(path, bytes, 0640);
  return true;
}

bool MakeDirectories(const std::string& path, std::string& error) {
  if (sample_target == nullptr) {
    error = "no tree to make " + path + " in";
    return false;
  }
  sample_target->MakeDirectories(path);
  return true;
}

}  // namespace vantor::sample

namespace vantor::fuzz {

namespace {

// A small sample installation of `version` under /board/, the current
// directory, everything on the disk.
testing::MemoryEnv SampleBoard(const std::string& version) {
  testing::MemoryEnv env;
  sample::SampleOptions options;
  options.dir = "/board";
  options.version = version;
  options.users = 2;
  options.mbases = 2;
  options.fbases = 2;
  options.per_base = 1;
  options.events = 1;
  options.servers = 1;
  std::string message;
  // The target must be set before the writer runs and cleared before `env` is returned, or the
  // pointer would outlive the local tree it names.
  sample::sample_target = &env;
  const bool written = sample::WriteInstallation(options, message);
  sample::sample_target = nullptr;
  // A board that could not be written would make every later comparison meaningless, so the
  // process stops here.
  if (!written) std::abort();
  env.SetCurrentDirectory(kBoardRoot);
  env.MakeDurable();
  return env;
}

}  // namespace

const testing::MemoryEnv& JournalBoard() {
  static const testing::MemoryEnv board = [] {
    testing::MemoryEnv env = SampleBoard("1.10 A11");
    for (const char* name : {"other.txt", "x.jlr", "x.scn", "users.dat", "vantor.dat",
                             "vantor-upgrade-keep.copies", "vantor-upgrade-keep.0"}) {
      env.PutFile(std::string(kVictimDir) + name, std::vector<uint8_t>(20, 0x5A), 0600);
    }
    return env;
  }();
  return board;
}

const testing::MemoryEnv& BatchBoard() {
  static const testing::MemoryEnv board = SampleBoard("1.12 A37");
  return board;
}

RecoveryReport RecoverAtStart(testing::MemoryEnv& env) {
  RecoveryReport report;
  // The process body returns only an exit code, so the report comes out through the captured
  // reference.
  testing::RunProcessIn(env, [&] {
    report = RecoverInterruptedRung(
        [] {
          std::string version;
          ReadStampedVersion(&version);
          return version;
        },
        PlannableInRung);
    return 0;
  });
  return report;
}

TreeState StateOf(const testing::MemoryEnv& env) {
  TreeState state;
  using Kind = testing::MemoryEnv::NodeKind;
  env.VisitNames([&](const std::string& path, const testing::MemoryEnv::Node& node,
                     const testing::MemoryEnv::Inode* inode) {
    NameState entry;
    entry.kind = node.kind == Kind::kDirectory ? 'd' : node.kind == Kind::kLink ? 'l' : 'f';
    entry.target = node.target;
    // A name without an inode keeps the defaults: no bytes, mode 0 and node 0.
    if (inode != nullptr) {
      entry.bytes = inode->data;
      entry.mode = inode->mode;
      entry.node = static_cast<uint64_t>(node.inode);
    }
    state.emplace(path, std::move(entry));
  });
  return state;
}

std::vector<std::string> ChangedNames(const TreeState& before, const TreeState& after) {
  std::vector<std::string> changed;
  for (const auto& [name, entry] : before) {
    const auto it = after.find(name);
    // Equality covers the inode and mode too, so a file replaced by a new one with the same bytes
    // counts as changed.
    if (it == after.end() || !(it->second == entry)) changed.push_back(name);
  }
  for (const auto& [name, entry] : after) {
    if (!before.contains(name)) changed.push_back(name);
  }
  // Additions were appended after changes and removals; sorting puts the names back in one order.
  // With {a, c} before and {b, c} after, the result is a, b.
  std::sort(changed.begin(), changed.end());
  return changed;
}

void StampInto(std::vector<uint8_t>& bytes, const std::string& version) {
  // Bytes too short to hold the header are left as they are.
  if (bytes.size() < kConfigHeaderSize) return;
  const size_t length = std::min<size_t>(version.size(), 8);
  bytes[kDataVersionOffset] = static_cast<uint8_t>(length);
  // All eight characters are cleared first, so a shorter version leaves nothing of the old one:
  // "1.10" gives length 4, its four characters and four zeros.
  std::fill_n(bytes.begin() + kDataVersionOffset + 1, 8, 0);
  std::copy_n(version.begin(), length, bytes.begin() + kDataVersionOffset + 1);
}

}  // namespace vantor::fuzz
