// Parameter store dictionary: a sorted array of fixed 32-byte entries.
//
// Entries are kept in ascending key order and found by binary search. The
// array starts at one sector's worth of bytes and doubles up to 128 KiB
// (4,096 entries); a new key beyond that answers -12. An entry is its key
// and 24 payload bytes (value length, type, reserved byte, 18 value bytes);
// the same 32 bytes form one slot of a store copy on the media.
//
// A key K names a range of keys: with b the position of K's lowest set bit
// rounded down to a multiple of 16 (0 when that bit is below 16), the range
// is K .. K + 2^b - 1, so walking one client's (or one group's) keys never
// reaches the next client (group). K = 0 names every key.
//
// get, set, remove, export and clear take "dict_lock" for their duration;
// search, the iterator, info, load and dump take no lock: the store calls
// them under its own mutex, which is always taken before "dict_lock".
// Functions answer 0 or a negative errno; -22 for a missing dictionary or
// argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

// One slot, little-endian in memory and on the media.
struct qor_pps_entry {
    uint64_t key;
    uint32_t value_bytes;
    uint8_t type;      // QOR_PPS_TYPE_*
    uint8_t reserved;  // 0
    uint8_t value[18]; // small value, or (large value) its first sector then zeros
};
static_assert(sizeof(qor_pps_entry) == 32, "parameter store entry");
static_assert(offsetof(qor_pps_entry, key) == 0, "key");
static_assert(offsetof(qor_pps_entry, value_bytes) == 8, "value length");
static_assert(offsetof(qor_pps_entry, type) == 12, "type");
static_assert(offsetof(qor_pps_entry, reserved) == 13, "reserved");
static_assert(offsetof(qor_pps_entry, value) == 14, "value");

enum {
    QOR_PPS_TYPE_SMALL = 0,
    QOR_PPS_TYPE_LARGE = 1,
    QOR_PPS_TYPE_STORE = 2,
    QOR_PPS_TYPE_CLIENT = 3,
    QOR_PPS_TYPE_U64 = 4,
};

#define QOR_DICT_PAYLOAD_BYTES 24
#define QOR_DICT_VALUE_BYTES 18
#define QOR_DICT_MAX_BYTES 131072u
#define QOR_DICT_MAX_ENTRIES (QOR_DICT_MAX_BYTES / 32)
#define QOR_DICT_VERSION 0x00010000u
#define QOR_DICT_HEADER_MAGIC 0x00100000u
#define QOR_DICT_HEADER_BYTES 32
#define QOR_DICT_DEFAULT_SMALL 24

struct qor_dict {
    qor_pps_entry *entries;
    uint32_t count;
    uint32_t capacity;
    uint32_t alloc_bytes;
    uint32_t max_small;
    uint32_t sector_bytes;
    uint32_t version;
    norwyn_mutex lock;  // "dict_lock"
};

struct qor_dict_iter {
    uint64_t start;
    uint64_t end;  // inclusive
    uint32_t pos;
};

struct qor_dict_info_words {
    uint32_t version;
    uint32_t count;
    uint32_t bytes;         // count x 32
    uint32_t max_small;
    uint32_t sector_bytes;
    uint32_t sector_total;  // count x 32 rounded up to whole sectors
};

int qor_dict_create(qor_dict **dict, uint32_t max_small, uint32_t sector_bytes);
void qor_dict_destroy(qor_dict **dict);
int qor_dict_clear(qor_dict *dict);

// 1 found, 0 absent; position receives the entry's index or insertion point.
int qor_dict_search(const qor_pps_entry *entries, uint32_t count, uint64_t key, uint32_t *position);

int qor_dict_get(qor_dict *dict, uint64_t key, uint8_t *type, void *buffer, uint32_t length,
                 uint32_t *value_bytes);
int qor_dict_remove(qor_dict *dict, uint64_t key, uint8_t *type, void *buffer, uint32_t length,
                    uint32_t *value_bytes);
int qor_dict_set_entry(qor_dict *dict, uint64_t key, const void *payload, uint32_t length);
int qor_dict_set_value(qor_dict *dict, uint64_t key, uint8_t type, const void *value, uint32_t length,
                       uint32_t value_bytes);

int qor_dict_export(qor_dict *dict, void *buffer, uint32_t size, uint32_t *needed);
int qor_dict_load(qor_dict *dict, const void *buffer, uint32_t size, int with_header);
int qor_dict_info(qor_dict *dict, qor_dict_info_words *info);

// The last key of the range named by key (see above).
uint64_t qor_dict_range_end(uint64_t key);
// -2 when the range holds no (further) entry; entry points into the array
// and stays valid until the dictionary changes.
int qor_dict_iter_begin(qor_dict *dict, qor_dict_iter *it, uint64_t key, qor_pps_entry **entry);
int qor_dict_iter_next(qor_dict *dict, qor_dict_iter *it, qor_pps_entry **entry);

void qor_dict_dump(qor_dict *dict, const char *label);

// Byte order of an entry between memory and media: the same here.
void qor_dict_entry_from_media(qor_pps_entry *entry);
void qor_dict_entry_to_media(qor_pps_entry *entry);
