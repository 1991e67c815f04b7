/*
 * Turns the status of a failed lock attempt into the words for the operator. The texts carry no
 * full stop because the driver appends "; nothing was changed" to them.
 */
#include "driver/lock_refusal.h"

#include "fileio/board_owner.h"

namespace vantor {

std::string LockRefusal(PlatformStatus status) {
  switch (status) {
    case kStatusAccessDenied:
      return "Another upgrade is running in this directory";
    case kStatusWriteProtected:
      return "This directory is on a read-only file system: VANTOR-UPGRADE.LOCK cannot be created";
    case kStatusNoPermission: {
      std::string text = "No permission to create or write VANTOR-UPGRADE.LOCK in this directory";
      // After a switch of user it is the owner's rights that were refused, so the text names that
      // user.
      const OwnerSwitch& owner = BoardOwnerInEffect();
      if (owner.switched) text += " as " + DescribeUser(owner) + ", the board's owner";
      return text;
    }
    case kStatusNotPlainFile:
      return "VANTOR-UPGRADE.LOCK is a symbolic link or no plain file; remove it";
    case kStatusNotSupported:
      return "The file system of this directory cannot lock VANTOR-UPGRADE.LOCK";
    case kStatusWriteFailed:
      return "The disk is full: VANTOR-UPGRADE.LOCK cannot be created";
    // A status without a text of its own keeps its number, so the cause can still be told.
    default:
      return "VANTOR-UPGRADE.LOCK cannot be created or locked (status " + std::to_string(status) +
             ")";
  }
}

}  // namespace vantor
