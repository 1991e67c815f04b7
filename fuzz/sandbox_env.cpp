/*
 * Puts a path check in front of the real platform: calls that take a name ask Inside first and
 * reach Real() only when it agrees, while calls on an open handle go straight through, since the
 * name was checked when it was opened. Syncs, pauses, the clock, output and process exit are
 * answered here without the real platform. Relative names resolve against the current directory,
 * so FuzzScratchDir must have run, and its result be the root, before an env acts on them. The
 * file helpers at the end apply no such check.
 */
#include "fuzz/sandbox_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vantor::fuzz {
namespace {

Env& Real() { return PosixEnvInstance(); }

constexpr PlatformStatus kOutside = 3;

}  // namespace

bool SandboxEnv::Inside(const std::string& name) const {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  // Relative names skip this test and are held back only by the check on climbing. The root's
  // trailing slash matters: with the root /tmp/a/ the name /tmp/ab/x is refused, and so is /tmp/a
  // itself.
  if (name[0] == '/' && name.compare(0, root_.size(), root_) != 0) return false;
  // No component may climb: "..", alone or between separators.
  const std::string padded = "/" + name + "/";
  // The added slashes let one search find a climb at the start, in the middle or at the end: ".."
  // becomes "/../" and matches, while "a..b" becomes "/a..b/" and does not.
  return padded.find("/../") == std::string::npos;
}

PlatformStatus SandboxEnv::OpenExisting(const std::string& name, FileAccess access,
                                        FileHandle* file) {
  *file = kNoFile;
  return Inside(name) ? Real().OpenExisting(name, access, file) : kOutside;
}

PlatformStatus SandboxEnv::CreateTruncating(const std::string& name, FileAccess access,
                                            FileHandle* file) {
  *file = kNoFile;
  return Inside(name) ? Real().CreateTruncating(name, access, file) : kOutside;
}

PlatformStatus SandboxEnv::ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                                  size_t* done) {
  return Real().ReadAt(file, offset, buffer, count, done);
}

PlatformStatus SandboxEnv::WriteAt(FileHandle file, int64_t offset, const void* buffer,
                                   size_t count, size_t* done) {
  return Real().WriteAt(file, offset, buffer, count, done);
}

PlatformStatus SandboxEnv::Length(FileHandle file, int64_t* length) {
  return Real().Length(file, length);
}

PlatformStatus SandboxEnv::Truncate(FileHandle file, int64_t length) {
  return Real().Truncate(file, length);
}

PlatformStatus SandboxEnv::Sync(FileHandle /*file*/) { return 0; }

PlatformStatus SandboxEnv::SyncFileSystem(const std::string& name) {
  return Inside(name) ? 0 : kOutside;
}

void SandboxEnv::SyncAll() {}

PlatformStatus SandboxEnv::Close(FileHandle file) { return Real().Close(file); }

PlatformStatus SandboxEnv::Delete(const std::string& name) {
  return Inside(name) ? Real().Delete(name) : kOutside;
}

PlatformStatus SandboxEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  return Inside(from) && Inside(to) ? Real().RenameNoReplace(from, to) : kOutside;
}

PlatformStatus SandboxEnv::RenameOver(const std::string& from, const std::string& to) {
  return Inside(from) && Inside(to) ? Real().RenameOver(from, to) : kOutside;
}

PlatformStatus SandboxEnv::ExchangeNames(const std::string& first, const std::string& second) {
  return Inside(first) && Inside(second) ? Real().ExchangeNames(first, second) : kOutside;
}

NameKind SandboxEnv::KindOf(const std::string& name) {
  return Inside(name) ? Real().KindOf(name) : NameKind::kMissing;
}

std::string SandboxEnv::ResolveLinks(const std::string& name) {
  if (!Inside(name)) return name;
  std::string resolved = Real().ResolveLinks(name);
  // A link inside the directory may lead out of it, so the target is checked as well; when it
  // fails, the caller gets the unresolved name back.
  return Inside(resolved) ? resolved : name;
}

PlatformStatus SandboxEnv::CopyPermissions(FileHandle source, FileHandle target) {
  return Real().CopyPermissions(source, target);
}

void SandboxEnv::SleepMilliseconds(uint32_t /*ms*/) { ++sleeps; }

DateTimeParts SandboxEnv::LocalNow() { return {2026, 12, 21, 3, 4, 56}; }

void SandboxEnv::WriteOutput(const std::string& text) { output += text; }

void SandboxEnv::ExitProcess(int status) { throw ProcessEnded{status}; }

const std::string& FuzzScratchDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
    std::string pattern = (base / "vantor-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
    // The exit handler can capture nothing, as atexit takes a plain function pointer, so the name
    // needs static storage. Being built before the handler is registered, it is destroyed only
    // after the handler has run.
    static const std::string removed_at_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern + "/";
  }();
  return dir;
}

void ClearFuzzScratchDir() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(FuzzScratchDir(), ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

bool FileExists(const std::string& name) { return std::filesystem::exists(name); }

std::vector<uint8_t> ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  // Stream-buffer iterators take the raw bytes, whitespace included, and a stream that did not
  // open is at its end from the start, which gives the empty result.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace vantor::fuzz
