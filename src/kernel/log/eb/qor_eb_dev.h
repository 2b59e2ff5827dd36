// The pipeline as the EB geometry sees it: the fixed geometry words, the
// LEB map values of each bank of an EB, and the EB information rows.
//
// Contract: the geometry layer never owns the LEB map or the rows; it
// reads the map through `qor_eb_source.bank` and `.status` and reads and
// writes the row words it names below through `.row`. A null slot, or a
// slot answering "none", makes every size of that EB 0. The pipeline fills
// this record at bring-up; tests fill it with fakes.
#pragma once

#include <cstdint>

#include "kernel/log/eb/qor_eb_row.h"

#define QOR_EB_NONE 0xFFFFu

// The EB information row and its word indexes (QOR_EB_INFO_*) are
// qor_eb_row.h.

// LEB map status of an EB.
#define QOR_EB_STATUS_DATA 0
#define QOR_EB_STATUS_MAP_COPY 1
#define QOR_EB_STATUS_RETIRED 2

// One bank of an EB's LEB map record.
struct qor_eb_bank {
  uint32_t packet_bytes;  // packet bytes of one page of the bank
  uint32_t data_bytes;    // usable (raw) data bytes of one page of the bank
  uint32_t plane_mask;    // good-chip mask of the bank's first plane
  uint32_t plane_bytes;   // first-plane share of the bank's data bytes
  uint32_t header_pad;    // the pad that carries the packet header
};

struct qor_eb_source {
  void *ctx;
  // The values of `bank` of the EB's record: 0, or negative when the EB has
  // no record (the EB is then treated as having no packet space).
  int (*bank)(void *ctx, uint16_t eb, uint32_t bank, struct qor_eb_bank *out);
  // The EB's LEB map status (QOR_EB_STATUS_*), negative when it has none.
  int (*status)(void *ctx, uint16_t eb);
  // The EB's information row (QOR_EB_INFO_WORDS words), null when none.
  uint32_t *(*row)(void *ctx, uint16_t eb);
};

struct qor_eb_geometry {
  uint32_t banks;            // B, at most 8
  uint32_t planes;           // 1 or 2
  uint32_t total_pads;       // chips of one plane row of a bank
  uint32_t data_pads;        // G
  uint32_t pages_per_block;
  uint32_t reserved_tail_pages;
  uint32_t chunk_data;       // D: ECC chunk data bytes
  uint32_t chunk_raw;        // W: ECC chunk data plus parity bytes
  uint32_t eb_count;         // EBs of the pipeline
};

struct qor_eb_dev {
  struct qor_eb_geometry geo;
  struct qor_eb_source src;
};

// Media address: EB bits 0..15, page bits 16..31, byte offset bits 32..63.
static inline uint64_t qor_eb_addr(uint16_t eb, uint16_t page, uint32_t offset) {
  return (uint64_t)eb | ((uint64_t)page << 16) | ((uint64_t)offset << 32);
}
static inline uint16_t qor_eb_addr_eb(uint64_t a) { return (uint16_t)a; }
static inline uint16_t qor_eb_addr_page(uint64_t a) { return (uint16_t)(a >> 16); }
static inline uint32_t qor_eb_addr_offset(uint64_t a) { return (uint32_t)(a >> 32); }

// EB position: a byte offset within the EB's packet space.
struct qor_eb_pos {
  uint32_t offset;
  uint16_t eb;
};
