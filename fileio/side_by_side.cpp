#include "fileio/side_by_side.h"

#include <algorithm>

#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vantor {

void RunEachSideBySide(size_t count, size_t task_bytes, const std::function<void(size_t)>& task) {
  const uint8_t mode = OpenMode;
  const size_t at_once = std::max<size_t>(1, kSideBySideBytes / std::max<size_t>(1, task_bytes));
  CurrentEnv().RunEach(count, at_once, [&](size_t i) {
    // The calling thread runs tasks too: what it had is back after each.
    const uint8_t own_mode = OpenMode;
    IoResult();
    OpenMode = mode;
    task(i);
    IoResult();
    OpenMode = own_mode;
  });
}

bool DistinctFiles::Add(std::string_view name) {
  std::string directory = DirectoryOf(name);
  auto known = directories_.find(directory);
  if (known == directories_.end()) {
    FileIdentity id;
    const bool told =
        CurrentEnv().IdentityOf(directory.empty() ? std::string(".") : directory, &id) == 0;
    known = directories_.emplace(std::move(directory), std::make_pair(told, id)).first;
  }
  if (!known->second.first) return false;
  // Names that differ in case only are taken for one file: on a file system
  // that ignores case they are.
  const std::string last = UpperText(BaseNameOf(name));
  uint8_t identity[16];
  StoreLe64(identity, known->second.second.device);
  StoreLe64(identity + 8, known->second.second.node);
  const uint64_t hash =
      Crc64Update(Crc64Update(UINT64_MAX, identity, sizeof identity), last.data(),
                  static_cast<uint32_t>(last.size()));
  return files_.Insert(hash);
}

}  // namespace vantor
