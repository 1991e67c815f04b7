// The signals that ask a run to stop (SIGINT from Ctrl-C, SIGTERM), and a
// standard output whose reader has gone away. A run stops only where its
// files allow it: the driver asks between the steps of a rung.
#pragma once

#include <string>

namespace vantor {

inline constexpr int kSigInt = 2;
inline constexpr int kSigTerm = 15;

// A closed standard output fails its writes, which the console ignores,
// instead of ending the run.
void IgnoreBrokenPipe();
// From now on the first SIGINT or SIGTERM is only noted; a second one ends
// the process at once.
void CatchInterrupts();
// 0, or the number of the signal noted since CatchInterrupts.
int InterruptSignal();
// "SIGINT", "SIGTERM", or "signal <number>".
std::string SignalName(int number);
// The exit status of a run that `number` stopped: 128 + number, as a shell
// reports a process that the signal ended (130, 143).
int InterruptedExitStatus(int number);

}  // namespace vantor
