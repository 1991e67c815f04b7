// The commit of the A39 batch: every ".new" file written by the batch's
// record conversions takes the place of its old file.
#pragma once

namespace vantor {

// Replaces, in the order fbases, mbases, users, event, servers, each old
// data file by its ".new" file in one atomic rename; a row without a ".new"
// file removes its old file. false when a replacement failed: the message
// has been printed, and the rows after it are untouched.
bool CommitBatch();

}  // namespace vantor
