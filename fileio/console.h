// Standard output for progress lines. Like the record files, it writes
// nothing while a status is pending.
#pragma once

#include <string_view>

namespace vantor {

// Writes and flushes `text`, without a line end.
void ConsoleWrite(std::string_view text);
// Writes `text` and a line end.
void ConsoleWriteLine(std::string_view text = {});

// Writes `text` and a line end to standard error, pending status or not.
void ConsoleWriteErrorLine(std::string_view text);

// Ends the program with `status` once the output is out.
[[noreturn]] void EndProgram(int status);

}  // namespace vantor
