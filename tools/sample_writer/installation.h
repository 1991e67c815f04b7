// Writing a whole sample installation: "vantor.dat", the data files and the
// message base files, each in the layout valid at the chosen data version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::sample {

struct SampleOptions {
  std::string dir;  // created when missing
  std::string version = "1.10 A11";
  uint64_t seed = 1;
  size_t users = 50;
  size_t mbases = 4;
  size_t fbases = 4;
  size_t per_base = 20;  // listing entries and lastread records of each base
  size_t events = 3;
  size_t servers = 3;
  // Shaped as boards are after years of use rather than tidy (see kUsage).
  bool lived_in = false;
};

// How many rungs of the upgrade ladder the data files have climbed at
// `version`: 1 at "1.12 A3", 2 at "1.12 A19", 3 at "1.12 A37", and 0 for
// "1.10 A11" and every text the ladder does not know.
int RungsDoneAt(std::string_view version);

// The root directory as it is stored in "vantor.dat": absolute, ending
// with "/" ("\" on Windows).
std::string SystemPathFor(const std::string& dir);

// Writes the installation. On success `message` is the one-line summary, on
// failure the reason; nothing is thrown.
bool WriteInstallation(const SampleOptions& options, std::string& message);

}  // namespace vantor::sample
