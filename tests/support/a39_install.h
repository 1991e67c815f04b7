// A scratch installation at data version "1.12 A37", for the record
// conversions of the A39 batch and their commit: the data files live in
// "data/" below the root, and the upgrader runs in the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace vantor::testing {

// One record conversion as the operator sees it: its files and its texts.
struct A39Step {
  std::string old_file;
  std::string new_file;
  size_t old_size;
  size_t new_size;
  std::string title;
  std::string missing;
  std::string open_failed;
  std::string create_failed;
  std::string write_failed;
};

// The five steps in the order the driver calls them: users, file bases,
// message bases, servers, events.
const std::vector<A39Step>& A39Steps();
const A39Step& A39StepFor(const std::string& old_file);

// Bytes that differ from their neighbours and, unlike a plain 8-bit
// pattern, also from the byte 256 places away; `seed` tells records apart.
Bytes Patterned(size_t size, unsigned seed = 0);

void PutLe32(Bytes& record, size_t offset, uint32_t value);
uint32_t GetLe32(const Bytes& record, size_t offset);
// A counted string: the length byte and the characters; the positions behind
// them keep their bytes.
void PutText(Bytes& record, size_t offset, const std::string& text);

class A39Install {
 public:
  // `system_path` is only text to the batch (the server step's `WebRoot`);
  // empty means the root directory.
  explicit A39Install(const std::string& system_path = "");

  const std::string& root() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "data/"; }

  void Put(const std::string& data_file, const Bytes& bytes) const;
  Bytes Get(const std::string& data_file) const;
  bool Has(const std::string& data_file) const;
  // A directory where a data file should be.
  void PutDirectory(const std::string& data_file) const;
  // Joined records.
  static Bytes Join(const std::vector<Bytes>& records);

  RunResult Run() const;
  // Through the fault runner; each rule is "operation:name_part:nth[+]:status".
  RunResult RunWithFaults(const std::vector<std::string>& rules) const;

  // The data version stamped in "vantor.dat".
  std::string Version() const;

 private:
  ScratchDir dir_;
};

// The upgrader's output for a batch whose configuration update succeeded:
// the preamble, the configuration line, then `lines` (titles with outcomes).
std::string BatchOutput(const std::vector<std::string>& lines);

}  // namespace vantor::testing
