// The seeded workload of the crash program: a list of operations drawn from
// one seed, the same list for the same seed and sizes.
//
// Writes of 1 to 128 sectors (most of them on a hot set at the start of
// the range, so LBAs are overwritten many times), trims of 1 to 64
// sectors, atomic groups (2 to atomic_vectors vectors: writes of 1 to 16
// sectors and, one in four, trims of 1 to 32, anywhere in the range,
// overlapping one another at times), flushes, and clean detach and attach
// cycles. Every write, also inside a group, has its own generation (1, 2,
// ... in list order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash {

// One vector of an atomic group: a write (gen > 0) or a trim (gen 0).
struct workload_vec {
  uint64_t lba = 0;
  uint32_t count = 0;
  uint64_t gen = 0;
};

struct workload_op {
  enum Kind : uint8_t { write, trim, flush, cycle, atomic } kind = write;
  uint64_t lba = 0;
  uint32_t count = 0;
  uint64_t gen = 0;  // writes
  std::vector<workload_vec> vecs;  // an atomic group's vectors, in order
};

struct workload_shape {
  uint64_t lbas = 8192;     // the range written (sectors from LBA 0)
  uint64_t hot = 512;       // the hot set: LBAs [0, hot)
  uint32_t ops = 400;       // operations drawn
  uint32_t hot_percent = 70;
  uint32_t trim_percent = 8, flush_percent = 10, cycle_percent = 2;
  uint32_t atomic_percent = 4;  // atomic groups (0: none)
  uint32_t atomic_vectors = 6;  // vectors a group has at most (2 at least)
  // The groomer's high water mark this many EBs of writes below the free
  // space after the format (0: the groomer's own settings).
  double groom_pressure_ebs = 1.5;
  // The format asks for persistent trim; without it the log has the
  // fast-rescan level alone and a rescan replays its EBs from their footers.
  bool persistent_trim = true;
};

std::vector<workload_op> make_workload(uint64_t seed, const workload_shape &shape);
std::string describe(const workload_op &op);

}  // namespace crash
