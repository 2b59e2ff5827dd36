// On-media records of the persistent parameter store.
//
// A store copy is written from its first sector: a 32-byte copy header,
// then every dictionary entry (32 bytes each, kqor_dict.h) in ascending key
// order, then zeros to the end of the last sector. The store keeps its own
// entries under client 1: the init record (first entry of a copy), the
// sector of copy 1, the entry count at the start of the save, and the end
// record under the all-ones key, which is therefore always the copy's last
// entry. A copy is valid when its init and end records carry their magics
// and the same generation. Everything is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// First sector of the store's reserved range in the device's sector space.
#define QOR_PPS_RANGE_START 0xFFFFFFFFF70000ull
#define QOR_PPS_STATE_WORD 0x00100000u
#define QOR_PPS_DICT_VERSION 0x00010000u

#define QOR_PPS_INIT_MAGIC 0x505053696E697430ull  // "0tiniSPP" in byte order
#define QOR_PPS_END_MAGIC 0x50505366696E6930ull   // "0inifSPP" in byte order

// The store's own keys (client 1).
#define QOR_PPS_KEY_INIT 0x0001000100000001ull
#define QOR_PPS_KEY_COPY1 0x0001000100000002ull
#define QOR_PPS_KEY_COUNT 0x0001000100000003ull
#define QOR_PPS_KEY_CLIENT_BASE 0x0001000200000000ull
#define QOR_PPS_KEY_END 0xFFFFFFFFFFFFFFFFull

// Layout: the default copy size is one sector more than 16 KiB's worth;
// a format hint above this many bytes sizes the copy instead.
#define QOR_PPS_COPY_DEFAULT_BYTES 16383u
#define QOR_PPS_HINT_MIN 128u
// The largest large value, in whole sectors.
#define QOR_PPS_MAX_VALUE_SECTORS 2048u
// The largest value kept inside its entry.
#define QOR_PPS_SMALL_MAX 18u

// The copy header at byte 0 of a copy.
struct qor_pps_copy_header {
  uint32_t state_word;  // QOR_PPS_STATE_WORD
  uint32_t version;     // QOR_PPS_DICT_VERSION
  uint8_t zero[24];
};
static_assert(sizeof(qor_pps_copy_header) == 32, "copy header");
static_assert(offsetof(qor_pps_copy_header, state_word) == 0, "state word");
static_assert(offsetof(qor_pps_copy_header, version) == 4, "version");
static_assert(offsetof(qor_pps_copy_header, zero) == 8, "zero");

// The value of the init and of the end record (type 2, 16 bytes).
struct qor_pps_mark_record {
  uint64_t magic;       // QOR_PPS_INIT_MAGIC or QOR_PPS_END_MAGIC
  uint64_t generation;  // of the save that wrote the copy
};
static_assert(sizeof(qor_pps_mark_record) == 16, "init/end record");
static_assert(offsetof(qor_pps_mark_record, magic) == 0, "magic");
static_assert(offsetof(qor_pps_mark_record, generation) == 8, "generation");
