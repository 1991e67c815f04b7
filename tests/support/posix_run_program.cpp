// Runs a program of the build in a child process, as the operator would.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/scratch.h"

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

// Forks a child that changes to the working directory and execs the program, while the parent
// gathers its output and turns the wait status into a RunResult. Standard output is read to its
// end before waitpid, since a child blocked on a full pipe would never exit. RunProgram and
// RunProgramWithClosed differ only in whether they pass a string for standard error or descriptors
// to close.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& working_dir, std::string* error_output,
              const std::vector<int>& closed) {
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
    // Comes after the dup2 calls, so that closing 1 or 2 takes away the redirected stream too.
    for (int fd : closed) close(fd);
    if (chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent still held a write end, read would never report the end of the output.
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
    // The child shares this descriptor's offset and moves it as it writes, so pread names its own
    // position, from 0.
    while ((n = pread(error_fd, buffer, sizeof buffer, offset)) > 0) {
      error_output->append(buffer, n);
      offset += n;
    }
    close(error_fd);
  }
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, std::string* error_output) {
  return Run(program, args, working_dir, error_output, {});
}

RunResult RunProgramWithClosed(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir, const std::vector<int>& closed) {
  return Run(program, args, working_dir, nullptr, closed);
}

}  // namespace vantor::testing
