// Boards larger than the steps take at once, through the binaries: more
// file bases than the index step reads in one batch (256) and than one
// block of "fbases.dat" holds (529), more message bases than one block of
// "mbases.dat" (409), more users than one block of a scan file (29,127 for
// file scans). A base's or a user's new records depend on nothing of the
// other bases or users, so the board must end byte for byte as if it had
// been upgraded in slices that each stay inside every limit, one base
// after the other, and put together again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/scan_settings.h"
#include "tests/support/a39_install.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, Bytes>;

const char kNow[] = "--now=2026-12-20 10:30:00";

// Files whose records are cut into slices together: record i of each
// belongs to base or user i.
struct SlicedFile {
  std::string name;
  size_t record_size;
};

bool IsSliced(const std::vector<SlicedFile>& sliced, const std::string& name) {
  return std::ranges::any_of(sliced, [&](const SlicedFile& file) { return file.name == name; });
}

// Makes the file `path`, which holds `old`, hold `bytes`: written from the
// first byte that differs and cut to their length. Neither removed (on a
// file system mounted with online discard each removal waits for the
// device) nor first cut to nothing (ext4 then writes the file out as it is
// closed); a slice of the users keeps the start of the file as it is.
void Overwrite(const std::string& path, const Bytes& old, const Bytes& bytes) {
  const auto from = static_cast<size_t>(
      std::mismatch(bytes.begin(), bytes.end(), old.begin(), old.end()).first - bytes.begin());
  if (from < bytes.size()) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(from));
    out.write(reinterpret_cast<const char*>(bytes.data() + from),
              static_cast<std::streamsize>(bytes.size() - from));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  fs::resize_file(path, bytes.size());
}

class LargeBoardTest : public ::testing::Test {
 protected:
  void WriteSample(const std::vector<std::string>& args) {
    std::vector<std::string> all = {dir_.path(), "--per-base", "1", "--seed", "3"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult made = RunProgram(VANTOR_SAMPLE_BIN, all, "/");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    on_disk_ = Snapshot();
    original_ = on_disk_;
  }

  // Gives the board the files `files` and no others, writing only what
  // differs from what is there.
  void PutBack(const Files& files) {
    for (const auto& [name, bytes] : on_disk_) {
      if (files.count(name) == 0) fs::remove(dir_ / name);
    }
    for (const auto& [name, bytes] : files) {
      const auto there = on_disk_.find(name);
      if (there == on_disk_.end()) {
        WriteFileBytes(dir_ / name, bytes);
      } else if (there->second != bytes) {
        Overwrite(dir_ / name, there->second, bytes);
      }
    }
    on_disk_ = files;
  }

  Files Snapshot() const {
    auto tree = SnapshotTree(dir_.path());
    return Files(std::make_move_iterator(tree.begin()), std::make_move_iterator(tree.end()));
  }

  // With the clock fixed and the steps' tasks one after the other, as the
  // fault runner runs them, and with `rules`.
  const Files& Upgrade(std::string* output) {
    std::vector<std::string> args = {kNow};
    args.insert(args.end(), rules_.begin(), rules_.end());
    return UpgradeWith(VANTOR_FAULT_RUNNER_BIN, args, output);
  }
  const Files& UpgradeWith(const std::string& program, const std::vector<std::string>& args,
                           std::string* output) {
    const RunResult run = RunProgram(program, args, dir_.path());
    EXPECT_EQ(run.exit_status, 0);
    *output = run.output;
    on_disk_ = Snapshot();
    return on_disk_;
  }

  // The board as upgrading it in slices of `per_slice` records of `sliced`
  // leaves it: each slice a board of its own, in the same place (records
  // name their directories), whose sliced files hold only its records; the
  // sliced files are then joined again, and every other file a slice
  // changed, made or removed is taken from it. Every slice must print the
  // same, `*output`.
  Files SliceBySlice(const std::vector<SlicedFile>& sliced, size_t per_slice, size_t records,
                     std::string* output) {
    Files result = original_;
    Files joined;
    for (size_t first = 0; first < records; first += per_slice) {
      SCOPED_TRACE("slice from " + std::to_string(first));
      Files slice;
      for (const auto& [name, bytes] : original_) {
        if (!IsSliced(sliced, name)) slice.emplace(name, bytes);
      }
      for (const SlicedFile& file : sliced) {
        const auto found = original_.find(file.name);
        if (found == original_.end()) continue;
        const Bytes& all = found->second;
        // The last slice keeps the whole tail, a fragment or records past
        // the last user included.
        const size_t from = std::min(all.size(), first * file.record_size);
        const size_t to = first + per_slice >= records
                              ? all.size()
                              : std::min(all.size(), (first + per_slice) * file.record_size);
        slice.emplace(file.name, Bytes(all.begin() + static_cast<ptrdiff_t>(from),
                                       all.begin() + static_cast<ptrdiff_t>(to)));
      }
      PutBack(slice);
      std::string slice_output;
      const Files& after = Upgrade(&slice_output);
      if (first == 0) *output = slice_output;
      EXPECT_EQ(slice_output, *output);
      for (const auto& [name, bytes] : slice) {
        if (after.count(name) == 0) result.erase(name);
      }
      for (const auto& [name, bytes] : after) {
        if (IsSliced(sliced, name)) {
          joined[name].insert(joined[name].end(), bytes.begin(), bytes.end());
        } else if (slice.count(name) == 0 || slice.at(name) != bytes) {
          result[name] = bytes;
        }
      }
    }
    for (auto& [name, bytes] : joined) result[name] = std::move(bytes);
    return result;
  }

  // Upgrades the whole board (by the program itself when `by_the_program`,
  // its tasks side by side) and holds every file to the slices' result;
  // the output must show `shown`.
  void ExpectTheSameAsInSlices(const std::vector<SlicedFile>& sliced, size_t per_slice,
                               size_t records, bool by_the_program, const std::string& shown) {
    std::string output;
    const Files expected = SliceBySlice(sliced, per_slice, records, &output);
    PutBack(original_);
    std::string whole_output;
    const Files& whole =
        by_the_program ? UpgradeWith(VANTOR_UPGRADE_BIN, {}, &whole_output) : Upgrade(&whole_output);
    EXPECT_EQ(whole_output, output);
    // A run that stopped early in every slice as in the whole would agree.
    EXPECT_NE(output.find(shown), std::string::npos) << output;
    std::vector<std::string> differ;
    for (const auto& [name, bytes] : whole) {
      const auto it = expected.find(name);
      if (it == expected.end()) {
        differ.push_back(name + " (not made in slices)");
      } else if (it->second != bytes) {
        differ.push_back(name);
      }
    }
    for (const auto& [name, bytes] : expected) {
      if (whole.count(name) == 0) differ.push_back(name + " (missing)");
    }
    EXPECT_EQ(differ, std::vector<std::string>{});
  }

  // Thins the board: only the bases at the limits, and every 16th, keep
  // their listings and lastread files; the others have none, which their
  // steps pass over. The program's clock shows only in the file scan
  // records of users that a base's old scan file has no record for: every
  // file base gets one record for each user.
  void ThinTheBoard(size_t users, size_t bases) {
    const size_t limits[] = {0, 256, 409, 512, 529};
    for (size_t base = 0; base < bases; ++base) {
      const bool at_a_limit = std::ranges::any_of(
          limits, [&](size_t limit) { return base + 2 >= limit && base <= limit + 1; });
      char number[16];
      std::snprintf(number, sizeof number, "%03zu", base + 1);
      if (!at_a_limit && base % 16 != 0) {
        original_.erase(std::string("data/fbase") + number + ".dir");
        original_.erase(std::string("msgs/mbase") + number + ".jlr");
      }
      Bytes& scan = original_[std::string("data/fbase") + number + ".scn"];
      if (scan.size() < users * 5) scan.resize(users * 5, static_cast<uint8_t>(base));
    }
    PutBack(original_);
  }

  ScratchDir dir_;
  Files original_;
  Files on_disk_;
  std::vector<std::string> rules_;
};

// The whole ladder, from "1.10 A11": the lastread, index and scan steps
// and the base record conversions each cross their batches or blocks of
// bases; the program converts the bases of a batch side by side.
TEST_F(LargeBoardTest, MoreBasesThanOneBatch) {
  // Under the sanitizers and Wine, where the sweeps are thinned, the
  // in-process tests of the batches stand for it.
  if (KillSweepStride() > 1) GTEST_SKIP() << "thinned under the sanitizers and Wine";
  WriteSample({"--users", "3", "--mbases", "410", "--fbases", "530"});
  ThinTheBoard(3, 530);
  ExpectTheSameAsInSlices({{"data/fbases.dat", 495}, {"data/mbases.dat", 640}}, 200, 530, true,
                          "Updating Event records to 1.12 : Success\n\nComplete!");
}

// From the scan step's rung: each user's old and new scan records stay
// together across the blocks of the scan files. The users are written
// here, their ids only (all the scan step reads of them), and the user
// conversion is refused (rung 4 stops there): 45 MB of users converted in
// every run would cost more than the rest of the test.
TEST_F(LargeBoardTest, MoreUsersThanOneBlockOfTheScanStep) {
  if (KillSweepStride() > 1) GTEST_SKIP() << "thinned under the sanitizers and Wine";
  constexpr size_t kUsers = kFileScanUsersPerBlock + 73;
  WriteSample({"--version", "1.12 A19", "--users", "3", "--mbases", "2", "--fbases", "2"});
  Bytes users(kUsers * 1536, 0);
  for (size_t k = 0; k < kUsers; ++k) {
    const uint32_t id = 0x01000000u + static_cast<uint32_t>(k) * 7;
    for (size_t b = 0; b < 4; ++b) users[k * 1536 + b] = static_cast<uint8_t>(id >> (8 * b));
  }
  original_["data/users.dat"] = std::move(users);
  // Old scan files that end inside the second block of file scans: the
  // users after their end get the defaults. The first bases have none.
  original_["msgs/mbase002.scn"] = Patterned((kUsers - 50) * 2, 4);
  original_["data/fbase002.scn"] = Patterned((kUsers - 50) * 5, 5);
  PutBack(original_);
  rules_ = {"create:users.new:1:5"};
  // Every base's scan file, the ones the step makes anew included.
  const std::vector<SlicedFile> sliced = {
      {"data/users.dat", 1536}, {"msgs/mbase001.scn", 2}, {"msgs/mbase002.scn", 2},
      {"data/fbase001.scn", 5}, {"data/fbase002.scn", 5}};
  ExpectTheSameAsInSlices(sliced, kFileScanUsersPerBlock - 27, kUsers, false,
                          "Updating Msg/File scan settings to 1.12 : OK\n");
}

}  // namespace
}  // namespace vantor::testing
