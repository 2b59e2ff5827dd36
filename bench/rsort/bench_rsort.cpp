// The rescan's radix sort of replayed writes (qor_rsort_sort: one counting
// pass, up to three stable scatter passes of 16-bit digits over paged
// stores) against std::stable_sort by key of the same 16-byte records in
// one vector, measured in the same run. Both must give the same order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_obj.h"
#include "kernel/log/rsort/qor_rsort.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace {

qor_log g_log;
bool g_failed = false;

// Replay records as a rescan collects them: keys of a device of 2^31
// sectors (a hot tenth gets half the writes), lengths 1-64, positions
// growing in log order, one in eight a trim.
std::vector<qor_rsort_record> make_records(uint32_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<qor_rsort_record> out(n);
  uint64_t pos = 16;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t len = 1 + (uint32_t)(rng() % 64);
    const uint64_t key = (rng() & 1) ? rng() % (1ull << 28) : rng() % (1ull << 31);
    const bool trim = rng() % 8 == 0;
    out[i].key_pos = key | (((pos >> 32) & 0xFF) << 56);
    out[i].len = len | (trim ? QOR_RSORT_TRIM : 0u);
    out[i].pos_lo = (uint32_t)pos;
    pos += trim ? 1 : len;
  }
  return out;
}

bool same(const qor_rsort_record &a, const qor_rsort_record &b) {
  return a.key_pos == b.key_pos && a.len == b.len && a.pos_lo == b.pos_lo;
}

struct Result {
  std::vector<double> seconds;
};
std::map<std::pair<std::string, uint32_t>, Result> g_results;

// Millions of records sorted per second of measured time.
void set_rate(benchmark::State &state, uint32_t n, const char *what) {
  double total = 0;
  for (double t : g_results[{what, n}].seconds) total += t;
  if (total > 0) state.counters["Mrec/s"] = (double)n * (double)g_results[{what, n}].seconds.size() / total / 1e6;
}

void BM_radix(benchmark::State &state) {
  const uint32_t n = (uint32_t)state.range(0);
  const std::vector<qor_rsort_record> in = make_records(n, n);
  std::vector<qor_rsort_record> want;
  for (auto _ : state) {
    state.PauseTiming();
    qor_rsort *s = nullptr;
    if (qor_rsort_create(&s, n, &g_log, nullptr) || qor_rsort_reserve(s, n)) {
      state.SkipWithError("rsort setup failed");
      g_failed = true;
      return;
    }
    // The records go straight into the store (a rescan appends them one
    // by one while it reads the log; that is not measured here).
    for (uint32_t i = 0; i < n; i++) *(qor_rsort_record *)qor_sparse_table_elem(s->store_a, i) = in[i];
    s->count = n;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = qor_rsort_sort(s, 0);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    g_results[{"radix", n}].seconds.push_back(sec);
    state.PauseTiming();
    if (rc) {
      state.SkipWithError("rsort sort failed");
      g_failed = true;
    } else {
      // The same order as a stable sort by key, limit marker included.
      if (want.empty()) {
        want = in;
        qor_rsort_record marker{(1ull << 32) | (0xFFull << 56), 1, 0xFFFFFFFFu};
        want.push_back(marker);
        std::stable_sort(want.begin(), want.end(), [](const qor_rsort_record &a, const qor_rsort_record &b) {
          return qor_rsort_rec_key(&a) < qor_rsort_rec_key(&b);
        });
      }
      for (uint32_t i = 0; i <= n; i++)
        if (!same(*qor_rsort_sorted(s, i), want[i])) {
          fprintf(stderr, "bench_rsort: %u records: record %u differs from std::stable_sort\n", n, i);
          g_failed = true;
          break;
        }
    }
    qor_rsort_destroy(&s);
    state.ResumeTiming();
  }
  set_rate(state, n, "radix");
}

template <bool Stable>
void BM_std(benchmark::State &state) {
  const uint32_t n = (uint32_t)state.range(0);
  const std::vector<qor_rsort_record> in = make_records(n, n);
  auto by_key = [](const qor_rsort_record &a, const qor_rsort_record &b) {
    return qor_rsort_rec_key(&a) < qor_rsort_rec_key(&b);
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<qor_rsort_record> v = in;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (Stable)
      std::stable_sort(v.begin(), v.end(), by_key);
    else
      std::sort(v.begin(), v.end(), by_key);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    g_results[{Stable ? "std::stable_sort" : "std::sort", n}].seconds.push_back(sec);
    benchmark::DoNotOptimize(v.data());
  }
  set_rate(state, n, Stable ? "std::stable_sort" : "std::sort");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = rux_bench_take_quick(&argc, argv);
  if (iqor_init_memory() || init_qor_obj()) {
    fprintf(stderr, "bench_rsort: module start failed\n");
    return 2;
  }
  platform_klog_set_mirror(true);
  if (qor_log_basic_init(&g_log, "data", "bench", 1, 1000, 4096)) return 2;

  const std::vector<uint32_t> sizes =
      quick ? std::vector<uint32_t>{100000} : std::vector<uint32_t>{1000000, 2000000, 5000000, 10000000};
  const int reps = quick ? 1 : 3;
  benchmark::Initialize(&argc, argv);
  for (uint32_t n : sizes) {
    benchmark::RegisterBenchmark("rsort/radix", BM_radix)->Arg(n)->Iterations(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rsort/std::stable_sort", BM_std<true>)->Arg(n)->Iterations(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rsort/std::sort", BM_std<false>)->Arg(n)->Iterations(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%s run: 16-byte records, median of %d\n", quick ? "quick" : "full", reps);
  printf("%10s %12s %12s %12s %14s %14s\n", "records", "radix ms", "stable ms", "sort ms", "stable/radix", "sort/radix");
  int ran = 0;
  for (uint32_t n : sizes) {
    const double r = median(g_results[{"radix", n}].seconds), s = median(g_results[{"std::stable_sort", n}].seconds),
                 u = median(g_results[{"std::sort", n}].seconds);
    if (r > 0 && s > 0) ran++;
    printf("%10u %12.1f %12.1f %12.1f %14.2f %14.2f\n", n, r * 1e3, s * 1e3, u * 1e3, r > 0 ? s / r : 0,
           r > 0 ? u / r : 0);
  }
  printf("order against std::stable_sort: %s\n", g_failed ? "DIFFERS" : "equal");
  qor_log_basic_destroy(&g_log);
  cleanup_qor_obj();
  iqor_cleanup_memory();
  if (g_failed) return 1;
  // A benchmark filter may leave sizes out; the quick check needs them all.
  return quick && ran != (int)sizes.size() ? 1 : 0;
}
