// The command handlers behind the bio dispatcher (kqor_bio.h) and what
// they share: each runs in the submitter's thread, builds its requests on
// the bio's I/O context and completes the bio exactly once, except where
// the dispatcher's contract lets a refused bio go back to the caller.
//
// Contract:
// - qor_handle_read_bio plans the read over the metadata tree: one read
//   request per mapped extent (two where an extent runs past its EB's last
//   data unit) and one zero-fill request per hole, as many as the pool
//   gives in one pass; the rest is planned when that pass completes. A read
//   that meets a frozen LEB with nothing of its own outstanding waits on
//   the LEB and is planned again at thaw. -EBUSY: a no-wait bio found the
//   tree busy and was left untouched.
// - qor_handle_write_bio: size checks, read-only and reduced-write modes,
//   the reservation (-ENOSPC answered with the bio untouched), then one
//   append of tagged packets entered in the in-flight table; its
//   completion records the write and releases the reservation.
// - qor_handle_discard_bio unmaps the range at completion, after a trim
//   note on formats that keep trims persistent.
// - qor_handle_flush_bio: a barrier.
#pragma once

#include "kernel/core/bio/kqor_bio.h"

int qor_handle_read_bio(struct kqor_bio *bio);
int qor_handle_write_bio(struct kqor_bio *bio);
int qor_handle_discard_bio(struct kqor_bio *bio);
int qor_handle_flush_bio(struct kqor_bio *bio);

// The bio's first request, reset for reuse (keeps its context, list and
// own map; REQ_KEEP set).
struct brellan_request *qor_bio_reset_request(struct kqor_bio *bio);
// Gives `r` the slice [offset, offset + length) of the bio's mapped list.
int qor_bio_map_slice(struct kqor_bio *bio, struct brellan_request *r, uint64_t offset, uint32_t length);
// Takes REQ_BAD_SIZE of every request of the chain into the bio's flags.
void qor_bio_note_bad_size(struct kqor_bio *bio, struct brellan_request *head);
