// The program's main flow: banner, configuration header, the version ladder
// and the version stamps.
#pragma once

#include <string_view>

namespace vantor {

inline constexpr char kLatestVersion[] = "1.12 A39";

// Runs the whole upgrade in the current directory; the process exit status.
int UpgradeDriver();

// Records `version` in memory and in the first bytes of "vantor.dat"; false
// when the file could not be written.
bool StampVersion(std::string_view version);

}  // namespace vantor
