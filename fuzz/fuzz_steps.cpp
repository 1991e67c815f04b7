// Whole steps of the first three rungs over any file contents, on the
// in-memory platform: the lastread, group, index, theme and scan steps. The
// first input byte picks the step; the rest are the step's files, each a
// 16-bit little-endian length (0xFFFF: the file is missing) and its bytes,
// in the order the step's table below names them. The target gives every
// message base a directory of its own under /board/msgs/ and keeps the
// separator and the zero byte out of the bases' file names, so that every
// name the step forms is one the model can follow; everything else is as
// the input has it. After the step every file must hold what a plain model
// of the step computes from the files before it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "convert/file_base_indexes.h"
#include "convert/group_records.h"
#include "convert/lastread_pointers.h"
#include "convert/scan_settings.h"
#include "convert/theme_definitions.h"
#include "fileio/config_header.h"
#include "fileio/io_status.h"
#include "fuzz/check.h"
#include "fuzz/references.h"
#include "tests/support/memory_env.h"
#include "tests/support/process_state.h"
#include "util/dates.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantor::testing::MemoryEnv;

constexpr char kData[] = "/board/data/";
constexpr char kMsgs[] = "/board/msgs/";

enum Step { kLastread, kGroups, kIndex, kTheme, kScan, kSteps };

// A file of the board as the model sees it; missing files are absent.
using Files = std::map<std::string, Bytes>;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The characters of the counted string at `offset` of a record, at most
// `capacity` of them.
std::string Text(const uint8_t* record, size_t offset, size_t capacity) {
  const size_t n = std::min<size_t>(record[offset], capacity);
  return std::string(reinterpret_cast<const char*>(record + offset + 1), n);
}

std::string Cut(std::string name) { return name.substr(0, 255); }

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next file, or none when it is missing or the input has ended.
  bool Next(Bytes* bytes) {
    if (size_ - at_ < 2) return false;
    const size_t length = data_[at_] | static_cast<size_t>(data_[at_ + 1]) << 8;
    at_ += 2;
    if (length == 0xFFFF) return false;
    const size_t n = std::min(length, size_ - at_);
    bytes->assign(data_ + at_, data_ + at_ + n);
    at_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Gives each message base its own directory, named from the characters of
// its Path, and keeps "/" and the zero byte out of every base's FileName.
void TameBases(Bytes& bases, size_t record_size, size_t file_name_offset, bool has_path) {
  for (size_t at = 0; at + record_size <= bases.size(); at += record_size) {
    uint8_t* record = bases.data() + at;
    for (size_t i = 1; i <= 40; ++i) {
      uint8_t& c = record[file_name_offset + i];
      if (c == '/' || c == 0) c = '_';
    }
    if (!has_path) continue;
    std::string sub;
    for (size_t i = 1; i <= 80 && sub.size() < 80 - 13; ++i) {
      const uint8_t c = record[157 + i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        sub.push_back(static_cast<char>(c));
      }
    }
    const std::string path = std::string(kMsgs) + sub + (sub.empty() ? "" : "/");
    record[157] = static_cast<uint8_t>(path.size());
    std::memcpy(record + 158, path.data(), path.size());
  }
}

std::vector<uint32_t> UserIds(const Files& files) {
  std::vector<uint32_t> ids;
  auto it = files.find(std::string(kData) + "users.dat");
  if (it == files.end()) return ids;
  for (size_t at = 0; at + 1536 <= it->second.size(); at += 1536) {
    ids.push_back(Le32(it->second.data() + at));
  }
  return ids;
}

// The records of a base file, whole ones only.
std::vector<const uint8_t*> Records(const Files& files, const char* name, size_t size) {
  std::vector<const uint8_t*> records;
  auto it = files.find(std::string(kData) + name);
  if (it == files.end()) return records;
  for (size_t at = 0; at + size <= it->second.size(); at += size) {
    records.push_back(it->second.data() + at);
  }
  return records;
}

std::string MessageBaseName(const uint8_t* base, const char* extension) {
  return Cut(Text(base, 157, 80) + Text(base, 116, 40) + extension);
}
std::string FileBaseName(const uint8_t* base, const char* extension) {
  return Cut(kData + Text(base, 104, 40) + extension);
}

// --- The models, each a plain reading of its step --------------------------

void ModelLastread(Files& files, std::string& output) {
  output = "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n";
  const std::vector<uint32_t> ids = UserIds(files);
  // Copies: a lastread file never is the base file itself.
  const Files before = files;
  for (const uint8_t* base : Records(before, "mbases.dat", 640)) {
    auto it = files.find(MessageBaseName(base, ".jlr"));
    if (it == files.end()) continue;
    Bytes& lastread = it->second;
    for (size_t at = 0; at + 16 <= lastread.size(); at += 16) {
      const auto number = static_cast<int32_t>(Le32(lastread.data() + at + 4));
      const bool known = number >= 1 && static_cast<size_t>(number) <= ids.size();
      PutLe32(lastread.data() + at + 4, known ? ids[static_cast<size_t>(number) - 1] : 0xFFFFFFFF);
    }
  }
}

Bytes ConvertedGroups(const Bytes& old) {
  Bytes out;
  for (size_t at = 0, ordinal = 1; at + 63 <= old.size(); at += 63, ++ordinal) {
    Bytes record(67, 0);
    PutLe32(record.data(), static_cast<uint32_t>(ordinal));
    for (size_t text = 0; text < 2; ++text) {
      const std::string chars = Text(old.data() + at, 31 * text, 30);
      record[4 + 31 * text] = static_cast<uint8_t>(chars.size());
      std::memcpy(record.data() + 5 + 31 * text, chars.data(), chars.size());
    }
    record[66] = old[at + 62];
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

void ModelGroups(Files& files, std::string& output) {
  output = "Updating group data       : 1.10 -> 1.12 : DONE\n";
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    auto it = files.find(std::string(kData) + name);
    if (it != files.end()) it->second = ConvertedGroups(it->second);
  }
}

void ModelIndex(Files& files, std::string& output) {
  output = "Creating filebase list indexes           : DONE\n";
  const Files before = files;
  for (const uint8_t* base : Records(before, "fbases.dat", 495)) {
    auto listing = files.find(FileBaseName(base, ".dir"));
    if (listing == files.end()) continue;
    Bytes index;
    for (size_t at = 0; at + 121 <= listing->second.size(); at += 121) {
      const std::string name = vantor::fuzz::ReferenceUpper(Text(listing->second.data() + at, 0, 120));
      const uint64_t hash = vantor::fuzz::ReferenceCrc64(
          UINT64_MAX, reinterpret_cast<const uint8_t*>(name.data()), name.size());
      for (int i = 0; i < 8; ++i) index.push_back(static_cast<uint8_t>(hash >> (8 * i)));
    }
    files[FileBaseName(base, ".dfx")] = index;
  }
}

// false when a file the step needs is missing.
bool ModelScan(Files& files, std::string& output, uint32_t now) {
  output = "Updating Msg/File scan settings to 1.12 : ";
  const std::string data = kData;
  if (!files.count(data + "users.dat") || !files.count(data + "mbases.dat") ||
      !files.count(data + "fbases.dat")) {
    return false;
  }
  const std::vector<uint32_t> ids = UserIds(files);
  const Files before = files;
  for (const uint8_t* base : Records(before, "mbases.dat", 640)) {
    const std::string name = MessageBaseName(base, ".scn");
    const Bytes old = files.count(name) ? files[name] : Bytes{};
    Bytes scan;
    for (size_t k = 0; k < ids.size(); ++k) {
      uint8_t s1 = base[485];
      uint8_t s2 = base[486];
      if (2 * k + 2 <= old.size()) {
        s1 = base[485] == 2 ? 2 : old[2 * k];
        s2 = base[486] == 2 ? 2 : old[2 * k + 1];
      }
      uint8_t record[6];
      PutLe32(record, ids[k]);
      record[4] = s1;
      record[5] = s2;
      scan.insert(scan.end(), record, record + 6);
    }
    files[name] = scan;
  }
  for (const uint8_t* base : Records(before, "fbases.dat", 495)) {
    const std::string name = FileBaseName(base, ".scn");
    const Bytes old = files.count(name) ? files[name] : Bytes{};
    Bytes scan;
    for (size_t k = 0; k < ids.size(); ++k) {
      uint8_t record[9];
      PutLe32(record, ids[k]);
      if (5 * k + 5 <= old.size()) {
        std::memcpy(record + 4, old.data() + 5 * k, 5);
      } else {
        record[4] = base[454] == 2 ? 1 : base[454];
        PutLe32(record + 5, now);
      }
      scan.insert(scan.end(), record, record + 9);
    }
    files[name] = scan;
  }
  output += "OK\n";
  return true;
}

// The theme records keep their size and, in the four blocks, block 0 twice
// more and the fixed bytes of block 1.
void CheckThemes(const Bytes& old, const Bytes& converted) {
  FUZZ_CHECK(converted.size() == old.size() / 768 * 576);
  static const int kBlock1[16] = {1, 0, 9, 1, 9, 9, -1, -1, 11, 0, -1, 7, 7, 15, 31, 27};
  for (size_t at = 0; at < converted.size(); at += 576) {
    const uint8_t* r = converted.data() + at;
    FUZZ_CHECK(std::memcmp(r + 515, r + 483, 16) == 0 && std::memcmp(r + 531, r + 483, 16) == 0);
    for (int i = 0; i < 16; ++i) {
      if (kBlock1[i] >= 0) FUZZ_CHECK(r[499 + i] == kBlock1[i]);
    }
    FUZZ_CHECK(std::all_of(r + 547, r + 576, [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const auto step = static_cast<Step>(data[0] % kSteps);
  Input in(data + 1, size - 1);
  const std::string d = kData;

  // The board: the data directory and the step's files.
  Files files;
  auto take = [&](const std::string& name) {
    Bytes bytes;
    if (in.Next(&bytes)) files[name] = std::move(bytes);
  };
  switch (step) {
    case kLastread:
      take(d + "users.dat");
      take(d + "mbases.dat");
      break;
    case kGroups:
      take(d + "groups_g.dat");
      take(d + "groups_f.dat");
      break;
    case kIndex:
      take(d + "fbases.dat");
      break;
    case kTheme:
      take(d + "theme.dat");
      break;
    case kScan:
      take(d + "users.dat");
      take(d + "mbases.dat");
      take(d + "fbases.dat");
      break;
    case kSteps:
      break;
  }
  if (files.count(d + "mbases.dat")) TameBases(files[d + "mbases.dat"], 640, 116, true);
  if (files.count(d + "fbases.dat")) TameBases(files[d + "fbases.dat"], 495, 104, false);
  // Each base's own file, in base order: a later base of the same name
  // gives that file its bytes.
  const Files bases = files;
  if (step == kLastread || step == kScan) {
    for (const uint8_t* base : Records(bases, "mbases.dat", 640)) {
      take(MessageBaseName(base, step == kLastread ? ".jlr" : ".scn"));
    }
  }
  if (step == kIndex || step == kScan) {
    for (const uint8_t* base : Records(bases, "fbases.dat", 495)) {
      take(FileBaseName(base, step == kIndex ? ".dir" : ".scn"));
    }
  }

  MemoryEnv env;
  env.MakeDirectories(d);
  env.MakeDirectories(kMsgs);
  env.SetCurrentDirectory("/board/");
  for (const auto& [name, bytes] : files) {
    env.MakeDirectories(name.substr(0, name.find_last_of('/')));
    env.PutFile(name, bytes);
  }
  for (const uint8_t* base : Records(bases, "mbases.dat", 640)) {
    const std::string dir = Text(base, 157, 80);
    env.MakeDirectories(dir.substr(0, dir.size() - 1));
  }

  vantor::testing::ResetProcessState();
  std::copy_n(std::string("\x08" "1.10 A11").begin(), 9, vantor::Config.bytes.begin());
  const std::string root = "/board/";
  vantor::Config.bytes[vantor::kSystemPathOffset] = static_cast<uint8_t>(root.size());
  std::copy(root.begin(), root.end(), vantor::Config.bytes.begin() + vantor::kSystemPathOffset + 1);
  vantor::Config.bytes[vantor::kDataPathOffset] = static_cast<uint8_t>(d.size());
  std::copy(d.begin(), d.end(), vantor::Config.bytes.begin() + vantor::kDataPathOffset + 1);

  vantor::SetEnv(&env);
  bool result = true;
  int exit_status = -1;
  try {
    switch (step) {
      case kLastread:
        vantor::UpdateLastreadPointers();
        break;
      case kGroups:
        vantor::UpdateGroupRecords();
        break;
      case kIndex:
        vantor::CreateFileBaseIndexes();
        break;
      case kTheme:
        result = vantor::UpdateThemeDefinitions();
        break;
      case kScan:
        result = vantor::UpdateScanSettings();
        break;
      case kSteps:
        break;
    }
  } catch (const vantor::testing::ProcessExit& exit) {
    exit_status = exit.status;
  }
  vantor::SetEnv(nullptr);
  // No step ends the process itself; every file given back, no failure left
  // for the next step to trip over.
  FUZZ_CHECK(exit_status == -1);
  FUZZ_CHECK(env.open_handles() == 0);
  FUZZ_CHECK(vantor::IoStatus == vantor::kStatusOk);

  Files expected = files;
  std::string output;
  switch (step) {
    case kLastread:
      ModelLastread(expected, output);
      break;
    case kGroups:
      ModelGroups(expected, output);
      break;
    case kIndex:
      ModelIndex(expected, output);
      break;
    case kTheme: {
      auto theme = files.find(d + "theme.dat");
      // A theme file that cannot be opened ends the program: the step says
      // so with false, after its message.
      if (theme == files.end()) {
        FUZZ_CHECK(!result);
        output = "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat\n";
      } else {
        FUZZ_CHECK(result);
        Bytes converted;
        FUZZ_CHECK(env.GetFile(theme->first, &converted));
        CheckThemes(theme->second, converted);
        expected[theme->first] = converted;
        output = "Updating Theme definitions: 1.10 -> 1.12 : DONE\n";
      }
      break;
    }
    case kScan:
      FUZZ_CHECK(result == ModelScan(expected, output, vantor::PackDosDateTime(env.now)));
      break;
    case kSteps:
      break;
  }
  FUZZ_CHECK(env.output == output);

  // Every file of the board as the model has it, and no other.
  const auto snapshot = env.Snapshot("/");
  FUZZ_CHECK(snapshot.size() == expected.size());
  for (const auto& [name, bytes] : snapshot) {
    auto it = expected.find("/" + name);
    FUZZ_CHECK(it != expected.end());
    FUZZ_CHECK(it->second == bytes);
  }
  return 0;
}
