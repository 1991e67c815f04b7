// What every part of the writer needs to agree on: the directories, the
// layouts in force, the users' ids, the names and directories of the bases
// and which files each base lacks or has left over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/sample_writer/installation.h"

namespace vantor::sample {

// What ends a directory in the stored paths: "/", or "\" on Windows, as the
// board's own records hold it there.
inline constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
// Capacity of the counted strings the directories go in.
inline constexpr size_t kPathCapacity = 80;

// What a base goes without, and what it has beyond its usual files.
struct BaseShape {
  bool no_lastread = false;  // message bases
  bool no_scan = false;      // only before the scan files are keyed by UserId
  bool no_listing = false;   // file bases
  bool no_directory = false;  // message bases: `Path` names no directory
  bool old_index = false;    // file bases: a ".dfx" left from an earlier run
};

struct InstallationPlan {
  SampleOptions options;
  std::string system_path;  // absolute, ends with "/" ("\" on Windows)
  std::string data_path;    // system_path + "data/" ("data\" on Windows)
  std::string msgs_path;    // system_path + "msgs/", the message bases' usual Path
  int rungs_done = 0;
  // Made before any file is written: the data directory and every message
  // base directory that exists.
  std::vector<std::string> directories;

  std::vector<uint32_t> user_ids;  // by position in "users.dat"
  std::vector<std::string> mbase_names;
  std::vector<std::string> mbase_paths;  // each message base's Path
  std::vector<std::string> fbase_names;
  std::vector<BaseShape> mbase_shapes;
  std::vector<BaseShape> fbase_shapes;
  // Where the cycle of equal, shorter and longer old scan files starts.
  size_t scan_length_phase = 0;

  bool LastreadsById() const { return rungs_done >= 1; }
  bool GroupsHaveOrdinal() const { return rungs_done >= 1; }
  bool ThemeIsNew() const { return rungs_done >= 2; }
  bool ScansById() const { return rungs_done >= 3; }
};

// The names, directories and shapes of the bases: one of each kind without
// its lastread, listing or scan file, or the lived-in shapes. False with the
// reason in `error` when a directory does not fit the 80-character Path.
bool PlanBases(InstallationPlan& plan, std::string& error);
// "vantor.dat", "users.dat" (which sets user_ids), the base files, events,
// servers, groups and themes.
bool WriteDataFiles(InstallationPlan& plan, std::string& error);
// Each base's own files: lastread, listing and scan files.
bool WriteBaseFiles(const InstallationPlan& plan, std::string& error);

}  // namespace vantor::sample
