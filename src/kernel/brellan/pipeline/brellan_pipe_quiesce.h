// Quiesce of a pipeline: serve it until nothing is outstanding, then drop
// what the depacketizer still has to discard of the last NAND read.
//
// brellan_quiesce_drop_words gives the depacketizer drop commands for D
// pending bytes with an 8-byte unit S (0, 1 or 2 words): D <= 4095 one
// word ((D & 0xFFF) / S) << 18 | 0x10000003 | 8; a multiple of 4,096 one
// word (4096 / S) << 18 | 0x10000003 | ((D >> 9) & ~7); otherwise both,
// the 4 KiB form first.
//
// brellan_pipeline_quiesce: while the channel is not BAD and requests are
// outstanding, sleep 1 ms and serve the pipeline once; after `rounds` (800)
// it answers the service result without the drop. Then the drop words go
// to the command ring through `drop` (under the issue lock, with the
// flush-record padding and doorbell; card management's part) and the
// answer is 0 or the drop's result.
#pragma once

#include <cstdint>

#define BRELLAN_QUIESCE_ROUNDS 800u
#define BRELLAN_DEPKT_DROP_BASE 0x10000003u

uint32_t brellan_quiesce_drop_words(uint32_t pending, uint32_t unit, uint32_t out[2]);

struct brellan_quiesce_ops {
  void *ctx;
  bool (*channel_bad)(void *ctx);
  bool (*busy)(void *ctx);     // requests outstanding, or the retry and hold queues not empty
  int (*service)(void *ctx);  // one pass of the service routine
  void (*sleep_ms)(void *ctx, uint32_t ms);
  // Writes the drop words of the pending discard and drains (issue lock held inside).
  int (*drop)(void *ctx);
};

int brellan_pipeline_quiesce(const brellan_quiesce_ops *o, uint32_t rounds);
