// Loading and persisting the LEB map's two copies (primary and shadow),
// each in an EB of its own: page 0 the header chunk and the copy page,
// pages 1 onward the media event log's stream.
//
// brellan_lebmap_load searches the first min(N, 100) EBs for a good copy,
// checks the other copy it names, picks the copy whose event-log stream is
// loaded (brellan_lebmap_choose_copy), marks both map EBs and the EBs to
// retire, and rewrites a copy that lost the choice or saw corrected reads.
// -ENOENT when no copy is found, -1030 when the channel failed, -EIO when
// neither copy can be read.
//
// brellan_lebmap_persist first records the errors the event log only noted
// on the map EBs (brellan_lebmap_mel_ops.record_noted), then appends the
// new events to each valid copy or
// rewrites it (erase, header chunk, copy page, whole stream; each page
// read back), up to 32 attempts per copy; a copy that cannot be written
// sends the log to reduced-write mode (reason 7) and the change stays in
// memory. A rewrite never erases the only valid copy (-EROFS), never
// writes an EB whose banks are down to K good pads (-ENOSPC). After a
// reset or clear the copies go to two different EBs among the first 100
// whose status allows (earlier map EBs first, never a retired EB).
//
// All of these take the map mutex; _locked variants expect it held.
#pragma once

#include <cstdint>

struct brellan_lebmap;

#define BRELLAN_LEBMAP_ATTEMPTS 32
#define BRELLAN_LEBMAP_REDUCED_WRITE_REASON 7
#define BRELLAN_LEBMAP_REFRESH_DAYS 7u

int brellan_lebmap_load(brellan_lebmap *m);
int brellan_lebmap_persist(brellan_lebmap *m, bool full);
int brellan_lebmap_persist_locked(brellan_lebmap *m, bool full);
// flag 0 while held: persist (full when a full rewrite is due) and
// release; otherwise hold (events stay in memory). -EINVAL without a map.
int brellan_lebmap_hold(brellan_lebmap *m, uint32_t flag);
// Rewrites both copies once copy 0's day stamp is 7 days old; before that,
// persists (unless held) when errors noted on the map EBs were recorded.
int brellan_lebmap_periodic(brellan_lebmap *m);

int brellan_lebmap_write_copy(brellan_lebmap *m, uint32_t copy);
int brellan_lebmap_write_page(brellan_lebmap *m, uint32_t copy, const uint8_t *page);
int brellan_lebmap_compact_copy(brellan_lebmap *m, uint32_t copy);
// Picks the EBs of missing copies (see above): 0 or -ENOSPC.
int brellan_lebmap_place_copies(brellan_lebmap *m);
// Page limit of a map EB.
uint32_t brellan_lebmap_page_limit(const brellan_lebmap *m, uint32_t eb);
