// The rollback journal of one rung of the ladder. Before a rung changes
// anything, the journal names every file the rung may change or create and
// keeps each existing original beside it: a hard link for a file that will
// be replaced (no data written), a copy for one rewritten in place or for a
// small one replaced by a rename (the copies of one directory together in
// one file; a small one that cannot be read is linked instead). Once the
// rung's version stamp is on the disk the originals are dropped; until then
// the next run can put every file back.
//
// The journal "vantor-upgrade.journal" lives in the installation root, beside
// "vantor.dat". Its body (the versions and the files) ends with its length and
// a CRC-64, so a torn journal is never taken for a whole one; one state byte
// behind the body arms it (originals kept: the rung may change files), marks
// a roll-back in progress, or marks a rung that ended without its stamp
// keeping its files, which are on the disk (the kept originals may go). A
// journal without that byte covers no change yet.
//
// Every ending puts the rung's files on the disk first, then makes the
// journal harmless there (the stamp, the finishing mark, or the roll-back's
// own sync), and only then removes the kept originals, the journal last: a
// journal is never left without the originals it may need.
//
// Whoever can write the root can write a journal, and a run may have more
// rights than they do: so a journal names the installation root and every
// directory by identity, and is acted on only where they are still the same
// ones, every name in it whole, without "..", and one the rung could have
// planned. Names the journal makes (kept originals, copy files) are never
// cut: a rung whose names would be too long does not start. Names are told
// apart by their bytes, directories by their identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"
#include "util/hash_set.h"

namespace vantor {

inline constexpr char kJournalFileName[] = "vantor-upgrade.journal";
// Kept originals are "<directory of the file>vantor-upgrade-keep.<entry>",
// but for those of files rewritten in place and of small files replaced by a
// rename: a directory keeps all of those in its one
// "<directory>vantor-upgrade-keep.copies", which a roll-back writes back
// from.
inline constexpr char kKeptFilePrefix[] = "vantor-upgrade-keep.";
inline constexpr char kKeptCopiesName[] = "vantor-upgrade-keep.copies";
// A replaced file that only a rename replaces is kept by copy up to this
// length, by a link above it.
inline constexpr int64_t kCopiedReplacedFileBytes = int64_t{16} * 1024;

// kReplacedByRename: replaced as kReplaced is, but only ever by renaming a
// new file over it, never removed on its own (recorded as kReplaced).
enum class JournalChange : uint8_t {
  kRewrittenInPlace = 0,
  kReplaced = 1,
  kCreated = 2,
  kReplacedByRename = 3,
};

struct JournalFile {
  std::string name;
  JournalChange change;
};

// Where the records of an encoded journal start.
struct JournalIndex {
  std::vector<uint32_t> files;
  std::vector<uint32_t> directories;
  // For each directory, the number of the first one that is the same
  // directory however spelt: the one whose copy file they share.
  std::vector<uint32_t> copy_groups;
};

class RungJournal {
 public:
  RungJournal() = default;
  RungJournal(const RungJournal&) = delete;
  RungJournal& operator=(const RungJournal&) = delete;

  // Starts the journal of the rung from `from` to `to`; nothing is written
  // until Begin.
  void Plan(std::string_view from, std::string_view to);
  // Adds a file the rung may change or create. Its original is kept when the
  // name exists; a directory where a file is expected is left out (its step
  // cannot change it).
  void Add(std::string_view name, JournalChange change);
  // The same for a board file reached through a symbolic link: `planned` is
  // the file behind it, `board_name` the name the board gives it.
  void Add(std::string_view planned, JournalChange change, std::string_view board_name);
  // The same, with what a look at `planned` a moment ago told (none: null),
  // so that the name is not asked again.
  void Add(std::string_view planned, JournalChange change, std::string_view board_name,
           const NameFacts* looked);
  // Writes the planned journal, makes it durable, keeps every existing
  // original, makes those durable and arms the journal. false: nothing of
  // the board has changed and nothing of the journal is left; `*failed`
  // names the file that could not be written or kept. A file the journal
  // cannot name whole (its name, or the name its original would be kept
  // under, longer than the platform's limit) refuses the rung before
  // anything is written; refusal() then says why.
  bool Begin(std::string* failed);
  // Why Begin refused a file before writing anything, or "".
  const std::string& refusal() const { return refusal_; }
  // Plan, Add for each of `files`, Begin.
  bool Begin(std::string_view from, std::string_view to, const std::vector<JournalFile>& files,
             std::string* failed);
  // Pushes every file system the rung may have written to the disk, once
  // each: the rung's files are then durable and the stamp may follow.
  bool SyncChanges();
  // The rung is stamped: the kept originals and the journal are removed.
  void Finish();
  // The rung ends without its stamp, keeping what its steps changed: its
  // files are pushed to the disk, the journal is marked finishing there, and
  // then Finish. false when the files or the mark could not be made
  // durable: nothing is removed, the journal stays armed, and the caller
  // rolls the rung back.
  bool EndKeepingChanges();
  // Puts every file back as it was before the rung: kept originals over
  // their names, created names removed. false when a file could not be
  // restored; the journal then stays for the next run and `*failed` names it.
  bool RollBack(std::string* failed);

  bool active() const { return active_; }
  ~RungJournal();
  // See IsJournalled and RestoreOriginal below.
  bool Covers(std::string_view name) const;
  bool Restore(std::string_view name) const;
  bool KeepsReplacedInCopy(std::string_view name) const;
  bool PlansAsFileItself(std::string_view name) const;

 private:
  void Refuse(std::string_view name, std::string_view why);
  // The number of the directory record of `directory`, recorded now if new.
  uint32_t DirectoryNumber(const std::string& directory);
  // The entry that names `name`, byte for byte; UINT32_MAX for none.
  uint32_t EntryOf(std::string_view name) const;

  bool active_ = false;
  // The encoded journal, as written; entries are read from it in place.
  std::string body_;
  JournalIndex index_;
  // The length the plan saw of each entry's file (UINT32_MAX: none).
  std::vector<uint32_t> planned_lengths_;
  // The entries, found by the hash of their names and told apart by the
  // names' bytes in body_.
  HashIndex names_;
  // While planning: the number of each directory recorded so far, by its
  // spelling and by its identity (the first spelling of each).
  std::unordered_map<std::string, uint32_t> directory_numbers_;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> directory_groups_;
  std::string refused_;
  std::string refusal_;
  uint32_t records_ = 0;
  size_t count_offset_ = 0;
};

// What the start of a run found and did.
struct RecoveryReport {
  enum class Outcome {
    kNoJournal,
    // Torn or not armed: no file of the board had been changed.
    kNothingChanged,
    // The rung's stamp was on the disk: its clean-up was finished.
    kFinished,
    // The rung had ended without its stamp, its files on the disk: its
    // clean-up was finished.
    kEnded,
    // The rung was rolled back.
    kRolledBack,
    // A complete journal that cannot be acted on; nothing was touched (or,
    // for a failed restore, the journal stays for the next run).
    kCannotAct,
  };
  Outcome outcome = Outcome::kNoJournal;
  std::string from;
  std::string to;
  // kCannotAct: the file that is missing or could not be restored.
  std::string file;
  // kCannotAct: the kept original is missing (else: could not be restored).
  bool kept_missing = false;
  // kCannotAct before anything was touched: why the journal may not be
  // acted on here (it names what this rung could not have written, or is
  // not this board's).
  std::string reason;
};

// Whether the rung that starts at version `from` could have planned the
// file `name` (the planner's answer: fileio does not know the steps' names).
using PlannableName = std::function<bool(std::string_view from, std::string_view name)>;

// A journal left by an interrupted run, read and checked against the board
// without changing anything.
struct JournalInspection {
  enum class State {
    kNone,
    // Torn: written before any original was kept.
    kTorn,
    // Whole but not armed: no file of the board had been changed.
    kNotArmed,
    kArmed,
    kRollingBack,
    // The rung ended without its stamp, its files on the disk: only the
    // kept originals are left to remove.
    kFinishing,
    // May not be acted on here; `reason` says why.
    kCannotAct,
  };
  State state = State::kNone;
  std::string from;
  std::string to;
  std::string reason;
};
JournalInspection InspectJournal(const PlannableName& plannable);
// Whether the recovery of the journal found as `inspection` keeps the rung's
// files, the stamp being already there (`stamped_version` reads the version
// stamped now), instead of rolling the rung back.
bool RecoveryKeepsStampedRung(const JournalInspection& inspection,
                              const std::function<std::string()>& stamped_version);

// Whether the journal of the rung under way covers the file `name` (as it
// names it): its original is kept, or it did not exist before the rung, so
// its name may go before its replacement takes it.
bool IsJournalled(std::string_view name);
// Whether the journal of the rung under way planned `name` as a file of its
// own (or a name that did not exist), not as a symbolic link: the rung's
// steps may take the name for the file itself without looking again. Since
// the plan only the rung's own steps have changed it, and they make plain
// files.
bool IsPlannedAsFileItself(std::string_view name);
// Puts the kept original of `name` back under that name, leaving it kept;
// false when there is none or it cannot be linked back.
bool RestoreOriginal(std::string_view name);
// Whether the journal of the rung under way keeps the original of `name`, a
// replaced file, in its directory's copy file (a small file only ever
// replaced by a rename): the new file may then be renamed over it, and the
// old one freed in the background (an original that could not be read
// for its copy is kept by a link instead, which is as safe to rename
// over). Names are told apart by their bytes.
bool IsKeptInCopy(std::string_view name);

// Finds a journal left by an interrupted run and acts on it, once
// InspectJournal finds that it may: every name in it one `plannable` accepts,
// no ".." and none longer than the platform's limit, the root and every
// directory the very ones it was written in, no kept original or copy file
// a symbolic link. `stamped_version` reads the version now stamped in
// "vantor.dat".
RecoveryReport RecoverInterruptedRung(const std::function<std::string()>& stamped_version,
                                      const PlannableName& plannable);

// Takes a journal left by an interrupted run out of play without acting on
// it, for a restore that puts every file back from a backup: the journal is
// removed and its removal pushed to the disk before the first file is put
// back, so that no later run rolls a rung back over the restored files. Its
// kept originals stay (without their journal nothing reads them) for the
// restore to remove. 0 when no journal is left.
PlatformStatus DisarmJournal();

// The name under which entry `index` of a journal keeps the original of `name`.
std::string KeptFileName(std::string_view name, uint32_t index);

}  // namespace vantor
