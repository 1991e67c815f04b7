// The program's main flow: banner, configuration header, the version ladder
// and the version stamps.
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace vantor {

inline constexpr char kLatestVersion[] = "1.12 A39";

// The data versions of the ladder: rung n upgrades version n - 1 of this
// list to version n.
inline constexpr std::array<std::string_view, 5> kLadderVersions = {
    "1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", kLatestVersion};
inline constexpr int kRungCount = 4;
// The first rung that data of `version` climb, 1..4; 0 when none does.
int FirstRungFor(std::string_view version);
// Whether the rung that starts at version `from` could have planned the
// file `name`: what a journal of that rung may name.
bool PlannableInRung(std::string_view from, std::string_view name);

// The exit status of --strict when the ladder ran and the board did not
// reach the latest version: a step failed or a rung was not stamped.
inline constexpr int kExitNotUpgraded = 3;

// Runs the whole upgrade in the current directory; the process exit status.
// `before_changes`, when given, runs once the header is loaded and the two
// version lines are out, before anything is changed; false ends the run
// with exit status 1. `strict_status`, when given, receives the status the
// run ends with under --strict: the same, except that a run whose ladder
// stopped short of the latest version ends with kExitNotUpgraded.
int UpgradeDriver(const std::function<bool()>& before_changes = {},
                  int* strict_status = nullptr);

// The version stamped in "vantor.dat" now, read without writing and
// sharing the file; false when it cannot be opened or its header is cut
// (`version` then holds what was read).
bool ReadStampedVersion(std::string* version);

// Records `version` in memory and in the first bytes of "vantor.dat"; false
// when the file could not be written.
bool StampVersion(std::string_view version);

}  // namespace vantor
