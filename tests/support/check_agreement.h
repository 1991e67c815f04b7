// The dry run against the run, on one board at a time: the check runs on one
// copy of the board (a process), the upgrade on another copy of the same
// board (a second process on an identical disk), and the check's prediction
// must be the run's output, exit status and final data version byte for
// byte, while the check's own copy is left as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/check_run.h"
#include "tests/support/memory_env.h"

namespace vantor::testing {

// VANTOR_AGREEMENT_STRIDE=<n>: the agreement sweeps take one board in n
// (by turns, so that each kind of board is still taken from some start
// version), for builds whose every run is slow; 1 when unset.
int AgreementStride();

// What another process does to the board's copy before a run starts on
// it and keeps while the run runs: held files, held locks.
using OtherProcess = std::function<void(MemoryEnv&)>;

// The version a run leaves in "vantor.dat" below `root`: the counted text
// at its start, as far as the file holds it; "" when there is no such file.
std::string DataVersionIn(const MemoryEnv& env, const std::string& root);

struct Agreement {
  // Every way the check disagreed with the run or changed its copy, one a
  // line; empty when it agreed.
  std::string difference;
  int check_status = -1;
  std::string check_output;  // the JSON document
  PredictedRun predicted;
  int run_status = -1;
  std::string run_output;
  std::string run_version;
};

// Runs the check (as --check --json would) on a copy of `board` and the
// upgrade on another; `root` is the board's root (absolute, ending in
// "/"), the current directory of `board`. `config_unreadable`: another
// process holds "vantor.dat" so that neither the run nor the check can read
// it; the check then cannot know the version, predicts none, and the run
// must leave the file as it was.
Agreement CheckThenRun(const MemoryEnv& board, const std::string& root,
                       const OtherProcess& other = {}, bool config_unreadable = false);

// "" when the outputs are equal, else the first line that differs, in both.
std::string OutputDifference(const std::string& predicted, const std::string& run);
// Bytes as a reader can tell them apart: line ends kept, other control
// bytes and those above ASCII as \xNN.
std::string Printable(const std::string& bytes);

// The board's name, the difference, and the two outputs, for a failure
// message or a findings file.
std::string DescribeDisagreement(const std::string& board_name, const Agreement& agreement);

}  // namespace vantor::testing
