// Plain file output: each file is written whole, in one piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::sample {

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error);
bool MakeDirectories(const std::string& path, std::string& error);

}  // namespace vantor::sample
