// Validity bitmaps on media: the bookkeeping that keeps every LEB's bitmap
// record in the log no older than a target point halfway along the used
// log, the writer that starts record writes, their completion, the removal
// and invalidation of an EB's record, and the rebuild at attach.
//
// Contract:
// - `qor_vbm` lives beside the log's LEB side (`qor_log_lebs`) and keeps
//   one `qor_vbm_leb` per EB of the pipeline. With `enabled` 0 every
//   operation returns at once with 0.
// - The ordered list (LEBs by the position up to which their record is
//   current, oldest first), the cursor, the target, the free list of write
//   contexts and every LEB's positions and location change only under the
//   log's "qor_leb" lock. In-flight counts are atomic.
// - The pipeline, the metadata tree and the device are reached through
//   `qor_vbm_ops` (they sit above this layer). The writer starts at most
//   `divisor` writes per step; a write whose start fails is undone (the
//   started position goes back, the context stays free).
// - A record write completes through qor_vbm_write_done: on success the
//   slot is mapped to where the record landed, its units become valid and
//   the LEB moves within the ordered list; a failure of the write or of the
//   tree update fails the log (reason QOR_VBM_FAIL_REASON) and leaves the
//   LEB's positions as they were.
// - A record is read back (the rebuild's headers, the rescan's bits) from
//   where the log holds it when `record_reader` is set (the rescan's, whose
//   device read path is not up yet): its packets in log order from the
//   LEB's record location, each carrying the next sector of the slot.
//   Without it the device's read_sectors reads the slot.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/vbm/qor_vbm_record.h"

struct qor_log_page_source;
struct qor_log_file;

#define QOR_VBM_FAIL_REASON 7
#define QOR_VBM_DIVISOR 2u
#define QOR_VBM_CONTEXTS 4u

struct qor_vbm_leb {
  uint32_t in_flight;   // atomic
  uint64_t media_pos;   // position of the newest record that completed
  uint64_t started_pos; // position of the newest record started
  struct qor_vbm_location location;
  uint16_t list_next;   // ordered list, QOR_VBM_NO_EB at the ends
  uint16_t list_prev;
  uint8_t listed;
};

// One record write. The owner of the pipeline request keeps it in
// `request`; the writer fills the rest before start_write.
struct qor_vbm_write {
  struct qor_vbm_write *next_free;
  void *request;
  uint8_t writer_owned;
  uint16_t eb;                          // the EB the record describes
  uint64_t lba;                         // slot start
  uint32_t packets;                     // slot sectors - 1, kind 0xA0
  struct qor_vbm_record_header header;  // the first 16 bytes
  const void *padding;                  // sector size - 16 zero bytes
  uint32_t padding_bytes;
  uint32_t blocks;                      // bitmap blocks that follow
  void *block[8];                       // the EB's bitmap leaves
};
#define QOR_VBM_MAX_BLOCKS 8u

struct qor_vbm_ops {
  // The card's append point: the EB and unit the next packet lands at.
  int (*append_point)(void *ctx, uint16_t *eb, uint32_t *unit);
  // Builds and submits the record write (append of `packets` packets of
  // kind 0xA0 at `lba`: header, padding, blocks). A negative result means
  // nothing was submitted; otherwise qor_vbm_write_done follows.
  int (*start_write)(void *ctx, struct qor_vbm_write *w);
  // Metadata tree: unmap [lba, lba + count); map it to a log address.
  int (*tree_unmap)(void *ctx, uint64_t lba, uint64_t count);
  int (*tree_map)(void *ctx, uint64_t lba, uint64_t count, uint64_t log_addr);
  // Enumerates the tree's mapped extents and holes over [lba, lba + count)
  // in address order; stops at the first negative callback result.
  int (*tree_enumerate)(void *ctx, uint64_t lba, uint64_t count,
                        int (*on_extent)(void *arg, uint64_t lba, uint64_t len, uint64_t log_addr),
                        void (*on_empty)(void *arg), void *arg);
  // Reads `count` sectors of the device from `lba` into `buf`.
  int (*read_sectors)(void *ctx, uint64_t lba, uint32_t count, void *buf);
  // The record write's buffer is filled from the bitmap in between
  // (start_write): before it, every write appended before the record's
  // position has completed; after it, whatever the copied bits say is
  // durable before the record is appended. Both are the owner's business.
  // Fails the log unless it already is in the unrecoverable state.
  void (*fail_log)(void *ctx, int reason);
  void *ctx;
  // The log's pages for a reader of its entries (optional; without it no
  // trim note is carried): 0 with *out filled, or an error.
  int (*page_source)(void *ctx, struct qor_log_page_source *out);
  // Appends one packet of `opcode` at `lba` with one sector of `payload`
  // and waits for it: 0 or the append's error (optional).
  int (*append_unit)(void *ctx, uint8_t opcode, uint64_t lba, const void *payload);
};

// Record assembly of the rebuild.
struct qor_vbm_assembly {
  uint8_t active;
  uint16_t slot_eb;
  uint64_t length;     // sectors assembled
  uint64_t first_addr; // log address of the first packet
  uint64_t first_seq;  // sequence of the LEB holding it
};

struct qor_vbm {
  struct qor_log_lebs *lebs;
  const struct qor_vbm_ops *ops;
  uint8_t enabled;
  uint16_t cursor;
  uint32_t distance;
  uint32_t divisor;
  uint64_t target;
  uint16_t list_head;
  uint16_t list_tail;
  struct qor_vbm_write *free;
  uint8_t contexts_allocated;
  uint32_t slot_sectors;
  uint32_t blocks;
  uint32_t sector_size;
  struct qor_vbm_leb *leb;  // eb_span entries, by EB
  void *read_buf;           // slot_sectors - 1 sectors
  uint32_t read_bytes;
  void *padding;            // sector size zero bytes
  struct qor_vbm_assembly asm_;
  struct qor_log_file *record_reader; // optional: records read from the log
};

// Sets up the state over the LEB side: geometry from its layout, every
// LEB without a record and at position sequence << 24, empty lists.
// -ENOMEM, -EINVAL (no bitmap blocks or more than the context carries).
int qor_vbm_init(struct qor_vbm *vbm, struct qor_log_lebs *lebs, const struct qor_vbm_ops *ops, uint8_t enabled);
void qor_vbm_destroy(struct qor_vbm *vbm);
// Hands a write context to the writer's free list (the owner allocates its
// request); the context belongs to the writer from then on.
void qor_vbm_add_context(struct qor_vbm *vbm, struct qor_vbm_write *w);
// Appends every LEB of the log order to the ordered list and sets the
// target for the used-LEB count (attach, after the LEBs are linked).
void qor_vbm_attach_lebs(struct qor_vbm *vbm);
// Target for n used LEBs (takes "qor_leb").
void qor_vbm_set_target(struct qor_vbm *vbm, uint32_t used);
// An EB opened for appending: no record, position sequence << 24, tail of
// the ordered list.
void qor_vbm_open_eb(struct qor_vbm *vbm, uint16_t eb);
// A LEB leaves the bookkeeping (unlink, reclaim); with run_writer a writer
// step follows. Only on logs with the persistent-trim flag.
int qor_vbm_remove_eb(struct qor_vbm *vbm, uint16_t eb, int run_writer);
// Unmaps the EB's slot in the metadata tree; a failure fails the log and is
// returned.
int qor_vbm_invalidate_eb(struct qor_vbm *vbm, uint16_t eb);
// Invalidation, then no record and media position 0 (reclaim).
int qor_vbm_forget_eb(struct qor_vbm *vbm, uint16_t eb);
// Starts up to `divisor` record writes for the oldest LEBs below the
// target. Returns the number of writes started.
int qor_vbm_writer_step(struct qor_vbm *vbm);
// Prepares a record write of `eb` with a context the caller owns and
// submits itself (the groomer): 0 or the preparation error, undone.
int qor_vbm_write_eb(struct qor_vbm *vbm, struct qor_vbm_write *w, uint16_t eb);
// Completion of a record write: status 0 or negative; where its first
// packet landed (EB, unit index, byte offset within the EB).
void qor_vbm_write_done(struct qor_vbm *vbm, struct qor_vbm_write *w, int status, uint16_t at_eb, uint32_t at_unit,
                        uint32_t at_offset);
// 1 when the oldest record in the ordered list is before `position`.
int qor_vbm_pending_before(struct qor_vbm *vbm, uint64_t position);
// Rebuild at attach: record locations from the tree, stale slots unmapped,
// positions read from the records, or with positions_known taken from the
// LEB records' kept positions (the checkpoint's), list sorted.
int qor_vbm_rebuild(struct qor_vbm *vbm, int positions_known);
// Brings the ordered list in line with the log order (LEBs opened since
// join its tail without a record, LEBs no longer closed or written leave
// it) and sets the target for the used-LEB count. Takes "qor_leb".
void qor_vbm_sync_order(struct qor_vbm *vbm);
// 1 when a writer step would start a write (a free context and a LEB below
// the target without a write started at or past it).
int qor_vbm_due(struct qor_vbm *vbm);
// 1 while any record write is in flight.
int qor_vbm_writes_in_flight(struct qor_vbm *vbm);
// Before EB `eb` is erased: every other LEB whose newest record lies in
// it gets a new record at the append point, and each write is waited for
// (the old record goes with the EB). 0 or the first start error; only on
// logs with the persistent-trim flag.
int qor_vbm_rewrite_held(struct qor_vbm *vbm, uint16_t eb);
// Reads the first `sectors` sectors of EB's record into `buf`: from the
// log at the LEB's record location through `record_reader` when set (its
// packets must be the slot's sectors in order, else -EIO), otherwise
// through read_sectors. -ENOENT when the LEB has no record.
int qor_vbm_read_record(struct qor_vbm *vbm, uint16_t eb, uint32_t sectors, void *buf);
// The rebuild's enumeration callbacks (arg is the qor_vbm).
int qor_vbm_rebuild_extent(void *arg, uint64_t lba, uint64_t len, uint64_t log_addr);
void qor_vbm_rebuild_empty(void *arg);
