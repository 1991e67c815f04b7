// --status: what an operator or a script needs to know of a board before
// deciding to upgrade it, without the cost of the check. Only "vantor.dat"
// is read (shared, never written), and the journal and the restore mark are
// looked for; no base file is opened, so the answer comes at once whatever
// the board's size, and nothing is changed.
#pragma once

namespace vantor {

// Prints the status of the board in the current directory, as lines or as
// one JSON object; 0, or 1 when "vantor.dat" cannot be read.
int RunStatus(bool json);

}  // namespace vantor
