// Media written by the older generation of the software: recognising it,
// salvaging what must survive a re-format (the chips to replace per erase
// block, the erase counts, the usage record), and the chip-replacement
// events that carry the chip table into a new LEB map.
//
// Old erase-block header (EB page 0, 248 bytes as read): the randomized
// layout starts with u64 S and u64 M = (S == 0 ? 0 : ~S) ^
// BRELLAN_UPGRADE_HEADER_CHECK and keeps its fields from byte 64, which
// are scrambled with S | 0x8000; the plain layout lacks those 64 bytes and
// is moved up by 64 when read, so both share the offsets below. Old LEB
// map header at byte 64 (randomized) or 0 (plain). The old event stream
// fills pages 1.. of the old map EB with {u32 type, u32 length, body}
// entities; its replacement actions name the chips to replace.
//
// Contract:
// - Every read goes through brellan_upgrade_media; page 0 is read as
//   stored and descrambled here (brellan_upgrade_old_read), pages 1.. are
//   read by the media with the EB's seed applied.
// - brellan_upgrade_find_old_leb_map: 0 when `eb` holds an old LEB map
//   (sets old_map_found, the revision and the map EB; *seed gets the
//   randomized header's seed | 0x8000 or 0), -EINVAL when not, or the
//   read error.
// - brellan_upgrade_process_old_leb_map: 0 with the old chip table built,
//   else -ENOMEM, -EINVAL (bad stream or a chip above 480 named), -EFAULT
//   or the read error, and no chip table. A row marks chips 0..479 only,
//   and only EBs below the EB count; an entry's count never makes the walk
//   read past its entity.
// - brellan_upgrade_retrieve_old_nv_data: scans the usable EBs' headers,
//   fills `erase_counts` (eb_count entries: each usable EB's old count,
//   the data EBs' average where none was found; others left as they are)
//   and answers 0 with the newest valid usage record's nine values, -2
//   when there is none (or its version is unusable), -ENOMEM.
// - Media of the weak 11-bit code: the first old read probes page 0's
//   first 240 bytes; when they decode as a codeword of that code and are
//   not all 0xFF, the media is taken as such (media_state BCH11, "Upgrade:
//   Detected 11bit ECC media via probe of EB %u."), else as readable with
//   the current ECC. On such media page 0 is read as two corrected
//   codewords (at most 448 bytes per old read; a codeword that does not
//   decode fails the read with -EIO) and the old map's pages as corrected
//   codewords compacted to their 224 data bytes (one that does not decode
//   ends the recovery with -EFAULT). Those pages are read in raw mode
//   (media.enter_raw before the first, media.leave_raw after the last):
//   the page sizes (and the page buffer) are taken once raw mode is
//   entered, so each page is read whole at the raw size; raw mode is
//   always left, whatever the page walk gave; a failed enter ends the
//   recovery with its error (no page read).
// - brellan_upgrade_chip_events calls `emit` once per EB whose row has a
//   chip marked, with a chip-replacement event in the control device's
//   1,016-byte form (kind 5, labels "upgrade" / "preserved"); the first
//   error of emit is answered after every EB was tried.
// - brellan_upgrade_free drops the chip table; brellan_upgrade_release
//   drops it and the codec. No call takes a lock: the caller serialises
//   them (the pipeline's start and its format do).
#pragma once

#include <cstdint>

struct qor_soft_ecc;

#define BRELLAN_UPGRADE_CHIPS 480u
#define BRELLAN_UPGRADE_ROW_WORDS 15u
#define BRELLAN_UPGRADE_HEADER_BYTES 248u
#define BRELLAN_UPGRADE_PREFIX_BYTES 64u
// The older format's check constant of the randomized EB header.
#define BRELLAN_UPGRADE_HEADER_CHECK 0x5EEDC0DE0DDB10C5ull
#define BRELLAN_UPGRADE_MAP_MAGIC 0x0123456789ABCDEFull
#define BRELLAN_UPGRADE_MAP_MAGIC2 0x5AA54B6C47215AA5ull
#define BRELLAN_UPGRADE_MAP_PLAIN_BYTES 288u
#define BRELLAN_UPGRADE_MAP_RANDOMIZED_BYTES 352u
#define BRELLAN_UPGRADE_STREAM_END 0xFFFFFFFFu
#define BRELLAN_UPGRADE_PAGE_END 0x03002121u
#define BRELLAN_UPGRADE_ENTITY_MAX 2048u
#define BRELLAN_UPGRADE_DATA_EB 20u
#define BRELLAN_UPGRADE_UNKNOWN_COUNT 0xFFFFFFFFu
#define BRELLAN_UPGRADE_NO_CHIP 0xFFFFu
#define BRELLAN_UPGRADE_EVENT_BYTES 1016u
#define BRELLAN_UPGRADE_EVENT_KIND 5u
// Codewords of the weak 11-bit code of the oldest media.
#define BRELLAN_UPGRADE_CODEWORD_BYTES 240u
#define BRELLAN_UPGRADE_CODEWORD_DATA 224u

// Field offsets in the 248 bytes of an old header (randomized layout).
#define BRELLAN_UPGRADE_H_TYPE 64u
#define BRELLAN_UPGRADE_H_VERSION 66u
#define BRELLAN_UPGRADE_H_EB 68u
#define BRELLAN_UPGRADE_H_FEATURES 72u
#define BRELLAN_UPGRADE_H_ERASES 76u
#define BRELLAN_UPGRADE_H_USAGE 154u

// The media of the pipeline as the upgrade reads it.
struct brellan_upgrade_media {
  void *ctx;
  // Bytes [offset, offset + len) of page 0 of eb, as stored.
  int (*read_page0)(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len);
  // A whole page (page_bytes) of eb, descrambled with `seed` (0: none).
  int (*read_page)(void *ctx, uint16_t eb, uint16_t page, uint32_t seed, void *buf, uint32_t len);
  uint32_t (*page_bytes)(void *ctx, uint16_t eb, uint16_t page);
  bool (*eb_usable)(void *ctx, uint16_t eb);
  // Raw mode around the old map's recovery on media of the 11-bit code
  // (may be absent: the reads then deliver the codewords as they are).
  // enter_raw: 0 with the pages of `eb` at the raw size (page_bytes: the
  // whole raw row) and read_page delivering their stored bytes uncorrected
  // and unscrambled, or an error; leave_raw ends it (the card's reset and
  // the channel's restart, which programs the controller and lays the
  // pages out as a fresh bring-up does), also after a failed enter.
  int (*enter_raw)(void *ctx, uint16_t eb);
  void (*leave_raw)(void *ctx);
};

struct brellan_upgrade_geom {
  uint32_t eb_count;
  uint32_t pages_per_eb;
  uint32_t banks;
  uint32_t planes;
  uint32_t pads;  // total pads of a bank-plane
};

// The old usage record's values, in the order the usage record keeps them.
struct brellan_upgrade_nv {
  uint64_t origin, update, phys_written, logical_written, phys_read, logical_read;
  uint64_t attach_seconds, target_time, first_use;
};

// What the probe of the first old read found: not probed yet, media the
// current ECC reads, media of the weak 11-bit code.
enum brellan_upgrade_media_state {
  BRELLAN_UPGRADE_MEDIA_UNKNOWN = 0,
  BRELLAN_UPGRADE_MEDIA_CURRENT = 1,
  BRELLAN_UPGRADE_MEDIA_BCH11 = 2,
};

struct brellan_upgrade {
  const char *name;  // device name for messages
  brellan_upgrade_geom g;
  brellan_upgrade_media media;
  uint32_t media_state;    // brellan_upgrade_media_state; only ever moves up
  qor_soft_ecc *old_ecc;   // the 11-bit code's codec (made at the probe), or null
  uint8_t old_map_found;
  uint8_t old_nv_found;
  uint16_t old_map_eb;
  uint32_t old_map_revision;
  uint32_t (*chips)[BRELLAN_UPGRADE_ROW_WORDS];  // g.eb_count rows, or null
  brellan_upgrade_nv nv;  // the old usage record's values, when old_nv_found
  // Raw mode on the pipeline: entered, and the module's ECC bypass setting
  // as it was before it.
  uint8_t raw_entered;
  int raw_saved_bypass;
};


// Reads `len` bytes from the start of page 0 of `eb`; bytes `stored` ..
// len - 1 are descrambled with `seed` when it is not 0.
int brellan_upgrade_old_read(brellan_upgrade *u, uint16_t eb, uint32_t seed, uint8_t *buf, uint32_t len,
                             uint32_t stored);
// The key stream of the older scrambler: buf[i] ^= key byte of offset
// `from` + i under `seed` (its own inverse).
void brellan_upgrade_scramble(uint32_t seed, uint32_t from, uint8_t *buf, uint32_t len);
// The 248 header bytes of `eb` in the shared layout; *seed gets the
// randomized header's seed | 0x8000 or 0.
int brellan_upgrade_read_header(brellan_upgrade *u, uint16_t eb, uint8_t out[BRELLAN_UPGRADE_HEADER_BYTES],
                                uint32_t *seed);

int brellan_upgrade_find_old_leb_map(brellan_upgrade *u, uint16_t eb, uint32_t *seed);
int brellan_upgrade_process_old_leb_map(brellan_upgrade *u, uint16_t eb, uint32_t seed);
int brellan_upgrade_retrieve_old_nv_data(brellan_upgrade *u, uint32_t *erase_counts, brellan_upgrade_nv *out);
bool brellan_upgrade_chip_marked(const brellan_upgrade *u, uint32_t eb, uint32_t chip);
int brellan_upgrade_chip_events(brellan_upgrade *u, int (*emit)(void *ctx, const uint8_t *event), void *ctx);
void brellan_upgrade_free(brellan_upgrade *u);
void brellan_upgrade_release(brellan_upgrade *u);
