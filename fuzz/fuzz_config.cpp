// The configuration header load and the configuration update on any
// "vantor.dat": the whole upgrade runs on an in-memory platform whose board
// directory holds nothing else, so that every rung finds its data files
// missing. What the
// file must hold afterwards follows from its version alone: unchanged for
// a version no rung converts without files, one stamp for the first rung,
// and for "1.12 A37" the updated record as a plain model of the update
// writes it, with the last stamp once the batch found nothing to convert.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/config_header.h"
#include "fuzz/check.h"
#include "tests/support/memory_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The update of the configuration record: the record's first 5282 bytes,
// zeros behind a shorter file, with the regions of the new version cleared
// and the text at 503 copied to 4558.
Bytes UpdatedRecord(const Bytes& file) {
  Bytes r(5282, 0);
  std::copy_n(file.begin(), std::min<size_t>(file.size(), r.size()), r.begin());
  const size_t cleared[][2] = {{13, 4},    {1137, 21}, {2586, 210}, {4391, 22},
                               {4414, 22}, {4471, 33}, {4525, 1},   {4639, 7},
                               {4728, 1},  {4735, 31}, {4883, 399}};
  for (const auto& range : cleared) std::fill_n(r.begin() + range[0], range[1], 0);
  const size_t length = std::min<size_t>(r[503], 80);
  r[4558] = static_cast<uint8_t>(length);
  std::copy_n(r.begin() + 504, length, r.begin() + 4559);
  r[4727] = 1;
  return r;
}

// The version text: its length byte and as many characters as the header
// holds.
std::string VersionOf(const Bytes& file) {
  const size_t length = std::min<size_t>(file[0], 340);
  return std::string(file.begin() + 1, file.begin() + 1 + static_cast<long>(length));
}

void Stamp(Bytes& file, std::string_view version) {
  file[0] = static_cast<uint8_t>(version.size());
  std::copy(version.begin(), version.end(), file.begin() + 1);
}

constexpr char kBoard[] = "/board/";

struct Run {
  int status;
  std::string output;
};

Run RunUpgrade(vantor::testing::MemoryEnv& env) {
  env.output.clear();
  const int status = vantor::testing::RunUpgradeIn(env);
  return {status, env.output};
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 6000) return 0;
  vantor::testing::MemoryEnv env;
  env.MakeDirectories(kBoard);
  env.SetCurrentDirectory(kBoard);
  const std::string name = std::string(kBoard) + "vantor.dat";
  const Bytes before(data, data + size);
  env.PutFile(name, before);

  const Run run = RunUpgrade(env);
  Bytes after;
  FUZZ_CHECK(env.GetFile(name, &after));
  FUZZ_CHECK(run.output.rfind("\nVantor BBS Data File Updater v1.12 A39\n", 0) == 0);
  // Nothing but the configuration is ever written here.
  const auto files = env.Snapshot("/");
  FUZZ_CHECK(files.size() == 1 && files[0].first == "board/vantor.dat");

  if (size < vantor::kConfigHeaderSize) {
    FUZZ_CHECK(run.status == 1 && after == before);
    return 0;
  }
  FUZZ_CHECK(run.status == 0);
  const std::string version = VersionOf(before);
  FUZZ_CHECK(Contains(run.output, "Current data file version.....: v" + version + "\n"));

  Bytes expected = before;
  if (version == "1.10 A11") {
    // The first rung finds nothing to convert; the theme step then ends the
    // run on its missing file.
    Stamp(expected, "1.12 A3");
  } else if (version == "1.12 A37") {
    expected = UpdatedRecord(before);
    const bool batch_done =
        Contains(run.output, "Updating User records to 1.12 : No database found\n") &&
        Contains(run.output, "Updating File Base records to 1.12 : No database found\n") &&
        Contains(run.output, "Updating Message Base records to 1.12 : No database found\n") &&
        Contains(run.output, "Updating Server records to 1.12 : File not found\n") &&
        Contains(run.output, "Updating Event records to 1.12 : File not found\n");
    if (batch_done) {
      Stamp(expected, "1.12 A39");
    } else {
      // A batch that stopped leaves the version to the next run, which
      // updates the record to the same bytes.
      FUZZ_CHECK(after == expected);
      const Run again = RunUpgrade(env);
      FUZZ_CHECK(again.status == 0);
      Bytes twice;
      FUZZ_CHECK(env.GetFile(name, &twice) && twice == expected);
    }
  }
  FUZZ_CHECK(after == expected);
  return 0;
}
