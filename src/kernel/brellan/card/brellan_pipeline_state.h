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
//
// brellan_pipeline_alloc_eb_info sizes the information table for the
// pipeline's current EB count (geom.eb_count), replacing a table of another
// size; the data path calls it once the channel has given the geometry,
// before anything reads the rows. `eb_info_count` is the table's row count.
#pragma once

#include <cstdint>

struct brellan_pipeline;

#define BRELLAN_LL_BUFFER_BYTES (1024u * 1024u)

int brellan_pipeline_init_state(brellan_pipeline *pl);
void brellan_pipeline_free_state(brellan_pipeline *pl);
int brellan_pipeline_alloc_eb_info(brellan_pipeline *pl);
