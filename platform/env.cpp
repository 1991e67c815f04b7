/*
 * Keeps the process-wide platform pointer and gives default answers to the questions of the dry
 * run, built from other virtual calls of Env. For an existing file the open and lock probes make
 * the real call and close the handle at once; for a missing one the create and lock probes ask
 * about its directory instead.
 */
#include "platform/env.h"

#include <string_view>

namespace vantor {
namespace {

Env* installed_env = nullptr;

// The directory part of `name`, separator kept; "." for a bare name.
std::string DirectoryPart(const std::string& name) {
  const size_t end = name.find_last_of(kPathSeparators);
  // The separator stays so that "/x" gives "/" and not an empty name; "a/b" gives "a/".
  return end == std::string::npos ? std::string(".") : name.substr(0, end + 1);
}

}  // namespace

Env& CurrentEnv() { return installed_env != nullptr ? *installed_env : SystemEnvInstance(); }

void SetEnv(Env* env) { installed_env = env; }

// Opening and closing at once changes nothing on a platform whose opens
// only look; the real platforms answer without opening for writing.
PlatformStatus Env::ProbeOpenExisting(const std::string& name, FileAccess access) {
  FileHandle file = kNoFile;
  const PlatformStatus status = OpenExisting(name, access, &file);
  if (status == kStatusOk) Close(file);
  return status;
}

PlatformStatus Env::ProbeCreate(const std::string& name, FileAccess access, bool exclusive) {
  const std::string directory = DirectoryPart(name);
  if (KindOf(directory) != NameKind::kDirectory) return kStatusPathNotFound;
  const bool link = IsSymbolicLink(name);
  const NameKind kind = KindOf(name);
  // KindOf follows links and so calls a dangling one missing; the separate link test still finds
  // the name taken.
  if (exclusive && (link || kind != NameKind::kMissing)) return kStatusAccessDenied;
  if (kind == NameKind::kDirectory) return kStatusAccessDenied;
  if (kind == NameKind::kFile) {
    access.read = access.write = true;
    return ProbeOpenExisting(name, access);
  }
  return CanCreateIn(directory) ? kStatusOk : kStatusAccessDenied;
}

PlatformStatus Env::ProbeLockName(const std::string& name) {
  if (IsSymbolicLink(name)) return kStatusNotPlainFile;
  switch (KindOf(name)) {
    case NameKind::kDirectory:
      return kStatusNotPlainFile;
    case NameKind::kMissing:
      // LockName would create the missing file, so only the right to create it is asked.
      return CanCreateIn(DirectoryPart(name)) ? kStatusOk : kStatusNoPermission;
    case NameKind::kFile:
      break;
  }
  FileHandle file = kNoFile;
  const PlatformStatus status = LockName(name, &file);
  if (status == kStatusOk) Close(file);
  return status;
}

PlatformStatus Env::SpaceOf(const std::string& name, SpaceFacts* facts) {
  *facts = {};
  int64_t length = 0;
  if (KindAndLengthOf(name, &length) != NameKind::kFile) return kStatusOk;
  if (length < 0) {
    FileHandle file = kNoFile;
    if (OpenExisting(name, FileAccess{.write = false, .share_writers = true}, &file) == kStatusOk) {
      Length(file, &length);
      Close(file);
    }
  }
  const uint64_t block = facts->block_size;
  // Rounds up to whole blocks: 5000 bytes give (5000 + 4095) / 4096 = 2 blocks, so 8192, and an
  // empty file gives 0. A length still unknown counts as 0.
  facts->allocated = (static_cast<uint64_t>(length < 0 ? 0 : length) + block - 1) / block * block;
  facts->links = 1;
  return kStatusOk;
}

}  // namespace vantor
