#include "driver/check_run.h"

namespace vantor {

int RunCheck() { return 1; }

}  // namespace vantor
