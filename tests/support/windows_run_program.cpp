// Runs a program of the build in a child process, as the operator would:
// CreateProcessA with standard input empty and standard output on a pipe.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>

#include "tests/support/scratch.h"

namespace vantor::testing {
namespace {

// The programs of the build lie beside the test binary.
std::string ProgramPath(const std::string& program) {
  if (program.find_first_of("/\\") != std::string::npos) return program;
  char self[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, length);
  return dir.substr(0, dir.find_last_of("/\\") + 1) + program;
}

// One argument as the C runtime of the child splits its command line:
// quoted, with the backslashes before a quote doubled.
void AppendQuoted(std::string& line, const std::string& arg) {
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

// A file that standard error goes to, so that neither output can fill its
// pipe while the other is being read; it is gone once closed.
HANDLE ErrorFile(SECURITY_ATTRIBUTES* inherit) {
  char dir[MAX_PATH];
  char name[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "vte", 0, name) == 0) {
    throw std::runtime_error("no temporary file for standard error");
  }
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("no temporary file for standard error");
  return file;
}

// Console lines end with CR LF on Windows; the tests compare lines.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return lines;
}

std::string ReadFromStart(HANDLE file) {
  std::string text;
  char buffer[4096];
  OVERLAPPED at{};
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, &at) && got > 0) {
    text.append(buffer, got);
    at.Offset += got;
  }
  return text;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, std::string* error_output) {
  const std::string path = ProgramPath(program);
  std::string line;
  AppendQuoted(line, path);
  for (const std::string& arg : args) {
    line += ' ';
    AppendQuoted(line, arg);
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("pipe failed");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE errors = error_output != nullptr ? ErrorFile(&inherit)
                                          : Inheritable(GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                working_dir.c_str(), &startup, &process);
  CloseHandle(write_end);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    if (errors != nullptr) CloseHandle(errors);
    CloseHandle(read_end);
    throw std::runtime_error("cannot start " + path);
  }

  RunResult result;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    result.output.append(buffer, got);
  }
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.exit_status = static_cast<int>(code);
  if (error_output != nullptr) *error_output = ReadFromStart(errors);
  if (errors != nullptr) CloseHandle(errors);

  result.output = WithoutCarriageReturns(result.output);
  if (error_output != nullptr) *error_output = WithoutCarriageReturns(*error_output);
  return result;
}

}  // namespace vantor::testing
