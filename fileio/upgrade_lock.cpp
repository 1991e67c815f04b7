#include "fileio/upgrade_lock.h"

namespace vantor {

bool UpgradeLock::Acquire(PlatformStatus* refused) {
  PlatformStatus status = kStatusOk;
  if (file_ == kNoFile) status = CurrentEnv().LockName(kLockFileName, &file_);
  if (refused != nullptr) *refused = status;
  return status == kStatusOk;
}

void UpgradeLock::Release() {
  if (file_ == kNoFile) return;
  // The name goes first: a run that starts meanwhile locks a file of its own.
  CurrentEnv().Delete(kLockFileName);
  CurrentEnv().Close(file_);
  file_ = kNoFile;
}

}  // namespace vantor
