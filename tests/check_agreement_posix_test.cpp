// The dry run against the run on real directories, for what only the
// operating system shows: files locked by another process, files and
// directories the board's owner may not read or write (the program takes
// the owner's identity), a FIFO where a file belongs, and a small tmpfs
// that runs full. Each board is written by the sample writer; the check runs
// in it (`--check --json`) and must leave every name, byte, mode and time as
// it was; then the upgrade runs in the same directory (the board names its
// own absolute paths, so a copy elsewhere would be another board) and must
// print, exit with and leave the version the check predicted.
// VANTOR_AGREEMENT_STRIDE=<n> takes one board in n.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/check_agreement.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/json_reader.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

#ifdef _WIN32

TEST(CheckAgreementPosix, RealDirectories) {
  GTEST_SKIP() << "POSIX only: flock locks, owners and modes, FIFOs and tmpfs mounts";
}

#else

namespace fs = std::filesystem;

// A user and group no account has: the board's owner, whom the program
// becomes when root runs it.
constexpr uid_t kBoardUser = 4321;
constexpr gid_t kBoardGroup = 4321;
// A program that hangs (on a FIFO, say) is stopped after this long.
constexpr char kTimeLimit[] = "30";
constexpr char kTimeout[] = "/usr/bin/timeout";

// The crash sweeps' small board: two bases of each kind, one of them
// without some of its files.
void WriteBoard(const std::string& parent, const std::string& root, const std::string& version) {
  const std::vector<std::string> args = {
      root,       "--version", version, "--seed",   "11", "--users",   "4", "--mbases", "2",
      "--fbases", "2",         "--per-base", "3", "--events", "2",  "--servers", "2"};
  const RunResult written = RunProgram(VANTOR_SAMPLE_BIN, args, parent);
  if (written.exit_status != 0) throw std::runtime_error("sample writer: " + written.output);
}

RunResult RunUpgrader(const std::string& root, std::vector<std::string> args) {
  if (access(kTimeout, X_OK) != 0) return RunProgram(VANTOR_UPGRADE_BIN, args, root);
  args.insert(args.begin(), {kTimeLimit, VANTOR_UPGRADE_BIN});
  return RunProgram(kTimeout, args, root);
}

std::string DataVersionOnDisk(const std::string& root) {
  std::error_code ignored;
  if (!fs::is_regular_file(root + "vantor.dat", ignored)) return "";
  const Bytes bytes = ReadFileBytes(root + "vantor.dat");
  if (bytes.empty()) return "";
  const size_t length = std::min<size_t>(bytes[0], bytes.size() - 1);
  return std::string(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

void GiveAway(const std::string& root) {
  if (lchown(root.c_str(), kBoardUser, kBoardGroup) != 0) throw std::runtime_error("chown " + root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (lchown(entry.path().c_str(), kBoardUser, kBoardGroup) != 0) {
      throw std::runtime_error("chown " + entry.path().string());
    }
  }
}

// Something another process keeps while the check and the run run.
class Held {
 public:
  virtual ~Held() = default;
};

class FlockHeld final : public Held {
 public:
  FlockHeld(const std::string& path, bool exclusive) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      throw std::runtime_error("cannot lock " + path);
    }
  }
  ~FlockHeld() override {
    if (fd_ >= 0) close(fd_);
  }
  FlockHeld(const FlockHeld&) = delete;
  FlockHeld& operator=(const FlockHeld&) = delete;

 private:
  int fd_ = -1;
};

// The board program's own hold: open for writing, under an exclusive lock.
class ProgramHeld final : public Held {
 public:
  explicit ProgramHeld(const std::string& path) : held_(path) {
    if (!held_.held()) throw std::runtime_error("cannot hold " + path);
  }

 private:
  HeldByAnotherProgram held_;
};

struct PosixDamage {
  std::string name;
  // Whether the board is given to the board's user first.
  bool owned_by_user = false;
  std::function<void(const std::string& root)> apply;
  std::function<std::unique_ptr<Held>(const std::string& root)> hold;
};

void Chmod(const std::string& name, mode_t mode) {
  if (chmod(name.c_str(), mode) != 0) throw std::runtime_error("chmod " + name);
}

void ReplaceByDirectory(const std::string& name) {
  fs::remove_all(name);
  fs::create_directory(name);
}

void ReplaceByFifo(const std::string& name) {
  fs::remove_all(name);
  if (mkfifo(name.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + name);
}

std::string Label(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '/' || c == '.'; }, '_');
  return text;
}

const std::vector<PosixDamage>& PosixDamages() {
  static const std::vector<PosixDamage> damages = [] {
    std::vector<PosixDamage> list;
    list.push_back({"Sound", false, [](const std::string&) {}, {}});
    list.push_back({"SoundOwnedByUser", true, [](const std::string&) {}, {}});
    for (const char* file : {"data/mbases.dat", "data/users.dat", "msgs/mbase001.scn",
                             "data/theme.dat", "vantor.dat"}) {
      list.push_back({std::string("Locked_") + file, false, {}, [file](const std::string& root) {
                        return std::unique_ptr<Held>(new FlockHeld(root + file, true));
                      }});
      list.push_back({std::string("SharedLock_") + file, false, {},
                      [file](const std::string& root) {
                        return std::unique_ptr<Held>(new FlockHeld(root + file, false));
                      }});
    }
    list.push_back({"HeldByTheBoard_data/users.dat", false, {}, [](const std::string& root) {
                      return std::unique_ptr<Held>(new ProgramHeld(root + "data/users.dat"));
                    }});
    for (const char* file : {"msgs/mbase001.scn", "data/fbase002.scn", "data/users.dat",
                             "data/mbases.dat", "data/fbase002.dir", "msgs/mbase001.jlr",
                             "data/theme.dat", "data/groups_g.dat", "vantor.dat"}) {
      list.push_back({std::string("Unreadable_") + file, true,
                      [file](const std::string& root) { Chmod(root + file, 0); }, {}});
    }
    for (const char* file : {"data/users.dat", "vantor.dat", "msgs/mbase001.jlr"}) {
      list.push_back({std::string("ReadOnly_") + file, true,
                      [file](const std::string& root) { Chmod(root + file, 0444); }, {}});
    }
    for (const char* directory : {"", "data", "msgs"}) {
      list.push_back({std::string("ReadOnlyDirectory_") + (*directory ? directory : "root"), true,
                      [directory](const std::string& root) { Chmod(root + directory, 0555); },
                      {}});
    }
    for (const char* file : {"data/users.dat", "msgs/mbase001.scn", "data/theme.dat",
                             "data/groups_g.dat", "vantor.dat", "data/servers.new",
                             "msgs/mbase001.newscn", "data/newgroups.temp"}) {
      list.push_back({std::string("Fifo_") + file, false,
                      [file](const std::string& root) { ReplaceByFifo(root + file); }, {}});
    }
    for (const char* file : {"data/users.dat", "msgs/mbase001.scn", "data/servers.new",
                             "vantor.new", "data/newgroups.temp", "msgs/mbase001.newscn",
                             "data/theme.new", "data/fbase002.dir"}) {
      list.push_back({std::string("Directory_") + file, false,
                      [file](const std::string& root) { ReplaceByDirectory(root + file); }, {}});
    }
    return list;
  }();
  return damages;
}

#ifdef __linux__
// Every change below a directory as the kernel reports it, and every file
// closed that was open for writing, written or not: what a program does
// that opens a board file for writing shows here even when no byte and no
// time changes.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& root) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1");
    Watch(root);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) Watch(entry.path().string());
    }
  }
  ~ChangeWatch() { close(fd_); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // "what name" for each event since the watch began.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    alignas(struct inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        std::string what = (event->mask & IN_CLOSE_WRITE)  ? "closed after opening for writing"
                           : (event->mask & IN_MODIFY)     ? "written"
                           : (event->mask & IN_ATTRIB)     ? "attributes changed"
                           : (event->mask & IN_CREATE)     ? "created"
                           : (event->mask & IN_DELETE)     ? "removed"
                           : (event->mask & IN_MOVED_FROM) ? "renamed away"
                           : (event->mask & IN_MOVED_TO)   ? "renamed in"
                                                           : "changed";
        auto dir = dirs_.find(event->wd);
        events.push_back(what + " " + (dir == dirs_.end() ? "?" : dir->second) +
                         (event->len > 0 ? event->name : ""));
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  void Watch(std::string dir) {
    if (dir.back() != '/') dir += '/';
    const int wd = inotify_add_watch(fd_, dir.c_str(),
                                     IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    if (wd >= 0) dirs_[wd] = dir;
  }

  int fd_ = -1;
  std::map<int, std::string> dirs_;
};
#endif

// Runs the check and then the upgrade in `root`; "" when they agree and
// the check left the board as it was, else what differed and both outputs.
// `config_unreadable`: "vantor.dat" is locked or unreadable for the run and
// the check alike, so the check cannot know its version and predicts none;
// the run must then leave the file as it was.
// `run_short`, when given, is set when the run does not reach the latest
// version.
std::string CheckThenRunIn(const std::string& root, bool config_unreadable = false,
                           bool* run_short = nullptr) {
  std::string differences;
  const std::string version_before = DataVersionOnDisk(root);
  const std::vector<TreeEntry> before = SnapshotTreeState(root);
#ifdef __linux__
  ChangeWatch watch(root);
#endif
  const RunResult check = RunUpgrader(root, {"--check", "--json"});
#ifdef __linux__
  for (const std::string& event : watch.Events()) {
    differences += "while the check ran: " + event + "\n";
  }
#endif
  const std::vector<TreeEntry> after = SnapshotTreeState(root);
  if (after != before) {
    differences += "the check changed the board:";
    for (const TreeEntry& entry : after) {
      if (std::find(before.begin(), before.end(), entry) == before.end()) {
        differences += " " + entry.name;
      }
    }
    for (const TreeEntry& entry : before) {
      if (std::find(after.begin(), after.end(), entry) == after.end()) {
        differences += " (was " + entry.name + ")";
      }
    }
    differences += "\n";
  }
  JsonValue doc;
  std::string error;
  std::string predicted_output;
  int64_t predicted_status = -1;
  std::string predicted_version;
  if (!ParseJson(check.output, &doc, &error)) {
    differences += "the check's output (exit " + std::to_string(check.exit_status) +
                   ") is not one JSON document: " + error + "\n" + check.output + "\n";
  } else {
    predicted_output = doc["predicted"]["output"].bytes();
    predicted_status = doc["predicted"]["exit_status"].integer();
    predicted_version = doc["predicted"]["data_version"].bytes();
    const bool ok = doc["verdict"]["ok"].boolean();
    const bool reaches = predicted_status == 0 && predicted_version == "1.12 A39";
    if (ok != (check.exit_status == 0) || check.exit_status != (reaches ? 0 : 1)) {
      differences += "the check exits " + std::to_string(check.exit_status) + " with verdict ok " +
                     (ok ? "true" : "false") + " for a predicted run that exits " +
                     std::to_string(predicted_status) + " at \"" + predicted_version + "\"\n";
    }
  }
  const RunResult run = RunUpgrader(root, {});
  const std::string run_version = DataVersionOnDisk(root);
  if (run_short != nullptr) *run_short = run.exit_status != 0 || run_version != "1.12 A39";
  if (std::string diff = OutputDifference(predicted_output, run.output); !diff.empty()) {
    differences += diff + "\n";
  }
  if (predicted_status != run.exit_status) {
    differences += "predicted exit " + std::to_string(predicted_status) + ", the run's " +
                   std::to_string(run.exit_status) + "\n";
  }
  const bool version_unknowable =
      config_unreadable && predicted_version.empty() && run_version == version_before;
  if (predicted_version != run_version && !version_unknowable) {
    differences += "predicted version \"" + predicted_version + "\", the run left \"" +
                   run_version + "\"\n";
  }
  if (differences.empty()) return "";
  return differences + "--- predicted:\n" + predicted_output + "--- the run:\n" + run.output +
         "---";
}

class CheckAgreementPosixTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CheckAgreementPosixTest, DamagedBoardsOnRealDirectories) {
  const std::string& version = GetParam();
  const bool root_user = geteuid() == 0;
  const int stride = AgreementStride();
  size_t turn = static_cast<size_t>(std::find(StartVersions().begin(), StartVersions().end(),
                                              version) - StartVersions().begin());
  int boards = 0;
  int short_runs = 0;
  int skipped = 0;
  for (const PosixDamage& damage : PosixDamages()) {
    if (turn++ % static_cast<size_t>(stride) != 0) continue;
    // Only root can give the board away; as its owner, modes bind.
    if (damage.owned_by_user && !root_user) {
      ++skipped;
      continue;
    }
    ScratchDir dir;
    const std::string root = dir / "board/";
    WriteBoard(dir.path(), root, version);
    if (damage.owned_by_user) GiveAway(root);
    if (damage.apply) damage.apply(root);
    std::unique_ptr<Held> held = damage.hold ? damage.hold(root) : nullptr;
    ++boards;
    const bool config_unreadable =
        damage.name == "Locked_vantor.dat" || damage.name == "Unreadable_vantor.dat";
    bool run_short = false;
    const std::string difference = CheckThenRunIn(root, config_unreadable, &run_short);
    short_runs += run_short ? 1 : 0;
    EXPECT_TRUE(difference.empty())
        << "board " << Label(damage.name) << " from " << version << ":\n" << difference;
    held.reset();
    // Let the scratch directory go however the board was left.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all,
                                                       fs::perm_options::add, ignored);
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  std::printf("real directories from %s: %d boards (the run stops short of the latest version on "
              "%d; %d more need root)\n",
              version.c_str(), boards, short_runs, skipped);
}

INSTANTIATE_TEST_SUITE_P(FromEveryRung, CheckAgreementPosixTest,
                         ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return VersionTestName(info.param); });

// A small tmpfs that runs full: the board on a file system that can hold,
// beyond the board, a few pages less than the upgrade needs, just as many,
// a few more, and far less. A tmpfs counts whole 4096-byte pages of file
// data. What the run needs is found by bisection on the run alone, each try
// on a fresh board at the same place.
//
// Small boards only: the scan step of a board of many bases replaces many
// files, and on a disk that is nearly full whether it finds room for the
// next depends on how far the system has got with freeing the ones
// replaced before it, behind the run; so that run's output changes from
// one try to the next, most under the sanitizers. The in-memory sweep,
// where files are freed at once, takes boards of many bases.
class TmpfsAgreementTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr uint64_t kPage = 4096;
  // Room enough to write the board.
  static constexpr uint64_t kRoomy = uint64_t{16} << 20;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mount_point_ = dir_ / "disk";
    fs::create_directory(mount_point_);
    if (!Mount(kRoomy, false)) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    root_ = mount_point_ + "/board/";
  }

  void TearDown() override {
    if (mounted_ && umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << mount_point_ << ": " << std::strerror(errno);
    }
  }

  bool Mount(uint64_t bytes, bool remount) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return mount("tmpfs", mount_point_.c_str(), "tmpfs", remount ? MS_REMOUNT : 0,
                 options.c_str()) == 0;
  }

  uint64_t UsedBytes() const {
    struct statvfs st {};
    if (statvfs(mount_point_.c_str(), &st) != 0) throw std::runtime_error("statvfs");
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

  // A fresh board, the same each time, on a file system of its own size
  // and `extra_pages` more; the bytes its files take.
  uint64_t FreshBoard(const std::string& version, uint64_t extra_pages) {
    if (!Mount(kRoomy, true)) throw std::runtime_error("cannot remount the tmpfs");
    fs::remove_all(root_);
    WriteBoard(dir_.path(), root_, version);
    const uint64_t used = UsedBytes();
    if (!Mount(used + extra_pages * kPage, true)) {
      throw std::runtime_error("cannot shrink the tmpfs: " + std::string(std::strerror(errno)));
    }
    return used;
  }

  bool ReachesTheEnd(const std::string& version, uint64_t extra_pages) {
    FreshBoard(version, extra_pages);
    const RunResult run = RunUpgrader(root_, {});
    return run.exit_status == 0 && DataVersionOnDisk(root_) == "1.12 A39";
  }

  ScratchDir dir_;
  std::string mount_point_;
  std::string root_;
  bool mounted_ = false;
};

TEST_P(TmpfsAgreementTest, FromJustShortToJustEnough) {
  const std::string& version = GetParam();
  uint64_t low = 0;
  uint64_t high = 1;
  while (!ReachesTheEnd(version, high)) {
    low = high;
    high *= 2;
    ASSERT_LT(high, kRoomy / kPage) << "no tmpfs was large enough";
  }
  while (high - low > 1) {
    const uint64_t middle = (low + high) / 2;
    (ReachesTheEnd(version, middle) ? high : low) = middle;
  }
  const uint64_t need = high;
  // Every size from none to a few pages beyond the need: short of room
  // among a step's own replacements, the run finds room again only once
  // the files they replaced are freed, which it waits for before it calls
  // the disk full.
  std::vector<uint64_t> extras;
  for (uint64_t extra = 0; extra <= need + 2; ++extra) extras.push_back(extra);
  std::sort(extras.begin(), extras.end());
  extras.erase(std::unique(extras.begin(), extras.end()), extras.end());
  int turn = static_cast<int>(
      std::find(StartVersions().begin(), StartVersions().end(), version) - StartVersions().begin());
  int boards = 0;
  uint64_t used = 0;
  for (uint64_t extra : extras) {
    if (extra + 1 != need && extra != need && turn++ % AgreementStride() != 0) continue;
    used = FreshBoard(version, extra);
    ++boards;
    const std::string difference = CheckThenRunIn(root_);
    EXPECT_TRUE(difference.empty())
        << "board from " << version << " on a tmpfs with "
        << extra << " pages free of the " << need << " the upgrade needs:\n"
        << difference;
  }
  std::printf("tmpfs, board from %s: %llu bytes, the upgrade needs %llu pages more; %d boards\n",
              version.c_str(), static_cast<unsigned long long>(used),
              static_cast<unsigned long long>(need), boards);
}

INSTANTIATE_TEST_SUITE_P(FromEveryRung, TmpfsAgreementTest, ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return VersionTestName(info.param); });

#endif

}  // namespace
}  // namespace vantor::testing
