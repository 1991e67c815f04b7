// Acting as the board's owner. A run started by root on a board that belongs
// to another user takes that user's identity before it reads the board: it
// can then do to the board exactly what the board's own programs can, the
// files it creates belong to that user, and a symbolic link planted among
// the board's files is followed with that user's rights, never root's.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace vantor {

struct BoardOwnership {
  // switched: the run acts as this user from now on.
  OwnerSwitch became;
  // Not 0: the identity could not be taken (became names the user); the
  // run must end without touching the board.
  PlatformStatus status = kStatusOk;
  // Whose owner it is: `config_name` or "." (the root directory).
  std::string whose;
};

// The board's owner is the first owner that is not root of: the name
// `config_name` itself (a link's own owner), the file it leads to, the root
// directory. Only a process that may act as any user takes it; any other
// runs as it was started.
BoardOwnership ActAsBoardOwner(std::string_view config_name);

// The identity the run took, for messages; switched false when none.
const OwnerSwitch& BoardOwnerInEffect();

// "user bbs (uid 1000, gid 1000)", or "uid 4321 (gid 4321)" for a user
// without an account.
std::string DescribeUser(const OwnerSwitch& user);

}  // namespace vantor
