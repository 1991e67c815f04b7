// The questions a dry run asks of a board, on real files: each probe answers
// the very status its call answers right after it in the same situation,
// and changes nothing on the way: not a byte, a mode or a time, no open for
// writing or creating, no lock left behind, no waiting on one.
//
// Each situation runs in a child process, which may take an unprivileged
// identity (root may write anything, so permissions only show for another
// user), see the directory through a read-only mount of its own or have a
// small file system there with no inode left; another process's locks are
// held by this one, which the child's opens meet as another program's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/posix_calls.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// A user and group no account has.
constexpr uid_t kBoardUser = 4321;
// GiveAway hands the board to this pair and RunChild takes on the same pair, so the child owns
// what it meets and the owner's mode bits decide: a file with mode 0444 can be read but not opened
// for writing.
constexpr gid_t kBoardGroup = 4321;

Env& Posix() { return SystemEnvInstance(); }

// --- What the child saw a probe do --------------------------------------------

// Calls through the platform's table during a probe that could change a
// file or wait: opens for writing, creating or truncating; locks without
// LOCK_NB; any removal, rename, link, truncation or permission change.
int changing_calls = 0;
// Descriptors a probe opened and did not close (with any lock on them).
std::vector<int> still_open;

// O_RDONLY has no bit of its own, so a plain read passes the mask uncounted. The real open still
// runs, because the probe's answer depends on it; a failed one leaves nothing in still_open.
int WatchedOpen(const char* path, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) ++changing_calls;
  const int fd = RealSystemCalls().open(path, flags, mode);
  if (fd >= 0) still_open.push_back(fd);
  return fd;
}

// The number leaves the list before the descriptor is closed, so a later open that gets the same
// number is listed anew.
int WatchedClose(int fd) {
  std::erase(still_open, fd);
  return RealSystemCalls().close(fd);
}

// Unlocking does not wait, so LOCK_UN is exempt. LOCK_EX | LOCK_NB passes uncounted, while a bare
// LOCK_SH or LOCK_EX counts even if it happens to be granted at once.
int WatchedFlock(int fd, int operation) {
  if ((operation & LOCK_UN) == 0 && (operation & LOCK_NB) == 0) ++changing_calls;
  return RealSystemCalls().flock(fd, operation);
}

// An NFS client: no exclusive lock on a descriptor open for reading only.
int NfsFlock(int fd, int operation) {
  // The access mode is read back from the descriptor itself, so the rule holds however the file
  // was opened. Shared locks and unlocking go on to the real call.
  if ((operation & LOCK_EX) != 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return RealSystemCalls().flock(fd, operation);
}

// Counts by the same rule as WatchedFlock but passes on to NfsFlock, so a waiting lock is counted
// even where the NFS rule then refuses it.
int WatchedNfsFlock(int fd, int operation) {
  if ((operation & LOCK_UN) == 0 && (operation & LOCK_NB) == 0) ++changing_calls;
  return NfsFlock(fd, operation);
}

// Open, close and flock are recorded and carried out, since a probe needs their results. The
// changing calls are counted and fail without touching the disk, so a probe that tried one shows
// up in the count. The table is replaced in the forked child, which leaves the test process's own
// table as it was.
void WatchCalls(bool nfs) {
  PosixCalls& calls = SystemCalls();
  calls.open = WatchedOpen;
  calls.close = WatchedClose;
  calls.flock = nfs ? WatchedNfsFlock : WatchedFlock;
  // The comma expression counts first and then yields -1, the failure value of these calls.
  calls.unlink = [](const char*) { return ++changing_calls, -1; };
  calls.rename = [](const char*, const char*) { return ++changing_calls, -1; };
  calls.renameat2 = [](int, const char*, int, const char*, unsigned) {
    return ++changing_calls, -1;
  };
  calls.link = [](const char*, const char*) { return ++changing_calls, -1; };
  calls.ftruncate = [](int, off_t) { return ++changing_calls, -1; };
  calls.fchmod = [](int, mode_t) { return ++changing_calls, -1; };
  calls.fchown = [](int, uid_t, gid_t) { return ++changing_calls, -1; };
}

// Ends the watching before the real call runs, so its opens and changes are not counted as the
// probe's. The NFS rule has to stay in force, or probe and call would be answered under different
// locking.
void CallsAsTheSystemMakesThem(bool nfs) {
  SystemCalls() = RealSystemCalls();
  if (nfs) SystemCalls().flock = NfsFlock;
}

// --- The situations ----------------------------------------------------------------

enum class Call { kOpen, kCreate, kCreateExclusive, kLock };
// kExclusive and kShared are plain flock locks taken by Held; kUpgrader goes through LockName, the
// way an upgrader takes its lock.
enum class Holder { kNobody, kExclusive, kShared, kUpgrader };

// Each constant spells out just what departs from FileAccess's defaults, so changing a default
// there changes what these rows ask for.
constexpr FileAccess kReadWrite{};
constexpr FileAccess kRead{.write = false};
constexpr FileAccess kReadSharing{.write = false, .share_writers = true};
constexpr FileAccess kWriteOnly{.read = false};
constexpr FileAccess kReadNoLinks{.write = false, .follow_links = false};

// The mode is set by chmod after the bytes are written: creation modes pass through the umask, and
// a mode such as 0444 or 0200 should arrive exactly.
void Put(const std::string& name, unsigned mode = 0644) {
  WriteFileBytes(name, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(chmod(name.c_str(), mode), 0);
}

// The builders share one signature so that a table row can point at any of them. They append names
// directly, so `dir` must end in a slash.
void Nothing(const std::string&) {}
void PlainFile(const std::string& dir) { Put(dir + "f"); }
void DirectoryThere(const std::string& dir) { MakeDirectory(dir + "f"); }
void Fifo(const std::string& dir) { ASSERT_EQ(mkfifo((dir + "f").c_str(), 0644), 0); }
// bind creates the name, and closing the descriptor does not remove it, so the socket file stays
// with no listener. The path must leave room for its terminating zero in sun_path.
void Socket(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir + "f";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}
// The target is relative and resolves from the link's own directory, so the link stays within the
// board wherever the scratch directory lies.
void LinkToFile(const std::string& dir) {
  Put(dir + "t");
  ASSERT_TRUE(MakeSymbolicLink("t", dir + "f"));
}
// The same link as LinkToFile without its target: opening it finds no file, while creating through
// it can make "t".
void DanglingLink(const std::string& dir) { ASSERT_TRUE(MakeSymbolicLink("t", dir + "f")); }
// Here the target's directory is missing too. Creating through the link is expected to give
// kStatusFileNotFound, not kStatusPathNotFound, because the directory of the name that was asked
// for does exist.
void LinkIntoNowhere(const std::string& dir) {
  ASSERT_TRUE(MakeSymbolicLink("absent/t", dir + "f"));
}
void LinkToDirectory(const std::string& dir) {
  MakeDirectory(dir + "d");
  ASSERT_TRUE(MakeSymbolicLink("d", dir + "f"));
}
// Rows use this as "plain/f", where a path component exists but is no directory; that counts as a
// missing path.
void FileAsDirectory(const std::string& dir) { Put(dir + "plain"); }
// Modes bind here only when the row sets as_user, since root passes over them.
void ReadOnlyFile(const std::string& dir) { Put(dir + "f", 0444); }
void WriteOnlyFile(const std::string& dir) { Put(dir + "f", 0200); }
// "sub/" holds "g", and nobody may add or remove a name there.
void ReadOnlyDirectory(const std::string& dir) {
  MakeDirectory(dir + "sub");
  Put(dir + "sub/g");
  // 0555 keeps the search bit, so "sub/g" can still be opened and overwritten while "sub/f" cannot
  // be added.
  ASSERT_EQ(chmod((dir + "sub").c_str(), 0555), 0);
}
// "sub/f" behind a directory nobody may search.
void UnsearchableDirectory(const std::string& dir) {
  MakeDirectory(dir + "sub");
  Put(dir + "sub/f");
  // 0600 lacks the search bit, so the lookup of "sub/f" stops at "sub" and reads as access denied,
  // not as a missing file.
  ASSERT_EQ(chmod((dir + "sub").c_str(), 0600), 0);
}

// Rows are filled by position, so one that sets a late flag must spell out those before it. The
// tail "false, Holder::kNobody, false, true" reads as_user, holder, nfs, read_only and therefore
// asks for the read-only mount alone.
struct Situation {
  const char* what;
  Call call;
  FileAccess access;
  const char* name;  // in the scratch directory
  // Runs in the test process as root before the fork, and once more inside the child's own file
  // system when no_inode_left is set.
  void (*build)(const std::string& dir);
  // Checked against the call's answer; the probe's answer is checked against the call's, so both
  // are pinned down.
  PlatformStatus expected;
  bool as_user = false;      // the board's user, who owns every name there
  Holder holder = Holder::kNobody;  // another program, on "f"
  bool nfs = false;          // locks as on an NFS client
  bool read_only = false;    // the directory seen through a read-only mount
  // The directory a file system of its own with every inode taken (the
  // situation built in it instead).
  bool no_inode_left = false;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// the raw bytes of the struct, pointers included.
void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.what; }

// The same obstacle can have different answers by call. In a directory the user may not write,
// both creates give kStatusAccessDenied but the lock gives kStatusNoPermission, since for a lock
// access denied means another holder. A row with a holder must use the name "f", the one Held
// locks. ELOOP is the one answer expected as a bare errno value.
const Situation kSituations[] = {
    // OpenExisting
    {"open: a plain file", Call::kOpen, kReadWrite, "f", PlainFile, kStatusOk},
    {"open: no such file", Call::kOpen, kRead, "f", Nothing, kStatusFileNotFound},
    {"open: no such directory", Call::kOpen, kRead, "absent/f", Nothing, kStatusPathNotFound},
    {"open: a file where a directory belongs", Call::kOpen, kRead, "plain/f", FileAsDirectory,
     kStatusPathNotFound},
    {"open: a directory, to read", Call::kOpen, kRead, "f", DirectoryThere, kStatusAccessDenied},
    {"open: a directory, to write", Call::kOpen, kReadWrite, "f", DirectoryThere,
     kStatusAccessDenied},
    {"open: a FIFO, to read", Call::kOpen, kRead, "f", Fifo, kStatusAccessDenied},
    {"open: a FIFO, to write only", Call::kOpen, kWriteOnly, "f", Fifo, kStatusAccessDenied},
    {"open: a socket", Call::kOpen, kReadWrite, "f", Socket, kStatusAccessDenied},
    {"open: a link to a file, followed", Call::kOpen, kRead, "f", LinkToFile, kStatusOk},
    {"open: a link to a file, not followed", Call::kOpen, kReadNoLinks, "f", LinkToFile, ELOOP},
    {"open: a dangling link", Call::kOpen, kRead, "f", DanglingLink, kStatusFileNotFound},
    {"open: a file the user may only read, to write", Call::kOpen, kReadWrite, "f", ReadOnlyFile,
     kStatusAccessDenied, true},
    {"open: a file the user may only read, to read", Call::kOpen, kRead, "f", ReadOnlyFile,
     kStatusOk, true},
    {"open: a file the user may only write, to read", Call::kOpen, kRead, "f", WriteOnlyFile,
     kStatusAccessDenied, true},
    {"open: a file the user may only write, to write", Call::kOpen, kWriteOnly, "f",
     WriteOnlyFile, kStatusOk, true},
    {"open: behind a directory the user may not search", Call::kOpen, kRead, "sub/f",
     UnsearchableDirectory, kStatusAccessDenied, true},
    {"open: held exclusively, to read", Call::kOpen, kRead, "f", PlainFile, kStatusAccessDenied,
     false, Holder::kExclusive},
    {"open: held exclusively, sharing", Call::kOpen, kReadSharing, "f", PlainFile,
     kStatusAccessDenied, false, Holder::kExclusive},
    {"open: held shared, sharing", Call::kOpen, kReadSharing, "f", PlainFile, kStatusOk, false,
     Holder::kShared},
    {"open: held shared, to write", Call::kOpen, kReadWrite, "f", PlainFile, kStatusAccessDenied,
     false, Holder::kShared},
    {"open: held shared on NFS, to read", Call::kOpen, kRead, "f", PlainFile, kStatusOk, false,
     Holder::kShared, true},
    {"open: held exclusively on NFS, to read", Call::kOpen, kRead, "f", PlainFile,
     kStatusAccessDenied, false, Holder::kExclusive, true},
    {"open: a read-only mount, to write", Call::kOpen, kReadWrite, "f", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    {"open: a read-only mount, to read", Call::kOpen, kRead, "f", PlainFile, kStatusOk, false,
     Holder::kNobody, false, true},
    // CreateTruncating
    {"create: a new file", Call::kCreate, kReadWrite, "f", Nothing, kStatusOk},
    {"create: over a file", Call::kCreate, kReadWrite, "f", PlainFile, kStatusOk},
    {"create: over a directory", Call::kCreate, kReadWrite, "f", DirectoryThere,
     kStatusAccessDenied},
    {"create: over a FIFO", Call::kCreate, kReadWrite, "f", Fifo, kStatusAccessDenied},
    {"create: over a socket", Call::kCreate, kReadWrite, "f", Socket, kStatusAccessDenied},
    {"create: no such directory", Call::kCreate, kReadWrite, "absent/f", Nothing,
     kStatusPathNotFound},
    {"create: through a dangling link", Call::kCreate, kReadWrite, "f", DanglingLink, kStatusOk},
    {"create: through a link into no directory", Call::kCreate, kReadWrite, "f", LinkIntoNowhere,
     kStatusFileNotFound},
    {"create: through a link to a directory", Call::kCreate, kReadWrite, "f", LinkToDirectory,
     kStatusAccessDenied},
    {"create: over a file held exclusively", Call::kCreate, kReadWrite, "f", PlainFile,
     kStatusAccessDenied, false, Holder::kExclusive},
    {"create: over a file held shared, sharing", Call::kCreate, kReadSharing, "f", PlainFile,
     kStatusOk, false, Holder::kShared},
    {"create: over a file the user may only read", Call::kCreate, kReadWrite, "f", ReadOnlyFile,
     kStatusAccessDenied, true},
    {"create: in a directory the user may not write", Call::kCreate, kReadWrite, "sub/f",
     ReadOnlyDirectory, kStatusAccessDenied, true},
    {"create: over a file in a directory the user may not write", Call::kCreate, kReadWrite,
     "sub/g", ReadOnlyDirectory, kStatusOk, true},
    {"create: in a read-only mount", Call::kCreate, kReadWrite, "new", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    {"create: over a file in a read-only mount", Call::kCreate, kReadWrite, "f", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    // CreateExclusive
    {"create afresh: a new file", Call::kCreateExclusive, kReadWrite, "f", Nothing, kStatusOk},
    {"create afresh: over a file", Call::kCreateExclusive, kReadWrite, "f", PlainFile,
     kStatusAccessDenied},
    {"create afresh: over a dangling link", Call::kCreateExclusive, kReadWrite, "f",
     DanglingLink, kStatusAccessDenied},
    {"create afresh: over a directory", Call::kCreateExclusive, kReadWrite, "f", DirectoryThere,
     kStatusAccessDenied},
    {"create afresh: no such directory", Call::kCreateExclusive, kReadWrite, "absent/f", Nothing,
     kStatusPathNotFound},
    {"create afresh: in a directory the user may not write", Call::kCreateExclusive, kReadWrite,
     "sub/f", ReadOnlyDirectory, kStatusAccessDenied, true},
    {"create afresh: in a read-only mount", Call::kCreateExclusive, kReadWrite, "new", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    // LockName
    {"lock: no lock file yet", Call::kLock, kReadWrite, "f", Nothing, kStatusOk},
    {"lock: a lock file nobody holds", Call::kLock, kReadWrite, "f", PlainFile, kStatusOk},
    {"lock: held by another upgrader", Call::kLock, kReadWrite, "f", PlainFile,
     kStatusAccessDenied, false, Holder::kUpgrader},
    {"lock: held by another upgrader on NFS", Call::kLock, kReadWrite, "f", PlainFile,
     kStatusAccessDenied, false, Holder::kUpgrader, true},
    {"lock: nobody holds it, on NFS", Call::kLock, kReadWrite, "f", PlainFile, kStatusOk, false,
     Holder::kNobody, true},
    {"lock: a link", Call::kLock, kReadWrite, "f", LinkToFile, kStatusNotPlainFile},
    {"lock: a dangling link", Call::kLock, kReadWrite, "f", DanglingLink, kStatusNotPlainFile},
    {"lock: a directory", Call::kLock, kReadWrite, "f", DirectoryThere, kStatusNotPlainFile},
    {"lock: a FIFO", Call::kLock, kReadWrite, "f", Fifo, kStatusNotPlainFile},
    {"lock: a socket", Call::kLock, kReadWrite, "f", Socket, kStatusNotPlainFile},
    {"lock: no such directory", Call::kLock, kReadWrite, "absent/f", Nothing,
     kStatusPathNotFound},
    {"lock: in a directory the user may not write", Call::kLock, kReadWrite, "sub/f",
     ReadOnlyDirectory, kStatusNoPermission, true},
    {"lock: a lock file the user may only read", Call::kLock, kReadWrite, "f", ReadOnlyFile,
     kStatusNoPermission, true},
    {"lock: in a read-only mount", Call::kLock, kReadWrite, "new", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    {"lock: a lock file in a read-only mount", Call::kLock, kReadWrite, "f", PlainFile,
     kStatusWriteProtected, false, Holder::kNobody, false, true},
    // No inode left for a new name
    {"create: no inode left", Call::kCreate, kReadWrite, "new", PlainFile, kStatusWriteFailed,
     false, Holder::kNobody, false, false, true},
    {"create: over a file, no inode left", Call::kCreate, kReadWrite, "f", PlainFile, kStatusOk,
     false, Holder::kNobody, false, false, true},
    {"create afresh: no inode left", Call::kCreateExclusive, kReadWrite, "new", PlainFile,
     kStatusWriteFailed, false, Holder::kNobody, false, false, true},
    {"lock: no inode left", Call::kLock, kReadWrite, "new", PlainFile, kStatusWriteFailed, false,
     Holder::kNobody, false, false, true},
};

// Must stay in step with MakeCall: each kind of call is asked here through its probe and made
// there for real. The last argument of ProbeCreate tells a fresh creation from a truncating one.
// Probes hand out no handle, so there is nothing to close.
PlatformStatus Probe(const Situation& situation, const std::string& name) {
  switch (situation.call) {
    case Call::kOpen:
      return Posix().ProbeOpenExisting(name, situation.access);
    case Call::kCreate:
      return Posix().ProbeCreate(name, situation.access, false);
    case Call::kCreateExclusive:
      return Posix().ProbeCreate(name, situation.access, true);
    case Call::kLock:
      return Posix().ProbeLockName(name);
  }
  return kStatusNotSupported;
}

// May create or truncate the file, so it has to run after the second snapshot. The result of Close
// is not looked at, and the status returned is that of the call alone.
PlatformStatus MakeCall(const Situation& situation, const std::string& name) {
  FileHandle file = kNoFile;
  PlatformStatus status = kStatusNotSupported;
  switch (situation.call) {
    case Call::kOpen:
      status = Posix().OpenExisting(name, situation.access, &file);
      break;
    case Call::kCreate:
      status = Posix().CreateTruncating(name, situation.access, &file);
      break;
    case Call::kCreateExclusive:
      status = Posix().CreateExclusive(name, situation.access, &file);
      break;
    case Call::kLock:
      status = Posix().LockName(name, &file);
      break;
  }
  // A refused call leaves no open file behind, so there is something to close only on success.
  if (status == kStatusOk) Posix().Close(file);
  return status;
}

// What the child tells: the probe's answer and what it did, then the call's.
struct Report {
  // -1 marks an answer not yet given, as in the first report, where the call is still to come. The
  // struct crosses the pipe as raw bytes, which works because both ends are the same program after
  // a fork; its fields must stay plain values.
  int probe = -1;
  int changing_calls = 0;
  int left_open = 0;
  int call = -1;
  bool skipped = false;  // no read-only mount could be made here
};

// The order matters. The child first gets a mount namespace of its own and makes every mount in it
// private, so nothing spreads back to the test process. Binding the directory onto itself makes it
// a mount point, and a second mount call makes that read-only, because a plain bind ignores
// MS_RDONLY.
bool MountReadOnly(const std::string& dir) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A small file system of the child's own at `dir`, holding what `build`
// makes and then files until no inode is left.
bool MountWithoutInodes(const std::string& dir, void (*build)(const std::string&)) {
  // The new file system covers what the test process built at `dir`, which is why `build` runs
  // again after the mount. The private namespace keeps the mount out of the test process's sight.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0) {
    return false;
  }
  build(dir);
  for (int i = 0; i < 64; ++i) {
    // The fill files stay empty, so it is the inodes that run out and not the megabyte of space.
    // With 16 inodes, 64 tries are more than enough.
    const int fd = open((dir + "fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    // Only ENOSPC shows that the inodes are used up. After any other error the situation was not
    // reached, and the test is skipped.
    if (fd < 0) return errno == ENOSPC;
    close(fd);
  }
  return false;
}

// Sends a report after the probe, waits for one byte while the parent looks at the directory, then
// makes the call and reports again. It leaves by _exit, so the child neither returns into the test
// body nor runs the parent's destructors, which would act on the shared scratch directory. Exit
// codes 3 to 6 tell which step failed.
[[noreturn]] void RunChild(const Situation& situation, const std::string& dir, int report_fd,
                           int go_fd) {
  Report report;
  const std::string name = dir + situation.name;
  OwnerSwitch became;
  // Mounting needs root, so it comes before the change of user. A row that asks for neither mount
  // goes straight to the identity.
  if ((situation.read_only && !MountReadOnly(dir)) ||
      (situation.no_inode_left && !MountWithoutInodes(dir, situation.build))) {
    report.skipped = true;
  } else if (situation.as_user &&
             Posix().BecomeUser(kBoardUser, kBoardGroup, &became) != kStatusOk) {
    _exit(3);
  }
  if (!report.skipped) {
    // The watch starts after the mounts and the change of user, so the counts cover the probe and
    // nothing else.
    WatchCalls(situation.nfs);
    report.probe = Probe(situation, name);
    report.changing_calls = changing_calls;
    // Taken before the table is restored. What remains in the list was opened by the probe and not
    // closed through the table.
    report.left_open = static_cast<int>(still_open.size());
    CallsAsTheSystemMakesThem(situation.nfs);
  }
  if (write(report_fd, &report, sizeof report) != sizeof report) _exit(4);
  char go = 0;
  // Blocks until the parent has taken its second snapshot; the call must not touch the directory
  // before that.
  if (read(go_fd, &go, 1) != 1) _exit(5);
  if (!report.skipped) report.call = MakeCall(situation, name);
  // Sent even when the situation was skipped, so the parent can read two reports in either case.
  if (write(report_fd, &report, sizeof report) != sizeof report) _exit(6);
  _exit(0);
}

// lchown changes a link itself and not its target, which may be missing. The directory is handed
// over along with its entries, since adding a name depends on the rights to the directory.
void GiveAway(const std::string& dir) {
  ASSERT_EQ(lchown(dir.c_str(), kBoardUser, kBoardGroup), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
  }
}

// A lock that another program holds on `path` while this object lives.
class Held {
 public:
  // A flock lock belongs to the open file description. The child inherits this descriptor, but its
  // own opens make new descriptions, and those conflict with the lock as a stranger's would.
  // LOCK_NB turns an unexpected conflict into held() == false instead of a hang.
  Held(Holder holder, const std::string& path) {
    switch (holder) {
      case Holder::kNobody:
        break;
      case Holder::kExclusive:
        fd_ = open(path.c_str(), O_RDWR);
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
        break;
      case Holder::kShared:
        fd_ = open(path.c_str(), O_RDONLY);
        held_ = fd_ >= 0 && flock(fd_, LOCK_SH | LOCK_NB) == 0;
        break;
      case Holder::kUpgrader: {
        // A process of its own, as another vantor-upgrade.
        FileHandle file = kNoFile;
        // A separate Env takes the lock, not the shared instance behind Posix(). The handle is
        // kept in fd_, so the destructor's close gives the lock back.
        held_ = NewPosixEnv()->LockName(path, &file) == kStatusOk;
        fd_ = file;
        break;
      }
    }
    // With no holder asked for there is nothing to fail, so held() is true and the test can assert
    // it for every row.
    if (holder == Holder::kNobody) held_ = true;
  }
  ~Held() {
    // Also closes a file that was opened but could not be locked.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// False at end of file too, which is what the parent reads once the child has ended without
// sending its report.
bool ReadReport(int fd, Report* report) {
  return read(fd, report, sizeof *report) == static_cast<ssize_t>(sizeof *report);
}

class ProbeAnswersAsTheCall : public ::testing::TestWithParam<Situation> {};

// Probe and call run in one child, so they meet the same user, mounts and locks. The parent builds
// the situation, takes the lock and snapshots the tree, then snapshots it again between the
// child's two reports, when the probe is done and the call has not begun.
TEST_P(ProbeAnswersAsTheCall, AndChangesNothing) {
  const Situation& situation = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user and to mount";
  ScratchDir scratch;
  const std::string dir = scratch / "board/";
  MakeDirectory(dir);
  situation.build(dir);
  if (situation.as_user) GiveAway(dir);
  Held held(situation.holder, dir + "f");
  ASSERT_TRUE(held.held());
  // Taken after the ownership change and the lock, so that the preparation does not show up as a
  // difference.
  const std::vector<TreeEntry> before = SnapshotTreeState(dir);

  int reports[2];
  int go[2];
  ASSERT_EQ(pipe(reports), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) RunChild(situation, dir, reports[1], go[0]);
  // The parent must drop its own write end, or ReadReport would wait forever on a child that died
  // instead of seeing end of file.
  close(reports[1]);
  close(go[0]);
  Report probed;
  // Returns once the probe is over, so the snapshot that follows shows whatever it left behind.
  const bool told = ReadReport(reports[0], &probed);
  const std::vector<TreeEntry> after = SnapshotTreeState(dir);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  Report called;
  const bool told_call = told && ReadReport(reports[0], &called);
  close(reports[0]);
  close(go[1]);
  int wait_status = 0;
  // The child is collected before the results are judged, so a failure or a skip below leaves no
  // process behind.
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  // This is the raw wait status, with the exit code in its second byte: a child that left by
  // _exit(6) shows as 1536.
  ASSERT_TRUE(told && told_call) << "the child ended with " << wait_status;
  if (probed.skipped) GTEST_SKIP() << "no mount of its own can be made here";

  EXPECT_EQ(before, after) << "the probe changed the directory";
  EXPECT_EQ(probed.changing_calls, 0) << "an open for writing, a waiting lock or a change";
  EXPECT_EQ(probed.left_open, 0) << "a descriptor (and its lock) left open";
  // Probe against call comes first, then call against table. If both drifted together, the first
  // check would still pass and the second would fail.
  EXPECT_EQ(probed.probe, called.call) << "the probe answers otherwise than the call";
  EXPECT_EQ(called.call, situation.expected);
}

// GoogleTest takes letters, digits and underscores in these names and requires them to be unique.
// "open: a plain file" becomes "open_a_plain_file": the colon is dropped and each space turns into
// an underscore. Two rows whose texts differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Situations, ProbeAnswersAsTheCall, ::testing::ValuesIn(kSituations),
                         [](const ::testing::TestParamInfo<Situation>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             if (*c == ' ' && !name.empty()) name += '_';
                           }
                           return name;
                         });

// How space is handed out where a name is, or would be.
TEST(PosixSpaceOf, BlocksOfTheFileSystemAndTheFilesOwn) {
  ScratchDir dir;
  WriteFileBytes(dir / "f", Bytes(5000, 'x'));
  // A second name for the same file, so that SpaceOf has a link count of 2 to report.
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "g").c_str()), 0);
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);

  Env::SpaceFacts facts;
  ASSERT_EQ(Posix().SpaceOf(dir / "f", &facts), kStatusOk);
  EXPECT_EQ(facts.block_size, vfs.f_frsize);
  // st_blocks counts units of 512 bytes whatever the file system's block size. With 4096-byte
  // blocks, 5000 bytes would take two blocks, 8192 bytes, counted as 16 units.
  EXPECT_EQ(facts.allocated, static_cast<uint64_t>(st.st_blocks) * 512);
  EXPECT_GE(facts.allocated, 5000u);
  EXPECT_EQ(facts.links, 2u);

  // A name not there yet is no error: it gets the block size of the file system it would be
  // created on. The struct is reused on purpose, since the size and link count from "f" must be
  // overwritten with zeros.
  ASSERT_EQ(Posix().SpaceOf(dir / "absent", &facts), kStatusOk);
  EXPECT_EQ(facts.block_size, vfs.f_frsize);
  EXPECT_EQ(facts.allocated, 0u);
  EXPECT_EQ(facts.links, 0u);
  // Only the last part of the path may be missing; without its directory there is no file system
  // to answer for.
  EXPECT_EQ(Posix().SpaceOf(dir / "absent/f", &facts), kStatusPathNotFound);
}

}  // namespace
}  // namespace vantor::testing
