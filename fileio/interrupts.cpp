/*
 * Hands signal and broken-pipe handling to the current platform environment, and turns signal
 * numbers into names and exit statuses with no state of its own.
 */
#include "fileio/interrupts.h"

#include "platform/env.h"

namespace vantor {

void IgnoreBrokenPipe() { CurrentEnv().IgnoreBrokenPipe(); }

void CatchInterrupts() { CurrentEnv().CatchInterrupts(); }

int InterruptSignal() { return CurrentEnv().InterruptSignal(); }

std::string SignalName(int number) {
  switch (number) {
    case kSigInt:
      return "SIGINT";
    case kSigTerm:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(number);
  }
}

int InterruptedExitStatus(int number) { return 128 + number; }

}  // namespace vantor
