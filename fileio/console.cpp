/*
 * Passes text to the current Env; progress output is dropped, not queued, while a status is
 * pending, so callers read IoResult first.
 */
#include "fileio/console.h"

#include <cstdlib>
#include <string>

#include "fileio/io_status.h"
#include "platform/env.h"

namespace vantor {

void ConsoleWrite(std::string_view text) {
  if (IoPending()) return;
  CurrentEnv().WriteOutput(std::string(text));
}

void ConsoleWriteLine(std::string_view text) {
  if (IoPending()) return;
  // Joined first, so text and line end go out in one call.
  std::string line(text);
  line += '\n';
  CurrentEnv().WriteOutput(line);
}

void ConsoleWriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  CurrentEnv().WriteErrorOutput(line);
}

void EndProgram(int status) {
  CurrentEnv().ExitProcess(status);
  // A platform's exit does not come back.
  std::abort();
}

}  // namespace vantor
