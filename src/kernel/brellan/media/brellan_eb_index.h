// EB index and EB footer: the two structures the append path writes into
// every erase block so that the log scanner finds its packets without
// reading them all. This module formats them; taking buffers from the
// pipeline's pools and placing packets on the media stay with the append
// path (the write hands the index packets to a callback).
//
// EB index, in an index buffer, written as tagged packets (opcode 0xA0,
// logical addresses from 0xffffffffff7a00 up, P payload bytes each):
//   0 u8 1 | 1 u8 1 | 2-3 u16 EB | 4-7 u32 0 | 8-11 u32 capacity in entries
//   | 12-15 u32 entries | 16-19 u32 stride S | 20-23 u32 append offset at
//   start | 24-31 copy of the footer's ring entry (sequence mod 32) at start
//   | 32-33 u16 index sequence | 34-35 u16 S - P | 36-39 u32 expected
//   position | 40- u64 entries (little-endian).
// Entries: position entry 0x8C << 56 | run length << 32 | EB offset, followed
// by a packet entry for that run; packet entry opcode << 56 | logical
// address (one packet at the expected position); compressed run (n - 1) << 56
// | logical address for 2..128 packets of opcode 0x90 at the expected
// position. Every run moves the expected position on by packets x S.
//
// EB footer, T bytes, written as plain data at the EB's data end:
//   0-7 packet header {0x85, address bits 48-55, bits 32-47, bits 0-31} of
//   address 0xfffffffaf60000 + EB | 8-11 0 | 12-15 flags (bit 0: an index of
//   this EB was dropped; no further index is started) | 16-17 0 | 18-19
//   indexes written | 20-21 packets per index | 22-23 ring size 32 (set by
//   the first index write) | 24-279 ring of 32 entries {u16 sequence, u16
//   packets, u32 EB offset of the index} at (sequence mod 32) | rest 0.
//
// The calls take no lock: the append path serialises them under its issue
// lock.
#pragma once

#include <cstdint>

#define BRELLAN_EBI_OPCODE 0xA0u
#define BRELLAN_EBI_FIRST_ADDR 0xffffffffff7a00ull
#define BRELLAN_EBI_POSITION_TAG 0x8Cu
#define BRELLAN_EBI_DATA_OPCODE 0x90u
#define BRELLAN_EBI_MAX_COMPRESSED 128u
#define BRELLAN_EBI_HEADER_BYTES 40u
#define BRELLAN_EBI_BUF_RESERVE 8184u  // index buffer bytes not used for packets
#define BRELLAN_EBI_FULL_MARGIN 3u     // written once capacity - 3 entries are used

#define BRELLAN_EBF_OPCODE 0x85u
#define BRELLAN_EBF_ADDR_BASE 0xfffffffaf60000ull
#define BRELLAN_EBF_FLAG_DROPPED 0x1u
#define BRELLAN_EBF_RING 32u
#define BRELLAN_EBF_RING_OFFSET 24u
#define BRELLAN_EBF_MIN_BYTES (BRELLAN_EBF_RING_OFFSET + 8u * BRELLAN_EBF_RING)

#define BRELLAN_ADDR_MASK 0x00FFFFFFFFFFFFFFull

// Values fixed with the media format and the pipeline.
struct brellan_eb_layout {
  uint32_t index_mode;      // 0 none, 1 every packet, other: metadata packets only
  uint32_t footer_size;     // T (0: no footers and no indexes)
  uint32_t payload;         // P, index payload bytes per packet
  uint32_t stride;          // S, media bytes per packet (S - P = 8)
  uint32_t index_buf_size;  // bytes of an index buffer
};

// State of the append EB.
struct brellan_eb_media {
  const brellan_eb_layout *layout;
  const char *name;  // device name for messages
  uint32_t eb;
  uint32_t append_offset;  // the append point in the EB, kept by the append path
  uint32_t data_end;       // end of the EB's data area
  uint8_t *footer;         // the EB footer held for the EB, or none
  uint8_t *index;          // the open index, or none
};

// Receives one index packet to place at the append point.
typedef void (*brellan_eb_index_emit_fn)(void *cookie, uint8_t opcode, uint64_t laddr, const uint8_t *payload,
                                         uint32_t bytes);

// Packets per index, (index buffer size - 8184) / P (0 when none fit).
uint32_t brellan_eb_index_packets(const brellan_eb_layout *layout);
// Entries an index holds: ((packets x P - 48) >> 3) + 1 (0 when none fit).
uint32_t brellan_eb_index_capacity(const brellan_eb_layout *layout);

// After an EB is opened, with the "ebf" buffer taken for it (none: the pool
// was empty). With T = 0 nothing is held (0). With no buffer: an info
// message, no footer and no indexes in this EB (-28); the same with an error
// message for a T below 280, which cannot hold the ring (-22). Otherwise the
// buffer (T bytes) is zeroed, its packet header written and held (0).
int brellan_eb_footer_prepare(brellan_eb_media *m, uint8_t *footer);

// After an EB is opened and after every index write, with an "ebi" buffer
// (none: the pool was empty). Answers 1 when an index was started in the
// buffer, 0 when none is wanted (mode 0, no footer, or indexes dropped in
// this EB; the caller keeps the buffer). A missing buffer, or a layout in
// which no index fits, drops indexes for the EB.
int brellan_eb_index_start(brellan_eb_media *m, uint8_t *index);

// Adds the entries for `packets` packets of one opcode from EB offset
// position, first logical address laddr. 0, -28 (the index is full) or -22
// (no packets, or a run longer than 65535).
int brellan_eb_index_add_entry(uint8_t *index, uint32_t position, uint8_t opcode, uint64_t laddr, uint32_t packets);
uint32_t brellan_eb_index_entries(const uint8_t *index);

// Whether the index mode records the packet: mode 1 all of them, otherwise
// the metadata packets (brellan_eb_index_is_metadata).
bool brellan_eb_index_wanted(uint32_t index_mode, uint8_t opcode, uint64_t laddr);
bool brellan_eb_index_is_metadata(uint8_t opcode, uint64_t laddr);
// The test for kind-2 requests in the metadata-only mode.
bool brellan_eb_index_is_kind2_metadata(uint8_t opcode, uint64_t laddr);

// Adds the packets to the open index when its mode records them: 1 added,
// 0 not recorded (no open index, or not wanted), -28 / -22 as add_entry.
int brellan_eb_index_note(brellan_eb_media *m, uint32_t position, uint8_t opcode, uint64_t laddr, uint32_t packets);
// True when the open index holds capacity - 3 entries or more.
bool brellan_eb_index_needs_write(const brellan_eb_media *m);

// Writes the open index at the append point: with entries and room before
// the data end for its packets, each packet goes to emit, the append offset
// moves on, the footer's ring records it and the answer is the number of
// packets (the buffer now travels with the request that carries them).
// Otherwise 0: no entries, or no room (an index with entries is then
// dropped: footer flag bit 0); the buffer is free again. Either way the
// EB has no open index afterwards.
int brellan_eb_index_write(brellan_eb_media *m, brellan_eb_index_emit_fn emit, void *cookie);
