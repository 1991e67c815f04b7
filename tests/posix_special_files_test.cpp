// A FIFO, a socket or a device node where a board file belongs, through the
// real binary: the run never waits on it, treats it as it treats a file that
// another program holds (the same lines, the same exit status), leaves it
// as it was and leaves no journal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// Far longer than any of these runs takes (a few seconds where a step
// retries a held file), even on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(20);

// Each kind of board file, and names the run creates in passing.
const char* const kBoardNames[] = {
    "vantor.dat",         "data/users.dat",     "data/mbases.dat",   "data/fbases.dat",
    "msgs/mbase001.jlr",  "msgs/mbase001.scn",  "data/fbase002.scn", "data/fbase002.dir",
    "data/fbase002.dfx",  "data/theme.dat",     "data/groups_g.dat", "data/users.new",
};

enum class Special { kFifo, kSocket, kDevice };

const char* NameOf(Special kind) {
  switch (kind) {
    case Special::kFifo:
      return "FIFO";
    case Special::kSocket:
      return "socket";
    case Special::kDevice:
      return "device";
  }
  return "";
}

bool MakeSpecial(const std::string& path, Special kind) {
  fs::remove(path);
  switch (kind) {
    case Special::kFifo:
      return mkfifo(path.c_str(), 0600) == 0;
    case Special::kDevice:
      // The null device's numbers.
      return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case Special::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      const bool bound =
          fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) close(fd);
      return bound;
    }
  }
  return false;
}

struct Ending {
  bool ended = false;
  int exit_status = -1;
  std::string output;  // the board's directory written as "<board>/"
};

// The upgrader run in `board`, killed if it has not ended within kPatience.
Ending RunWithPatience(const std::string& board) {
  Ending ending;
  char pattern[] = "/tmp/vantor-output-XXXXXX";
  const int out = mkostemp(pattern, O_CLOEXEC);
  if (out < 0) return ending;
  unlink(pattern);
  const char* program = VANTOR_UPGRADE_BIN;
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    if (chdir(board.c_str()) != 0) _exit(126);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(out);
      return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ending.ended = true;
  ending.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buffer[4096];
  ssize_t n = 0;
  off_t at = 0;
  while ((n = pread(out, buffer, sizeof buffer, at)) > 0) {
    ending.output.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  close(out);
  for (size_t found = 0; (found = ending.output.find(board, found)) != std::string::npos;) {
    ending.output.replace(found, board.size(), "<board>/");
  }
  return ending;
}

// One board name in turn, each run in a directory of `dirs`: first an empty
// file that another program holds there, then each special kind.
void CheckName(const std::string& name, const std::vector<Special>& kinds,
               const std::vector<std::unique_ptr<ScratchDir>>& dirs) {
  SCOPED_TRACE(name);
  Ending held;
  bool held_left = false;
  // Whether the held file itself was left where it was, not replaced by a
  // new file of the step's.
  bool held_kept = false;
  {
    const ScratchDir& dir = *dirs[0];
    WriteSweepBoard(dir.path(), "1.10 A11");
    WriteFileBytes(dir / name, {});
    HeldByAnotherProgram holder(dir / name);
    ASSERT_TRUE(holder.held());
    struct stat before {};
    ASSERT_EQ(lstat((dir / name).c_str(), &before), 0);
    held = RunWithPatience(dir.path());
    ASSERT_TRUE(held.ended);
    struct stat after {};
    held_left = lstat((dir / name).c_str(), &after) == 0;
    held_kept = held_left && after.st_ino == before.st_ino;
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Special kind = kinds[i];
    SCOPED_TRACE(NameOf(kind));
    const ScratchDir& dir = *dirs[i + 1];
    WriteSweepBoard(dir.path(), "1.10 A11");
    ASSERT_TRUE(MakeSpecial(dir / name, kind));
    const Ending ending = RunWithPatience(dir.path());
    ASSERT_TRUE(ending.ended) << "still running after " << kPatience.count() << " s";
    EXPECT_EQ(ending.exit_status, held.exit_status);
    EXPECT_EQ(ending.output, held.output);
    struct stat st {};
    const bool left = lstat((dir / name).c_str(), &st) == 0;
    EXPECT_EQ(left, held_left);
    if (left && !held_kept) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    } else if (left) {
      const bool same_kind = kind == Special::kFifo     ? S_ISFIFO(st.st_mode)
                             : kind == Special::kSocket ? S_ISSOCK(st.st_mode)
                                                        : S_ISCHR(st.st_mode);
      EXPECT_TRUE(same_kind) << std::oct << st.st_mode;
    }
    EXPECT_FALSE(fs::exists(dir / "vantor-upgrade.journal"));
  }
}

// The names side by side: a step may wait a while for a file that is held
// before it gives up on it.
void CheckEveryName(const std::vector<Special>& kinds) {
  std::vector<std::vector<std::unique_ptr<ScratchDir>>> dirs(std::size(kBoardNames));
  for (auto& runs : dirs) {
    for (size_t i = 0; i <= kinds.size(); ++i) runs.push_back(std::make_unique<ScratchDir>());
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kBoardNames); ++i) {
    threads.emplace_back([i, &kinds, &dirs] { CheckName(kBoardNames[i], kinds, dirs[i]); });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(SpecialFiles, FifoOrSocketInPlaceOfABoardFileEndsTheRunAsAHeldFileDoes) {
  CheckEveryName({Special::kFifo, Special::kSocket});
}

TEST(SpecialFiles, DeviceInPlaceOfABoardFileEndsTheRunAsAHeldFileDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  CheckEveryName({Special::kDevice});
}

}  // namespace
}  // namespace vantor::testing
