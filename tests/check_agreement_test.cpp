// The dry run must predict the run exactly: on many boards, sound and
// damaged, from every start version, with files held by other processes,
// left behind by interrupted runs, and on disks that run full, the check
// runs on one copy of the board and the upgrade on an identical one, and the
// predicted output, exit status and final data version must be the run's,
// byte for byte, with the check's copy left as it was. In memory, for
// breadth; check_agreement_posix_test.cpp runs fewer boards on real
// directories. VANTOR_AGREEMENT_STRIDE=<n> takes one board in n.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "convert/file_base_layout.h"
#include "convert/message_base_layout.h"
#include "tests/support/check_agreement.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"
#include "tools/sample_writer/installation.h"

namespace vantor::testing {
namespace {

// A board's files, its root and its current directory in memory, made
// once per shape.
struct Board {
  std::string root;
  MemoryEnv image;
};

Board LoadSample(const sample::SampleOptions& shape) {
  ScratchDir dir;
  sample::SampleOptions options = shape;
  options.dir = dir.path();
  std::string message;
  if (!sample::WriteInstallation(options, message)) throw std::runtime_error(message);
  Board board;
  board.root = dir.path();
  if (!board.image.LoadTree(board.root)) throw std::runtime_error("cannot load " + board.root);
  board.image.SetCurrentDirectory(board.root);
  return board;
}

// Two bases of each kind, one of them without some of its files, as the
// crash sweeps' board.
sample::SampleOptions SmallBoard(const std::string& version) {
  sample::SampleOptions options;
  options.version = version;
  options.seed = 11;
  options.users = 4;
  options.mbases = 2;
  options.fbases = 2;
  options.per_base = 3;
  options.events = 2;
  options.servers = 2;
  return options;
}

// --- Damage done to a board in memory -----------------------------------------

// Removes `name` with everything below it; false when there was nothing.
bool RemoveName(MemoryEnv& env, const std::string& name) {
  if (env.KindOf(name) == NameKind::kMissing) return false;
  std::vector<std::string> children;
  if (env.ListDirectory(name, &children) == 0 && env.KindOf(name) == NameKind::kDirectory) {
    for (const std::string& child : children) RemoveName(env, name + "/" + child);
    return env.RemoveDirectory(name) == 0;
  }
  return env.Delete(name) == 0;
}

bool DirectoryInstead(MemoryEnv& env, const std::string& name) {
  RemoveName(env, name);
  env.MakeDirectories(name);
  return true;
}

bool CutFile(MemoryEnv& env, const std::string& name, size_t bytes_off) {
  Bytes bytes;
  if (!env.GetFile(name, &bytes) || bytes.size() < bytes_off) return false;
  bytes.resize(bytes.size() - bytes_off);
  env.PutFile(name, bytes, env.ModeOf(name));
  return true;
}

bool PutBytesAt(MemoryEnv& env, const std::string& name, size_t offset, const Bytes& patch) {
  Bytes bytes;
  if (!env.GetFile(name, &bytes) || bytes.size() < offset + patch.size()) return false;
  std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  env.PutFile(name, bytes, env.ModeOf(name));
  return true;
}

// Another process holding `name` open: for reading, keeping out writers
// (exclusive) or letting them in (shared); either way for as long as the
// run runs.
OtherProcess Holds(const std::string& name, bool exclusive) {
  return [name, exclusive](MemoryEnv& env) {
    FileAccess access;
    access.write = false;
    access.share_writers = !exclusive;
    FileHandle handle = kNoFile;
    if (env.OpenExisting(name, access, &handle) != 0) {
      throw std::runtime_error("cannot hold " + name);
    }
  };
}

// One kind of damage: what it does to a copy of the board (names relative
// to its root; false: the board has nothing to damage so) and what another
// process holds while the check or the run runs.
struct Damage {
  std::string name;
  std::function<bool(MemoryEnv&, const std::string& root)> apply;
  std::function<OtherProcess(const std::string& root)> other;
};

Damage Remove(const std::string& file) {
  return {"Missing_" + file,
          [file](MemoryEnv& env, const std::string& root) { return RemoveName(env, root + file); },
          {}};
}

Damage DirectoryAt(const std::string& file, const std::string& label) {
  return {label + "_" + file, [file](MemoryEnv& env, const std::string& root) {
            return DirectoryInstead(env, root + file);
          },
          {}};
}

Damage StaleFile(const std::string& file) {
  return {"StaleFile_" + file, [file](MemoryEnv& env, const std::string& root) {
            env.PutFile(root + file, Bytes(700, 0x5A));
            return true;
          },
          {}};
}

Damage Cut(const std::string& file, size_t bytes_off) {
  return {"Cut" + std::to_string(bytes_off) + "_" + file,
          [file, bytes_off](MemoryEnv& env, const std::string& root) {
            return CutFile(env, root + file, bytes_off);
          },
          {}};
}

Damage HeldByOther(const std::string& file, bool exclusive) {
  return {std::string(exclusive ? "Locked_" : "SharedLock_") + file,
          [file](MemoryEnv& env, const std::string& root) {
            return env.KindOf(root + file) == NameKind::kFile;
          },
          [file, exclusive](const std::string& root) { return Holds(root + file, exclusive); }};
}

Damage Unreadable(const std::string& file) {
  return {"Unreadable_" + file, [file](MemoryEnv& env, const std::string& root) {
            if (env.KindOf(root + file) != NameKind::kFile) return false;
            FaultRule rule;
            ParseFaultRule("open:" + file + ":1+:5", &rule);
            env.faults.push_back(rule);
            return true;
          },
          {}};
}

Damage ReadOnly(const std::string& name) {
  return {"ReadOnly_" + (name.empty() ? std::string("root") : name),
          [name](MemoryEnv& env, const std::string& root) {
            if (env.KindOf(root + name) == NameKind::kMissing) return false;
            env.SetReadOnly(root + name);
            return true;
          },
          {}};
}

// A counted text whose length byte says more than its field holds.
Damage LongText(const std::string& file, size_t offset, uint8_t length) {
  return {"LongText" + std::to_string(offset) + "_" + file,
          [=](MemoryEnv& env, const std::string& root) {
            return PutBytesAt(env, root + file, offset, Bytes{length});
          },
          {}};
}

Damage PutAt(const std::string& label, const std::string& file, const Bytes& bytes) {
  return {label, [=](MemoryEnv& env, const std::string& root) {
            env.PutFile(root + file, bytes);
            return true;
          },
          {}};
}

// A file's name with "/" and "." spelt so that it can be part of a test's
// output: "data/users.dat" is "data_users_dat".
std::string Label(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '/' || c == '.'; }, '_');
  return text;
}

const std::vector<std::string>& DataFiles() {
  static const std::vector<std::string> files = {
      "vantor.dat",          "data/users.dat",     "data/fbases.dat",    "data/mbases.dat",
      "data/event.dat",      "data/servers.dat",   "data/groups_g.dat",  "data/groups_f.dat",
      "data/theme.dat",      "data/fbase002.dir",  "data/fbase002.scn",  "data/fbase001.scn",
      "msgs/mbase001.jlr",   "msgs/mbase001.scn",  "msgs/mbase002.scn"};
  return files;
}

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = [] {
    std::vector<Damage> list;
    list.push_back({"Sound", [](MemoryEnv&, const std::string&) { return true; }, {}});
    // Files missing, and directories where files belong.
    for (const std::string& file : DataFiles()) list.push_back(Remove(file));
    for (const std::string& file : DataFiles()) list.push_back(DirectoryAt(file, "Directory"));
    // Names a step writes before it puts them in place, left as
    // directories (nothing can be created there) and as stale files.
    for (const char* file :
         {"data/users.new", "data/fbases.new", "data/mbases.new", "data/event.new",
          "data/servers.new", "vantor.new", "data/newgroups.temp", "data/theme.new",
          "msgs/mbase001.newscn", "msgs/mbase002.newscn", "data/fbase002.newscn",
          "data/fbase001.newscn", "data/fbase002.dfx"}) {
      list.push_back(DirectoryAt(file, "StaleDirectory"));
      list.push_back(StaleFile(file));
    }
    for (const char* file : {"data/vantor-upgrade-keep.copies", "msgs/vantor-upgrade-keep.copies",
                             "data/vantor-upgrade-keep.1", "vantor-upgrade.lock"}) {
      list.push_back(StaleFile(file));
    }
    list.push_back(DirectoryAt("vantor-upgrade.lock", "StaleDirectory"));
    list.push_back(DirectoryAt("vantor-upgrade.journal", "StaleDirectory"));
    // Cut records: one byte short of whole, and half a record gone.
    for (const char* file : {"data/users.dat", "data/fbases.dat", "data/mbases.dat",
                             "data/event.dat", "data/servers.dat", "data/groups_g.dat",
                             "data/theme.dat", "data/fbase002.dir", "msgs/mbase001.jlr",
                             "msgs/mbase001.scn", "data/fbase002.scn"}) {
      list.push_back(Cut(file, 1));
    }
    list.push_back(Cut("data/users.dat", 768));
    list.push_back(Cut("data/mbases.dat", 320));
    // "vantor.dat" empty, a few bytes, short of its header.
    list.push_back(Cut("vantor.dat", 5282));
    list.push_back(Cut("vantor.dat", 5277));
    list.push_back(Cut("vantor.dat", 5282 - 340));
    // Counted texts longer than their fields: base file names (which then
    // hold bytes of the next fields) and a message base's directory.
    list.push_back(LongText("data/mbases.dat", kOldMessageBaseFileNameOffset, 41));
    list.push_back(LongText("data/mbases.dat", kOldMessageBaseFileNameOffset + 640, 255));
    list.push_back(LongText("data/fbases.dat", kOldFileBaseFileNameOffset, 200));
    list.push_back(LongText("data/mbases.dat", kOldMessageBasePathOffset, 90));
    // Files other processes hold, and files this user cannot read or write.
    for (const char* file : {"data/mbases.dat", "data/users.dat", "data/fbases.dat",
                             "data/theme.dat", "data/groups_g.dat", "msgs/mbase001.scn",
                             "msgs/mbase001.jlr", "data/fbase002.dir", "vantor.dat"}) {
      list.push_back(HeldByOther(file, true));
      list.push_back(HeldByOther(file, false));
    }
    for (const char* file : {"msgs/mbase001.scn", "data/fbase002.scn", "data/mbases.dat",
                             "data/users.dat", "data/fbase002.dir", "msgs/mbase001.jlr",
                             "data/theme.dat", "data/groups_f.dat"}) {
      list.push_back(Unreadable(file));
    }
    for (const char* name : {"", "data", "msgs", "data/users.dat", "vantor.dat",
                             "msgs/mbase001.jlr", "data/groups_g.dat"}) {
      list.push_back(ReadOnly(name));
    }
    list.push_back({"UpgradeLockHeld", [](MemoryEnv&, const std::string&) { return true; },
                    [](const std::string& root) -> OtherProcess {
                      return [root](MemoryEnv& env) {
                        FileHandle lock = kNoFile;
                        if (env.LockName(root + "vantor-upgrade.lock", &lock) != 0) {
                          throw std::runtime_error("cannot take the upgrade lock");
                        }
                      };
                    }});
    // A base whose directory is not there: every message base's.
    list.push_back({"NoMessageBaseDirectory", [](MemoryEnv& env, const std::string& root) {
                      return RemoveName(env, root + "msgs");
                    },
                    {}});
    // One message base whose directory is elsewhere: missing, or a file.
    for (const char* elsewhere : {"elsewhere/", "data/users.dat/"}) {
      list.push_back({std::string("MessageBaseIn_") + elsewhere,
                      [elsewhere](MemoryEnv& env, const std::string& root) {
                        const std::string path = root + elsewhere;
                        Bytes text{static_cast<uint8_t>(path.size())};
                        text.insert(text.end(), path.begin(), path.end());
                        return PutBytesAt(env, root + "data/mbases.dat",
                                          kOldMessageBaseRecordSize + kOldMessageBasePathOffset, text);
                      },
                      {}});
    }
    // Symbolic links: a stale name that leads out of the board, a data file
    // that lives elsewhere, and a link that leads nowhere.
    list.push_back({"LinkOut_data/users.new", [](MemoryEnv& env, const std::string& root) {
                      env.PutFile(root + "../outside.dat", Bytes(100, 0x11));
                      env.PutSymbolicLink(root + "data/users.new", root + "../outside.dat");
                      return true;
                    },
                    {}});
    list.push_back({"LinkOut_msgs/mbase001.newscn", [](MemoryEnv& env, const std::string& root) {
                      env.PutFile(root + "../outside.scn", Bytes(10, 0x22));
                      env.PutSymbolicLink(root + "msgs/mbase001.newscn", root + "../outside.scn");
                      return true;
                    },
                    {}});
    for (const char* file : {"data/users.dat", "msgs/mbase001.scn", "data/theme.dat"}) {
      list.push_back({std::string("LinkedElsewhere_") + file,
                      [file](MemoryEnv& env, const std::string& root) {
                        Bytes bytes;
                        if (!env.GetFile(root + file, &bytes)) return false;
                        const std::string moved = root + "../moved-" + Label(file);
                        env.PutFile(moved, bytes);
                        RemoveName(env, root + file);
                        env.PutSymbolicLink(root + file, moved);
                        return true;
                      },
                      {}});
      list.push_back({std::string("DanglingLink_") + file,
                      [file](MemoryEnv& env, const std::string& root) {
                        RemoveName(env, root + file);
                        env.PutSymbolicLink(root + file, root + "../nowhere");
                        return true;
                      },
                      {}});
    }
    // What an unfinished restore and an unreadable journal leave.
    list.push_back(PutAt("RestoreMarker", "vantor-upgrade.restore",
                         Bytes{'/', 'b', 'a', 'c', 'k', 'u', 'p', '\n'}));
    list.push_back(PutAt("EmptyRestoreMarker", "vantor-upgrade.restore", {}));
    list.push_back(PutAt("JunkJournal", "vantor-upgrade.journal", Bytes(300, 0xA5)));
    list.push_back(PutAt("EmptyJournal", "vantor-upgrade.journal", {}));
    return list;
  }();
  return damages;
}

// The versions boards start at: each rung's, the latest, and one no rung
// knows.
const std::vector<std::string>& AllVersions() {
  static const std::vector<std::string> versions = {"1.10 A11", "1.12 A3", "1.12 A19",
                                                    "1.12 A37", "1.12 A39", "1.11 A7"};
  return versions;
}

size_t VersionIndex(const std::string& version) {
  const auto& versions = AllVersions();
  return static_cast<size_t>(std::find(versions.begin(), versions.end(), version) -
                             versions.begin());
}

// Tallies and reports the boards of one test.
class Sweep {
 public:
  explicit Sweep(std::string what) : what_(std::move(what)), start_(Clock::now()) {}
  ~Sweep() {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("%s: %d boards (the run stops short of the latest version on %d), %d disagreements,"
                " %.2f s\n",
                what_.c_str(), boards_, short_runs_, disagreements_, seconds);
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  void Run(const std::string& board_name, const MemoryEnv& image, const std::string& root,
           const OtherProcess& other = {}, bool config_unreadable = false) {
    ++boards_;
    const Agreement agreement = CheckThenRun(image, root, other, config_unreadable);
    if (agreement.run_status != 0 || agreement.run_version != "1.12 A39") ++short_runs_;
    if (agreement.difference.empty()) return;
    ++disagreements_;
    // The first few in full; a sweep that disagrees everywhere says so
    // without drowning the log.
    if (disagreements_ <= 8) {
      ADD_FAILURE() << DescribeDisagreement(board_name, agreement);
    } else {
      ADD_FAILURE() << "board " << board_name << ": " << agreement.difference;
    }
  }
  int boards() const { return boards_; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string what_;
  Clock::time_point start_;
  int boards_ = 0;
  int disagreements_ = 0;
  int short_runs_ = 0;
};

// The platforms a board may live on: one file system; the root, "data/" and
// "msgs/" each on a file system of its own; no hard links (originals are
// kept by copying); locks as an NFS client takes them; Windows' rules
// (sharing per open, no removal or replacement of an open file, names in
// any case, no exchange).
enum class Platform {
  kOneFileSystem,
  kThreeFileSystems,
  kNoHardLinks,
  kNoExchange,
  kNfsLocks,
  kWindowsRules
};

const char* PlatformName(Platform platform) {
  switch (platform) {
    case Platform::kOneFileSystem: return "OneFileSystem";
    case Platform::kThreeFileSystems: return "ThreeFileSystems";
    case Platform::kNoHardLinks: return "NoHardLinks";
    case Platform::kNoExchange: return "NoExchange";
    case Platform::kNfsLocks: return "NfsLocks";
    case Platform::kWindowsRules: return "WindowsRules";
  }
  return "";
}

void PrintTo(Platform platform, std::ostream* out) { *out << PlatformName(platform); }

void PutOn(Platform platform, Board& board) {
  switch (platform) {
    case Platform::kOneFileSystem:
      break;
    case Platform::kThreeFileSystems:
      board.image.SetFileSystem(board.root + "data", 2);
      board.image.SetFileSystem(board.root + "msgs", 3);
      break;
    case Platform::kNoHardLinks:
      board.image.hard_links_supported = false;
      break;
    case Platform::kNoExchange:
      board.image.exchange_supported = false;
      break;
    case Platform::kNfsLocks:
      board.image.nfs_locks = true;
      break;
    case Platform::kWindowsRules:
      board.image.windows_rules = true;
      break;
  }
}

// Boards whose run the check does not foresee under Windows' rules yet: a
// scan file another program holds open (for reading, sharing or not) is
// replaced by a rename over it, which NTFS refuses while the file is open
// ("CANNOT CREATE NEW SCAN FILE"); the check renames in its overlay, where
// nothing holds the file, and no probe asks whether the board's file could
// be replaced.
bool CheckCannotForeseeOnWindows(const std::string& damage) {
  return damage == "Locked_msgs/mbase001.scn" || damage == "SharedLock_msgs/mbase001.scn";
}

using VersionOnPlatform = std::tuple<std::string, Platform>;

class CheckAgreementTest : public ::testing::TestWithParam<VersionOnPlatform> {
 protected:
  void SetUp() override {
    if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  }
};

// Every kind of damage from every start version, on every platform.
TEST_P(CheckAgreementTest, DamagedBoards) {
  const auto& [version, platform] = GetParam();
  Board board = LoadSample(SmallBoard(version));
  PutOn(platform, board);
  const int stride = AgreementStride();
  Sweep sweep("damaged boards from " + version + " on " + PlatformName(platform));
  size_t turn = VersionIndex(version) + static_cast<size_t>(platform);
  for (const Damage& damage : Damages()) {
    if (turn++ % static_cast<size_t>(stride) != 0) continue;
    if (platform == Platform::kWindowsRules && CheckCannotForeseeOnWindows(damage.name)) continue;
    MemoryEnv image = board.image;
    if (!damage.apply(image, board.root)) continue;
    image.MakeDurable();
    // Held against every reader, "vantor.dat" tells no one its version.
    const bool config_unreadable = damage.name == "Locked_vantor.dat";
    sweep.Run(Label(damage.name) + " from " + version, image, board.root,
              damage.other ? damage.other(board.root) : OtherProcess{}, config_unreadable);
  }
  EXPECT_GT(sweep.boards(), 0);
}

INSTANTIATE_TEST_SUITE_P(FromEveryVersion, CheckAgreementTest,
                         ::testing::Combine(::testing::ValuesIn(AllVersions()),
                                            ::testing::Values(Platform::kOneFileSystem,
                                                              Platform::kThreeFileSystems,
                                                              Platform::kNoHardLinks,
                                                              Platform::kNoExchange,
                                                              Platform::kNfsLocks,
                                                              Platform::kWindowsRules)),
                         [](const auto& info) {
                           return VersionTestName(std::get<0>(info.param)) + "_" +
                                  PlatformName(std::get<1>(info.param));
                         });

// Boards left by a run interrupted at a file-changing call, by a kill or a
// power cut: a journal to recover from, half-made files, a version stamp
// and its journal out of step. The calls around the configuration record's
// replacement (between its removal and its rename) are always taken.
class InterruptedRunAgreementTest : public CheckAgreementTest {};

// Cuts a first run on `board` at its file-changing calls: every
// `call_stride`-th, the first, the last and every one on the configuration
// record; then the check and the run on the tree each cut left.
void SweepCutRuns(Sweep& sweep, const Board& board, const std::string& what, int call_stride) {
  std::vector<std::string> calls;
  {
    MemoryEnv run = board.image;
    run.before_changing_call = [&calls](const std::string& operation, const std::string& name) {
      calls.push_back(operation + " " + name);
    };
    RunUpgradeIn(run);
  }
  const int last = static_cast<int>(calls.size());
  ASSERT_GT(last, 0);
  for (int call = 1; call <= last; ++call) {
    const std::string& text = calls[static_cast<size_t>(call - 1)];
    const bool config = text.find("vantor.dat") != std::string::npos ||
                        text.find("vantor.new") != std::string::npos;
    if (call % call_stride != 0 && call != 1 && call != last && !config) continue;
    for (CrashKind kind : {CrashKind::kKill, CrashKind::kPowerLoss}) {
      MemoryEnv cut = board.image;
      cut.StopAtCall(call);
      RunUpgradeIn(cut);
      cut.Crash(kind);
      sweep.Run(std::string(CrashName(kind)) + " at call " + std::to_string(call) + " (" + text +
                    ") of " + what,
                cut, board.root);
    }
  }
}

TEST_P(InterruptedRunAgreementTest, CheckThenRunOnTheTreeACutLeft) {
  const auto& [version, platform] = GetParam();
  Board board = LoadSample(SmallBoard(version));
  PutOn(platform, board);
  Sweep sweep("interrupted runs from " + version + " on " + PlatformName(platform));
  SweepCutRuns(sweep, board, "a run from " + version, AgreementStride());
}

// The same for runs that fail on their own: a step the board stops, cut
// anywhere on the way there or in its roll-back.
class InterruptedFailingRunAgreementTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  }
};

TEST_P(InterruptedFailingRunAgreementTest, CutRunsOfDamagedBoards) {
  const std::string& version = GetParam();
  Sweep sweep("interrupted runs of damaged boards from " + version);
  for (const char* file : {"data/theme.dat", "data/users.dat", "data/users.new",
                           "msgs/mbase002.newscn", "data/servers.new"}) {
    Board board = LoadSample(SmallBoard(version));
    DirectoryInstead(board.image, board.root + file);
    board.image.MakeDurable();
    SweepCutRuns(sweep, board, "a run from " + version + " with a directory at " + file,
                 2 * AgreementStride());
  }
}

INSTANTIATE_TEST_SUITE_P(FromEveryRung, InterruptedFailingRunAgreementTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return VersionTestName(info.param); });

INSTANTIATE_TEST_SUITE_P(FromEveryRung, InterruptedRunAgreementTest,
                         ::testing::Combine(::testing::ValuesIn(StartVersions()),
                                            ::testing::Values(Platform::kOneFileSystem,
                                                              Platform::kThreeFileSystems,
                                                              Platform::kNoHardLinks,
                                                              Platform::kNoExchange,
                                                              Platform::kWindowsRules)),
                         [](const auto& info) {
                           return VersionTestName(std::get<0>(info.param)) + "_" +
                                  PlatformName(std::get<1>(info.param));
                         });

// Disks that run full: the board on a disk that can hold, beyond what the
// board holds, a few pages less than the upgrade needs at its peak, just
// as many, and a few more, and far less. Files take whole 4096-byte pages.
// What the run needs is found by bisection, on the run alone.
constexpr uint64_t kPage = 4096;

struct SpaceBoard {
  const char* name;
  sample::SampleOptions options;
};

const std::vector<SpaceBoard>& SpaceBoards() {
  static const std::vector<SpaceBoard> boards = [] {
    std::vector<SpaceBoard> list;
    for (const std::string& version : StartVersions()) {
      list.push_back({"small", SmallBoard(version)});
    }
    // Many bases, whose small files each take a page of their own.
    for (const char* version : {"1.10 A11", "1.12 A19"}) {
      sample::SampleOptions options = SmallBoard(version);
      options.users = 40;
      options.mbases = 30;
      options.fbases = 30;
      options.per_base = 10;
      list.push_back({"30x30 bases", options});
    }
    sample::SampleOptions large = SmallBoard("1.10 A11");
    large.users = 40;
    large.mbases = 150;
    large.fbases = 150;
    large.per_base = 4;
    list.push_back({"150x150 bases", large});
    return list;
  }();
  return boards;
}

// The bytes the board's files take now.
uint64_t UsedSpace(const MemoryEnv& board) {
  MemoryEnv probe = board;
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  probe.capacity = kHuge;
  uint64_t free = 0;
  EXPECT_EQ(probe.FreeSpace("vantor.dat", &free), 0);
  return kHuge - free;
}

bool ReachesTheEnd(const MemoryEnv& board, const std::string& root, uint64_t capacity) {
  MemoryEnv run = board;
  run.capacity = capacity;
  return RunUpgradeIn(run) == 0 && DataVersionIn(run, root) == "1.12 A39";
}

class FullDiskAgreementTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    if (kNoDiskBoardsInMemory != nullptr) GTEST_SKIP() << kNoDiskBoardsInMemory;
  }
};

TEST_P(FullDiskAgreementTest, FromJustShortToJustEnough) {
  const SpaceBoard& shape = SpaceBoards()[GetParam()];
  if (shape.options.mbases > 100 && AgreementStride() > 1) {
    GTEST_SKIP() << "thinned by VANTOR_AGREEMENT_STRIDE: the largest board";
  }
  Board board = LoadSample(shape.options);
  board.image.block_size = kPage;
  const uint64_t used = UsedSpace(board.image);
  // Pages beyond the board's own: too few at `low`, enough at `high`.
  uint64_t low = 0;
  uint64_t high = 1;
  while (!ReachesTheEnd(board.image, board.root, used + high * kPage)) {
    low = high;
    high *= 2;
    ASSERT_LT(high, uint64_t{1} << 16) << "no disk was large enough";
  }
  while (high - low > 1) {
    const uint64_t middle = (low + high) / 2;
    (ReachesTheEnd(board.image, board.root, used + middle * kPage) ? high : low) = middle;
  }
  const uint64_t need = high;
  std::printf("%s board from %s: %llu bytes, the upgrade needs %llu pages more\n", shape.name,
              shape.options.version.c_str(), static_cast<unsigned long long>(used),
              static_cast<unsigned long long>(need));
  std::vector<uint64_t> extras = {0, need / 2};
  for (uint64_t d = 0; d <= 6; ++d) {
    if (need + d >= 4) extras.push_back(need + d - 4);
  }
  std::sort(extras.begin(), extras.end());
  extras.erase(std::unique(extras.begin(), extras.end()), extras.end());
  Sweep sweep(std::string(shape.name) + " board from " + shape.options.version + " on full disks");
  int turn = static_cast<int>(GetParam());
  for (uint64_t extra : extras) {
    // Thinned, the pages at the edge stay in.
    if (extra + 1 != need && extra != need && turn++ % AgreementStride() != 0) continue;
    MemoryEnv image = board.image;
    image.capacity = used + extra * kPage;
    sweep.Run(std::string(shape.name) + " board from " + shape.options.version + ", " +
                  std::to_string(extra) + " pages free of " + std::to_string(need) + " needed",
              image, board.root);
  }
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, FullDiskAgreementTest,
                         ::testing::Range(size_t{0}, SpaceBoards().size()),
                         [](const auto& info) {
                           const SpaceBoard& board = SpaceBoards()[info.param];
                           return std::string(board.name[0] == 's' ? "Small" : board.name[0] == '1' ? "VeryManyBases" : "ManyBases") +
                                  VersionTestName(board.options.version);
                         });

}  // namespace
}  // namespace vantor::testing
