// The unit's "scsi_submit" thread and the completion of its requests.
//
// The thread takes commands off the submit list in arrival order, moves
// each to the in-flight list, maps its data and hands its request to the
// backend (GET LBA STATUS it answers itself through the backend's range
// enumeration), and never waits for a completion. Internal to the layer;
// the entry points are declared in kqor_scsi_lu.h.
#pragma once

#include <cstdint>

struct kqor_scsi_bio;

int kqor_scsi_submit_thread(void *unit);
// Ends a request with an error for the host glue (not a request status).
void kqor_scsi_bio_end(kqor_scsi_bio *bio, uint64_t bytes, int status, int error);
