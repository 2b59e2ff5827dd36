// The groomer object of a data log (`qor_groomer`): the ring of packet
// slots through which the valid data of the EB under groom flows from its
// reads to the writes at the append point, the ring's cursors, the per-EB
// pass state, the wake reasons of the groomer thread, abort, and the
// invalidation of slots whose data was overwritten meanwhile.
//
// Contract:
// - Ring arithmetic is modulo the ring size (fixed at each EB reset from
//   the groom buffer size). The ring is empty when first free equals last
//   free. Cyclically: last free <= next write <= next logical <= first
//   valid <= next read <= first free.
// - "qor_gtd" guards every cursor, the pass state, the request lists and
//   the flags; the functions marked "(lock held)" expect the caller to hold
//   it, the others take it.
// - Pass state: 0 reading, 1 reads all planned, 2 reads all completed, 3
//   every slot given to a write, 4 done, 5 invalid. qor_groomer_advance_pass
//   chains the steps in one call (0 can reach 4 at once).
// - The groomer reaches the request pipeline only through `qor_groomer_io`
//   (its part of a device request is `qor_groomer_req`, embedded in the
//   caller's request); the write side is in qor_groomer_write.h.
// - Slot i's data lies at data + i x packet size. The slot data buffer is
//   counted (`qor_groomer_data`): the groomer holds one reference, and
//   every write that maps slot data holds another until its completion
//   has run, so a write let go unwaited on hung hardware never reads freed
//   memory; such a buffer is also retired from the ring (a later pass
//   takes a fresh one), so no slot it maps is ever filled again.
#pragma once

#include <cstdint>

#include "kernel/agents/groomer/qor_append_segment.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_state.h"

struct qor_gc;
struct qor_log;
struct qor_mdtree;
struct qor_reclaim;
struct qor_destager_ops;
struct qor_groomer_data;  // qor_groomer_data.h

#define QOR_GROOMER_NO_EB 0xFFFFu
#define QOR_GROOMER_SLOT_BYTES (16u << 20)  // the slot data buffer
#define QOR_GROOMER_MAX_KIB 16384u
#define QOR_GROOMER_MAX_VBM_RUNS 100u
#define QOR_GROOMER_STOP 0x1u
#define QOR_GROOMER_EXITED 0x2u
#define QOR_GROOMER_REQ_FLAG 0x8000u    // a groomer request
#define QOR_GROOMER_WRITE_FLAGS 0x8040u // a groomer write

enum qor_groomer_pass {
  QOR_GROOM_PASS_READING = 0,
  QOR_GROOM_PASS_READS_PLANNED = 1,
  QOR_GROOM_PASS_READS_DONE = 2,
  QOR_GROOM_PASS_WRITES_PLANNED = 3,
  QOR_GROOM_PASS_DONE = 4,
  QOR_GROOM_PASS_INVALID = 5
};

struct qor_groomer_slot {
  uint32_t position;   // packet position in the EB under groom
  uint32_t remaining;  // packets left in its read chunk, this one counted
  uint64_t logical;    // from the packet header
  uint32_t run_end;    // on a run's first slot: the index just behind the run
  uint32_t overwritten;
  uint32_t frozen_run_end;
  uint32_t frozen_overwritten;
  uint8_t opcode;
  uint8_t pstate;      // packet state (cache-format logs)
  uint16_t head_trim;
  uint16_t tail_trim;
};

// The groomer's part of a device request.
struct qor_groomer_req {
  struct qor_groomer_req *next; // list link
  struct qor_groomer_req *prev;
  struct qor_groomer_req *ready_next; // the ready list (closed, to submit)
  struct qor_groomer *groomer;
  uint32_t first_slot;
  uint32_t end_slot;
  // Writes.
  int32_t live_runs;  // -1 not yet counted
  uint32_t cursor;
  uint32_t free_upto;
  uint32_t slot_count;
  uint64_t sequence;
  uint32_t flags;     // request flags
  uint32_t bytes;     // bytes mapped
  // Reads.
  uint32_t end_with_tail;
  uint32_t head_trim;
  uint32_t tail_trim;
  void *owner;        // the request that embeds this part
};

struct qor_groomer_list {
  struct qor_groomer_req *head;
  struct qor_groomer_req *tail;
  uint32_t count;
};

// What the groomer needs of the request pipeline. Every slot may be null
// (a null map accepts; a null free forgets the request).
struct qor_groomer_io {
  void *ctx;
  uint32_t max_pages_per_request;
  // Adds `bytes` at `data` to the request's scatter-gather list: 0 or an error.
  int (*map)(void *ctx, struct qor_groomer_req *req, void *data, uint32_t bytes);
  // Makes a closed write an append of the groomer (type 1, class 4, the
  // groomer's completion, the log's layout words).
  void (*make_append)(void *ctx, struct qor_groomer_req *req);
  void (*free_request)(void *ctx, struct qor_groomer_req *req);
  // ---- what the groomer thread (qor_groomer_thread.h) moves data with ----
  struct qor_mdtree *md;        // the forward map
  struct qor_reclaim *reclaim;  // erases an emptied EB
  // An append of `count` packets of `opcode` at the append point, logical
  // addresses lba, lba + 1, ..., each with `sector` payload bytes from
  // `payload`, made ready without submitting it (this may wait for a
  // request): 0 with its handle in *handle, or an error. The handle then
  // goes to exactly one of append_submit (queued: done(cookie, status, eb,
  // byte_offset) runs once, from any thread, with where the first packet
  // landed, and the payload stays untouched until then) and append_cancel
  // (nothing written, done never runs). append_submit neither sleeps nor
  // runs completions: the groomer calls it under the submission-order
  // lock (see qor_inflight.h), and appends reach the log in the order
  // they were submitted.
  int (*append_prepare)(void *ctx, uint8_t opcode, uint64_t lba, uint32_t count, const void *payload,
                        void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset), void *cookie,
                        void **handle);
  // The same append with its payload gathered from `npieces` pieces in
  // order (qor_append_segment.h): the copies map the sectors of their slots
  // this way, between the slots' old packet headers, with no copy in
  // memory. The pieces stay untouched until done has run. Null: the
  // copies go through append_prepare from a buffer of their own.
  int (*append_prepare_segments)(void *ctx, uint8_t opcode, uint64_t lba, uint32_t count,
                               const struct qor_append_segment *pieces, uint32_t npieces,
                               void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset),
                               void *cookie, void **handle);
  void (*append_submit)(void *ctx, void *handle);
  void (*append_cancel)(void *ctx, void *handle);
  // Reads `len` bytes at byte `offset` of EB `eb` into `buf` without
  // waiting: 0 when started (done(cookie, status) then runs once, from
  // any thread, and buf is the read's until then), or an error (nothing
  // started, done never runs). Null: the groomer reads through the log
  // channel's read_eb_async (or, without it, its read_eb, completing each
  // read itself).
  int (*read_async)(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len,
                    void (*done)(void *cookie, int status), void *cookie);
  // Makes everything appended so far durable on the media (an ordered
  // barrier, waited for): 0 or an error. Null: the rig has no write
  // buffer to flush.
  int (*flush)(void *ctx);
  // Test rigs only: called (when set, read atomically) after a run passed
  // its last check and before its copy is submitted, with the submission
  // order held; a rig parks the groomer here to race a host write.
  void (*checked)(void *ctx, uint64_t lba, uint32_t count);
  // Longest wait for an outstanding write (0: 20 s).
  uint64_t io_timeout_usec;
  // Ditch mode on cache-format logs: whether a sector's storage unit is at
  // its limit, the unmap up to a log position and the usage accounting
  // (the destager's services). Null: nothing is ever ditched.
  const struct qor_destager_ops *ditch;
};

struct qor_groomer {
  uint16_t eb;          // under groom; 65535 none
  uint8_t urgent;       // the LEB came from the urgent queue
  uint32_t rate;
  uint32_t packets;     // packets of the EB under groom
  int32_t command_error;
  struct qor_log *log;
  struct qor_gc *gc;
  struct qor_state state; // "qor_groomer_state"
  norwyn_condvar cv;      // "qor_gtd_cv"
  norwyn_spinlock lock;   // "qor_gtd"
  uint32_t awake;
  uint32_t control;
  uint8_t threaded;     // a thread runs the groomer (its stop waits for it)
  uint32_t discarded;
  uint32_t valid_at_take;
  uint32_t pass;
  uint32_t aborting;
  uint32_t preempted;
  uint32_t slot_capacity;
  uint32_t buffer_kib;
  uint32_t ring;
  int32_t first_free, incomplete, next_read, first_valid, next_logical, next_write, last_free;
  uint16_t last_read_eb, last_read_page;
  uint32_t last_read_offset;
  uint32_t write_batch_min;
  uint32_t slots_read, slots_finished;
  uint64_t expected_logical;
  uint32_t run_class;
  struct qor_groomer_slot *slots;
  struct qor_groomer_data *data_buf;  // the counted slot data buffer (null once retired)
  uint8_t *data;                      // its 4 KiB-aligned start
  struct qor_groomer_req *open;
  uint32_t open_marked;
  uint32_t budget;
  struct qor_groomer_list prepared;
  struct qor_groomer_req *ready_head; // closed writes to submit, oldest first
  struct qor_groomer_req *ready_tail;
  uint32_t prepared_target;
  uint32_t write_pending_count;
  struct qor_groomer_list write_pending;
  uint32_t read_batch;
  uint32_t read_done;
  int32_t read_launch_error;
  uint32_t next_plan;
  struct qor_groomer_list read_pending;
  uint32_t attempt;
  uint64_t writes_issued, writes_completed;
  uint32_t ditch;       // the EB under groom is groomed in ditch mode
  uint32_t max_vbm_runs;
  // Geometry.
  uint32_t packet_size;
  uint32_t page_bytes;
  uint32_t eb_data_bytes;
  struct qor_groomer_io io;
  // The thread's counts.
  uint64_t runs_skipped;   // re-records a newer write made unnecessary
  uint64_t read_errors;
  uint64_t lebs_reclaimed;
  uint64_t lebs_failed;
  uint64_t units_copied;   // units re-recorded at their copies
  uint64_t units_ditched;  // sectors dropped from the map in ditch mode
  uint64_t groom_usec;     // time spent grooming LEBs that held valid data
};

// Allocates and initialises groomer `index` (0 only) of the gc, installs
// it under "qor_ggc" and starts its thread "%s-groom%d" at `entry` (the
// groomer as argument; null: no thread, for callers that drive it).
// 0, -ENOMEM, -EBUSY when the gc holds a groomer at `index`, -EINVAL for
// another index, or the thread's creation error (nothing left behind).
int qor_groomer_start(struct qor_gc *gc, uint32_t index, const struct qor_groomer_io *io, int (*entry)(void *));
// Sets the stop bit, wakes the thread and waits for its exit bit, then
// tears the groomer down and frees it. Nothing without a groomer.
void qor_groomer_stop(struct qor_gc *gc, uint32_t index);

// For lookups of packets in the EB being groomed: 1 with "qor_gtd" held
// and *out = groomer 0 when the gc's active groom EB is `leb`, else 0 with
// *out = null. qor_groomer_unlock_eb releases it and clears the holder.
int qor_groomer_lock_eb_if_active(struct qor_gc *gc, struct qor_groomer **out, uint16_t leb);
void qor_groomer_unlock_eb(struct qor_groomer **holder);

// Largest groom buffer (KiB) for an EB of `eb_data_bytes`: 90 % of its KiB,
// at most 16 MiB.
uint32_t qor_groomer_max_buffer_kib(uint32_t eb_data_bytes);
// Sets the object up over the log's geometry (packet = the log's unit
// size, pages and EB bytes from its channel). 0 or -ENOMEM (nothing left
// allocated), -EINVAL for a geometry with no packet.
int qor_groomer_init(struct qor_groomer *g, struct qor_gc *gc, const struct qor_groomer_io *io);
// Returns every request the groomer holds and frees its buffers.
void qor_groomer_teardown(struct qor_groomer *g);
// Prepares the object for a new EB (65535: none): its packet count (the
// EB's data units), cursors, counters and the ring size of the current
// buffer size.
void qor_groomer_reset_eb(struct qor_groomer *g, uint16_t eb);

// (lock held)
void qor_groomer_advance_pass(struct qor_groomer *g);
void qor_groomer_abort(struct qor_groomer *g);
bool qor_groomer_read_more(struct qor_groomer *g);
bool qor_groomer_write_more(struct qor_groomer *g);
const char *qor_groomer_wake_reason(struct qor_groomer *g);
void qor_groomer_kick_if_ready(struct qor_groomer *g);
void qor_groomer_set_next_write(struct qor_groomer *g, uint32_t from, uint32_t to);
void qor_groomer_fill_slots(struct qor_groomer *g, uint32_t position, uint32_t count, uint32_t head_trim,
                            uint32_t tail_bytes);
void qor_groomer_invalidate_range(struct qor_groomer *g, uint32_t position, uint32_t count);

// 4 KiB pages the data of slots [from, to) occupies (a wrapped range in
// two parts).
uint32_t qor_groomer_pages_spanned(const struct qor_groomer *g, uint32_t from, uint32_t to);
// Slots in use from a to b around the ring.
static inline uint32_t qor_groomer_ring_dist(const struct qor_groomer *g, int32_t a, int32_t b) {
  const int64_t r = g->ring ? g->ring : 1;
  return (uint32_t)((((int64_t)b - a) % r + r) % r);
}

void qor_groomer_wake(struct qor_groomer *g);
// Sleeps until the groomer is WAITING (or stopped).
void qor_groomer_wait_idle(struct qor_groomer *g);
void qor_groomer_mark_stopped(struct qor_groomer *g);
int32_t qor_groomer_get_state(const struct qor_groomer *g);
const char *qor_groomer_state_name(const struct qor_groomer *g);

// Takes the oldest closed write to submit (null when none).
struct qor_groomer_req *qor_groomer_take_ready(struct qor_groomer *g);

// List helpers.
void qor_groomer_list_push_head(struct qor_groomer_list *l, struct qor_groomer_req *r);
void qor_groomer_list_push_tail(struct qor_groomer_list *l, struct qor_groomer_req *r);
struct qor_groomer_req *qor_groomer_list_pop_head(struct qor_groomer_list *l);
void qor_groomer_list_remove(struct qor_groomer_list *l, struct qor_groomer_req *r);
