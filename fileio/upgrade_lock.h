// Only one upgrader at a time: a run holds an exclusive lock on
// "vantor-upgrade.lock" in the installation root for its whole life, and
// recovers an interrupted rung only under it, so it never rolls back the
// rung of a run that is still going. The lock dies with its process; a lock
// file left by a killed run is harmless.
#pragma once

#include "platform/env.h"

namespace vantor {

inline constexpr char kLockFileName[] = "vantor-upgrade.lock";

class UpgradeLock {
 public:
  UpgradeLock() = default;
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;
  ~UpgradeLock() { Release(); }

  // false while another process holds the lock (`*refused` is then 5) or
  // when it cannot be taken (`*refused` says why: see Env::LockName).
  bool Acquire(PlatformStatus* refused = nullptr);
  // Removes the lock file, then lets the lock go.
  void Release();

 private:
  FileHandle file_ = kNoFile;
};

}  // namespace vantor
