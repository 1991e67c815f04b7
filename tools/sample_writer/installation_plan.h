// What every part of the writer needs to agree on: the directories, the
// layouts in force, the users' ids, the names of the bases and which bases
// lack one of their files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sample_writer/installation.h"

namespace vantor::sample {

inline constexpr size_t kNoBase = static_cast<size_t>(-1);

struct InstallationPlan {
  SampleOptions options;
  std::string system_path;  // absolute, ends with "/" ("\" on Windows)
  std::string data_path;    // system_path + "data/" ("data\" on Windows)
  std::string msgs_path;    // system_path + "msgs/", every message base's Path
  int rungs_done = 0;

  std::vector<uint32_t> user_ids;  // by position in "users.dat"
  std::vector<std::string> mbase_names;
  std::vector<std::string> fbase_names;

  // Bases that go without one of their files (kNoBase: none does).
  size_t mbase_without_lastread = kNoBase;
  size_t mbase_without_scan = kNoBase;
  size_t fbase_without_listing = kNoBase;
  size_t fbase_without_scan = kNoBase;
  // Where the cycle of equal, shorter and longer old scan files starts.
  size_t scan_length_phase = 0;

  bool LastreadsById() const { return rungs_done >= 1; }
  bool GroupsHaveOrdinal() const { return rungs_done >= 1; }
  bool ThemeIsNew() const { return rungs_done >= 2; }
  bool ScansById() const { return rungs_done >= 3; }
};

// "vantor.dat", "users.dat" (which sets user_ids), the base files, events,
// servers, groups and themes.
bool WriteDataFiles(InstallationPlan& plan, std::string& error);
// Each base's own files: lastread, listing and scan files.
bool WriteBaseFiles(const InstallationPlan& plan, std::string& error);

}  // namespace vantor::sample
