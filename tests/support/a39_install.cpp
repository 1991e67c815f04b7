/*
 * Builds and inspects a scratch board for tests of the record conversions. A test fills data files
 * with patterned records, runs the upgrader in the root directory, then reads the files back and
 * compares the output with the text built here. The step table supplies the file names, record
 * sizes and messages that such expectations need.
 */
#include "tests/support/a39_install.h"

#include <stdexcept>

namespace vantor::testing {

const std::vector<A39Step>& A39Steps() {
  // Built on the first call and kept until the program ends, so references to its steps stay
  // valid.
  static const std::vector<A39Step> steps = {
      {"users.dat", "users.new", 1536, 1536, "Updating User records to 1.12 : ",
       "No database found", "UNABLE TO OPEN USERS.DAT", "UNABLE TO CREATE USERS.NEW",
       "UNABLE TO WRITE USERS.NEW"},
      {"fbases.dat", "fbases.new", 495, 640, "Updating File Base records to 1.12 : ",
       "No database found", "UNABLE TO OPEN FBASES.DAT", "UNABLE TO CREATE FBASES.NEW",
       "UNABLE TO WRITE FBASES.NEW"},
      {"mbases.dat", "mbases.new", 640, 768, "Updating Message Base records to 1.12 : ",
       "No database found", "UNABLE TO OPEN MBASES.DAT", "UNABLE TO CREATE MBASES.NEW",
       "UNABLE TO WRITE MBASES.NEW"},
      {"servers.dat", "servers.new", 128, 384, "Updating Server records to 1.12 : ",
       "File not found", "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE SERVERS.NEW",
       "UNABLE TO WRITE SERVERS.NEW"},
      {"event.dat", "event.new", 412, 640, "Updating Event records to 1.12 : ",
       "File not found", "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE EVENT.NEW",
       "UNABLE TO WRITE EVENT.NEW"},
  };
  return steps;
}

const A39Step& A39StepFor(const std::string& old_file) {
  for (const A39Step& step : A39Steps()) {
    if (step.old_file == old_file) return step;
  }
  // A name outside the table throws, so a misspelt file name cannot pass for a step.
  throw std::invalid_argument("no step for " + old_file);
}

Bytes Patterned(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    // With seed 0, byte 0 is 11, byte 1 is 48 and byte 256 is 82: 256 * 37 vanishes in eight bits,
    // and only the 71 tells it from byte 0. Seed 1 makes byte 0 112.
    bytes[i] = static_cast<uint8_t>(i * 37 + 11 + (i >> 8) * 71 + seed * 101);
  }
  return bytes;
}

void PutLe32(Bytes& record, size_t offset, uint32_t value) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01. A position beyond the record throws.
  for (int i = 0; i < 4; ++i) record.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const Bytes& record, size_t offset) {
  uint32_t value = 0;
  // Widened before the shift, so that a high top byte does not reach the sign bit of an int.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(record.at(offset + i)) << (8 * i);
  return value;
}

void PutText(Bytes& record, size_t offset, const std::string& text) {
  // One byte holds the length, so the text may have at most 255 characters.
  record.at(offset) = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) record.at(offset + 1 + i) = static_cast<uint8_t>(text[i]);
}

A39Install::A39Install(const std::string& system_path) {
  // Made first, because Put writes straight into this directory.
  MakeDirectory(data_dir());
  WriteFileBytes(dir_ / "vantor.dat",
                 MakeSystemConfig("1.12 A37", system_path.empty() ? root() : system_path,
                                  data_dir()));
}

void A39Install::Put(const std::string& data_file, const Bytes& bytes) const {
  WriteFileBytes(data_dir() + data_file, bytes);
}

Bytes A39Install::Get(const std::string& data_file) const {
  return ReadFileBytes(data_dir() + data_file);
}

bool A39Install::Has(const std::string& data_file) const {
  return FileExists(data_dir() + data_file);
}

void A39Install::PutDirectory(const std::string& data_file) const {
  MakeDirectory(data_dir() + data_file);
}

Bytes A39Install::Join(const std::vector<Bytes>& records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

RunResult A39Install::Run() const { return RunUpgrade(root()); }

RunResult A39Install::RunWithFaults(const std::vector<std::string>& rules) const {
  return RunProgram(VANTOR_FAULT_RUNNER_BIN, rules, root());
}

std::string A39Install::Version() const {
  Bytes config = ReadFileBytes(dir_ / "vantor.dat");
  // Byte 0 counts the characters behind it: for "1.12 A37" it is 8, and bytes 1 to 8 are returned.
  return std::string(config.begin() + 1, config.begin() + 1 + config.at(0));
}

std::string BatchOutput(const std::vector<std::string>& lines) {
  // The version here must match the one the constructor writes into the configuration.
  std::string out = ExpectedPreamble("1.12 A37") + "Updating Base configuration to 1.12 : Success\n";
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace vantor::testing
