// Whole files as bytes, for test support that needs nothing else of the
// scratch installations (the in-memory platform, fuzz targets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::testing {

using Bytes = std::vector<uint8_t>;

// Both throw std::runtime_error on failure; a write creates the missing
// directories first.
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

}  // namespace vantor::testing
