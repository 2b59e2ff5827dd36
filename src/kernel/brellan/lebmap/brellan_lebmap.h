// The LEB map of a pipeline in memory: one record per erase block saying
// which pads of each bank are good, what that leaves of a page for data,
// the EB's randomizer seed and mode, and whether the EB may hold data.
//
// Records are BRELLAN_LEBMAP_WORDS u32 words in the layout the NAND channel
// reads (brellan/nand/brellan_nand.h): seed, the good-pad masks per bank
// and plane, header pad, data-pad mask, base mask, status and flags, data,
// packet and per-plane bytes. Accessors answer 0 (or none) for an EB not
// below the EB count and never read past the table.
//
// The map talks to the media only through brellan_lebmap_media_ops and to
// the media event log's stream only through brellan_lebmap_mel_ops (both
// installed by the pipeline; a missing event-log table is an empty stream).
//
// Reset and clear forget where the copies are; both are refused with
// -EBUSY while the media ops report a log or client attached, so retired
// media never goes back to service under a running log. Every change of
// the map's copies runs under the map mutex "qor_iemh".
#pragma once

#include <cstdint>

#include "kernel/brellan/media/brellan_randomizer.h"
#include "kernel/brellan/media/qor_soft_ecc.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_LEBMAP_RECORD_WORDS 74u
#define BRELLAN_LEBMAP_MAX_BANKS 8u
#define BRELLAN_LEBMAP_NO_EB 0xFFFFu
#define BRELLAN_LEBMAP_SEARCH_EBS 100u
#define BRELLAN_LEBMAP_MAX_PADS 32u

// Record words.
#define BRELLAN_LEBMAP_W_SEED 0u
#define BRELLAN_LEBMAP_W_MASK(b, p) (1u + (p) + 2u * (b))
#define BRELLAN_LEBMAP_W_HEADER_PAD(b) (17u + (b))
#define BRELLAN_LEBMAP_W_DATA_PADS(b) (25u + (b))
#define BRELLAN_LEBMAP_W_BASE(b) (33u + (b))
#define BRELLAN_LEBMAP_W_STATUS 41u  // byte 0 status, byte 1 flags
#define BRELLAN_LEBMAP_W_DATA_BYTES(b) (42u + (b))
#define BRELLAN_LEBMAP_W_PACKET_BYTES(b) (50u + (b))
#define BRELLAN_LEBMAP_W_PLANE_BYTES(b, p) (58u + 2u * (b) + (p))

// EB status.
#define BRELLAN_EB_USABLE 0u
#define BRELLAN_EB_MAP_COPY 1u
#define BRELLAN_EB_RETIRED 2u

// Record flags.
#define BRELLAN_LEBMAP_F_HEADER_BAD 0x1u
#define BRELLAN_LEBMAP_F_RAND_MODE1 0x2u
#define BRELLAN_LEBMAP_F_RAND_MODE2 0x4u

// The pipeline's geometry as the map needs it.
struct brellan_lebmap_geom {
  uint32_t eb_count;        // N
  uint32_t banks;           // at most 8
  uint32_t planes;          // 1 or 2
  uint32_t pads;            // P, pads per bank-plane, at most 32
  uint32_t data_pads;       // D
  uint32_t header_pads;     // H, 0 or 1
  uint32_t pad_page_bytes;  // B, raw bytes per pad and page
  uint32_t chunk_media;     // R, ECC chunk size on the media
  uint32_t chunk_data;      // C, its data bytes (also the EB header chunk)
  uint32_t align;           // A, page-byte alignment
  uint32_t min_good_pads;   // K
  uint32_t pages_per_eb;
  uint32_t worn_pages;      // page count of a worn EB (0: as pages_per_eb)
  uint32_t health_reserve;  // basis points
  uint32_t split_mode;      // 1 merge, 2 split (see the media probe)
  uint32_t ecc_bypass;      // the driver runs in ECC bypass mode
  uint32_t extra[2];        // stored, not interpreted
};

struct brellan_lebmap;

// Media access of the map (the pipeline's synchronous requests).
struct brellan_lebmap_media_ops {
  void *ctx;
  // Reads len bytes at (eb, page, offset); 0 or negative (-1024
  // uncorrectable, -1025 corrected with bit-map, -1030 channel failed).
  int (*read)(void *ctx, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len);
  // The same for pages a copy was written to (the copy page once its EB's
  // header decoded, the read-back of a programmed page): retried, and
  // marked as the map's own read, so that a die rebuilt on a map EB
  // reaches the event log. Optional: read.
  int (*read_written)(void *ctx, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len);
  // Programs page `page` of eb with len bytes (the page's data length).
  int (*program)(void *ctx, uint16_t eb, uint16_t page, const void *buf, uint32_t len);
  int (*erase)(void *ctx, uint16_t eb);
  // Data bytes of a page of an EB (the map's copy page must fit page 0).
  uint32_t (*page_bytes)(void *ctx, uint16_t eb, uint16_t page);
  // True while the channel is BAD; true while a log or client is attached.
  bool (*channel_bad)(void *ctx);
  bool (*attached)(void *ctx);
  // True when the EB information row marks the EB worn.
  bool (*eb_worn)(void *ctx, uint16_t eb);
  uint64_t (*wall_seconds)(void *ctx);
  // A copy could not be persisted: the log goes to reduced-write mode.
  void (*reduced_write)(void *ctx, int reason);
};

// The media event log's stream in pages 1 onward of each map EB (owned by
// the event log; null slots behave as an empty stream).
struct brellan_lebmap_mel_ops {
  void *ctx;
  // The stream's entity count (negative when unreadable) and next page.
  int (*find_tail)(void *ctx, brellan_lebmap *m, uint16_t eb, uint16_t *next_page);
  // Loads the stream of eb into memory, applying its retirements.
  int (*load)(void *ctx, brellan_lebmap *m, uint16_t eb);
  // Drops what a failed load brought in.
  void (*drop)(void *ctx, brellan_lebmap *m);
  // Appends the entities copy i has not written yet (from_start: all).
  int (*append)(void *ctx, brellan_lebmap *m, uint32_t copy, bool from_start);
  // Moves both persist cursors to the end of the entity list.
  void (*cursor_to_end)(void *ctx, brellan_lebmap *m);
  // Records the errors the log only noted so far (seen by other readers of
  // the map EBs): 1 when it recorded some, 0 when none were noted, or an
  // error. Called under the mutex before every persist and by the
  // periodic refresh.
  int (*record_noted)(void *ctx, brellan_lebmap *m);
};

struct brellan_lebmap {
  brellan_lebmap_geom g;
  uint32_t chips_per_bank;  // planes x P
  const char *name;         // device name for messages
  brellan_lebmap_media_ops media;
  brellan_lebmap_mel_ops mel;
  // Per copy: its EB (primary 0, shadow 1), next page, flags.
  uint16_t copy_eb[2];
  uint16_t next_page[2];
  uint8_t ecc_event[2];
  uint32_t valid[2];
  uint8_t *image[2];  // the copy page last written or loaded
  uint8_t *page_buf;  // lent to one operation at a time
  uint8_t *verify_buf;
  uint32_t page_buf_bytes;
  uint8_t held;
  uint8_t full_rewrite;
  uint8_t upgrade_pending;
  norwyn_mutex mutex;  // "qor_iemh"
  qor_soft_ecc *codec;  // the EB header chunk's codec
  brellan_rand_gen gen;
  const uint16_t *retire_list;  // EBs to retire at load, ends with 65535
  uint32_t (*rec)[BRELLAN_LEBMAP_RECORD_WORDS];
};

// 0, -ENOMEM or -EINVAL (geometry the map cannot describe, no codec for
// the pad count). The map starts reset.
int brellan_lebmap_alloc(brellan_lebmap **out, const brellan_lebmap_geom *g, const char *name,
                         const brellan_lebmap_media_ops *media, const brellan_lebmap_mel_ops *mel);
void brellan_lebmap_free(brellan_lebmap *m);

// Forgets the copies and returns every EB to a fresh record. -EBUSY while
// attached. _locked: the caller holds the mutex and has checked.
int brellan_lebmap_reset(brellan_lebmap *m);
void brellan_lebmap_reset_locked(brellan_lebmap *m);
// Forgets where the copies are (the records stay). -EBUSY while attached.
int brellan_lebmap_clear(brellan_lebmap *m);

// A read of pages a copy was written to (media.read_written, else read).
int brellan_lebmap_read_written(brellan_lebmap *m, uint16_t eb, uint16_t page, uint32_t offset, void *buf,
                                uint32_t len);

// Accessors.
uint32_t *brellan_lebmap_get_eb_record(brellan_lebmap *m, uint32_t eb);
// 1 for a copy's EB, 2 for an EB at or beyond the count, else the status.
uint32_t brellan_lebmap_get_eb_status(const brellan_lebmap *m, uint32_t eb);
bool brellan_lebmap_eb_is_usable(const brellan_lebmap *m, uint32_t eb);
uint32_t brellan_lebmap_count_usable(const brellan_lebmap *m, uint32_t first, uint32_t count);
void brellan_lebmap_set_status(brellan_lebmap *m, uint32_t eb, uint32_t status);
uint32_t brellan_lebmap_get_flags(const brellan_lebmap *m, uint32_t eb);
uint32_t brellan_lebmap_get_header_pad(const brellan_lebmap *m, uint32_t eb, uint32_t bank);
uint32_t brellan_lebmap_get_bank_data_bytes(const brellan_lebmap *m, uint32_t eb, uint32_t bank);
uint32_t brellan_lebmap_get_bank_packet_bytes(const brellan_lebmap *m, uint32_t eb, uint32_t bank);
uint32_t brellan_lebmap_get_bank_plane_bytes(const brellan_lebmap *m, uint32_t eb, uint32_t bank);
uint32_t brellan_lebmap_get_bank_plane_mask(const brellan_lebmap *m, uint32_t eb, uint32_t bank);
uint32_t brellan_lebmap_get_page_data_bytes(const brellan_lebmap *m, uint32_t eb);
uint32_t brellan_lebmap_get_page_packet_bytes(const brellan_lebmap *m, uint32_t eb);
// 0 with the health percentage (0..100), -ENOENT without EBs.
int brellan_lebmap_health_percent(const brellan_lebmap *m, uint32_t *percent);

// Bank layout of record `rec` (of eb) from its plane masks.
void brellan_lebmap_compute_bank_layout(brellan_lebmap *m, uint32_t bank, uint32_t eb, uint32_t *rec);
// Every plane mask back to the base mask, layouts recomputed.
void brellan_lebmap_reset_eb_stats(brellan_lebmap *m, uint32_t eb);
// floor(v / u) x u stepped down by u to a multiple of w; 0 when not above u.
uint32_t brellan_align_down_common(uint32_t v, uint32_t u, uint32_t w);
// The plane masks an erase note carried for eb (record bytes 4-67: a u32
// per bank and plane, the masks the EB had when its erase began) put back
// into its record, each limited to the pads its base mask still holds (a
// pad retired since then stays out), and every bank's layout recomputed.
// Banks and planes beyond the geometry, and an EB not below the count, are
// left alone.
void brellan_lebmap_restore_plane_masks(brellan_lebmap *m, uint32_t eb, const uint8_t values[64]);
// eb was erased again (an erase a power loss had cut short): its header
// flag is cleared (the header that could not be read is gone) and its error
// statistics reset, as after any erase.
void brellan_lebmap_eb_reerased(brellan_lebmap *m, uint32_t eb);
// True when some bank of eb keeps no more than K good pads in its base mask.
bool brellan_lebmap_eb_exhausted(const brellan_lebmap *m, uint32_t eb);
