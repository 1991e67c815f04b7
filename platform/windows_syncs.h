// What the Windows platform has to make durable at the next file-system
// sync: the files this process closed with bytes not flushed yet, under
// the names they have now (a rename carries them along), and the
// directories whose names it changed.
#pragma once

#include <map>
#include <string>

#include "platform/status.h"

namespace vantor {

class WindowsSyncs {
 public:
  // The file `name` was closed with bytes not flushed yet.
  void Closed(const std::string& name);
  // This process made the name `name`: its directory changed.
  void Created(const std::string& name);
  // `from` is gone, renamed to `*to` when given: a written file that was
  // not flushed yet is flushed under its new name, and one that was
  // removed or replaced is not flushed at all.
  void Changed(const std::string& from, const std::string* to);

  // Flushes every closed file not flushed yet, by the name it has now.
  PlatformStatus FlushClosedFiles();
  // Makes the name changes durable; see windows_syncs.cpp.
  PlatformStatus FlushNameChanges();

 private:
  // Files closed with bytes not yet flushed, by the key of the name they
  // have now.
  std::map<std::wstring, std::string> unsynced_;
  // Directories whose names changed since the last flush, by key.
  std::map<std::wstring, std::wstring> changed_directories_;
};

}  // namespace vantor
