// The journal left by an interrupted run, read and acted on by the recovery
// the program runs at its start, on the in-memory board of journal_board.h.
// Input: a flag byte, the journal as a 16-bit little-endian length and its
// bytes, then changes to the board (kept originals, copy files, the files a
// rung left, links), each a kind byte (bits 0-1: 0 a file, 1 a symbolic
// link to the bytes as a name, 2 a directory, 3 the name removed; bits 2-3:
// the file's mode), the name as a length byte and its bytes (below /board/
// unless it starts with "/"), and the contents as a 16-bit length and bytes.
// Flags: bits 0-1 the state byte behind the journal (none, armed, rolling
// back, finishing); bit 2 the journal's bytes are taken as they are, else
// its length and CRC-64 are put behind them as the writer puts them; bit 3
// "vantor.dat" is stamped with the journal's target version; bit 4 each
// file given with a copy file's head gets the journal's CRC-64 in it; bit 5
// data/ and msgs/ are file systems of their own.
//
// The property: a journal the board may not trust (of another board, a
// directory that is not the one it names, a name through "..", one no rung
// writes) is refused with every name and byte of the tree as it was; any
// other journal changes nothing but the names it plans (its entries, their
// kept originals and copy files, the journal), the original of each entry
// it rolls back is in place afterwards, and every ending but a refusal
// leaves neither the journal nor its kept originals behind. A name outside
// the board (in /victim/) is one it plans only where the journal names its
// directory by that directory's very identity and the name is one a rung
// writes, as for a board whose bases live there, or where a board file the
// rung plans is a link to it.
//
// VANTOR_FUZZ_WRITE_SEEDS=<dir> writes the seeds (see WriteSeeds) and ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/upgrade_driver.h"
#include "fileio/rung_journal.h"
#include "fileio/whole_files.h"
#include "fuzz/check.h"
#include "fuzz/journal_board.h"
#include "fuzz/journal_model.h"
#include "tests/support/memory_env.h"

namespace {

using vantor::RecoveryReport;
using vantor::fuzz::Bytes;
using vantor::fuzz::ModelJournal;
using vantor::fuzz::NameState;
using vantor::fuzz::TreeState;
using vantor::testing::MemoryEnv;
using Outcome = RecoveryReport::Outcome;

const std::string kJournal = std::string(vantor::fuzz::kBoardRoot) + vantor::kJournalFileName;
constexpr uint8_t kStates[] = {0, 'A', 'R', 'F'};
constexpr uint32_t kModes[] = {0644, 0600, 0444, 0640};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Byte(uint8_t* value) {
    if (at_ == size_) return false;
    *value = data_[at_++];
    return true;
  }
  bool Chunk(size_t length_bytes, Bytes* bytes) {
    if (size_ - at_ < length_bytes) return false;
    size_t length = data_[at_];
    if (length_bytes == 2) length |= static_cast<size_t>(data_[at_ + 1]) << 8;
    at_ += length_bytes;
    length = std::min(length, size_ - at_);
    bytes->assign(data_ + at_, data_ + at_ + length);
    at_ += length;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The absolute name an input's name stands for, or "" for one the tree
// cannot take as a plain name (dots, NUL bytes, too deep, the roots).
std::string PlainName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return "";
  const std::string full = name[0] == '/' ? name : vantor::fuzz::kBoardRoot + name;
  std::string path;
  int parts = 0;
  for (size_t start = 0; start < full.size();) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || ++parts > 4) return "";
    path += "/" + part;
  }
  return parts >= 2 || (parts == 1 && path != "/board") ? path : "";
}

// Whether the change may go to `path`: every name on the way is a
// directory or missing, and the name itself no directory (a link to one
// may be).
bool Changeable(MemoryEnv& env, const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string up = path.substr(0, slash);
    if (env.IsSymbolicLink(up)) return false;
    const vantor::NameKind kind = env.KindOf(up);
    if (kind != vantor::NameKind::kDirectory && kind != vantor::NameKind::kMissing) return false;
  }
  return env.IsSymbolicLink(path) || env.KindOf(path) != vantor::NameKind::kDirectory;
}

void FixCopiesHead(Bytes& bytes, const ModelJournal& journal) {
  if (bytes.size() < 16 || (std::memcmp(bytes.data(), "VNTRKEP2", 8) != 0 &&
                            std::memcmp(bytes.data(), "VNTRKEEP", 8) != 0)) {
    return;
  }
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(journal.checksum >> (8 * i));
}

void ApplyChange(MemoryEnv& env, uint8_t kind, const std::string& path, Bytes bytes,
                 const ModelJournal* fix_copies) {
  if (!Changeable(env, path)) return;
  switch (kind & 3) {
    case 0:
      if (fix_copies != nullptr) FixCopiesHead(bytes, *fix_copies);
      env.PutFile(path, bytes, kModes[(kind >> 2) & 3]);
      break;
    case 1: {
      std::string target = Text(bytes);
      target.resize(std::min(target.find('\0'), target.size()));
      if (!target.empty()) env.PutSymbolicLink(path, target);
      break;
    }
    case 2:
      if (env.KindOf(path) == vantor::NameKind::kMissing && !env.IsSymbolicLink(path)) {
        env.MakeDirectories(path);
      }
      break;
    default:
      env.Delete(path);
      env.MakeDurable();
      break;
  }
}

// What the model finds in a whole journal, against the tree before the
// recovery.
struct Judgement {
  // A reason of trust to refuse the journal.
  bool untrusted = false;
  // Every name the journal may change, absolute with the links on the way
  // followed.
  std::set<std::string> allowed;
  // Of those, the kept originals and copy files, which every ending but a
  // refusal removes.
  std::set<std::string> kept;
  // For each entry: whether it may be acted on, its name, the name of its
  // original kept by a link and of its copy file ("" when none).
  std::vector<bool> trusted;
  std::vector<std::string> names;
  std::vector<std::string> kept_names;
  std::vector<std::string> copies_names;
  // How many trusted entries name each name.
  std::map<std::string, int> named;
};

// `name` as the journal spells it, absolute, the directory's links followed.
std::string Resolved(MemoryEnv& env, const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string resolved = env.ResolveLinks(directory.empty() ? "." : directory);
  if (resolved.empty() || resolved[0] != '/') {
    resolved = (directory.empty() || directory[0] != '/' ? std::string("/board/") : "") + directory;
  }
  if (resolved.back() != '/') resolved += '/';
  return resolved + base;
}

bool DirectoryTrusted(MemoryEnv& env, const vantor::fuzz::ModelDirectory& d) {
  if (!vantor::fuzz::WholeName(d.name) || (!d.name.empty() && d.name.back() != '/')) return false;
  const std::string probe = d.name.empty() ? "." : d.name;
  vantor::FileIdentity now;
  switch (d.state) {
    case 0:
      return env.IdentityOf(probe, &now) == 0 && now == d.id;
    case 1: {
      std::string bare = probe;
      while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
      return env.KindOf(probe) == vantor::NameKind::kMissing && !env.IsSymbolicLink(bare);
    }
    default:
      return false;  // the tree tells identities; other states are damage
  }
}

Judgement Judge(MemoryEnv& env, const ModelJournal& journal) {
  Judgement judgement;
  vantor::FileIdentity root;
  std::string here;
  vantor::testing::RunProcessIn(env, [&] {
    here = vantor::AbsoluteName(".");
    return 0;
  });
  const bool root_known = env.IdentityOf(".", &root) == 0;
  judgement.untrusted = !((journal.root_state == 0 && root_known && root == journal.root) ||
                          (journal.root_state == 2 && journal.root_name == here));
  std::vector<bool> directories;
  for (const auto& d : journal.directories) {
    directories.push_back(DirectoryTrusted(env, d));
    if (!directories.back()) judgement.untrusted = true;
  }
  for (uint32_t i = 0; i < journal.entries.size(); ++i) {
    const vantor::fuzz::ModelEntry& e = journal.entries[i];
    const std::string name = journal.NameOf(e);
    bool trusted = directories[e.directory] && e.change <= 2 && e.kept <= 4 && !e.base.empty() &&
                   e.base != "." && e.base.find('/') == std::string::npos &&
                   vantor::fuzz::WholeName(name);
    if (trusted && !vantor::PlannableInRung(journal.from, name)) {
      // A board file behind a link the rung could have planned, which
      // still leads to it or dangles.
      trusted = !e.via.empty() && e.kept != 0 && vantor::PlannableInRung(journal.from, e.via) &&
                env.IsSymbolicLink(e.via) &&
                (env.KindOf(e.via) == vantor::NameKind::kMissing ||
                 env.ResolveLinks(e.via) == Resolved(env, name));
    }
    judgement.trusted.push_back(trusted);
    judgement.names.push_back(Resolved(env, name));
    judgement.kept_names.emplace_back();
    judgement.copies_names.emplace_back();
    if (!trusted) {
      judgement.untrusted = true;
      continue;
    }
    ++judgement.named[judgement.names.back()];
    judgement.allowed.insert(judgement.names.back());
    const std::string& directory = journal.directories[e.directory].name;
    if (vantor::fuzz::KeptByLinks(e.kept)) {
      judgement.kept_names.back() =
          Resolved(env, directory + "vantor-upgrade-keep." + std::to_string(i));
      judgement.allowed.insert(judgement.kept_names.back());
      judgement.kept.insert(judgement.kept_names.back());
    }
    if (vantor::fuzz::KeptInCopies(e.kept)) {
      const uint32_t group = journal.CopyGroupOf(e.directory);
      judgement.copies_names.back() =
          Resolved(env, journal.directories[group].name + "vantor-upgrade-keep.copies");
      judgement.allowed.insert(judgement.copies_names.back());
      judgement.kept.insert(judgement.copies_names.back());
    }
  }
  judgement.allowed.insert(kJournal);
  return judgement;
}

const NameState* Find(const TreeState& tree, const std::string& name) {
  const auto it = tree.find(name);
  return it == tree.end() ? nullptr : &it->second;
}

bool Same(const NameState* a, const NameState* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

// After a roll-back: each entry that no other entry names is as its
// original was: gone where it was created, the kept file under its name,
// or the bytes of its last record in its copy file.
void CheckRolledBack(const ModelJournal& journal, const Judgement& judgement,
                     const TreeState& before, const TreeState& after) {
  for (uint32_t i = 0; i < journal.entries.size(); ++i) {
    const std::string& name = judgement.names[i];
    // A name that two entries share, or that is another entry's kept
    // original, is put back by whichever comes last.
    const auto shared = [&](const std::string& other) {
      return !other.empty() && judgement.named.contains(other);
    };
    if (!judgement.trusted[i] || judgement.named.at(name) != 1 || judgement.kept.contains(name) ||
        shared(judgement.kept_names[i]) || shared(judgement.copies_names[i])) {
      continue;
    }
    const uint8_t kept = journal.entries[i].kept;
    const NameState* was = Find(before, name);
    const NameState* now = Find(after, name);
    if (kept == 0) {
      FUZZ_CHECK(now == nullptr || (now->kind == 'd' && Same(was, now)));
    } else if (vantor::fuzz::KeptByLinks(kept)) {
      const NameState* original = Find(before, judgement.kept_names[i]);
      FUZZ_CHECK(Same(original != nullptr ? original : was, now));
    } else {
      const NameState* copies = Find(before, judgement.copies_names[i]);
      std::vector<vantor::fuzz::ModelCopyRecord> records;
      if (copies == nullptr) {
        FUZZ_CHECK(Same(was, now));
        continue;
      }
      FUZZ_CHECK(copies->kind == 'f' &&
                 vantor::fuzz::ReadModelCopies(copies->bytes, journal.checksum, &records));
      const vantor::fuzz::ModelCopyRecord* last = nullptr;
      int count = 0;
      for (const auto& record : records) {
        if (record.entry == i) last = &record, ++count;
      }
      if (last == nullptr) {
        FUZZ_CHECK(Same(was, now));
      } else {
        FUZZ_CHECK(now != nullptr && now->kind == 'f' && now->bytes == last->bytes);
        // Written into the file that is there, or a new one of the
        // original's mode.
        if (was != nullptr && was->kind == 'f') {
          FUZZ_CHECK(now->node == was->node);
        } else if (count == 1 && last->mode != UINT32_MAX) {
          FUZZ_CHECK(now->mode == (last->mode & 0777));
        }
      }
    }
  }
}

void CheckRecovery(const ModelJournal& journal, const Judgement& judgement,
                   const std::string& stamped, const RecoveryReport& report,
                   const TreeState& before, const TreeState& after,
                   const std::vector<std::string>& changed) {
  for (const std::string& name : changed) FUZZ_CHECK(judgement.allowed.contains(name));
  if (judgement.untrusted) {
    FUZZ_CHECK(report.outcome == Outcome::kCannotAct && !report.reason.empty());
  }
  if (report.outcome == Outcome::kCannotAct && (!report.reason.empty() || report.kept_missing)) {
    FUZZ_CHECK(changed.empty());
    return;
  }
  switch (journal.state) {
    case 'F':
      FUZZ_CHECK(report.outcome == Outcome::kEnded);
      break;
    case 'A':
    case 'R':
      if (journal.state == 'A' && stamped == journal.to) {
        FUZZ_CHECK(report.outcome == Outcome::kFinished);
      } else {
        FUZZ_CHECK(report.outcome == Outcome::kRolledBack || report.outcome == Outcome::kCannotAct);
      }
      break;
    default:
      FUZZ_CHECK(report.outcome == Outcome::kNothingChanged);
      break;
  }
  if (report.outcome == Outcome::kCannotAct) {
    // A file could not be put back: the journal stays for the next run.
    FUZZ_CHECK(Find(after, kJournal) != nullptr);
    return;
  }
  FUZZ_CHECK(Find(after, kJournal) == nullptr);
  for (const std::string& name : judgement.kept) {
    const NameState* left = Find(after, name);
    FUZZ_CHECK(left == nullptr || left->kind == 'd');
  }
  if (report.outcome == Outcome::kRolledBack) CheckRolledBack(journal, judgement, before, after);
}


// The seeds: the journals, kept originals, copy files and changed files
// that a whole upgrade of the board leaves when it is killed or loses its
// power at calls spread over its run, each written as an input to `dir`.
void WriteSeeds(const std::string& dir) {
  MemoryEnv probe(vantor::fuzz::JournalBoard());
  vantor::testing::RunUpgradeIn(probe);
  const int calls = probe.changing_calls();
  const TreeState board = vantor::fuzz::StateOf(vantor::fuzz::JournalBoard());
  constexpr int kCuts = 40;
  std::set<Bytes> written;
  for (int cut = 1; cut <= kCuts; ++cut) {
    MemoryEnv run(vantor::fuzz::JournalBoard());
    const int call = cut * calls / (kCuts + 1);
    const bool power = cut % 2 == 0;
    run.StopAtCall(call);
    vantor::testing::RunUpgradeIn(run);
    run.Crash(power ? vantor::testing::CrashKind::kPowerLoss : vantor::testing::CrashKind::kKill);
    const TreeState left = vantor::fuzz::StateOf(run);
    const NameState* journal = Find(left, kJournal);
    if (journal == nullptr || journal->kind != 'f') continue;
    Bytes input(1, 4);
    Bytes body = journal->bytes;
    const ModelJournal model = vantor::fuzz::ReadModelJournal(body);
    if (model.form == ModelJournal::Form::kWhole) {
      const auto* const state = std::find(std::begin(kStates), std::end(kStates), model.state);
      if (model.state < 0 || state != std::end(kStates)) {
        input[0] = model.state < 0 ? 0 : static_cast<uint8_t>(state - std::begin(kStates));
        body.resize(body.size() - 16 - (model.state < 0 ? 0 : 1));
      }
    }
    const auto put = [&](const Bytes& chunk, int length_bytes) {
      input.push_back(static_cast<uint8_t>(chunk.size()));
      if (length_bytes == 2) input.push_back(static_cast<uint8_t>(chunk.size() >> 8));
      input.insert(input.end(), chunk.begin(), chunk.end());
    };
    put(body, 2);
    for (const std::string& name : vantor::fuzz::ChangedNames(board, left)) {
      if (name == kJournal) continue;
      const NameState* now = Find(left, name);
      uint8_t kind = 3;
      if (now != nullptr && now->kind == 'f') {
        const auto* const mode = std::find(std::begin(kModes), std::end(kModes), now->mode);
        kind = static_cast<uint8_t>((mode == std::end(kModes) ? 0 : mode - std::begin(kModes)) << 2);
      } else if (now != nullptr && now->kind == 'd') {
        kind = 2;
      } else if (now != nullptr) {
        continue;
      }
      input.push_back(kind);
      const std::string relative = name.starts_with(vantor::fuzz::kBoardRoot)
                                       ? name.substr(std::strlen(vantor::fuzz::kBoardRoot))
                                       : name;
      put(Bytes(relative.begin(), relative.end()), 1);
      put(now != nullptr && now->kind == 'f' ? now->bytes : Bytes(), 2);
    }
    if (!written.insert(input).second) continue;
    const std::string file = dir + "/cut" + std::to_string(call) + (power ? "-power" : "-kill");
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(input.data(), 1, input.size(), out) != input.size() ||
        std::fclose(out) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const char* dir = std::getenv("VANTOR_FUZZ_WRITE_SEEDS"); dir != nullptr) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 200000) return 0;
  Input input(data + 1, size - 1);
  const uint8_t flags = data[0];
  Bytes journal_bytes;
  input.Chunk(2, &journal_bytes);
  if ((flags & 4) == 0) {
    vantor::fuzz::AppendTrailer(journal_bytes);
    if (kStates[flags & 3] != 0) journal_bytes.push_back(kStates[flags & 3]);
  }
  const ModelJournal given = vantor::fuzz::ReadModelJournal(journal_bytes);
  const bool whole = given.form == ModelJournal::Form::kWhole;

  MemoryEnv env(vantor::fuzz::JournalBoard());
  if ((flags & 32) != 0) {
    env.SetFileSystem("/board/data", 2);
    env.SetFileSystem("/board/msgs", 3);
  }
  env.PutFile(kJournal, journal_bytes);
  uint8_t kind = 0;
  Bytes name;
  Bytes bytes;
  for (int changes = 0; changes < 24 && input.Byte(&kind) && input.Chunk(1, &name) &&
                        input.Chunk(2, &bytes);
       ++changes) {
    const std::string path = PlainName(Text(name));
    if (path.empty()) continue;
    ApplyChange(env, kind, path, bytes, (flags & 16) != 0 && whole ? &given : nullptr);
  }
  Bytes config;
  if ((flags & 8) != 0 && whole && !env.IsSymbolicLink("/board/vantor.dat") &&
      env.GetFile("/board/vantor.dat", &config)) {
    vantor::fuzz::StampInto(config, given.to);
    env.PutFile("/board/vantor.dat", config, env.ModeOf("/board/vantor.dat"));
  }

  const TreeState before = vantor::fuzz::StateOf(env);
  const NameState* left = Find(before, kJournal);
  ModelJournal journal;
  Judgement judgement;
  std::string stamped;
  if (left != nullptr && left->kind == 'f') {
    journal = vantor::fuzz::ReadModelJournal(left->bytes);
    if (journal.form == ModelJournal::Form::kWhole) judgement = Judge(env, journal);
    vantor::testing::RunProcessIn(env, [&] {
      vantor::ReadStampedVersion(&stamped);
      return 0;
    });
  }
  const RecoveryReport report = vantor::fuzz::RecoverAtStart(env);
  const TreeState after = vantor::fuzz::StateOf(env);
  const std::vector<std::string> changed = vantor::fuzz::ChangedNames(before, after);

  if (left == nullptr) {
    FUZZ_CHECK(report.outcome == Outcome::kNoJournal && changed.empty());
  } else if (left->kind != 'f') {
    FUZZ_CHECK(report.outcome == Outcome::kCannotAct && changed.empty());
  } else if (journal.form == ModelJournal::Form::kTorn) {
    // Written before anything was kept: only the journal goes.
    FUZZ_CHECK(report.outcome == Outcome::kNothingChanged);
    FUZZ_CHECK(changed == std::vector<std::string>{kJournal} && Find(after, kJournal) == nullptr);
  } else if (journal.form == ModelJournal::Form::kOtherFormat) {
    FUZZ_CHECK(report.outcome == Outcome::kCannotAct && !report.reason.empty() && changed.empty());
  } else {
    CheckRecovery(journal, judgement, stamped, report, before, after, changed);
  }
  return 0;
}
