// A plain reading of the journal and copy-file layouts, from their
// descriptions in fileio/rung_journal.*, for the fuzz targets to hold the
// recovery's actions against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::fuzz {

using Bytes = std::vector<uint8_t>;

struct ModelDirectory {
  uint8_t state = 0;  // 0 known, 1 missing, 2 identities unknown
  FileIdentity id;
  std::string name;  // "" for the root, else ending with a separator
};

struct ModelEntry {
  uint8_t change = 0;
  uint8_t kept = 0;  // 0 not kept, 1 link, 2 copy, 3 copy (replaced), 4 link kept by link
  uint32_t directory = 0;
  std::string base;
  std::string via;  // the board's name of a file behind a link, or ""
};

struct ModelJournal {
  enum class Form { kTorn, kOtherFormat, kWhole };
  Form form = Form::kTorn;
  std::string from;
  std::string to;
  uint8_t root_state = 0;
  FileIdentity root;
  std::string root_name;
  std::vector<ModelDirectory> directories;
  std::vector<ModelEntry> entries;
  // The CRC-64 that ends the body, which the copy files repeat.
  uint64_t checksum = 0;
  // The byte behind the trailer; -1 when there is none.
  int state = -1;

  std::string NameOf(const ModelEntry& entry) const {
    return directories[entry.directory].name + entry.base;
  }
  // The directory whose copy file holds the copies of directory `d`'s
  // entries: the first one recorded with the same identity.
  uint32_t CopyGroupOf(uint32_t d) const;
};

ModelJournal ReadModelJournal(const Bytes& bytes);

// The length and CRC-64 the journal writer puts behind `body`.
void AppendTrailer(Bytes& body);

inline bool KeptInCopies(uint8_t kept) { return kept == 2 || kept == 3; }
inline bool KeptByLinks(uint8_t kept) { return kept == 1 || kept == 4; }

struct ModelCopyRecord {
  uint32_t entry = 0;
  uint32_t mode = UINT32_MAX;
  uint32_t user = UINT32_MAX;
  uint32_t group = UINT32_MAX;
  Bytes bytes;
};

// The whole records of a copy file, up to the first cut short; false when
// it is not the copy file of the journal of `checksum` (its head).
bool ReadModelCopies(const Bytes& bytes, uint64_t checksum, std::vector<ModelCopyRecord>* records);

// Whether the journal may name `name` at all: no NUL byte, no ".."
// component, not longer than the platform's limit.
bool WholeName(const std::string& name);

}  // namespace vantor::fuzz
