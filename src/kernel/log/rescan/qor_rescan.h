// The rescan at attach: brings a data log's forward map, validity bitmap
// and append point back to life, from the metadata checkpoint when the log
// ends with one (the fast road), else by replaying the log from its head EB.
//
// Contract:
// - qor_rescan_log(target) runs once per attach, with the log relinked from
//   its openers (LINKING_EBS, or SCANNING) and its trees created without
//   roots. It answers 0 with the trees, the validity bitmap and the append
//   point set, or a negative error after "Unable to recover drive data"
//   (the trees and bitmap built so far are left to the caller's teardown).
// - Fast road: the log ends with a checkpoint end record, no forced rescan
//   is asked for and no EB is corrupt. The checkpoint is loaded (trees,
//   statistics, validity bitmap) and the append point placed behind the
//   newest EB; `from_checkpoint` is then 1. When anything of it fails, the
//   bitmap is destroyed and every tree lets go of its root before the
//   metadata blocks are freed (nothing keeps pointing into freed pages),
//   `from_checkpoint` is 0 and the rescan below starts from nothing.
// - Rescan: refused with -EAGAIN when QOR_RESCAN_REFUSE is set and the log
//   is not freshly formatted, and for a cache-formatted log with
//   QOR_RESCAN_NO_CACHE. A log whose last-entry walk failed (or that ends
//   inside a checkpoint) is replayed up to its last checkpoint start; no
//   checkpoint start then is -EIO. Otherwise empty roots, a fresh bitmap,
//   the pre-scan (an EB whose erase began and never ended becomes corrupt),
//   then every entry from the head EB on: data and run-recorded system
//   packets map their sectors (newest wins by log order), trim notes unmap
//   older data, EB notes give erased EBs their erase counts, erase notes
//   re-erase the EB a reclaim left half erased. The map is rebuilt through
//   direct tree updates, the reverse map or the sorted replay, chosen by
//   the memory limits (qor_rebuild_road.h); every road leaves the same
//   trees and the same bitmap. "Successfully reattached after fresh
//   format|unclean shutdown.  (AP: eb+size)" ends a rescan.
// - The whole-log scan takes the EB footers when the log is at fast-rescan
//   level 1 without persistent trim and qor_rescan_footer_road is not 0:
//   through the target's stream source, or without one through the log's
//   channel. An EB whose footer is missing, flagged or bad is read entry by
//   entry; `footer_ebs` and `fallback_ebs` tell how many EBs went which way
//   (both 0 when the page scan read the whole log).
// - Nothing here locks the trees' users out: the caller owns the log alone.
// - qor_rescan_set_watch(fn, ctx): fn (null: none) is called at the end of
//   every rescan that succeeded, with the target (trees, bitmap, append
//   point and results set), before the attach goes on: nothing else has
//   touched the log yet, so a test can read the trees and the bitmap as the
//   rescan left them. The watcher only reads.
#pragma once

#include <cstdint>

#include "kernel/log/rmap/qor_rebuild_road.h"

struct qor_log;
struct qor_mdtree;
struct qor_log_page_source;
struct qor_stream_source;
struct qor_erase_note;
struct qor_vbm;

// Flags of the rescan, the attach's flag values.
#define QOR_RESCAN_FORCE 0x4u    // skip the fast road
#define QOR_RESCAN_REFUSE 0x8u   // a log that needs a scan is refused (-EAGAIN)
#define QOR_RESCAN_NO_CACHE 0x10u // cache-formatted logs are not rescanned

struct qor_rescan_target {
  struct qor_log *log;
  struct qor_mdtree *md;
  const struct qor_log_page_source *pages; // the log's pages
  const struct qor_stream_source *stream;  // the footer road's reads (optional)
  const char *name;                        // the device, for messages
  uint32_t flags;                          // QOR_RESCAN_*
  int64_t rmap_limit_mib;                  // rmap_memory_limit_MiB
  int64_t rsort_limit_mib;                 // rsort_memory_limit_MiB
  uint64_t sector_count;                   // the device's formatted sectors
  uint8_t sparse_format;
  struct qor_vbm *vbm;                     // bitmap records on media (optional)
  // Storage-unit usage of the sector at lba changes by delta (optional):
  // 0, -ENXIO when no unit holds it, or an error.
  int (*vsu_account)(void *ctx, uint64_t lba, int64_t delta);
  // Erases EB synchronously for an erase note (optional; without it a
  // half-erased EB stays corrupt). The note's LEB-map values come along.
  int (*reerase)(void *ctx, uint16_t eb, const struct qor_erase_note *note);
  // Places the append point behind EB `tail` (optional; default: the EB's
  // usable bytes through qor_log_set_append_point): 0 or an error; the size
  // used is reported.
  int (*place_append_point)(void *ctx, int recovered, uint16_t tail, uint32_t *size);
  // Moves the pipeline's client to SCANNING_DATA from ATTACHING or
  // SCANNING_METADATA in one step (optional; default: the channel's get and
  // set slots): 0, -EINTR when the attach is being aborted, -EINVAL.
  int (*client_to_scanning)(void *ctx);
  void *ctx;
  // Results.
  uint8_t from_checkpoint;   // the fast road loaded the metadata
  uint8_t fresh_format;      // the log ended with its format stamp (or held nothing)
  uint8_t fast_road_failed;  // the fast road was tried and fell back
  enum qor_rebuild_road road; // the accelerator the full scan used
  uint32_t footer_ebs;       // EBs the full scan replayed from their footers
  uint32_t fallback_ebs;     // EBs the footer road read entry by entry
  uint16_t ap_eb;            // the append point set
  uint32_t ap_size;
};

// 0 makes every whole-log scan of a rescan read the log entry by entry
// (the page scan), to compare the two roads; 1, the default, lets it take
// the EB footers.
extern int qor_rescan_footer_road;

int qor_rescan_log(struct qor_rescan_target *target);
typedef void (*qor_rescan_watch_fn)(const struct qor_rescan_target *target, void *ctx);
void qor_rescan_set_watch(qor_rescan_watch_fn fn, void *ctx);
// Prints each line of a null-terminated list as an info message.
void qor_rescan_print_banner(const char *name, const char *const *lines);
