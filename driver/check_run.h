// The dry run: the upgrade itself, run on a platform that changes nothing
// (every change lands in an overlay), so that its prediction of the run's
// output, exit status and final data version is the run's own; reported
// for the operator with what each step read, wrote, created and removed.
#pragma once

#include <string>

namespace vantor {

enum class CheckFormat {
  kReport,   // the whole report, one tagged line per finding
  kSummary,  // the warnings, the failures and the verdict only
  kJson,     // one JSON document
};

// What the upgrade would do, as the dry run saw it do it.
struct PredictedRun {
  std::string output;  // its standard output, byte for byte
  int exit_status = 0;
  int strict_exit_status = 0;  // the same run's status under --strict
  std::string data_version;  // in "vantor.dat" as the run leaves it; empty: none
};

// Runs the check in the current directory and writes its report in
// `format`; fills `predicted` when given. 0 when the upgrade would reach the
// latest version (or has nothing to do) without a failure, 1 otherwise.
int RunCheck(CheckFormat format = CheckFormat::kReport, PredictedRun* predicted = nullptr);

}  // namespace vantor
