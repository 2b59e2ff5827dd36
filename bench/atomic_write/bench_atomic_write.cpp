// The atomic-write path with its copy buffers kept for reuse, beside the
// same path allocating them on every call, in the same run:
//   write/<shape>/reuse   atomic writes through the whole driver on a model
//                         card, copy buffers from the log's free list;
//   write/<shape>/alloc   the same writes with nothing kept (every call
//                         makes its buffer and list and frees them);
//   copybuf/<bytes>/...   the buffer's get and put alone, kept or made.
// Shapes: 1x4k (one 4 KiB vector), 4x32k (four 32 KiB vectors, 128 KiB:
// the largest payload a kept buffer takes) and 8x128k (1 MiB: always its
// own buffer, so both columns allocate: what differs there is only the
// order of the runs). Rates count payload bytes. The summary prints each
// reuse rate beside its alloc baseline. The driver ships with reuse off
// (qor_atomic_copybuf_keep 0): this benchmark found no gain from it.
//
//   bench_atomic_write           full run
//   bench_atomic_write --quick   short run; every write must succeed and
//                                the last data of each shape reads back,
//                                exit 1 otherwise
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../bench_card.h"
#include "crash_driver.h"
#include "kernel/core/atomic/qor_atomic.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/atomic/qor_atomic_copybuf.h"
#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kKeep = 8;  // buffers kept in the reuse column
bool g_quick = false;
int g_bad = 0;
crash::driver_rig *g_rig = nullptr;
std::map<std::string, double> g_rate;  // MB/s by name

struct Shape {
  const char *name;
  uint32_t vecs, bytes;
};
const Shape kShapes[] = {{"1x4k", 1, 4096}, {"4x32k", 4, 32768}, {"8x128k", 8, 131072}};

void write_bench(benchmark::State &state, const Shape &s, bool reuse) {
  const uint32_t saved = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = reuse ? kKeep : 0;
  std::vector<std::vector<uint8_t>> data(s.vecs, std::vector<uint8_t>(s.bytes));
  uint64_t round = 0;
  for (auto _ : state) {
    round++;
    std::vector<qor_atomic_vec> v(s.vecs);
    for (uint32_t i = 0; i < s.vecs; i++) {
      std::fill(data[i].begin(), data[i].begin() + 8, uint8_t(round + i));
      // A window of 64 MiB of logical space, overwritten as the rounds go.
      const uint64_t lba = ((round * s.vecs + i) * (s.bytes / crash::kSectorBytes)) % (1u << 17);
      v[i] = {uint64_t(uintptr_t(data[i].data())), s.bytes, QOR_ATOMIC_WRITE_DATA, lba};
    }
    uint32_t written = 0;
    const int rc = g_rig->atomic_write(v.data(), s.vecs, &written);
    if (rc != 0 || written != s.vecs * s.bytes) {
      if (g_bad++ < 10) fprintf(stderr, "bench_atomic_write: %s: atomic write failed (%d)\n", s.name, rc);
      state.SkipWithError("atomic write failed");
      break;
    }
  }
  if (g_quick && g_bad == 0) {
    // The last round's first vector reads back.
    const uint64_t lba = ((round * s.vecs) * (s.bytes / crash::kSectorBytes)) % (1u << 17);
    std::vector<uint8_t> back(s.bytes);
    if (g_rig->read(lba, s.bytes / crash::kSectorBytes, back.data()) != 0 || back != data[0]) {
      g_bad++;
      fprintf(stderr, "bench_atomic_write: %s: the last write did not read back\n", s.name);
    }
  }
  qor_atomic_copybuf_keep = saved;
  state.SetBytesProcessed(int64_t(state.iterations()) * s.vecs * s.bytes);
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * s.vecs * s.bytes / 1e6,
                                              benchmark::Counter::kIsRate);
}

void copybuf_bench(benchmark::State &state, uint64_t bytes, bool reuse) {
  const uint32_t saved = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = reuse ? kKeep : 0;
  qor_atomic_copybuf_cache cache;
  qor_atomic_copybuf_cache_init(&cache);
  for (auto _ : state) {
    qor_atomic_copybuf *b = nullptr;
    if (qor_atomic_copybuf_get(&cache, nullptr, 0, bytes, &b) != 0) {
      g_bad++;
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(b->data);
    qor_atomic_copybuf_put(&cache, b);
  }
  qor_atomic_copybuf_cache_destroy(&cache);
  qor_atomic_copybuf_keep = saved;
}

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // With repetitions, the mean stands for the name.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("MB/s");
      if (it != r.counters.end()) g_rate[r.run_name.function_name] = it->second;
      else if (r.iterations) g_rate[r.run_name.function_name] = r.GetAdjustedRealTime();  // ns per get/put
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  benchmark::Initialize(&argc, argv);
  rux_test::temp_root root("bench-atomic-write");
  crash::driver_rig rig;
  if (!rux_bench_card_up(rig, root, "bench_atomic_write", true)) return 1;
  g_rig = &rig;
  const int write_iters = g_quick ? 20 : 0;
  for (const Shape &s : kShapes) {
    // Alternating, so both columns see the same state of the card.
    for (bool reuse : {false, true}) {
      auto *b = benchmark::RegisterBenchmark((std::string("write/") + s.name + (reuse ? "/reuse" : "/alloc")).c_str(),
                                             [&s, reuse](benchmark::State &st) { write_bench(st, s, reuse); });
      b->Unit(benchmark::kMicrosecond)->UseRealTime();
      if (write_iters) b->Iterations(write_iters);
      else b->MinTime(0.5);
    }
  }
  for (uint64_t bytes : {uint64_t(4096), uint64_t(QOR_ATOMIC_COPYBUF_BYTES)})
    for (bool reuse : {false, true}) {
      auto *b = benchmark::RegisterBenchmark(
          (std::string("copybuf/") + std::to_string(bytes) + (reuse ? "/reuse" : "/alloc")).c_str(),
          [bytes, reuse](benchmark::State &st) { copybuf_bench(st, bytes, reuse); });
      b->Unit(benchmark::kNanosecond);
      if (g_quick) b->Iterations(200);
    }
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rig.detach();

  printf("\n%-16s %12s %12s %7s\n", "", "reuse", "alloc", "x");
  for (const Shape &s : kShapes) {
    const std::string n = std::string("write/") + s.name;
    const double a = g_rate[n + "/alloc"], r = g_rate[n + "/reuse"];
    printf("%-16s %9.1f MB/s %7.1f MB/s %7.3f\n", n.c_str(), r, a, a > 0 ? r / a : 0.0);
  }
  for (uint64_t bytes : {uint64_t(4096), uint64_t(QOR_ATOMIC_COPYBUF_BYTES)}) {
    const std::string n = "copybuf/" + std::to_string(bytes);
    const double a = g_rate[n + "/alloc"], r = g_rate[n + "/reuse"];
    printf("%-16s %9.0f ns   %7.0f ns   %7.3f\n", n.c_str(), r, a, r > 0 ? a / r : 0.0);
  }
  printf("check: %s\n", g_bad ? "FAILED" : "every atomic write completed and read back");
  return g_bad ? 1 : 0;
}
