/*
 * Turns the options into one plan and writes an installation from it. The version and the data
 * path are checked against their counted fields first, then the bases are planned, the directories
 * made, the data files written and last the bases' own files. Later steps read what earlier ones
 * stored in the plan, and the first failure ends the run with its reason in `message`.
 */
#include "tools/sample_writer/installation.h"

#include <filesystem>
#include <system_error>

#include "tools/sample_writer/file_output.h"
#include "tools/sample_writer/installation_plan.h"

namespace vantor::sample {

namespace {

// Capacity of the counted string the version goes in.
constexpr size_t kVersionCapacity = 8;

}  // namespace

int RungsDoneAt(std::string_view version) {
  // Only exact texts count: "1.12 A4" gives 0, not 1.
  if (version == "1.12 A3") return 1;
  if (version == "1.12 A19") return 2;
  if (version == "1.12 A37") return 3;
  return 0;
}

std::string SystemPathFor(const std::string& dir) {
  std::error_code ignored;
  std::string path = std::filesystem::absolute(dir, ignored).lexically_normal().string();
  while (!path.empty() && (path.back() == '/' || path.back() == kSeparator)) path.pop_back();
  // A root of "/" is stripped to nothing above and gets its separator back here.
  return path + kSeparator;
}

bool WriteInstallation(const SampleOptions& options, std::string& message) {
  if (options.version.size() > kVersionCapacity) {
    message = "version text \"" + options.version + "\" is longer than 8 characters";
    return false;
  }
  InstallationPlan plan;
  plan.options = options;
  plan.rungs_done = RungsDoneAt(options.version);
  plan.system_path = SystemPathFor(options.dir);
  plan.data_path = plan.system_path + "data" + kSeparator;
  plan.msgs_path = plan.system_path + "msgs" + kSeparator;
  // "data" and "msgs" are equally long, so this one check covers both and the shorter root, which
  // may have 75 characters with its separator.
  if (plan.data_path.size() > kPathCapacity) {
    message = "directory " + plan.system_path + " is too long for the 80-character path fields";
    return false;
  }

  if (!PlanBases(plan, message)) return false;
  for (const std::string& directory : plan.directories) {
    if (!MakeDirectories(directory, message)) return false;
  }
  if (!WriteDataFiles(plan, message) || !WriteBaseFiles(plan, message)) return false;
  message = "Wrote a Vantor " + options.version + " installation in " + plan.system_path + ": " +
            std::to_string(options.users) + " users, " + std::to_string(options.mbases) +
            " message bases, " + std::to_string(options.fbases) + " file bases, seed " +
            std::to_string(options.seed);
  return true;
}

}  // namespace vantor::sample
