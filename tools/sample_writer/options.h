// The command line of vantor-sample.
#pragma once

#include <string>
#include <vector>

#include "tools/sample_writer/installation.h"

namespace vantor::sample {

extern const char* const kUsage;

// Reads `args` (without the program name) into `options`; false with the
// reason in `error` for anything it does not understand.
bool ParseCommandLine(const std::vector<std::string>& args, SampleOptions& options,
                      std::string& error);

}  // namespace vantor::sample
