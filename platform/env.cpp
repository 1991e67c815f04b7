#include "platform/env.h"

namespace vantor {
namespace {

Env* installed_env = nullptr;

}  // namespace

Env& CurrentEnv() { return installed_env != nullptr ? *installed_env : SystemEnvInstance(); }

void SetEnv(Env* env) { installed_env = env; }

}  // namespace vantor
