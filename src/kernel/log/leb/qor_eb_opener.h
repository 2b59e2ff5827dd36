// The EB opener: the 16,584-byte record at the start of every erase block
// of a log (after the lead chunk), and the log description (`qor_log_info`)
// that the openers of one log agree on.
//
// Contract: `qor_eb_opener` is the on-media record byte for byte
// (little-endian host; offsets are checked at compile time). An opener is
// read as a whole into this struct; 0xFF in its opcode means the EB is
// erased. qor_eb_opener_fill builds one from a description for the writer
// and for tests.
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_EB_OPENER_OPCODE 0x84u
#define QOR_EB_OPENER_ERASED 0xFFu
#define QOR_EB_OPENER_VERSION 0x0500u
#define QOR_EB_OPENER_VERSION_MIN 0x0005u
#define QOR_EB_OPENER_VERSION_MAX 0x05FFu
#define QOR_EB_OPENER_ADDR_BASE 0xfffffffffe0000ull
#define QOR_EB_OPENER_NV_BYTES 16028u

struct qor_eb_opener {
  uint8_t opcode;          // 0x84
  uint8_t addr_hi;         // 0xFF: address bits 48-55
  uint16_t addr_mid;       // 0xFFFF: address bits 32-47
  uint32_t ebo_number;     // low 32 bits of 0xfffffffffe0000 + EB
  uint8_t one_8;           // 1
  uint8_t flags;           // 2, bit 0: worn
  uint16_t version;        // 0x0500 written
  uint32_t opener_area;    // of the writer
  uint32_t erase_count;
  uint32_t time_stamp;     // seconds
  uint32_t eb_under_reclaim; // u16 zero-extended, 65535 none
  uint8_t bank_values[64]; // bytes 4..67 of the EB's LEB-map record
  uint8_t zero_92[12];
  uint8_t one_104;         // 1
  uint8_t fast_rescan;
  uint16_t feature_bits;   // bit 0 persistent trim, bit 1 atomic writes
  uint32_t format_number;
  uint8_t volume_id[16];
  uint32_t sector_size;
  uint32_t footer_area;
  uint64_t capacity_sectors;
  uint32_t pps_sectors;
  uint32_t zero_148;
  uint32_t zero_152;
  uint8_t zero_156[12];
  uint8_t one_168;         // 1
  uint8_t format_flags;    // bit 0 cache format, bit 2 sparse format
  uint16_t log_id;         // 1
  uint32_t zero_172;
  uint64_t sequence;
  uint8_t zero_184[16];
  uint8_t nv_data[QOR_EB_OPENER_NV_BYTES];
  uint8_t zero_tail[356];
};

static_assert(sizeof(qor_eb_opener) == 16584, "EB opener size");
static_assert(offsetof(qor_eb_opener, ebo_number) == 4);
static_assert(offsetof(qor_eb_opener, version) == 10);
static_assert(offsetof(qor_eb_opener, erase_count) == 16);
static_assert(offsetof(qor_eb_opener, eb_under_reclaim) == 24);
static_assert(offsetof(qor_eb_opener, bank_values) == 28);
static_assert(offsetof(qor_eb_opener, one_104) == 104);
static_assert(offsetof(qor_eb_opener, fast_rescan) == 105);
static_assert(offsetof(qor_eb_opener, feature_bits) == 106);
static_assert(offsetof(qor_eb_opener, format_number) == 108);
static_assert(offsetof(qor_eb_opener, volume_id) == 112);
static_assert(offsetof(qor_eb_opener, sector_size) == 128);
static_assert(offsetof(qor_eb_opener, footer_area) == 132);
static_assert(offsetof(qor_eb_opener, capacity_sectors) == 136);
static_assert(offsetof(qor_eb_opener, pps_sectors) == 144);
static_assert(offsetof(qor_eb_opener, zero_152) == 152);
static_assert(offsetof(qor_eb_opener, one_168) == 168);
static_assert(offsetof(qor_eb_opener, format_flags) == 169);
static_assert(offsetof(qor_eb_opener, log_id) == 170);
static_assert(offsetof(qor_eb_opener, sequence) == 176);
static_assert(offsetof(qor_eb_opener, nv_data) == 200);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-media records are little-endian");

// The log description: one slot per log found on a pipeline.
struct qor_log_info {
  uint32_t fast_rescan;
  uint8_t cache_format;
  uint8_t sparse_format;
  uint16_t log_id;          // 0: slot free
  uint32_t format_number;
  uint8_t volume_id[16];
  uint32_t sector_size;
  uint64_t capacity_sectors;
  uint32_t pps_sectors;
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint32_t read_failures;   // first slot only
};

// Fills `out` as the writer does for EB `eb` (NV data left zero).
void qor_eb_opener_fill(struct qor_eb_opener *out, const struct qor_log_info *info, uint16_t eb,
                        uint64_t sequence, uint32_t erase_count, uint32_t time_stamp,
                        uint32_t opener_area, uint32_t footer_area);
