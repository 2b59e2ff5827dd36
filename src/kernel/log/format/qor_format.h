// The low-level format of a pipeline: its request, the capacity query,
// the checks made before anything is written, and the format thread.
//
// Contract:
// - qor_format_default_size answers the default and the largest format
//   size of a pipeline; 0, or -EINVAL for a sector size the format does
//   not offer or media of no known size class.
// - qor_format_check checks a request against the pipeline before any
//   media is touched: sector size (0 = the pipeline's default; else a
//   power of two from 512 to 4096), capacity (1 up to the largest size,
//   and no more than the usable EBs hold), sectors of the parameter store
//   (below the capacity), EB index type (0, 1 or 2; 0 offers neither
//   atomic writes nor persistent trim) and a layout that leaves data
//   units in an EB. 0 or -EINVAL, with the message of the refusal.
// - qor_format_start numbers the format in the registry (the number goes
//   back in the request), checks it, claims the pipeline's client through
//   the channel's `format_claim` (-EBUSY while a storage device holds the
//   pipeline, attaches, or another format runs) and starts the thread
//   "qor-fmt-<device>". On every refusal nothing was erased and the
//   pipeline's client is as before. A channel without the format's
//   services answers -EOPNOTSUPP.
// - With `upgrade` set the thread reads no previous log: every EB keeps the
//   erase count its information row carried over from the older media
//   (unknown ones take the average), quick is cleared, and the end says
//   "Upgrade: successfully completed.".
// - The thread: recovers the erase counts of the previous log (the
//   openers of the EBs that hold one, then the EB notes found walking the
//   previous log, qor_log_recover_for_format, for the EBs it had erased,
//   and for the EBs whose opener is of an older format than that log: a
//   cut format noted them before erasing them, so the note never
//   under-counts);
//   the rest take the truncated average of the known counts), and the
//   previous format number (the largest found). A previous log that cannot
//   be read ends the format unless the request forces it. Then it
//   invalidates the LEB map's copies on the media (a format cut short
//   leaves no map, so the pipeline starts attach-disabled until a new
//   format), and writes the new log: the first usable EB that held no
//   opener of the previous log (else the first usable EB) whose erase is
//   clean gets the opener (sequence 1, its erase count after this
//   format's erases, format number + 1, the card's NV data through the
//   channel's format_nv_record, the first opener being the NV data's
//   stored format record) followed in the log stream by one EB note per
//   usable EB (the count it has once this format erased it, every erase
//   counted before it is made, also stored in the EB's information row
//   through the pipeline's set_erase_count) and last the format stamp; a
//   stream longer than one EB goes on in the next clean EB under its own
//   opener (sequence 2, ...). An EB whose note is on the media and that
//   the program test erases again gets a further note with the new count
//   before that erase, in a log EB of its own (the next sequence number,
//   the notes, the stamp) on a free EB this format erased and tested;
//   while there is none yet, the EB's program test waits (the EB stays
//   erased, its tests resume once a further EB is erased and tested), and
//   only when no EB is left to erase does it go ahead, its note following
//   after the last erase. Every other usable EB is erased (it joins the new
//   log's free list at attach). Every erased EB is scrubbed first
//   (qor_format_scrub.h): chips its erase or a probe of its banks calls
//   into question are tested, and those that fail are retired in the LEB
//   map; an EB the map retires, or whose erase fails naming no chip, is
//   left out. Last both copies of the LEB map are written. The cancel flag (module exit, pipeline stop) ends
//   it with -EINTR. The client goes back to DETACHED with the result
//   (`format_release`).
// - qor_format_progress answers the running format's progress on `pipe`
//   in percent (100 - 100 x EBs left / EB count), -1 when none runs.
// - qor_format_cancel_pipe cancels the format running on `pipe`, if any,
//   and waits until its thread has released the pipeline.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/log/object/qor_log_channel.h"

#define QOR_FORMAT_MAGIC 0xF0A3A73Au
#define QOR_FORMAT_CHIP_MASK_BYTES 60u

// The format request (the control record's fields).
struct qor_format_request {
  uint32_t sector_size;   // 0: the pipeline's default
  uint8_t cache_format;   // 2: cache format
  uint32_t pps_sectors;
  uint64_t capacity_sectors;
  uint8_t volume_id[16];
  uint8_t quick;
  uint8_t eb_index_type;
  uint8_t force;
  uint8_t sparse_format;  // 2: sparse format
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint32_t format_number; // out: the format's registry number
  // Set by the pipeline, not the control record: the media was of the
  // older format and its LEB map has just been upgraded. The previous log
  // is not of this format: the erase counts are those the pipeline's rows
  // carried over (`erase_count`), and a quick format is not allowed.
  uint8_t upgrade;
};

// The sizes a pipeline offers.
struct qor_format_sizes {
  uint64_t raw_bytes;        // pages per EB x EBs x page bytes
  uint32_t usable_ebs;       // EBs the LEB map lets a log use (EB 0 never)
  uint32_t eb_bytes;         // data bytes of an EB
  uint32_t ecc_chunk;        // ECC chunk data bytes
  uint64_t default_mb;       // configured default (millions of bytes), 0 none
  uint64_t max_mb;           // configured maximum, 0 none
  uint32_t default_sector_size;
};

// The capacity query.
struct qor_format_capacity {
  uint32_t sector_size;      // in (0 = default); out: the size in effect
  uint8_t want_limit;
  uint64_t limit;            // in when want_limit; out: the limit in effect
  uint64_t max_bytes;        // out
  uint64_t sector_space;     // out: sector size x 2^48
  uint64_t default_bytes;    // out
};

int qor_format_default_size(const char *name, const struct qor_format_sizes *sizes, struct qor_format_capacity *q);
// Sectors of user data that all usable EBs hold for a format of
// `sector_size` (0: the default), fast-rescan level and cache flag: the
// bound qor_format_check puts on a request's capacity. 0 when the layout
// leaves no data unit.
uint64_t qor_format_usable_sectors(const struct qor_format_sizes *sizes, uint32_t sector_size, uint32_t fast_rescan,
                                   int cache_format);
int qor_format_check(const struct qor_log_channel *ch, const struct qor_format_sizes *sizes,
                     const struct qor_format_request *req, struct qor_log_layout *layout);
int qor_format_start(const struct qor_log_channel *ch, const struct qor_format_sizes *sizes,
                     struct qor_format_request *req);
void qor_format_cancel_pipe(void *pipe);
int qor_format_progress(void *pipe);

// Builds the opener of EB `eb` written by a format of description `info`.
void qor_format_write_eb_opener(struct qor_eb_opener *out, const struct qor_log_info *info, uint16_t eb,
                                uint64_t sequence, uint32_t erase_count, uint32_t now,
                                const struct qor_log_layout *layout);

// Prints a log's geometry under `label` ("Newly-formatted geometry:").
void qor_log_report_geometry(const char *name, const char *label, const struct qor_log_layout *layout,
                             const struct qor_log_info *info, uint32_t eb_count);
