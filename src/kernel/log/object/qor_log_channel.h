// The data log's channel: how a log and the request pipeline below it
// reach each other, and the tables through which the layers around the log
// are told of what happens to it.
//
// Contract:
// - `qor_log_pipe_ops` is the pipeline's side, filled by the layer that
//   owns the pipeline (the log never calls the pipeline directly): its
//   geometry, the LEB map's word on an EB, the client state, the append
//   point, record appends, the card's NV data and per-EB upkeep. Every slot
//   may be null; a null slot is "the pipeline offers nothing here" (a null
//   record append answers -ENODEV).
// - `qor_log_channel` is the channel handle of one log: the pipeline, its
//   operations and the four layout values handed to it at creation. Record
//   appends go through it.
// - `qor_log_channel_ops` is the one table a pipeline calls into its log,
//   generated from qor_log_channel_slots.def; `qor_log_channel_table` is
//   the table every log registers. Slot 1 has the shape of the issue
//   path's "open the next append EB" service, so it fills that slot as is.
// - `qor_log_owner_ops` (the storage device's reactions) and
//   `qor_log_agent_ops` (the log agents' services) are set by those layers;
//   a null slot means nobody listens.
#pragma once

#include <cstdint>

struct qor_log;

// What the log needs to know of the pipeline's geometry.
struct qor_log_pipe_geometry {
  uint32_t eb_count;            // EBs of the pipeline
  uint32_t eb_bytes;            // the largest EB
  uint32_t page_bytes;          // the largest page
  uint32_t ecc_chunk;           // ECC chunk data bytes
  uint32_t default_sector_size; // when the log description gives none
  uint32_t packet_header_bytes; // 8
  uint32_t reduced_pages;       // pages a worn EB lacks
  uint32_t wear_limit;          // 0: worn EBs are not told apart
  // Shares in basis points: reduced-write and read-only reserve, the
  // weight of the early warning, and the share of EBs kept back.
  uint32_t reduced_write_bp;
  uint32_t readonly_bp;
  uint32_t warning_bp;
  uint32_t kept_back_bp;
  const char *name;             // the device's bus name
};

struct qor_log_channel_ops;

// Modes of the pipeline's scrub check.
#define QOR_SCRUB_PROBE 0
#define QOR_SCRUB_BLANK 1
#define QOR_SCRUB_PROGRAM 2

struct qor_log_pipe_ops {
  // 1 when the LEB map lets the log use the EB.
  int (*eb_usable)(void *pipe, uint16_t eb);
  // Links the log and the pipeline both ways (null table and log: unlink).
  void (*register_log)(void *pipe, const struct qor_log_channel_ops *ops, struct qor_log *log);
  // The layout values the pipeline keeps for its own position arithmetic.
  void (*set_layout)(void *pipe, uint32_t opener_area, uint32_t footer_area, uint32_t sector_size,
                     uint32_t unit_size);
  // The log's fast-rescan level (optional): at level 1 the pipeline indexes
  // every packet of an EB behind its EB footer, at 2 the metadata packets
  // only, at 0 none.
  void (*set_fast_rescan)(void *pipe, uint32_t level);
  // Synchronous set-append-point request: 0 or an error; the EB appended
  // before into *prev_eb (65535 none).
  int (*set_append_point)(void *pipe, uint64_t media_pos, uint16_t *prev_eb);
  // Queues one record (an 8-byte packet header of `opcode` and the 56-bit
  // address, then `len` bytes of `data`) at the append point. 0 when queued:
  // `done(cookie, status)` then runs exactly once, from any context, and
  // `data` stays untouched until then. An error when not queued: `done` is
  // not called.
  int (*append_record)(void *pipe, uint8_t opcode, uint64_t addr, const void *data, uint32_t len,
                       void (*done)(void *cookie, int status), void *cookie);
  int32_t (*client_state)(void *pipe);
  // Sets the client state and wakes its waiters.
  void (*set_client_state)(void *pipe, int32_t state);
  int32_t (*channel_state)(void *pipe);
  // Copies up to `len` bytes of the card's NV data into the opener being
  // built. Called where the opener is built, on the request path under the
  // issue spin lock: it must not sleep (the record is refreshed elsewhere).
  void (*nv_data)(void *pipe, uint8_t *out, uint32_t len);
  // Resets the cached read-equalization values of an EB.
  void (*eq_reset)(void *pipe, uint16_t eb);
  // Recomputes the LEB-map layout of every bank of an EB.
  void (*update_bank_layout)(void *pipe, uint16_t eb);
  // Seconds of the card's clock, for opener time stamps.
  uint32_t (*now)(void *pipe);

  // ---- the low-level format's services (null: the pipeline cannot be
  // formatted; log/format/qor_format.h) ----
  // Claims the pipeline's client for format `number`: -EBUSY while a
  // storage device holds it, attaches or a format runs; else client
  // DETACHED -> ATTACHING, kind format, the format's magic and number.
  int (*format_claim)(void *pipe, uint32_t number);
  // Gives the client back: the result kept, client DETACHED, kind none.
  void (*format_release)(void *pipe, int result);
  // Synchronous erase; `fail_mask` (60 bytes) gets the chips that failed.
  int (*erase_eb)(void *pipe, uint16_t eb, uint8_t *fail_mask);
  // Synchronous read of `len` bytes from byte `offset` of an EB.
  int (*read_eb)(void *pipe, uint16_t eb, uint32_t offset, void *buf, uint32_t len);
  // The same read without waiting: 0 when started (done(cookie, status)
  // then runs once, from the pipeline's completion context, and buf is the
  // read's until then), or an error (nothing started, done never runs).
  // `may_wait` 0 (a completion, a held lock): a request the pool cannot
  // give at once answers -EAGAIN. Null: the pipeline reads only waiting.
  int (*read_eb_async)(void *pipe, uint16_t eb, uint32_t offset, void *buf, uint32_t len, int may_wait,
                       void (*done)(void *cookie, int status), void *cookie);
  // The page of an EB that holds byte `offset` (byte positions as the
  // reads above take them): its index, its first byte and its length. 0,
  // or -EINVAL past the EB's last page. Null: the pipeline does not tell
  // its page geometry.
  int (*eb_page)(void *pipe, uint16_t eb, uint32_t offset, uint32_t *page, uint32_t *start, uint32_t *bytes);
  // Writes the start of an erased EB in whole pages: the pipeline lays the
  // LEB map's header chunk over the first ECC chunk of `buf`, the rest is
  // written as given.
  int (*write_eb_start)(void *pipe, uint16_t eb, uint8_t *buf, uint32_t len);
  // The EB's information row takes the erase count of the opener just
  // written (null: the rows are left as they are).
  void (*set_erase_count)(void *pipe, uint16_t eb, uint32_t count);
  // The erase count the EB's information row holds (all ones: unknown;
  // null: the rows are not offered).
  uint32_t (*erase_count)(void *pipe, uint16_t eb);
  // The LEB map around a format: `begin` gives the copies their EBs and
  // erases them (the media holds no map until `commit`), `commit` writes
  // both copies; 0 or an error.
  int (*lebmap_begin)(void *pipe);
  int (*lebmap_commit)(void *pipe);
  // Media check of an erased EB for the format's scrub (null: no scrub;
  // QOR_SCRUB_* modes): probe reads the first page of every bank and names
  // every chip of a bank it cannot read; blank reads the pages of the banks
  // of the `suspect` chips and names the chips that do not read erased;
  // program writes those pages with a random pattern, reads them back,
  // erases the EB and names the chips that did not keep the pattern or
  // failed the program or the erase. `failed` (60 bytes) is cleared and
  // gets the chips; 0, -EAGAIN (run it again) or the error of the media.
  int (*scrub_check)(void *pipe, uint16_t eb, int mode, const uint8_t *suspect, uint8_t *failed);
  // The card's NV data for an opener the format writes (null: none): the
  // record is refreshed as at a format and copied into `opener` (the
  // 16,584-byte record); with `first` (the format's first opener) that
  // opener also becomes the NV data's stored format record.
  void (*format_nv_record)(void *pipe, void *opener, int first);

  // ---- erase-block reclaim and the format's notes (null: not offered;
  // log/reclaim/qor_leb_reclaim.h) ----
  // The LEB map's values of an EB that the notes carry: bytes 4-67 of its
  // record (the per-bank values) and the eight u32 from record byte 132.
  void (*lebmap_values)(void *pipe, uint16_t eb, uint8_t bank_values[64], uint32_t words[8]);
  // Marks every chip of each bank whose failure word in the EB's
  // information row is not 0 as failed (status 192).
  void (*mark_failed_banks)(void *pipe, uint16_t eb);
  // Marks the header-pad chips named in an erase's 60-byte failure mask
  // (status 144); answers how many it marked.
  uint32_t (*mark_header_pad_failures)(void *pipe, uint16_t eb, const uint8_t *fail_mask);
  // Applies the EB's accumulated chip failures to the LEB map: negative
  // error, 0 the EB was retired, above 0 it stays usable.
  int (*retire_failed_chips)(void *pipe, uint16_t eb);
  // Marks the chips of a 60-byte mask in the EB's information row with
  // status `status` (raised when lower, failed-chip bit set, failure count).
  void (*mark_chips)(void *pipe, uint16_t eb, const uint8_t *mask, uint8_t status);
  // Resets the EB's error statistics in the LEB map.
  void (*reset_eb_errors)(void *pipe, uint16_t eb);

  // ---- moving the append point around a checkpoint (null: not offered;
  // log/checkpoint/qor_checkpoint.h) ----
  // The EB of the append point (65535 none).
  uint16_t (*append_eb)(void *pipe);
  // Synchronous advance past EB `eb`: when the append point is in `eb`,
  // that EB is closed and the next append EB opened. 0 or an error; the EB
  // of the append point afterwards into *new_eb.
  int (*advance_append_point)(void *pipe, uint16_t eb, uint16_t *new_eb);
  // Synchronous close of the append point when it is in EB `eb`: nothing
  // more is appended there. 0 or an error.
  int (*close_append_point)(void *pipe, uint16_t eb);

  // ---- durability (null: appended records are durable once they return) ----
  // An ordered barrier, waited for: every record whose append returned
  // before it is on the media when it answers 0 (a card that flushes its
  // write buffer on power loss needs no ordering). 0 or an error.
  int (*barrier)(void *pipe);
};

struct qor_log_channel {
  void *pipe;
  const struct qor_log_pipe_ops *ops;
  struct qor_log_pipe_geometry geo;
  uint32_t opener_area;
  uint32_t footer_area;
  uint32_t sector_size;
  uint32_t unit_size;
};

// Appends one record through the channel (see append_record above).
int qor_log_channel_append(const struct qor_log_channel *ch, uint8_t opcode, uint64_t addr, const void *data,
                           uint32_t len, void (*done)(void *cookie, int status), void *cookie);

struct qor_log_channel_ops {
#define QOR_LOG_CHANNEL_SLOT(n, name, ret, args) ret(*name) args;
#include "kernel/log/object/qor_log_channel_slots.def"
#undef QOR_LOG_CHANNEL_SLOT
};

enum qor_log_channel_slot {
#define QOR_LOG_CHANNEL_SLOT(n, name, ret, args) QOR_LOG_CHANNEL_SLOT_##name = n,
#include "kernel/log/object/qor_log_channel_slots.def"
#undef QOR_LOG_CHANNEL_SLOT
  QOR_LOG_CHANNEL_SLOTS
};
static_assert(QOR_LOG_CHANNEL_SLOTS == 11, "the channel table has 11 slots");

// The table every log registers with its pipeline.
extern const struct qor_log_channel_ops qor_log_channel_table;

struct qor_log_owner_ops {
  void (*log_failed)(void *owner, struct qor_log *log, int reason, uint64_t a, uint64_t b);
  void (*hardware_failure)(void *owner, struct qor_log *log);
  void (*set_write_holdoff)(void *owner, struct qor_log *log);
  void (*clear_write_holdoff)(void *owner, struct qor_log *log);
  // Read-only (flag set) or reduced-write mode for a reason: 0 or an error.
  int (*set_write_mode)(void *owner, int read_only, int reason);
  // The owner device's state (QOR_DEV_*).
  int32_t (*device_state)(void *owner);
};

struct qor_log_agent_ops {
  void *ctx;
  int (*request_scan)(void *ctx, uint16_t eb);
  int (*request_groom)(void *ctx, uint16_t eb);
  // Replays the scan and groom requests deferred in the EBs' rows.
  void (*replay_deferred)(void *ctx);
  int (*flush_vbm)(void *ctx);
  // Host bytes submitted (reads, writes, atomic groups): the groomer's
  // activity counter, from which its selector tells an idle device.
  void (*groom_credit_account)(void *ctx, uint32_t bytes);
  // A host write of `bytes` completed: the groomer's pacing credit.
  void (*groom_host_write)(void *ctx, uint64_t bytes);
  int64_t (*groom_pace)(void *ctx);
  // Wakes the groomer and the groom selector (the log failed).
  void (*wake_groomer)(void *ctx);
  // Tells the groomer how many units the free list holds.
  void (*update_urgency)(void *ctx, uint64_t free_units);
  // When the groomer is working on the EB: takes its lock ("qor_gtd") and
  // answers 1, else 0. While held, invalidate_range marks the groomer's
  // slots over [unit, unit + n) of the EB overwritten; unlock_eb releases.
  int (*groomer_lock_eb_if_active)(void *ctx, uint16_t eb);
  void (*groomer_invalidate_range)(void *ctx, uint16_t eb, uint32_t unit, uint32_t n);
  void (*groomer_unlock_eb)(void *ctx, uint16_t eb);
};

// The host side's calls into the agent table (nothing without a gc).
static inline void qor_log_agents_host_io(const struct qor_log_agent_ops *a, uint64_t bytes) {
  if (a->groom_credit_account) a->groom_credit_account(a->ctx, bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes);
}
static inline void qor_log_agents_host_write_done(const struct qor_log_agent_ops *a, uint64_t bytes) {
  if (a->groom_host_write) a->groom_host_write(a->ctx, bytes);
}
