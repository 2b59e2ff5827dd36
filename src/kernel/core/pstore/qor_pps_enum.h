// Enumeration of the parameter store's keys: a cursor steps through the
// entries of a client, of a group, or of the whole store.
//
// Contract:
// - qor_pps_first_key(pps, cursor): modes 1 and 5 start at key 0 (every
//   key), 2 and 4 at the cursor's start client, 3 at its start client and
//   group; the range is the start key's range (a client's or a group's
//   keys, or all of them). Any other mode answers -2.
// - qor_pps_next_key(pps, cursor): mode 1 moves to the next client after
//   the one found, mode 2 to the next group of the found client; for both
//   a start with no entry in its range goes on with the first entry after
//   it, whose client (mode 1) or group (mode 2) becomes the range. Any
//   other mode goes on after the cursor's position within its range.
// - Entries of the reserved client ids (0 to 5, 65,531 to 65,535) are
//   passed over. The entry found fills the cursor's found key, value
//   length, position and range; -2 when none is left or the store is not
//   started; a position or range handed back by a caller is only used to
//   look inside the dictionary, never trusted as an index.
// Every call takes "pps_lock".
#pragma once

#include <cstdint>

#include "kernel/core/pstore/qor_pps.h"

struct qor_pps_cursor {
  uint32_t mode;
  uint16_t start_client;
  uint16_t start_group;
  qor_pps_key found;
  uint32_t value_bytes;
  uint32_t position;
  uint64_t range_start;
  uint64_t range_end;  // inclusive
};

int qor_pps_first_key(qor_pps *pps, qor_pps_cursor *cursor);
int qor_pps_next_key(qor_pps *pps, qor_pps_cursor *cursor);
