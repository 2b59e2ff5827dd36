// The upgrade of older media on a pipeline: detection while the LEB map
// loads, and the new LEB map that a format writes from what was salvaged.
//
// Contract:
// - brellan_upgrade_detect (pipeline start, before the LEB map load): with
//   the board identity's upgrade detection on, looks for an old LEB map in
//   the first EBs (at most BRELLAN_LEBMAP_SEARCH_EBS). When one is found
//   its chip table is recovered, the old usage record goes into the
//   device's usage history (when it has one) and the old erase counts
//   into the EB information rows; pl->upgrade_pending is set, so attach
//   stays refused until a format, and 1 is answered. 0 when nothing was
//   found or detection is off. Reads go through `media` (null: the
//   pipeline's LEB map media).
// - brellan_lebmap_write_upgraded (format, before formatting): resets the
//   LEB map to all good, records one chip-replacement event per EB of the
//   salvaged chip table (retiring those chips), frees the table and
//   persists the map; on a persist that reaches the media the pending
//   upgrade is cleared. 0, -EINVAL when an event could not be recorded,
//   or the reset's or persist's error. Nothing to do (0) without a pending
//   upgrade.
// - brellan_upgrade_install_history: the pipeline's usage history is made
//   after the LEB map load; once it exists, the old usage record the
//   detection kept replaces its counters (nothing without one).
// - brellan_upgrade_teardown frees what the detection kept.
#pragma once

struct brellan_pipeline;
struct brellan_upgrade_media;

int brellan_upgrade_detect(brellan_pipeline *pl, const brellan_upgrade_media *media);
int brellan_lebmap_write_upgraded(brellan_pipeline *pl);
void brellan_upgrade_install_history(brellan_pipeline *pl);
void brellan_upgrade_teardown(brellan_pipeline *pl);
