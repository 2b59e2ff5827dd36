// Pipeline software state of card management.
//
// brellan_pipeline_init_state clears the pipeline's client and statistics
// fields, sets up its channel and client states and its locks, and
// allocates the low-level buffer (BRELLAN_LL_BUFFER_BYTES) and the
// erase-block information table (one row per erase block, every bank's
// words set to all ones and the time stamp an hour back). It answers 0, or
// -ENOMEM after undoing what it made. brellan_pipeline_free_state releases
// all of it, moving the client state to stopped first; it does nothing for
// a pipeline whose state was never set up or is already freed.
#pragma once

#include <cstdint>

struct brellan_pipeline;

#define BRELLAN_LL_BUFFER_BYTES (1024u * 1024u)

int brellan_pipeline_init_state(brellan_pipeline *pl);
void brellan_pipeline_free_state(brellan_pipeline *pl);
