// The backup manifest and "--restore" over it, on the in-memory platform.
// The input:
//   byte 0      flags: 1 = the target closes the manifest with the checksum
//               line of its body, as the writer does, so that the restore
//               reads past the checksum; 2 = the board holds a journal, and
//               a kept original beside the first file the manifest lists
//   bytes 1-3   a place in the manifest (16 bits) and a nonzero change for
//               the byte there
//   then        the manifest's 16-bit length and its text, as
//               "vantor-upgrade.manifest"; the count of board states and
//               one byte for each name the manifest lists (0: missing, 1:
//               as its copy, 2: other bytes, 3: other permission bits;
//               names past the states, and the names to be created unless
//               their bit 0 is set, are missing); then the copies 00001,
//               00002, ... of the backup directory, each a 16-bit length
//               (0xFFFF: missing) and its bytes.
// The board is in /board/, where tools/make-fuzz-corpus.sh moves the names
// of the real backups it takes of sample boards. Beside the board and the
// backup there is a file of someone else's.
//
// The properties: the restore either refuses and leaves every name, byte,
// permission and time of the whole tree as it was, or it completes and the
// board holds every file the manifest lists with the manifest's bytes,
// permission bits and time, none of the names to be created, no journal
// and no kept originals in the directories of those names, and everything
// else as it was. The manifest the writer makes of what the parser read
// reads back the same, and a change of any one byte of a whole manifest is
// refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/backup_manifest.h"
#include "driver/program.h"
#include "fuzz/check.h"
#include "tests/support/memory_env.h"
#include "util/text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantor::BackupManifest;
using vantor::SavedFile;
using vantor::testing::MemoryEnv;

constexpr char kRoot[] = "/board/";
constexpr char kSaved[] = "/saved";
constexpr char kElsewhere[] = "/home/someone/notes.txt";
constexpr char kJournal[] = "vantor-upgrade.journal";
constexpr char kKeptPrefix[] = "vantor-upgrade-keep.";

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  size_t Length() {
    const size_t low = Byte();
    return low | static_cast<size_t>(Byte()) << 8;
  }
  Bytes Take(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

uint64_t Crc64(const std::string& text) {
  return vantor::Crc64Update(vantor::Crc64Update(0, nullptr, 0), text.data(),
                             static_cast<uint32_t>(text.size()));
}
uint64_t Crc64(const Bytes& bytes) {
  return vantor::Crc64Update(vantor::Crc64Update(0, nullptr, 0), bytes.data(),
                             static_cast<uint32_t>(bytes.size()));
}

// `text` up to its last checksum line (or all of it, ended by a line end),
// closed by the checksum line of that body.
std::string Sealed(std::string text) {
  const size_t end = text.rfind("\nend ");
  if (end != std::string::npos) text.resize(end + 1);
  if (!text.empty() && text.back() != '\n') text += '\n';
  char line[32];
  std::snprintf(line, sizeof line, "end %016llx\n",
                static_cast<unsigned long long>(Crc64(text)));
  return text + line;
}

// The absolute name of a name of the manifest, "." and ".." taken away;
// the tree has no links.
std::string Absolute(const std::string& name) {
  const std::string full = name.starts_with('/') ? name : kRoot + name;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    const std::string part = full.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Every file of the tree, by absolute name, with its permission bits and
// time.
using Tree = std::map<std::string, MemoryEnv::FileFacts>;
Tree Files(const MemoryEnv& env) { return env.FilesBelow("/"); }

// Whether a file can be put at the absolute `path` without replacing a
// directory or making one where a file is.
bool Placeable(MemoryEnv& env, const std::string& path) {
  if (path == "/" || env.KindOf(path) == vantor::NameKind::kDirectory) return false;
  for (std::string dir = DirectoryOf(path); dir != "/"; dir = DirectoryOf(dir)) {
    if (env.KindOf(dir) == vantor::NameKind::kFile) return false;
  }
  return true;
}

bool Same(const BackupManifest& a, const BackupManifest& b) {
  auto key = [](const SavedFile& f) {
    return std::tie(f.name, f.copy, f.size, f.mode, f.checksum, f.has_mtime, f.mtime_ns);
  };
  if (a.root != b.root || a.version != b.version || a.created != b.created ||
      a.files.size() != b.files.size()) {
    return false;
  }
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (key(a.files[i]) != key(b.files[i])) return false;
  }
  return true;
}

// The parser's properties on `text`, whole or not.
void CheckParser(const std::string& text, size_t place, uint8_t change) {
  BackupManifest read;
  std::string error;
  if (!vantor::ParseManifest(text, &read, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  BackupManifest again;
  FUZZ_CHECK(vantor::ParseManifest(vantor::FormatManifest(read), &again, &error));
  FUZZ_CHECK(Same(read, again));
  std::string changed = text;
  changed[place % changed.size()] = static_cast<char>(changed[place % changed.size()] ^ change);
  FUZZ_CHECK(!vantor::ParseManifest(changed, &again, &error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  Input input(data, size);
  const uint8_t flags = input.Byte();
  const size_t place = input.Length();
  const uint8_t change = static_cast<uint8_t>(input.Byte() | 1);
  const Bytes raw = input.Take(input.Length());
  std::string text(raw.begin(), raw.end());
  if (flags & 1) text = Sealed(text);
  const Bytes states = input.Take(input.Byte());
  std::vector<std::optional<Bytes>> copies;
  while (!input.Empty()) {
    const size_t length = input.Length();
    copies.push_back(length == 0xFFFF ? std::nullopt : std::optional<Bytes>(input.Take(length)));
  }
  CheckParser(text, place, change);

  MemoryEnv env;
  env.keep_modification_times = true;
  env.MakeDirectories(std::string(kRoot) + "data");
  env.MakeDirectories(kSaved);
  env.SetCurrentDirectory(kRoot);
  env.PutFile(kElsewhere, {'m', 'i', 'n', 'e'}, 0600);
  env.PutFile(std::string(kSaved) + "/vantor-upgrade.manifest", Bytes(text.begin(), text.end()));
  for (size_t i = 0; i < copies.size(); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/%05zu", i + 1);
    if (copies[i]) env.PutFile(kSaved + std::string(name), *copies[i]);
  }
  // The board as the manifest and the states have it, as far as the names
  // can hold files.
  BackupManifest manifest;
  std::string error;
  const bool whole = vantor::ParseManifest(text, &manifest, &error);
  std::map<std::string, Bytes> copy_bytes;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const SavedFile& file = manifest.files[i];
    const std::string path = Absolute(file.name);
    Bytes copy;
    const bool has_copy = env.GetFile(std::string(kSaved) + "/" + file.copy, &copy);
    copy_bytes[file.copy] = copy;
    const uint8_t state = i < states.size() ? states[i] % 4 : 0;
    if (state == 0 || !Placeable(env, path)) continue;
    if (state == 2 || !has_copy) copy.push_back('x');
    env.PutFile(path, copy, state == 3 ? (file.mode ^ 0100) & 07777 : file.mode);
  }
  for (size_t i = 0; i < manifest.created.size(); ++i) {
    const size_t at = manifest.files.size() + i;
    const std::string path = Absolute(manifest.created[i]);
    if (at < states.size() && (states[at] & 1) && Placeable(env, path)) {
      env.PutFile(path, {'n', 'e', 'w'});
    }
  }
  if ((flags & 2) && !manifest.files.empty()) {
    env.PutFile(std::string(kRoot) + kJournal, {'j'});
    const std::string first = Absolute(manifest.files[0].name);
    if (first != "/") {
      const std::string kept = DirectoryOf(first) + "/" + kKeptPrefix + "1";
      if (Placeable(env, kept)) env.PutFile(kept, {'k'});
    }
  }

  const Tree before = Files(env);
  const int status = vantor::testing::RunProcessIn(
      env, [] { return vantor::RunProgram({"--restore", kSaved}); });
  const Tree after = Files(env);
  if (status != 0) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  FUZZ_CHECK(whole);
  FUZZ_CHECK(env.output.find("Restore complete: ") != std::string::npos);
  // What the restore must leave: every listed file from its copy as the
  // backup held it, the names to be created gone, and with them the journal
  // and the kept originals in the directories the manifest names.
  Tree expected = before;
  expected.erase(std::string(kRoot) + kJournal);
  std::vector<std::string> directories = {DirectoryOf(std::string(kRoot) + "x")};
  for (const SavedFile& file : manifest.files) {
    const std::string path = Absolute(file.name);
    const Bytes& bytes = copy_bytes[file.copy];
    FUZZ_CHECK(bytes.size() == file.size && Crc64(bytes) == file.checksum);
    const auto found = after.find(path);
    FUZZ_CHECK(found != after.end());
    FUZZ_CHECK(found->second.bytes == bytes && found->second.mode == file.mode);
    FUZZ_CHECK(!file.has_mtime || found->second.mtime_ns == file.mtime_ns);
    expected[path] = found->second;
    directories.push_back(DirectoryOf(path));
  }
  for (const std::string& name : manifest.created) {
    const std::string path = Absolute(name);
    FUZZ_CHECK(after.count(path) == 0);
    expected.erase(path);
    directories.push_back(DirectoryOf(path));
  }
  for (const std::string& dir : directories) {
    const std::string kept = (dir == "/" ? "" : dir) + "/" + kKeptPrefix;
    std::erase_if(expected, [&](const auto& file) {
      return file.first.starts_with(kept) && file.first.find('/', kept.size()) == std::string::npos;
    });
  }
  FUZZ_CHECK(after == expected);
  return 0;
}
