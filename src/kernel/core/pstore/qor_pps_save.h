// Saving the parameter store, for the store's own parts (client
// identities) that change the dictionary: the caller holds "pps_lock".
// Writes the dictionary into the copy not written last (see qor_pps.h for
// the order of writes); -17 when the store is not started, -28 when the
// copy would not fit its area.
#pragma once

struct qor_pps;

int qor_pps_commit_locked(qor_pps *pps);
