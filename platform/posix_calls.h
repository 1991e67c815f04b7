// The operating-system calls of the POSIX platform, one replaceable pointer
// each. The platform makes every call through this table, so a test can put
// its own function in place of one (an interrupted call, a short transfer, a
// refusal, a file system that lacks a feature) and reach each branch of the
// platform: the translation of errno to status codes, the loops around
// interrupted and short calls, and the fallbacks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/env.h"

namespace vantor {

struct PosixCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*syncfs)(int fd);
  void (*sync)();
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*link)(const char* existing, const char* link_name);
  char* (*realpath)(const char* path, char* resolved);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*statvfs)(const char* path, struct statvfs* vfs);
  // With AT_EACCESS: what this process's effective identity may do.
  int (*faccessat)(int dir, const char* path, int mode, int flags);
  ssize_t (*readlink)(const char* path, char* target, size_t size);
  int (*nanosleep)(const timespec* pause, timespec* left);
  // fcntl with an int argument (F_GETFL, F_SETFL).
  int (*fcntl)(int fd, int command, int argument);
  int (*fstatfs)(int fd, struct statfs* fs);
  int (*statfs)(const char* path, struct statfs* fs);
  int (*uname)(struct utsname* name);
};

// The table the platform calls through; tests change its entries.
PosixCalls& SystemCalls();
// The operating system's own functions.
const PosixCalls& RealSystemCalls();

// A POSIX platform of its own, which has learnt nothing yet about the file
// systems and the kernel it runs on: for tests that change those answers.
std::unique_ptr<Env> NewPosixEnv();

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is closed. A run started without them would otherwise give their numbers
// to the first files it opens, and what it prints would go into whichever
// board file took number 1. The program's platform does it before anything
// else.
void FillClosedStandardDescriptors();

// Flags of every open of a name: a FIFO or a device there never makes the
// open wait, and a terminal never becomes the process's own.
inline constexpr int kOpenWithoutWaiting = O_NONBLOCK | O_NOCTTY;

// A call that a signal interrupted is made again; a read or write loops on
// its own, since part of it may have landed.
template <typename Call>
auto Uninterrupted(Call call) {
  while (true) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace vantor
