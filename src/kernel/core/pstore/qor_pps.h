// Persistent parameter store: a small key-value store on a storage
// device's reserved sectors.
//
// Values are kept in a sorted dictionary of 32-byte entries (kqor_dict.h);
// values of up to 18 bytes live in their entry, longer ones in sectors of
// the reserved range given out by the free-space map. Every change saves
// the whole dictionary into the copy not written last (two copies at the
// start of the range, C sectors apart), so an interrupted save leaves the
// other, one generation older copy valid; a start loads the newer valid
// copy, or formats an empty store when neither is valid.
//
// Guarantees:
// - a save writes every sector of a copy but the last, then a barrier, then
//   the last sector (the end record): a valid end record means the whole
//   copy is on the media;
// - after any failure of set or delete (media error, no room) the store in
//   memory is what the media holds: the old entry is put back and no sector
//   referred to by the saved copy is given out again;
// - a start checks what it reads (entry count against the copy size, copy 1
//   and every large value inside the range) and never reads past a copy;
// - a save that would not fit its copy area is refused with -28, nothing
//   written;
// - keys of the reserved client ids (0 to 5, 65,531 to 65,535), among them
//   the store's own records, cannot be set or deleted by callers.
//
// Media access goes through qor_pps_media_ops (sector reads and writes,
// a barrier), so the store runs over a storage device or over an image in
// memory. Every operation takes the store's mutex "pps_lock"; media access
// is synchronous, so callers must be able to sleep. 0 or a negative errno:
// -2 absent, -6 no store range, -8 bad copy header, -11 busy, -12 memory,
// -17 not started, -22 bad argument, -27 value too large, -28 no room.
#pragma once

#include <cstdint>

#include "kernel/core/pstore/qor_pps_space.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_dict.h"

struct qor_pps_media_ops {
  // count whole sectors from sector (absolute in the device's sector space).
  int (*read)(void *ctx, uint64_t sector, uint32_t count, void *buffer);
  int (*write)(void *ctx, uint64_t sector, uint32_t count, const void *buffer);
  // Returns once every write that completed before it is on the media.
  int (*barrier)(void *ctx);
};

struct qor_pps_media {
  const qor_pps_media_ops *ops;
  void *ctx;
  const char *name;        // device name for the log
  uint32_t sector_bytes;   // a multiple of 32, at least 512
  uint64_t range_start;    // QOR_PPS_RANGE_START on a storage device
  uint64_t range_sectors;  // 0: the device has no store
};

// The caller's key: client << 48 | group << 32 | item.
struct qor_pps_key {
  uint16_t client;
  uint16_t group;
  uint16_t reserved;
  uint16_t item;
};

struct qor_pps_info {
  uint32_t state_word;  // QOR_PPS_STATE_WORD
  uint32_t sector_bytes;
  uint32_t entries;
  uint32_t zero0;
  uint32_t small_max;  // 18
  uint32_t zero1;
};

struct qor_pps {
  uint32_t state_word;
  qor_pps_media media;
  int started;
  int last_copy;        // index of the copy written last
  uint64_t generation;  // of the next save
  uint64_t copy_sector[2];
  uint64_t copy_sectors;  // C
  qor_dict *dict;
  qor_pps_space space;
  norwyn_mutex lock;  // "pps_lock"
};

uint64_t qor_pps_key_of(const qor_pps_key *key);
int qor_pps_client_reserved(uint16_t client);

// Creates the store and loads or formats it. A media without a store range
// gives 0 and a store that is not started.
int qor_pps_start(qor_pps **pps, const qor_pps_media *media);
void qor_pps_stop(qor_pps **pps);
int qor_pps_is_started(qor_pps *pps);
// An empty store; hint_bytes above 128 sizes each copy to hold that many bytes.
int qor_pps_format(qor_pps *pps, uint32_t hint_bytes);

int qor_pps_set_value(qor_pps *pps, const qor_pps_key *key, const void *value, uint32_t length);
// -27 when the buffer is shorter than the value (value_bytes still reported).
int qor_pps_get_value(qor_pps *pps, const qor_pps_key *key, void *buffer, uint32_t length, uint32_t *value_bytes);
int qor_pps_delete_value(qor_pps *pps, const qor_pps_key *key);
int qor_pps_get_info(qor_pps *pps, qor_pps_info *info);
