// Crash sweeps: a small board is upgraded from one start version, stopped at
// each file-changing call in turn, hit by a kill or a power cut there, and
// then upgraded again plainly; every such pair of runs must end with the
// files of one uninterrupted run, byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/memory_env.h"
#include "tests/support/scratch.h"

namespace vantor::testing {

using Tree = std::vector<std::pair<std::string, Bytes>>;
// Permission bits by relative name, with kReadOnly for a file that has
// the read-only attribute (in memory).
using Modes = std::map<std::string, uint32_t>;
inline constexpr uint32_t kReadOnly = 0100000;

// VANTOR_KILL_SWEEP_STRIDE=<n>: killed sweeps kill at every n-th call only
// (and at the last), for systems whose processes start slowly, such as
// Wine; 1 when unset.
int KillSweepStride();
// false when VANTOR_CRASH_SWEEPS=0 switches the sweeps off.
bool CrashSweepsEnabled();
// Whether an in-memory sweep cuts at `call` (counted from 1) with the crash
// kind numbered `kind`: always, unless VANTOR_MEMORY_SWEEP_STRIDE=<n> asks
// for one cut in n, taken by turns across the kinds so that every call is
// still cut by some kind for n up to 4 (the first and the `last` call
// always). For builds whose every run is slow, such as the sanitizers'.
bool CutsAt(int call, int kind, int last);

// Whether the sweeps under Windows' rules start from `version`: from every
// start version, unless VANTOR_WINDOWS_RULES_START_VERSIONS=<n> asks for
// the first n only, for builds whose every run is slow (the sanitizers').
bool WindowsRulesSweepFrom(const std::string& version);

// A version as a part of a test's name: "1.12 A19" is "112A19".
std::string VersionTestName(std::string_view version);

// The start versions of the ladder's rungs.
const std::vector<std::string>& StartVersions();

// A few users and bases, enough for every kind of file to be there. The
// files get modes 0600 and 0640 by turns, so that a file restored or
// replaced without its mode shows.
void WriteSweepBoard(const std::string& directory, const std::string& version);

Modes ModesOnDisk(const std::string& directory);
Modes ModesInMemory(const MemoryEnv& env, const std::string& directory);
// "" when equal, else the first file whose mode differs.
std::string ModeDifference(const Modes& expected, const Modes& actual);

// What the board looks like after one uninterrupted run, in memory.
struct SweepBoard {
  std::string version;
  std::string root;  // absolute, ends with "/"
  MemoryEnv image;   // before the run, everything durable
  Tree expected;
  Modes expected_modes;
  int changing_calls = 0;
  // The run after an interrupted one has no fault rules.
  bool plain_next_run = false;
};
// The platform the board lives on.
enum class SweepPlatform {
  kOneFileSystem,
  // The root, "data/" and "msgs/" each on a file system of its own, so
  // every file system a rung writes must be synced for itself.
  kThreeFileSystems,
  // A file system without hard links: originals are kept by copying.
  kNoHardLinks,
  // One file system under Windows' rules (MemoryEnv::windows_rules), with
  // read-only board files.
  kWindowsRules,
};
// A run that ends otherwise than with the last stamp: names of the board
// that are directories where its steps expect files (so the board itself
// ends the run the same way each time), and fault rules
// ("operation:name_part:nth[+]:status") for the first run only. Where there
// are rules, the run after the interrupted one is a plain one, and the
// expected files are those of the faulty run followed by a plain one: the
// failure ends in a roll-back, and the plain run climbs on from wherever
// the board was left (a stamp whose write reached the disk before its
// failure was reported may count, or not).
struct SweepEnding {
  const char* name = "";
  std::vector<std::string> directories;  // relative to the root
  std::vector<std::string> faults;
  // The start versions it applies to; empty: all.
  std::vector<std::string> versions;
  // The one start version of the killed sweep (null: all), where the rungs
  // before the ending are those of the plain sweep, or wait out a step's
  // retries in every process.
  const char* killed_from = nullptr;
};
// The endings swept: each ending without a stamp, a failed stamp, a failed
// commit.
const std::vector<SweepEnding>& UnhappyEndings();

// Writes the board for `version` and makes the ending's directories.
void WriteSweepBoard(const std::string& directory, const std::string& version,
                     const SweepEnding& ending);

// `reshape`, when given, changes the board on the disk (its root, ending
// with "/") before it is loaded: a board of another shape.
SweepBoard MakeSweepBoard(const std::string& version,
                          SweepPlatform platform = SweepPlatform::kOneFileSystem,
                          const SweepEnding& ending = {},
                          const std::function<void(const std::string&)>& reshape = {});

// One interrupted pair of runs that did not end as the uninterrupted run.
struct SweepFinding {
  std::string version;
  std::string crash;  // "kill", "power loss", ...
  int call = 0;       // the file-changing call the first run stopped at
  std::string call_text;
  // For crashes inside the second run: where it stopped (0: it did not).
  int recovery_call = 0;
  std::string recovery_call_text;
  std::string difference;  // the first differing file, or the exit status
};
std::string Describe(const SweepFinding& finding);

// "" when `actual` equals `expected`, else the first difference.
std::string TreeDifference(const Tree& expected, const Tree& actual);

const char* CrashName(CrashKind kind);

// The in-memory sweep over one board: every call, each crash kind; and for
// every `recovery_stride`-th call (0: none) the run after a power cut is cut
// in its turn at each of its calls up to `recovery_calls`.
struct SweepResult {
  int runs = 0;  // interrupted upgrades, each followed by a plain one
  std::vector<SweepFinding> findings;
};
SweepResult SweepInMemory(const SweepBoard& board, int recovery_stride, int recovery_calls);

// The power cut after an uninterrupted run has ended, once for each seed
// from 1 to `seeds` and each kind of cut that keeps part of what was not
// synced.
SweepResult CutAfterTheRun(const SweepBoard& board, int seeds);

// Through real processes: the fault runner `runner` ends itself with _exit
// at every `stride`-th file-changing call (and at the last), as a kill
// would, and the next run is a plain one (but for the ending's board).
SweepResult SweepKilled(const std::string& runner, const std::string& version,
                        const SweepEnding& ending, int stride);

// Writes the findings, one line each, to `path` (appending).
void AppendFindings(const std::string& path, const std::vector<SweepFinding>& findings);

}  // namespace vantor::testing
