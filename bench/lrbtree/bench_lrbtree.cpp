// Replays recorded extent-map traces on the range tree (through the metadata
// tree front, semaphore included), on std::map and on absl::btree_map, all
// with the same extent semantics (new data replaces old, neighbours are
// trimmed or split, every replaced piece is released, enumeration merges
// pieces that continue each other in one erase block), and checks that the
// three final maps are equal.
//
//   bench_lrbtree            full traces over 2^26 sectors
//   bench_lrbtree --quick    short traces, a self-check for CI
#include <benchmark/benchmark.h>

#include <absl/container/btree_map.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_obj.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "platform/klog.h"

namespace {

// ---- traces ----

enum OpKind : uint8_t { WRITE, TRIM, READ };
// len and lba both count sectors. The traces build Op by position, so the length comes before the
// start in every initializer.
struct Op {
  OpKind kind;
  uint32_t len;
  uint64_t lba;
};
struct Phase {
  std::string name;
  std::vector<Op> ops;
};

struct Config {
  uint64_t sectors;
  uint64_t ops;
};

std::vector<Phase> make_traces(const Config &c, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Phase> ph;
  Phase fill{"seq-fill", {}};
  // Covers the whole address space in order, so the later phases start on a fully mapped range and
  // their writes replace existing data. The full run makes 2^26 / 8 = 8,388,608 writes here.
  for (uint64_t k = 0; k < c.sectors; k += 8) fill.ops.push_back({WRITE, 8, k});
  ph.push_back(std::move(fill));
  Phase rnd{"rand-8", {}};
  // Starts are not aligned to 8, so a write usually lands across old extents and trims or splits
  // them. The modulus keeps the end of the write inside the address space.
  for (uint64_t i = 0; i < c.ops; i++) rnd.ops.push_back({WRITE, 8, rng() % (c.sectors - 8)});
  ph.push_back(std::move(rnd));
  // Zipf (s = 0.99) over 8-sector slots, by inverse transform on a table.
  Phase zipf{"zipf-8", {}};
  {
    const uint64_t slots = c.sectors / 8;
    const uint64_t ranks = std::min<uint64_t>(slots, 1u << 20);
    std::vector<double> cdf(ranks);
    double sum = 0;
    // The running sum is left unnormalised; the draw below is taken from [0, sum) instead, which
    // gives rank r a share proportional to 1 / (r + 1)^0.99.
    for (uint64_t r = 0; r < ranks; r++) cdf[r] = (sum += 1.0 / std::pow((double)(r + 1), 0.99));
    std::vector<uint64_t> perm(ranks);
    // Both configurations give a power of two for slots, and the multiplier is odd, so distinct
    // ranks get distinct slots and no two ranks pile up on one.
    for (uint64_t r = 0; r < ranks; r++) perm[r] = (r * 0x9E3779B97F4A7C15ull) % slots; // spread hot slots
    std::uniform_real_distribution<double> u(0, sum);
    for (uint64_t i = 0; i < c.ops; i++) {
      // The first rank whose cumulative weight reaches the draw wins. The clamp on the next line
      // covers a search that runs off the end of the table.
      uint64_t r = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
      // The extra 0 to 3 sectors make repeated writes to one hot slot overlap partly, which leaves
      // short head or tail pieces instead of clean replacements.
      zipf.ops.push_back({WRITE, 8, perm[std::min(r, ranks - 1)] * 8 + rng() % 4});
    }
  }
  ph.push_back(std::move(zipf));
  Phase mix{"mix-70r30w", {}};
  // Reads take 8 to 64 sectors (8 plus 0 to 56), so subtracting 64 from the range keeps the
  // longest one inside the address space.
  for (uint64_t i = 0; i < c.ops; i++) {
    if (rng() % 10 < 7)
      mix.ops.push_back({READ, 8 + (uint32_t)(rng() % 57), rng() % (c.sectors - 64)});
    else
      mix.ops.push_back({WRITE, 8, rng() % (c.sectors - 8)});
  }
  ph.push_back(std::move(mix));
  Phase trim{"trim-2048", {}};
  // One operation in eight is a trim aligned to 2048 sectors; the writes between them refill parts
  // of the holes.
  for (uint64_t i = 0; i < c.ops / 4; i++) {
    if (i % 8 == 7)
      trim.ops.push_back({TRIM, 2048, (rng() % (c.sectors / 2048)) * 2048});
    else
      trim.ops.push_back({WRITE, 8, rng() % (c.sectors - 8)});
  }
  ph.push_back(std::move(trim));
  return ph;
}

// ---- the log every backend writes into ----

qor_log g_log;
// Log addresses cannot simply be added to, because a run may pass the end of an EB; the log works
// out the new address. A zero advance returns the address as it is.
uint64_t adv(uint64_t a, uint64_t n) { return n ? qor_log_addr_advance(&g_log, a, n) : a; }

// Appends: every write takes the next log addresses.
struct Appender {
  uint64_t next = 16 + g_log.stride; // unit 0 of EB 1, the log's first EB
  uint64_t take(uint32_t n) {
    uint64_t a = next;
    next = adv(next, n);
    return a;
  }
};

// Enumeration result folded into a checksum.
struct Fold {
  // The multiplication after each xor makes the sum depend on the order of the pieces as well as
  // their content. Holes mix in a fixed 7 in place of an address.
  uint64_t sum = 0, pieces = 0;
  void add(bool data, uint64_t base, uint64_t len, uint64_t addr) {
    pieces++;
    sum = (sum ^ (base * 0x9E3779B97F4A7C15ull + len * 31 + (data ? addr : 7))) * 0x100000001B3ull;
  }
};

// ---- counting allocator for the standard maps ----

uint64_t g_map_bytes = 0;
// The counter is global because the maps rebind and copy their allocator freely. It measures bytes
// requested, without heap overhead, and is right for one map only while no other counted map is
// alive.
template <class T> struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  template <class U> CountingAlloc(const CountingAlloc<U> &) {}
  T *allocate(size_t n) {
    g_map_bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, size_t n) {
    g_map_bytes -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U> bool operator==(const CountingAlloc<U> &) const { return true; }
};

struct Ext {
  uint64_t addr;
  uint32_t len;
};

// The same extent semantics over an ordered map.
template <class Map> struct MapBackend {
  Map m;
  uint64_t released_pieces = 0, released_sectors = 0, mapped = 0;

  // Removes [s, e) from the map, counting each removed piece. Example: with 100+20 at address A,
  // cut(104, 112) releases 8 sectors, shortens the extent to 100+4 and adds 112+8 at A advanced by
  // 12.
  void cut(uint64_t s, uint64_t e) {
    auto it = m.upper_bound(s);
    if (it != m.begin()) {
      auto p = std::prev(it);
      // The predecessor starts at or before s and matters only if it reaches past s; one that ends
      // exactly at s stays untouched.
      if (p->first + p->second.len > s) it = p;
    }
    while (it != m.end() && it->first < e) {
      // The end and the address are copied first, since the steps below shorten or erase the entry
      // and still need the original values for the tail.
      uint64_t k = it->first, E = k + it->second.len, a = it->second.addr;
      uint64_t cs = std::max(k, s), ce = std::min(E, e);
      released_pieces++;
      released_sectors += ce - cs;
      mapped -= ce - cs;
      if (k < cs) {
        it->second.len = (uint32_t)(cs - k);
        if (ce < E) {
          m.emplace_hint(std::next(it), ce, Ext{adv(a, ce - k), (uint32_t)(E - ce)});
          // Extents never overlap, so one that reaches past e is the last to touch the range.
          // Returning here also avoids using an iterator that absl::btree_map may have invalidated
          // on insertion.
          return;
        }
        ++it;
      } else if (ce < E) {
        // The start is the key and cannot be changed in place, so a surviving tail is erased and
        // inserted again under its new start.
        Ext tail{adv(a, ce - k), (uint32_t)(E - ce)};
        it = m.erase(it);
        m.emplace_hint(it, ce, tail);
        return;
      } else {
        it = m.erase(it);
      }
    }
  }
  void write(uint64_t k, uint32_t n, uint64_t a) {
    // The cut must come first: emplace does nothing if the key exists, so an old extent starting
    // at k would otherwise survive.
    cut(k, k + n);
    m.emplace(k, Ext{a, n});
    mapped += n;
  }
  void trim(uint64_t k, uint32_t n) { cut(k, k + n); }
  // Reports [s, s + n) as data pieces and holes in ascending order. One data piece is held back in
  // the p-variables until the next extent shows whether it continues it; pnext is the unit where a
  // continuation would have to start.
  void read(uint64_t s, uint64_t n, Fold &f) const {
    const uint64_t e = s + n, stride = g_log.stride;
    auto it = m.upper_bound(s);
    if (it != m.begin()) {
      auto p = std::prev(it);
      if (p->first + p->second.len > s) it = p;
    }
    uint64_t pos = s;
    bool pend = false;
    uint64_t pb = 0, pl = 0, pa = 0, peb = 0, pnext = 0;
    auto flush = [&] {
      if (pend) f.add(true, pb, pl, pa);
      pend = false;
    };
    for (; it != m.end() && it->first < e; ++it) {
      uint64_t k = it->first, E = k + it->second.len, a = it->second.addr;
      if (k > pos) {
        // The held piece goes out before the hole, which keeps the order and stops data on both
        // sides of a hole from being merged.
        flush();
        f.add(false, pos, k - pos, 0);
        pos = k;
      }
      // The first extent may start before s, so the address is advanced by the skipped sectors;
      // the last one is clipped at e.
      uint64_t len = std::min(E, e) - pos, A = adv(a, pos - k);
      // Address 16 + eb * stride + unit is taken apart again here. Extents 0+8 at unit 0 and 8+8
      // at unit 8 of one EB become a single piece of 16, while data that goes on in the next EB
      // starts a new piece.
      if (pend && a >= 16 && (a - 16) / stride == peb && (a - 16) % stride == pnext && pos == k) {
        pl += len;
        pnext += len;
      } else {
        flush();
        pend = true;
        pb = pos;
        pl = len;
        pa = A;
        peb = (A - 16) / stride;
        pnext = (A - 16) % stride + len;
      }
      pos += len;
    }
    flush();
    // Reports the unmapped rest of the range; on an empty map this is the whole request as one
    // hole.
    if (pos < e) f.add(false, pos, e - pos, 0);
  }
  void dump(std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &out) const {
    for (const auto &kv : m) out.emplace_back(kv.first, kv.second.len, kv.second.addr);
  }
  uint64_t extents() const { return m.size(); }
  uint64_t bytes() const { return g_map_bytes; }
};

using StdMap = std::map<uint64_t, Ext, std::less<uint64_t>, CountingAlloc<std::pair<const uint64_t, Ext>>>;
using BtreeMap = absl::btree_map<uint64_t, Ext, std::less<uint64_t>, CountingAlloc<std::pair<const uint64_t, Ext>>>;

// ---- the range tree through the front ----

struct TreeBackend {
  qor_mdtree *md = nullptr;
  uint64_t released_pieces = 0, released_sectors = 0;
  static int on_release(qor_lrbtree *, void *ctx, uint64_t, uint64_t, uint32_t len, void *) {
    TreeBackend *b = (TreeBackend *)ctx;
    b->released_pieces++;
    b->released_sectors += len;
    return 0;
  }
  // Ends the process, since a backend that missed one operation could no longer be compared with
  // the others.
  static void fail(const char *what, uint64_t k, uint32_t n, int r) {
    fprintf(stderr, "bench_lrbtree: range tree %s %" PRIu64 "+%u failed: %d\n", what, k, n, r);
    exit(1);
  }
  explicit TreeBackend(uint64_t sectors) {
    if (qor_mdtree_create(&md, &g_log, sectors, sectors) || qor_mdtree_attach_roots(md)) {
      fprintf(stderr, "bench_lrbtree: cannot create the metadata tree\n");
      exit(2);
    }
    qor_mdtree_set_release(md, on_release, this);
  }
  ~TreeBackend() {
    qor_mdtree_destroy(&md);
    qor_mblk_free_all(&g_log);
  }
  void write(uint64_t k, uint32_t n, uint64_t a) {
    int r = qor_mdtree_insert_range(md, k, n, a, nullptr, nullptr);
    if (r) fail("insert", k, n, r);
  }
  void trim(uint64_t k, uint32_t n) {
    int r = qor_mdtree_update_range(md, k, n, 0, 0, nullptr, nullptr);
    if (r) fail("trim", k, n, r);
  }
  static int on_data(uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
    ((Fold *)ctx)->add(true, base, len, addr);
    return 0;
  }
  static int on_empty(uint64_t base, uint64_t len, void *ctx) {
    ((Fold *)ctx)->add(false, base, len, 0);
    return 0;
  }
  void read(uint64_t s, uint64_t n, Fold &f) const {
    static const qor_mdtree_enum_ops ops = {on_data, on_empty, nullptr};
    qor_mdtree_enumerate(md, s, n, &ops, &f, QOR_MDTREE_ENUM_MERGE);
  }
  void dump(std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &out) const {
    struct D {
      static int data(uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
        ((std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> *)ctx)->emplace_back(base, len, addr);
        return 0;
      }
    };
    static const qor_mdtree_enum_ops ops = {D::data, nullptr, nullptr};
    // No merge flag and no hole callback here: the result must list the stored extents one by one,
    // as the map backends do. The length of 2^32 exceeds both configured address spaces.
    qor_mdtree_enumerate(md, 0, 1ull << 32, &ops, &out, 0);
  }
  uint64_t extents() const { return qor_mdtree_leaf_entries(md); }
  // Counts whole nodes however full they are, plus one more per range that has statistics: 100
  // leaf and 2 index nodes count as 103.
  uint64_t bytes() const {
    uint64_t nodes = 0;
    for (uint32_t i = 0; i < md->nranges; i++)
      if (const qor_lrbtree_root_node *st = md->range[i].tree->stats) nodes += st->leaf_nodes + st->index_nodes + 1;
    return nodes * (4096 + sizeof(qor_mblk));
  }
};

// ---- replay ----

struct PhaseResult {
  std::string phase;
  uint64_t ops = 0;
  double seconds = 0, p50 = 0, p99 = 0, bytes_per_extent = 0;
  uint64_t extents = 0;
  uint64_t fold = 0;
};

struct RunResult {
  std::string backend;
  std::vector<PhaseResult> phases;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> final_map;
  uint64_t released_pieces = 0, released_sectors = 0;
};

// Runs all phases on one backend without clearing it between them, so each phase starts from the
// map the previous one left. Any type with the same operations and release counters fits.
template <class B> RunResult replay(const char *name, B &b, const std::vector<Phase> &phases) {
  RunResult rr;
  rr.backend = name;
  Appender app;
  std::vector<uint32_t> lat;
  for (const Phase &ph : phases) {
    PhaseResult pr;
    pr.phase = ph.name;
    pr.ops = ph.ops.size();
    // Sized before the clock starts, so storing a latency never allocates inside the timed loop.
    lat.assign(ph.ops.size(), 0);
    Fold fold;
    auto t0 = std::chrono::steady_clock::now();
    size_t i = 0;
    for (const Op &op : ph.ops) {
      auto s = std::chrono::steady_clock::now();
      switch (op.kind) {
      case WRITE: b.write(op.lba, op.len, app.take(op.len)); break;
      case TRIM: b.trim(op.lba, op.len); break;
      case READ: b.read(op.lba, op.len, fold); break;
      }
      auto e = std::chrono::steady_clock::now();
      // Saturates at about 4.29 seconds instead of wrapping to a small value.
      lat[i++] = (uint32_t)std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(e - s).count(), UINT32_MAX);
    }
    // Includes the two clock reads around each operation, a cost that is the same for each
    // backend.
    pr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      pr.p50 = lat[lat.size() / 2];
      // With 50,000 samples this takes index 49,500 of the sorted latencies.
      pr.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    pr.extents = b.extents();
    pr.bytes_per_extent = pr.extents ? (double)b.bytes() / (double)pr.extents : 0;
    // Stays 0 for phases without reads, so it tells backends apart only in the mixed phase.
    pr.fold = fold.sum ^ fold.pieces;
    rr.phases.push_back(pr);
  }
  b.dump(rr.final_map);
  rr.released_pieces = b.released_pieces;
  rr.released_sectors = b.released_sectors;
  return rr;
}

bool g_quick = false;
Config g_cfg;
std::vector<Phase> g_phases;
std::vector<RunResult> g_results;

template <class F> void run_backend(benchmark::State &state, const char *name, F make) {
  for (auto _ : state) {
    RunResult rr = make();
    double total = 0;
    for (const PhaseResult &p : rr.phases) {
      state.counters[p.phase + ":Mops/s"] = p.seconds > 0 ? p.ops / p.seconds / 1e6 : 0;
      state.counters[p.phase + ":p99ns"] = p.p99;
      total += p.seconds;
    }
    // Reports the sum of the phase times, which leaves out building the backend, sorting
    // latencies, dumping the map and tearing it down.
    state.SetIterationTime(total);
    g_results.push_back(std::move(rr));
  }
  (void)name;
}

void BM_lrbtree(benchmark::State &state) {
  run_backend(state, "lrbtree", [] {
    // The backend lives inside the lambda and is gone before the next benchmark starts; the result
    // keeps its own copy of the final map.
    TreeBackend b(g_cfg.sectors);
    return replay("lrbtree", b, g_phases);
  });
}
void BM_std_map(benchmark::State &state) {
  run_backend(state, "std::map", [] {
    MapBackend<StdMap> b;
    return replay("std::map", b, g_phases);
  });
}
void BM_btree_map(benchmark::State &state) {
  run_backend(state, "absl::btree_map", [] {
    MapBackend<BtreeMap> b;
    return replay("absl::btree_map", b, g_phases);
  });
}

} // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  g_cfg = g_quick ? Config{1ull << 20, 50000} : Config{1ull << 26, 2000000};
  if (iqor_init_memory() || init_qor_obj()) {
    fprintf(stderr, "bench_lrbtree: module start failed\n");
    return 2;
  }
  qor_lrbtree_module_init();
  platform_klog_set_mirror(true);
  // 65,000 EBs of 4,096 units: room for every write of the traces.
  if (qor_log_basic_init(&g_log, "data", "bench", 1, 65000, 4096)) return 2;
  // The fixed seed gives the same traces on each run, and all backends replay this one set.
  g_phases = make_traces(g_cfg, 42);

  benchmark::Initialize(&argc, argv);
  // A single iteration adds one entry to g_results per backend, which the comparison below relies
  // on. The tree is registered first and so becomes its reference.
  benchmark::RegisterBenchmark("replay/lrbtree", BM_lrbtree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("replay/absl::btree_map", BM_btree_map)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("replay/std::map", BM_std_map)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%s traces: %" PRIu64 " sectors, %" PRIu64 " ops per random phase\n", g_quick ? "quick" : "full",
         g_cfg.sectors, g_cfg.ops);
  printf("%-16s %-11s %12s %10s %10s %12s %10s\n", "backend", "phase", "ops/s", "p50 ns", "p99 ns", "extents", "B/extent");
  for (const RunResult &r : g_results)
    for (const PhaseResult &p : r.phases)
      printf("%-16s %-11s %12.0f %10.0f %10.0f %12" PRIu64 " %10.1f\n", r.backend.c_str(), p.phase.c_str(),
             p.seconds > 0 ? p.ops / p.seconds : 0, p.p50, p.p99, p.extents, p.bytes_per_extent);
  int rc = 0;
  // A benchmark filter can leave backends out. Then nothing is compared, and only the quick run
  // treats that as a failure.
  if (g_results.size() == 3) {
    for (size_t i = 1; i < g_results.size(); i++) {
      const RunResult &a = g_results[0], &b = g_results[i];
      bool same = a.final_map == b.final_map && a.released_sectors == b.released_sectors &&
                  a.released_pieces == b.released_pieces;
      // Also compares what the reads saw during the replay, which equal final maps alone would not
      // show.
      for (size_t p = 0; p < a.phases.size(); p++) same = same && a.phases[p].fold == b.phases[p].fold;
      printf("%s vs %s: final maps %s (%zu extents), released %" PRIu64 " pieces / %" PRIu64 " sectors\n",
             a.backend.c_str(), b.backend.c_str(), same ? "equal" : "DIFFER", a.final_map.size(), a.released_pieces,
             a.released_sectors);
      if (!same) rc = 1;
    }
  } else {
    fprintf(stderr, "bench_lrbtree: %zu of 3 backends ran\n", g_results.size());
    rc = g_quick ? 1 : 0;
  }
  // Comes after all benchmarks, because the tree backend's destructor still uses the log.
  qor_log_basic_destroy(&g_log);
  cleanup_qor_obj();
  return rc;
}
