#include "driver/backup.h"

namespace vantor {

int RunBackupAndUpgrade(const std::string&) { return 1; }
int RunRestore(const std::string&) { return 1; }

}  // namespace vantor
