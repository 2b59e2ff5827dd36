// The request engine's geometry in the engine and ring tests: four banks
// of a small card (16 EBs of 64 pages of 16 KiB), 1 MiB requests, a
// 256 KiB write buffer and 128 KiB transfers.
#pragma once

#include "kernel/brellan/engine/brellan_engine.h"

constexpr uint32_t kTestEngineEbs = 16, kTestEnginePages = 64, kTestEnginePageBytes = 16384;

inline brellan_req_geometry test_engine_geometry() {
  brellan_req_geometry g = {};
  g.banks = 4;
  g.sector_bytes = 8;
  g.max_request_bytes = 1u << 20;
  g.write_buffer_bytes = 256u << 10;
  g.pkt_cmd_bytes = 64u << 10;
  g.packet_stride = 520;
  g.extra_flush_pages = 1;
  g.bank_shift = 2;
  g.multiplane = 0;
  g.eb_count = kTestEngineEbs;
  g.pages_per_eb = kTestEnginePages;
  g.page_bytes = kTestEnginePageBytes;
  g.max_transfer_bytes = 128u << 10;
  g.ecc_chunk_bytes = 512;
  g.marker_params = 3;
  return g;
}
