/*
 * Looks for the first owner that is not root, switches the process to it and keeps a successful
 * switch for later messages. A failed switch ends the search and is returned in the status.
 */
#include "fileio/board_owner.h"

namespace vantor {
namespace {

OwnerSwitch& TakenIdentity() {
  static OwnerSwitch taken;
  return taken;
}

}  // namespace

BoardOwnership ActAsBoardOwner(std::string_view config_name) {
  BoardOwnership ownership;
  Env& env = CurrentEnv();
  if (!env.MayActAsAnyUser()) return ownership;
  struct Candidate {
    std::string name;
    bool follow_links;
  };
  // Order matters: a root-owned link to a file of uid 1000 is passed over first, then yields 1000
  // through its target.
  const Candidate candidates[] = {
      {std::string(config_name), false}, {std::string(config_name), true}, {".", true}};
  for (const Candidate& candidate : candidates) {
    uint32_t user = kAdministratorUser;
    uint32_t group = 0;
    // A failed lookup only moves on to the next candidate; it never reaches the returned status.
    if (env.OwnerOf(candidate.name, candidate.follow_links, &user, &group) != kStatusOk) continue;
    if (user == kAdministratorUser) continue;
    ownership.whose = candidate.name;
    ownership.status = env.BecomeUser(user, group, &ownership.became);
    if (ownership.status == kStatusOk) TakenIdentity() = ownership.became;
    return ownership;
  }
  return ownership;
}

const OwnerSwitch& BoardOwnerInEffect() { return TakenIdentity(); }

std::string DescribeUser(const OwnerSwitch& user) {
  const std::string uid = "uid " + std::to_string(user.user);
  const std::string gid = "gid " + std::to_string(user.group);
  if (user.account.empty()) return uid + " (" + gid + ")";
  return "user " + user.account + " (" + uid + ", " + gid + ")";
}

}  // namespace vantor
