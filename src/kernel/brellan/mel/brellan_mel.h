// The media event log of one pipeline: the in-memory entity store, the
// retirement actions it records, and its stream on the pages of the LEB
// map's EBs.
//
// Entities are little-endian records: u16 type (high byte class, low byte
// subtype), u16 total size including these four bytes, then the payload.
// They are kept back to back in 8 KiB chunks (an entity never spans two)
// in the order they were added; the types are listed in
// brellan_mel_types.def. On the media they follow page 0 (the map copy) of
// each map EB: every append writes the entities that copy has not seen,
// back to back across page boundaries, then a page marker with the entity
// count, pads the page with 0xFF, and the next append starts on a new page.
//
// The LEB map owns the masks and statuses the log acts on and the mutex
// "qor_iemh" that serialises every store change, append, load and export;
// it reaches them through brellan_mel_map_ops. Retirement entities are
// applied under the retirement spin lock the request pipeline reads the
// masks under.
//
// One path runs outside the mutex by nature: a read of a map EB that
// completes with errors (brellan_mel_record_map_eb_errors, called from the
// completion path). Only requests the map issued itself carry
// REQ_MAP_OWNED, and the map issues those synchronously while it holds the
// mutex, so recording them is serialised with everything else; errors seen
// by any other reader of a map EB (a tool's raw read, say) are only noted
// and recorded later under the mutex (brellan_mel_record_deferred).
//
// Functions answer 0 or a negative errno unless said otherwise.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/port/shim/kqor_sync.h"

enum brellan_mel_type : uint16_t {
#define BRELLAN_MEL_TYPE(symbol, type, size, name) symbol = type,
#include "kernel/brellan/mel/brellan_mel_types.def"
};

#define BRELLAN_MEL_END_TYPE 0xFFFFu        // erased media: the stream ends
#define BRELLAN_MEL_CHUNK_BYTES 8192u
#define BRELLAN_MEL_CHUNK_PAYLOAD 8176u
#define BRELLAN_MEL_MAX_ENTITY 3850u        // larger stored sizes are refused at load
#define BRELLAN_MEL_CHIP_BITMAP_BYTES 60u   // one bit per chip, 480 chips
#define BRELLAN_MEL_MAX_CHIPS 480u
#define BRELLAN_MEL_EB_STATUS_RETIRED 2u
#define BRELLAN_MEL_MAX_UPSET_ENTITIES 1000u
#define BRELLAN_MEL_EXPORT_HEADER 165u
#define BRELLAN_MEL_EXPORT_VERSION 3u
#define BRELLAN_MEL_COPIES 2u

struct brellan_mel_entity {
  uint16_t type;
  uint16_t size;
  uint8_t payload[];
};

struct brellan_mel_chunk {
  brellan_mel_chunk *next;
  uint32_t used;  // bytes of `data` in use
  uint32_t reserved;
  uint8_t data[BRELLAN_MEL_CHUNK_PAYLOAD];
};
static_assert(sizeof(brellan_mel_chunk) == BRELLAN_MEL_CHUNK_BYTES, "one chunk is 8 KiB");

// What the log needs of the media and the map.
struct brellan_mel_geometry {
  uint32_t eb_count;        // N
  uint32_t banks;
  uint32_t planes;
  uint32_t pads;            // P: pads per bank and plane
  uint32_t min_good_pads;   // K: a bank needs more good pads than this to lose one
  uint32_t page_bytes;      // bytes of the largest page of a map EB (buffers)
  uint32_t pages_per_eb;    // pages the stream may use, page 0 included
};

// The LEB map's side. Every slot is required unless marked optional.
struct brellan_mel_map_ops {
  void *ctx;
  // Good-pad mask of one bank of an EB (bit p: pad p of the bank is good).
  uint32_t (*base_mask)(void *ctx, uint16_t eb, uint32_t bank);
  // Clears pads (a mask) of one bank of an EB.
  void (*clear_pads)(void *ctx, uint16_t eb, uint32_t bank, uint32_t pads);
  void (*set_eb_status)(void *ctx, uint16_t eb, uint32_t status);
  // The EB's failure mask (60 bytes, one bit per chip) and a chip's error
  // count, both from the EB information row under the statistics lock.
  void (*failure_mask)(void *ctx, uint16_t eb, uint8_t mask[BRELLAN_MEL_CHIP_BITMAP_BYTES]);
  uint32_t (*chip_errors)(void *ctx, uint16_t eb, uint32_t chip);
  // Marks map copy `copy` as having seen an ECC event (optional).
  void (*copy_ecc_event)(void *ctx, uint32_t copy);
  // Writes one page of a map EB (and verifies it, when the map does).
  // Optional: a synchronous page program.
  int (*write_page)(void *ctx, uint16_t eb, uint32_t page, const void *buffer);
  // Reads one page of a map EB. Optional: a synchronous read marked
  // REQ_MAP_OWNED.
  int (*read_page)(void *ctx, uint16_t eb, uint32_t page, void *buffer);
  // Bytes of one page of a map EB as its masks lay it out now (pads
  // retired shrink it); at most page_bytes, 0 for a page the EB cannot
  // hold. Optional: page_bytes for every page.
  uint32_t (*page_len)(void *ctx, uint16_t eb, uint32_t page);
  // Context of events (optional): the EB's erase count (all ones when
  // unknown) and the bytes the pipeline has written.
  uint64_t (*erase_count)(void *ctx, uint16_t eb);
  uint64_t (*bytes_written)(void *ctx);
  // An injected error count `count` on a chip (optional): under the
  // statistics lock, raise the chip's byte of the EB's row to count | 0x80
  // when that is higher and set its failure bit, and count the failure in
  // the per-bank per-pad counter (saturating at 255).
  void (*raise_chip_error)(void *ctx, uint16_t eb, uint32_t chip, uint8_t count);
  // Clears the EB's error statistics once its events are recorded (optional).
  void (*reset_error_stats)(void *ctx, uint16_t eb);
  // Chunk pool of preallocated mode (optional: the driver heap).
  brellan_mel_chunk *(*chunk_alloc)(void *ctx);
  void (*chunk_free)(void *ctx, brellan_mel_chunk *chunk);
};

// Where each map copy's stream has got to.
struct brellan_mel_cursor {
  brellan_mel_chunk *chunk;  // NULL: before the first entity
  uint32_t offset;           // bytes of `chunk` already on the media
  uint32_t next_page;        // the page the next append starts on
};

struct brellan_mel {
  brellan_req_engine *engine;  // for the default page reads and writes
  brellan_mel_geometry geo;
  brellan_mel_map_ops ops;
  norwyn_mutex *map_mutex;       // the map's "qor_iemh"
  norwyn_spinlock *retire_lock;  // the pipeline's retirement spin lock
  uint16_t map_eb[BRELLAN_MEL_COPIES];  // primary, shadow (65535: none)
  brellan_mel_chunk *head;
  brellan_mel_chunk *tail;
  uint32_t entities;
  uint32_t upset_entities;
  uint32_t upset_counts[3];  // atomic
  brellan_mel_cursor cursor[BRELLAN_MEL_COPIES];
  uint32_t deferred_errors;  // atomic: bit c, copy c saw errors on a foreign read
  uint32_t deferred_total;   // atomic: how many such reads were noted
};

// Prepares an empty log. `mutex` and `retire_lock` are the map's and the
// pipeline's and must outlive the log.
void brellan_mel_init(brellan_mel *mel, brellan_req_engine *engine, const brellan_mel_geometry *geo,
                      const brellan_mel_map_ops *ops, norwyn_mutex *mutex, norwyn_spinlock *retire_lock);
// Frees every entity (the map mutex held, or no other user left).
void brellan_mel_free_entities(brellan_mel *mel);

// ---- the store (map mutex held) ----
// A zeroed entity of `type` and `size` (at least 4, at most a chunk's
// payload) at the end of the log, or NULL when no chunk can be had.
brellan_mel_entity *brellan_mel_alloc_entity(brellan_mel *mel, uint16_t type, uint16_t size);
// Calls `fn` for every entity in order; stops at the first nonzero answer
// and returns it.
int brellan_mel_for_each(const brellan_mel *mel, int (*fn)(void *arg, const brellan_mel_entity *en), void *arg);
uint64_t brellan_mel_bytes(const brellan_mel *mel);
// The entity type's name ("unknown" for types not in the list) and the
// size a loaded entity of the type is given (0: its stored size).
const char *brellan_mel_type_name(uint16_t type);
uint16_t brellan_mel_fixed_size(uint16_t type);

// Chip index of (bank, plane, pad): bank x (planes x P) + plane x P + pad.
uint32_t brellan_mel_chip_index(const brellan_mel_geometry *geo, uint32_t bank, uint32_t plane, uint32_t pad);

// ---- retirement (map mutex held) ----
// Retires one chip of an EB: 1 when the pad was already retired or its
// bank keeps more than K good pads after losing it (a chips-retired
// entity for the pad in every plane of the bank); 0 when the bank could
// not spare it and the whole EB was retired (an EB-retired entity);
// -EINVAL for an EB or chip out of range, -ENOMEM without an entity.
int brellan_mel_retire_chip(brellan_mel *mel, uint16_t eb, uint32_t chip);
// Applies a class-1 entity to the map's masks under the retirement lock;
// other entities change nothing. Answers 0.
int brellan_mel_apply_action(brellan_mel *mel, const brellan_mel_entity *en);

// ---- errors on the map's own EBs ----
// From the completion path of a read of map EB `eb` that saw errors;
// `request_flags` are the request's flags. -EINVAL when `eb` is not a map
// EB. A request without REQ_MAP_OWNED, or with it while the map mutex is
// free, is only noted (0). Otherwise the EB's
// failed chips are recorded (an ECC event and a chips-retired entity) and
// cleared from its masks, the copy is marked, and the answer is -ENOSPC
// when a bank is left with K or fewer good pads, else 0.
int brellan_mel_record_map_eb_errors(brellan_mel *mel, uint16_t eb, uint64_t request_flags);
// Records the errors noted by brellan_mel_record_map_eb_errors for foreign
// reads (map mutex held); the smallest result, 0 when nothing was noted.
int brellan_mel_record_deferred(brellan_mel *mel);

// ---- upset counts (takes the map mutex) ----
// Adds the counts to the pipeline's counters and logs them as an entity;
// -E2BIG once 1,000 such entities exist (the counters still grow).
int brellan_mel_add_upset_counts(brellan_mel *mel, uint64_t time, uint32_t a, uint32_t b, uint32_t c);

// ---- events (take the map mutex; persisting is the caller's) ----
// Context of an event: erase count (all ones: the EB's current count),
// data written in GiB (0: the current amount), wall-clock seconds (0:
// now). NULL means all current.
struct brellan_mel_context {
  uint64_t erase_count;
  uint64_t gib_written;
  uint64_t time;
};
// Adds the context entities of an event on `eb` (map mutex held); no
// erase-count entity while the count stays unknown. 1, or -ENOMEM.
int brellan_mel_add_context(brellan_mel *mel, uint16_t eb, const brellan_mel_context *ctx);
// Records the failed chips of the EB's failure mask (an ECC event) and
// retires each by its plane-0 chip index: 1 when every failure was
// absorbed by retiring pads (or there was none), 0 when the EB was
// retired, negative on error (-EINVAL for an EB out of range or a BAD
// channel).
int brellan_mel_apply_chip_failures(brellan_mel *mel, uint16_t eb, const brellan_mel_context *ctx);
#define BRELLAN_MEL_EVENT_BYTES 1016u
// An event from the control device, in its 1,016-byte form (EB, type,
// per-type data, context, chip-replacement fields): type 1 ECC counts per
// chip, 5 chip replacements, 6 upset counts; 2, 3 and 4 change nothing;
// any other type is -EINVAL, as is an EB out of range or a BAD channel.
int brellan_mel_inject_event(brellan_mel *mel, const uint8_t event[BRELLAN_MEL_EVENT_BYTES]);

// ---- the stream on the media (map mutex held) ----
// Appends to copy `copy` (on map_eb[copy]) what it has not seen, starting
// at its cursor's page; `page_buffer` (page_bytes) may be NULL. On error
// the cursor stays, so that the caller rewrites the copy. -ENOSPC when the
// stream would run past the EB's last page.
int brellan_mel_append(brellan_mel *mel, uint32_t copy, uint8_t *page_buffer);
// Forgets what copy `copy` holds: its next append writes every entity from
// page 1 (after the map has erased and rewritten the copy's EB).
void brellan_mel_rewind(brellan_mel *mel, uint32_t copy);
// Loads the stream of EB `eb` into the (empty) store, applying every
// class-1 entity; *next_page gets the page after the last one used. The
// entity count, or -EIO-class read errors, -EINVAL for an impossible
// entity, -ENOMEM.
int brellan_mel_load(brellan_mel *mel, uint16_t eb, uint32_t *next_page);
// The entity count recorded by the last page marker of EB `eb`'s stream
// and the page after it (1 and 0 when nothing is written). -EIO on a read
// error, -EBADMSG when the last written page does not end in a marker.
int brellan_mel_find_tail(brellan_mel *mel, uint16_t eb, uint32_t *count, uint32_t *next_page);
// After a load from copy `copy`: every entity is on that copy, whose next
// append starts at `next_page`.
void brellan_mel_mark_written(brellan_mel *mel, uint32_t copy, uint32_t next_page);

// ---- export (takes the map mutex) ----
struct brellan_mel_export_info {
  uint32_t program_time;  // day stamp of copy 0's image
  const char *serial;     // up to 128 characters
};
// Writes the export record to the caller's memory at `user`, whose u32 at
// offset 0 is the buffer size. When it is too small the u32 gets the
// size needed plus 4,096 and the answer is -ENOSPC; -EFAULT when a copy
// fails.
int brellan_mel_export(brellan_mel *mel, void *user, const brellan_mel_export_info *info);
