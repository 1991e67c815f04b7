#include "tests/support/scratch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantor::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "vantor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have left a read-only tree behind; give write access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

bool FileExists(const std::string& path) { return fs::exists(path); }

void MakeDirectory(const std::string& path) { fs::create_directories(path); }

std::vector<std::pair<std::string, Bytes>> SnapshotTree(const std::string& dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files.emplace_back(fs::relative(entry.path(), dir).string(),
                         ReadFileBytes(entry.path().string()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, std::string* error_output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Standard error goes to a file, so that neither output can fill its pipe
  // while the other is being read.
  int error_fd = -1;
  if (error_output != nullptr) {
    std::string pattern = (fs::temp_directory_path() / "vantor-stderr-XXXXXX").string();
    error_fd = mkstemp(pattern.data());
    if (error_fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(pattern.c_str());
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    if (error_fd >= 0) {
      dup2(error_fd, STDERR_FILENO);
      close(error_fd);
    }
    if (chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  RunResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (error_fd >= 0) {
    error_output->clear();
    off_t offset = 0;
    while ((n = pread(error_fd, buffer, sizeof buffer, offset)) > 0) {
      error_output->append(buffer, n);
      offset += n;
    }
    close(error_fd);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult RunProgramKeepingErrors(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir) {
  std::string error_output;
  RunResult result = RunProgram(program, args, working_dir, &error_output);
  result.error_output = std::move(error_output);
  return result;
}

void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << "\n  " << entry.name << " " << entry.kind << " mode " << std::oct << entry.mode
       << std::dec << " mtime " << entry.mtime_ns << " ctime " << entry.ctime_ns << " "
       << entry.bytes.size() << " bytes";
}

std::vector<TreeEntry> SnapshotTreeState(const std::string& dir) {
  std::vector<TreeEntry> entries;
  auto add = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    TreeEntry entry;
    entry.name = fs::relative(path, dir).string();
    entry.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    entry.mode = static_cast<unsigned>(st.st_mode & 07777);
    entry.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    entry.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    if (entry.kind == 'f' && (st.st_mode & S_IRUSR)) entry.bytes = ReadFileBytes(path.string());
    entries.push_back(std::move(entry));
  };
  add(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) add(entry.path());
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return entries;
}

RunResult RunUpgrade(const std::string& root) { return RunProgram(VANTOR_UPGRADE_BIN, {}, root); }

Bytes MakeSystemConfig(const std::string& version, const std::string& system_path,
                       const std::string& data_path) {
  Bytes config(5282);
  for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i * 7 + 3);
  auto put_text = [&](size_t offset, size_t capacity, const std::string& text) {
    size_t n = std::min(capacity, text.size());
    config[offset] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) config[offset + 1 + i] = static_cast<uint8_t>(text[i]);
  };
  put_text(0, 8, version);
  put_text(17, 80, system_path);
  put_text(98, 80, data_path);
  return config;
}

std::string ExpectedPreamble(const std::string& version) {
  return "\nVantor BBS Data File Updater v1.12 A39\n"
         "Copyright (C) 2026 The Vantor BBS Project\n\n"
         "Current data file version.....: v" + version + "\n"
         "Latest data file revision is..: v1.12 A39\n\n";
}

std::string ExpectedClosing() {
  return "\nComplete!\n\n"
         "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
         "      additional steps depending on the version you are upgrading from.\n";
}

}  // namespace vantor::testing
