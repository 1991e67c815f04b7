/*
 * Takes the time from the current Env, so substituting that replaces the clock.
 */
#include "fileio/clock.h"

#include "platform/env.h"
#include "util/dates.h"

namespace vantor {

uint32_t CurrentDosDateTime() { return PackDosDateTime(CurrentEnv().LocalNow()); }

}  // namespace vantor
