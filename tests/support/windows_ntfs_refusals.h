// What NTFS refuses and Wine allows, for tests of the Windows platform.
#pragma once

namespace vantor::testing {

// Puts calls in the platform's table of Windows calls that refuse, as NTFS
// does, to remove a read-only file or to rename over one, and that skip
// the pauses; the test puts the table back (RealWindowsCalls).
void RefuseReadOnlyAsNtfs();

}  // namespace vantor::testing
