#include "fileio/upgrade_lock.h"

namespace vantor {

bool UpgradeLock::Acquire() {
  if (file_ != kNoFile) return true;
  return CurrentEnv().LockName(kLockFileName, &file_) == 0;
}

void UpgradeLock::Release() {
  if (file_ == kNoFile) return;
  // The name goes first: a run that starts meanwhile locks a file of its own.
  CurrentEnv().Delete(kLockFileName);
  CurrentEnv().Close(file_);
  file_ = kNoFile;
}

}  // namespace vantor
