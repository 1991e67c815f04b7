// vantor-sample: writes a consistent Vantor installation at a chosen data
// version, with seeded random content, for testing the upgrader.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sample_writer/installation.h"
#include "tools/sample_writer/options.h"

int main(int argc, char** argv) {
  using namespace vantor::sample;
  SampleOptions options;
  std::string message;
  if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, message)) {
    std::fprintf(stderr, "vantor-sample: %s\n%s", message.c_str(), kUsage);
    return 2;
  }
  if (!WriteInstallation(options, message)) {
    std::fprintf(stderr, "vantor-sample: %s\n", message.c_str());
    return 1;
  }
  std::printf("%s\n", message.c_str());
  return 0;
}
