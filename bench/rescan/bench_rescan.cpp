// Time of the rescan at attach over the model card, beside one sequential
// read of the same pages in the same run:
//   rescan/tree    the log replayed with direct tree inserts;
//   rescan/rmap    the same through the reverse map and the bulk build;
//   rescan/rsort   the same through the sorted replay;
//   read/seq       every page of the log's EBs read once, in log order,
//                  through the same pipeline (synchronous reads of 32 pages);
//   footer/tree    the log replayed from its EB footers and indexes (the
//   footer/rmap    footer road), direct inserts and through the reverse map;
//   footer/waiting the footer road with waiting chunk reads (the channel
//                  offers no read without waiting: an EB's chains are read
//                  one after another), the baseline of footer/tree.
// The three rescan/ cases read every EB entry by entry (the page scan, the
// footers unused). The log is at the fast-rescan level: the pipeline
// writes an index of the packets of every EB and its footer. It holds sequential writes of 8 sectors (plus a pass of overwrites
// over a hot tenth) appended through the log's channel and never closed by
// a checkpoint, as after an unclean stop. Each rescan runs on a new
// pipeline over the same NAND files (not timed), with the rescan target of
// the tests. The summary prints each time and its ratio to the read.
//
//   bench_rescan           full run (the model card holds about 200 MB of
//                          packets; the log is filled to about 60 MB)
//   bench_rescan --quick   short run; every road's map is checked against
//                          what was written, exit 1 on a difference
//   bench_rescan --large   a card of 768 EBs (about 1.3 GB of packets) with
//                          two passes of sequential writes over the whole
//                          map (1 GiB of sectors) in its log
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "platform/klog.h"
#include "../../tests/rescan/rescan_card_rig.h"

namespace {

using namespace rescantest;

bool g_quick = false;
bool g_waiting_chunks = false;  // footer/waiting: no read without waiting
bool g_large = false;
int g_bad = 0;
std::map<std::string, double> g_ms;  // milliseconds by benchmark name
std::map<uint64_t, uint32_t> g_want;  // lba -> seed of the last write
uint64_t g_read_bytes = 0;
uint32_t g_footer_ebs = 0, g_fallback_ebs = 0;

class Rig : public RescanRig {
 public:
  void TestBody() override {}
  uint32_t EbCount() const override { return g_large ? 768 : RescanRig::EbCount(); }
  // A log at the fast-rescan level: the pipeline takes its layout and
  // indexes every packet (as the attach hands it to the card's pipeline).
  void Create(Stack &s) {
    s.fast_rescan = 1;
    s.Create();
    const qor_log_layout &ly = s.log.lebs.layout;
    brellan_issue_set_layout(&s_, ly.opener_area, ly.footer_area, ly.sector_size, ly.unit_size);
    s_.geo.index_buf_size = s_.layout.index_buf_size = 8184 + 4 * kSector;
    brellan_issue_set_index_mode(&s_, 1);
    if (g_waiting_chunks) const_cast<qor_log_pipe_ops *>(brellan_log_pipe_ops(&s.pipe))->read_eb_async = nullptr;
  }
};

// Removes every "--large" from argv; whether there was one.
bool take_large(int *argc, char **argv) {
  bool large = false;
  int out = 0;
  for (int i = 0; i < *argc; i++) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else
      argv[out++] = argv[i];
  }
  argv[out] = nullptr;
  *argc = out;
  return large;
}
Rig *g_rig = nullptr;

void write_log() {
  Rig::Stack a(g_rig);
  g_rig->Create(a);
  a.NewLog();
  // The quick run fills a few EBs: the first (opened by the append point
  // set at the start) and the open tail carry no footer.
  const uint64_t sectors = g_large ? kLbas : g_quick ? 12288 : 110000;
  uint32_t seed = 1;
  std::vector<LogEntry> batch;
  auto flush = [&] {
    a.Append(batch);
    for (const LogEntry &e : batch)
      for (uint32_t k = 0; k < e.len; k++) g_want[e.lba + k] = e.seed;
    batch.clear();
  };
  for (int pass = 0; pass < (g_large ? 2 : 1); pass++)
    for (uint64_t lba = 0; lba < sectors; lba += 8) {
      batch.push_back({false, lba, 8, seed++});
      if (batch.size() == 256) flush();
    }
  if (!g_large)
    for (uint64_t lba = 0; lba < sectors / 10; lba += 8) {
      batch.push_back({false, lba * 7 % sectors / 8 * 8, 8, seed++});
      if (batch.size() == 256) flush();
    }
  flush();
}

void bench_rescan(benchmark::State &st, const char *name, int64_t rmap_mib, int64_t rsort_mib,
                  qor_rebuild_road want, bool footers) {
  for (auto _ : st) {
    st.PauseTiming();
    g_rig->Restart();
    {
      Rig::Stack b(g_rig);
      g_rig->Create(b);
      b.AttachFromMedia();
      qor_rescan_target t = b.Target(0, rmap_mib, rsort_mib);
      qor_rescan_footer_road = footers ? 1 : 0;
      st.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = qor_rescan_log(&t);
      const auto t1 = std::chrono::steady_clock::now();
      st.PauseTiming();
      qor_rescan_footer_road = 1;
      g_ms[name] = std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (footers) g_footer_ebs = t.footer_ebs, g_fallback_ebs = t.fallback_ebs;
      if (rc != 0 || t.road != want || (footers && t.footer_ebs == 0) || (!footers && t.footer_ebs)) {
        fprintf(stderr, "%s: rescan answered %d on road %d (%u EBs from footers)\n", name, rc, (int)t.road,
                t.footer_ebs);
        g_bad++;
      } else if (g_quick) {
        std::map<uint64_t, uint32_t> got;
        for (auto &[base, len, addr] : b.Snap().extents)
          for (uint64_t k = 0; k < len; k++) got[base + k] = 0;
        if (got.size() != g_want.size()) {
          fprintf(stderr, "%s: %zu sectors mapped, %zu written\n", name, got.size(), g_want.size());
          g_bad++;
        }
        b.ExpectSectorsReadBack(g_want);
      }
    }
    st.ResumeTiming();
  }
}

void bench_read(benchmark::State &st) {
  for (auto _ : st) {
    st.PauseTiming();
    g_rig->Restart();
    std::vector<uint16_t> ebs;
    std::vector<uint8_t> buf(kEbBytes);
    {
      Rig::Stack b(g_rig);
      g_rig->Create(b);
      b.AttachFromMedia();
      for (uint16_t eb = b.log.lebs.head; eb != QOR_LEB_NONE; eb = b.log.lebs.lebs[eb].next) ebs.push_back(eb);
    }
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    // Reads of 32 pages, within the card's largest transfer.
    constexpr uint32_t kChunk = 32 * kPageLogical;
    for (uint16_t eb : ebs)
      for (uint32_t off = 0; off < kEbBytes; off += kChunk) {
        const uint32_t n = kEbBytes - off < kChunk ? kEbBytes - off : kChunk;
        const int rc = Rig::Stack::ReadEb(nullptr, eb, off, buf.data(), n);
        if (rc != 0) {
          if (g_bad++ == 0) fprintf(stderr, "read/seq: read of %u+%u answered %d\n", (unsigned)eb, off, rc);
        }
        bytes += n;
      }
    const auto t1 = std::chrono::steady_clock::now();
    g_ms["read/seq"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    g_read_bytes = bytes;
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  g_large = take_large(&argc, argv);
  if (getenv("RUX_BENCH_KLOG")) platform_klog_set_mirror(true);
  benchmark::Initialize(&argc, argv);
  Rig::SetUpTestSuite();
  static Rig rig;
  g_rig = &rig;
  Rig::Stack::ReadCtx() = &rig;
  rig.SetUp();
  if (::testing::Test::HasFailure()) {
    fprintf(stderr, "bench_rescan: the pipeline did not come up\n");
    return 1;
  }
  write_log();
  if (::testing::Test::HasFailure()) {
    fprintf(stderr, "bench_rescan: the log could not be written\n");
    return 1;
  }
  const int iters = 1;
  benchmark::RegisterBenchmark("rescan/tree", [](benchmark::State &st) {
    bench_rescan(st, "rescan/tree", 0, 0, QOR_REBUILD_TREE, false);
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("rescan/rmap", [](benchmark::State &st) {
    bench_rescan(st, "rescan/rmap", 3100, 0, QOR_REBUILD_RMAP, false);
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("rescan/rsort", [](benchmark::State &st) {
    bench_rescan(st, "rescan/rsort", 0, 400, QOR_REBUILD_RSORT, false);
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("footer/tree", [](benchmark::State &st) {
    bench_rescan(st, "footer/tree", 0, 0, QOR_REBUILD_TREE, true);
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("footer/rmap", [](benchmark::State &st) {
    bench_rescan(st, "footer/rmap", 3100, 0, QOR_REBUILD_RMAP, true);
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("footer/waiting", [](benchmark::State &st) {
    g_waiting_chunks = true;
    bench_rescan(st, "footer/waiting", 0, 0, QOR_REBUILD_TREE, true);
    g_waiting_chunks = false;
  })->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("read/seq", bench_read)->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.TearDown();
  Rig::TearDownTestSuite();
  if (::testing::Test::HasFailure()) g_bad++;

  printf("\nlog: %zu sectors mapped, %.1f MB of EBs read\n", g_want.size(), g_read_bytes / 1e6);
  if (g_large) printf("written: %.1f MiB of sectors (two passes over the map)\n", 2.0 * kLbas * kSector / 1048576.0);
  printf("%-14s %10s %10s %7s\n", "", "ms", "read ms", "x");
  for (const char *n : {"rescan/tree", "rescan/rmap", "rescan/rsort", "footer/tree", "footer/rmap", "footer/waiting"})
    printf("%-14s %10.1f %10.1f %7.2f\n", n, g_ms[n], g_ms["read/seq"],
           g_ms["read/seq"] > 0 ? g_ms[n] / g_ms["read/seq"] : 0);
  printf("footer road: %u EBs from their footers, %u entry by entry; against the page scan: tree %.2f, rmap %.2f\n",
         g_footer_ebs, g_fallback_ebs, g_ms["rescan/tree"] > 0 ? g_ms["footer/tree"] / g_ms["rescan/tree"] : 0,
         g_ms["rescan/rmap"] > 0 ? g_ms["footer/rmap"] / g_ms["rescan/rmap"] : 0);
  printf("chunk reads side by side against waiting ones: footer/tree %.2f of footer/waiting\n",
         g_ms["footer/waiting"] > 0 ? g_ms["footer/tree"] / g_ms["footer/waiting"] : 0);
  printf("check: %s\n", g_bad ? "FAILED" : "every road rescanned the map written");
  return g_bad ? 1 : 0;
}
