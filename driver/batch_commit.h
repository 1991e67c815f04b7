// The commit of the A39 batch: every ".new" file written by the batch's
// record conversions takes the place of its old file.
#pragma once

namespace vantor {

// Puts, in the order fbases, mbases, users, event, servers, each ".new" file
// over its old data file in one atomic rename; a row without a ".new" file
// removes its old file. The rung's journal keeps every old file, so a commit
// that cannot be completed is undone by rolling the rung back. false when a
// replacement failed; its message has been printed.
bool CommitBatch();

}  // namespace vantor
