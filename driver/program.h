// The program as the operator starts it: the options first, then the
// upgrade, the dry run, or the backup or restore.
#pragma once

#include <string>
#include <vector>

namespace vantor {

inline constexpr int kExitUsage = 2;

// `args` are the arguments after the program name; the exit status.
int RunProgram(const std::vector<std::string>& args);

}  // namespace vantor
