// The three records that frame a metadata checkpoint in the data log.
//
// Contract:
// - Each record starts with a packet header whose 56-bit address is a fixed
//   system address; the bytes are little-endian and zero where no field is
//   named. The layouts are checked at compile time against their offsets.
// - Start (0x87, 40 bytes): when the checkpoint began, in seconds.
//   Version (0x89, 40 bytes): the metadata version of the blocks that
//   follow (QOR_CHECKPOINT_METADATA_VERSION is the only one accepted).
//   End (0x8B, 48 bytes): the first metadata EB, the EB holding the start
//   record, and the LEB sequence number the first metadata EB must carry.
// - Between the version and the end record the log holds one metadata
//   block record (0x8A, header + 4096 bytes) per cached block.
// - The builders fill a whole record (zeroes included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/log/entry/qor_log_entry.h"

#define QOR_SYS_LBA_CHECKPOINT_START 0xfffffffffbc000ull
#define QOR_SYS_LBA_CHECKPOINT_VERSION 0xfffffffffb8000ull
#define QOR_SYS_LBA_CHECKPOINT_END 0xfffffffffb4000ull
#define QOR_CHECKPOINT_METADATA_VERSION 0xD02u

struct qor_checkpoint_start {
  struct qor_packet_header header; // 0x87
  uint32_t reserved_8;
  uint32_t time;                   // seconds when the checkpoint began
  uint8_t reserved_16[24];
};
static_assert(sizeof(qor_checkpoint_start) == 40);
static_assert(offsetof(qor_checkpoint_start, time) == 12);

struct qor_checkpoint_version {
  struct qor_packet_header header; // 0x89
  uint32_t reserved_8;
  uint32_t version;                // metadata version
  uint8_t reserved_16[24];
};
static_assert(sizeof(qor_checkpoint_version) == 40);
static_assert(offsetof(qor_checkpoint_version, version) == 12);

struct qor_checkpoint_end {
  struct qor_packet_header header; // 0x8B
  uint16_t reserved_8;
  uint16_t first_eb;               // first metadata EB
  uint16_t start_eb;               // EB of the start record
  uint16_t reserved_14;
  uint64_t first_sequence;         // LEB sequence number of the first metadata EB
  uint8_t reserved_24[24];
};
static_assert(sizeof(qor_checkpoint_end) == 48);
static_assert(offsetof(qor_checkpoint_end, first_eb) == 10);
static_assert(offsetof(qor_checkpoint_end, start_eb) == 12);
static_assert(offsetof(qor_checkpoint_end, first_sequence) == 16);
static_assert(sizeof(qor_checkpoint_end) == QOR_LOG_CHECKPOINT_END_BYTES);

void qor_checkpoint_start_build(struct qor_checkpoint_start *r, uint32_t time);
void qor_checkpoint_version_build(struct qor_checkpoint_version *r, uint32_t version);
void qor_checkpoint_end_build(struct qor_checkpoint_end *r, uint16_t first_eb, uint16_t start_eb,
                              uint64_t first_sequence);
