/*
 * Turns a seed and a shape into a list of operations, and an operation into text. All choices draw
 * from one generator in a fixed order, so adding or moving a draw changes the list a seed gives.
 * Plain writes and group writes share one generation counter, which keeps generations unique and
 * rising.
 */
#include "crash_workload.h"

#include <algorithm>
#include <random>

namespace crash {

std::vector<workload_op> make_workload(uint64_t seed, const workload_shape &s) {
  std::mt19937_64 rng(seed);
  // Yields 0 to n - 1; for n of 0 it yields 0 without drawing.
  auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
  std::vector<workload_op> ops;
  uint64_t gen = 0;
  for (uint32_t i = 0; i < s.ops; i++) {
    workload_op op;
    // One roll is held against running sums: with cycles at 2 and flushes at 10, a roll of 11 is a
    // flush. What the sums leave of 100 goes to writes.
    const uint64_t roll = below(100);
    if (roll < s.cycle_percent) {
      op.kind = workload_op::cycle;
    } else if (roll < s.cycle_percent + s.flush_percent) {
      op.kind = workload_op::flush;
    } else if (roll < s.cycle_percent + s.flush_percent + s.trim_percent) {
      op.kind = workload_op::trim;
      op.count = uint32_t(1 + below(64));
    } else if (roll < s.cycle_percent + s.flush_percent + s.trim_percent + s.atomic_percent) {
      op.kind = workload_op::atomic;
      const uint32_t most = s.atomic_vectors > 2 ? s.atomic_vectors : 2;
      // With most at 4, below(3) gives 0 to 2, so n is 2 to 4.
      const uint32_t n = uint32_t(2 + below(most - 1));
      for (uint32_t k = 0; k < n; k++) {
        workload_vec v;
        // A workload without trims has no trim vectors in its groups either.
        const bool trim = below(4) == 0 && s.trim_percent > 0;
        v.count = uint32_t(std::min<uint64_t>(trim ? 1 + below(32) : 1 + below(16), s.lbas));
        // Now and then right over the previous vector, so vectors of one
        // group overlap.
        if (k && below(3) == 0) v.lba = std::min(op.vecs.back().lba, s.lbas - v.count);
        else v.lba = below(s.lbas - v.count + 1);
        v.gen = trim ? 0 : ++gen;
        op.vecs.push_back(v);
      }
    } else {
      op.kind = workload_op::write;
      // Mostly short writes, some of the largest size.
      op.count = below(4) == 0 ? uint32_t(65 + below(64)) : uint32_t(1 + below(16));
      op.gen = ++gen;
    }
    if (op.count) {
      const uint64_t span = below(100) < s.hot_percent ? s.hot : s.lbas;
      // Capping count first keeps the subtraction below from wrapping: 128 sectors in a span of
      // 100 become 100, placed at LBA 0.
      op.count = uint32_t(std::min<uint64_t>(op.count, span));
      op.lba = below(span - op.count + 1);
    }
    ops.push_back(op);
  }
  return ops;
}

std::string describe(const workload_op &op) {
  switch (op.kind) {
    case workload_op::write:
      return "write " + std::to_string(op.lba) + "+" + std::to_string(op.count) + " gen " + std::to_string(op.gen);
    case workload_op::trim: return "trim " + std::to_string(op.lba) + "+" + std::to_string(op.count);
    case workload_op::flush: return "flush";
    case workload_op::atomic: {
      std::string d = "atomic";
      for (const workload_vec &v : op.vecs)
        d += (v.gen ? " write " : " trim ") + std::to_string(v.lba) + "+" + std::to_string(v.count) +
             (v.gen ? " gen " + std::to_string(v.gen) : std::string());
      return d;
    }
    default: return "detach and attach";
  }
}

}  // namespace crash
