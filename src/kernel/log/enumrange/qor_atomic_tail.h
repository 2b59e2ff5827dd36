// Finding a torn atomic write at the end of a log.
//
// An atomic group goes to the log as one uninterrupted run of packets
// whose opcodes carry bit 3 (0x08), except the group's last packet, which
// is written without it: a run of flagged packets that reaches the end of
// the log is a group whose end never made it to the media.
//
// Contract:
// - qor_log_find_atomic_tail(reader, &first, &last) walks the log forward
//   from its head EB, entry by entry, and answers 1 with the media
//   positions of the first and the last unit of the trailing flagged run
//   (EB in bits 32-47, byte offset in bits 0-31), 0 when the log does not
//   end inside one, or a reader error. Data packets (0x9X) and trim notes
//   decide: flagged ones open or extend a run, unflagged ones end it; a
//   discard record and the checkpoint records (0x87, 0x89-0x8B) end it
//   too; every other entry (EB and erase notes, bitmaps, the driver's
//   records) is passed over, since nothing of another writer lands inside
//   a group.
// - First the leading entries of every EB (up to its first data packet or
//   trim note) are read for discard records, which are applied, so the
//   walk steps over the spans they name, torn pages in them included.
// - Every discard record met on the way is applied to the reader's LEB
//   records (qor_log_apply_enum_ranges), so the spans it names are
//   stepped over by this walk and by every scan after it; the unit of a
//   record that still names a live LEB is marked valid (the bitmap must
//   exist by then), as the live log keeps it.
// - The reader is left positioned anywhere: begin it again afterwards.
#pragma once

#include <cstdint>

struct qor_log_file;

int qor_log_find_atomic_tail(struct qor_log_file *reader, uint64_t *first, uint64_t *last);
