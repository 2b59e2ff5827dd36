// Groom passes over EBs full of valid data, through the whole driver in
// process on a model card (the crash program's rig,
// tests/crash/crash_driver.h), beside baselines measured in the same run:
//   groom/mapped   one groom pass of an EB (asked for by the gc's request,
//                  timed until the EB is reclaimed): the copies map their
//                  slots' sectors into the appends as lists of pieces;
//   groom/copied   the same with the copies made the former way: the
//                  slots' sectors copied into a buffer of each copy's own
//                  first (the groomer without the pieces append);
//   read/seq       the same EBs' data bytes read once, in order, through
//                  the log channel's waiting read (128 KiB at a time).
// Rates count the sectors moved (or read). The two groom columns alternate
// pass by pass, so both see the same state of the card. The summary prints
// passes per second and MB/s of each, and each rate's ratio to the read.
//
//   bench_groomer           full run (14 passes of each)
//   bench_groomer --quick   short run (3 of each); every sector written
//                           must read back as written after the passes
//                           and no pass may fail, exit 1 otherwise
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../bench_card.h"
#include "crash_driver.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/qor_log.h"

namespace {

bool g_quick = false;
int g_bad = 0;
qor_device *g_dev = nullptr;
qor_groomer *g_groomer = nullptr;
uint32_t g_units = 0;     // data units of an EB
uint64_t g_sectors = 0;   // written from LBA 0
uint32_t g_next_eb = 0;   // the next EB's worth of LBAs to groom
struct Total {
  double sec = 0;
  uint64_t bytes = 0;
  uint32_t passes = 0;
};
std::map<std::string, Total> g_total;
decltype(qor_groomer_io::append_prepare_segments) g_pieces = nullptr;

// Sector `lba` as written: its LBA, then a byte of it.
void fill_sector(uint8_t *s, uint64_t lba) {
  std::memset(s, int(lba * 13 + 7), crash::kSectorBytes);
  std::memcpy(s, &lba, sizeof lba);
}

// The EB holding the middle of the next EB's worth of written LBAs, with
// its valid units; false (the benchmark stopped with an error) when every
// such EB was groomed.
bool next_full_eb(benchmark::State &st, uint16_t *eb, uint32_t *valid) {
  while (uint64_t(g_next_eb + 1) * g_units < g_sectors) {
    const uint64_t lba = uint64_t(g_next_eb++) * g_units + g_units / 2;
    qor_media_addr at{};
    if (qor_log_lookup_sector(g_dev->md, lba, &at) != 0) continue;
    const uint32_t v = __atomic_load_n(&g_dev->log.lebs.lebs[at.eb].valid_units, __ATOMIC_ACQUIRE);
    if (v < g_units * 9 / 10) continue;  // not full of valid data (the open EB, or one moved already)
    *eb = at.eb;
    *valid = v;
    return true;
  }
  st.SkipWithError("no EB full of valid data left");
  g_bad++;
  return false;
}

// One timed iteration of `name`, moving (or reading) `bytes`.
void count(benchmark::State &st, const char *name, double sec, uint64_t bytes) {
  st.SetIterationTime(sec);
  Total &t = g_total[name];
  t.sec += sec;
  t.bytes += bytes;
  t.passes++;
}

// One groom pass of a full EB, timed from the request to the reclaim.
void groom_pass(benchmark::State &st, const char *name, bool mapped) {
  qor_gc *gc = static_cast<qor_gc *>(g_dev->log.agents.ctx);
  g_groomer->io.append_prepare_segments = mapped ? g_pieces : nullptr;
  uint64_t moved = 0;
  for (auto _ : st) {
    uint16_t eb = 0;
    uint32_t valid = 0;
    if (!next_full_eb(st, &eb, &valid)) break;
    const uint64_t reclaimed = __atomic_load_n(&g_groomer->lebs_reclaimed, __ATOMIC_ACQUIRE);
    const uint64_t failed = __atomic_load_n(&g_groomer->lebs_failed, __ATOMIC_ACQUIRE);
    const auto t0 = std::chrono::steady_clock::now();
    if (g_dev->log.agents.request_groom(g_dev->log.agents.ctx, eb) != 0) {
      st.SkipWithError("the groom request was refused");
      g_bad++;
      break;
    }
    qor_gc_wake_groomer(gc);
    const auto limit = t0 + std::chrono::seconds(60);
    while (__atomic_load_n(&g_groomer->lebs_reclaimed, __ATOMIC_ACQUIRE) == reclaimed &&
           __atomic_load_n(&g_groomer->lebs_failed, __ATOMIC_ACQUIRE) == failed &&
           std::chrono::steady_clock::now() < limit)
      usleep(100);
    const auto t1 = std::chrono::steady_clock::now();
    if (__atomic_load_n(&g_groomer->lebs_reclaimed, __ATOMIC_ACQUIRE) == reclaimed) {
      fprintf(stderr, "%s: EB %u was not reclaimed\n", name, unsigned(eb));
      g_bad++;
    }
    count(st, name, std::chrono::duration<double>(t1 - t0).count(), uint64_t(valid) * crash::kSectorBytes);
    moved += uint64_t(valid) * crash::kSectorBytes;
  }
  g_groomer->io.append_prepare_segments = g_pieces;
  st.SetBytesProcessed(int64_t(moved));
}

// The data bytes of full EBs read once each, 128 KiB at a time.
void read_seq(benchmark::State &st) {
  const qor_log_channel *ch = &g_dev->log.channel;
  const qor_log_layout *ly = &g_dev->log.lebs.layout;
  std::vector<uint8_t> buf(128u << 10);
  for (auto _ : st) {
    uint16_t eb = 0;
    uint32_t valid = 0;
    if (!next_full_eb(st, &eb, &valid)) break;
    g_next_eb--;  // reading moves nothing: the EB stays for a pass
    const uint32_t bytes = g_units * ly->unit_size;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t off = 0; off < bytes; off += uint32_t(buf.size())) {
      const uint32_t n = bytes - off < buf.size() ? bytes - off : uint32_t(buf.size());
      if (ch->ops->read_eb(ch->pipe, eb, ly->opener_area + off, buf.data(), n) != 0 && g_bad++ == 0)
        fprintf(stderr, "read/seq: read of EB %u at %u failed\n", unsigned(eb), off);
    }
    count(st, "read/seq", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          uint64_t(g_units) * crash::kSectorBytes);
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  const int passes = g_quick ? 3 : 14;  // of each groom column (the card holds about 36 EBs of data)
  benchmark::Initialize(&argc, argv);
  rux_test::temp_root root("bench-groomer");
  crash::driver_rig rig;
  if (!rux_bench_card_up(rig, root, "bench_groomer", false)) return 1;
  g_dev = rig.storage_device();
  qor_gc *gc = g_dev ? static_cast<qor_gc *>(g_dev->log.agents.ctx) : nullptr;
  for (int i = 0; gc && i < 5000 && !__atomic_load_n(&gc->groomer[0], __ATOMIC_ACQUIRE); i++) usleep(2000);
  g_groomer = gc ? __atomic_load_n(&gc->groomer[0], __ATOMIC_ACQUIRE) : nullptr;
  if (!g_groomer) {
    fprintf(stderr, "bench_groomer: the attached log has no groomer\n");
    return 1;
  }
  g_pieces = g_groomer->io.append_prepare_segments;
  g_units = qor_log_eb_data_units(&g_dev->log.lebs, g_dev->log.lebs.head);
  // Sequential writes of 64 sectors (the rig's largest) over enough EBs for every pass and
  // the reads, and a margin for the EBs that are not full.
  g_sectors = uint64_t(2 * passes + 6) * g_units;
  if (g_sectors > rig.sectors() / 2) g_sectors = rig.sectors() / 2;
  std::vector<uint8_t> buf(size_t(64) * crash::kSectorBytes);
  for (uint64_t lba = 0; lba < g_sectors; lba += 64) {
    const uint32_t n = uint32_t(g_sectors - lba < 64 ? g_sectors - lba : 64);
    for (uint32_t i = 0; i < n; i++) fill_sector(buf.data() + size_t(i) * crash::kSectorBytes, lba + i);
    if (rig.write(lba, n, buf.data()) != 0) {
      fprintf(stderr, "bench_groomer: the fill failed at %llu\n", (unsigned long long)lba);
      return 1;
    }
  }
  benchmark::RegisterBenchmark("read/seq", read_seq)->Iterations(g_quick ? 2 : 8)->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Alternating passes: one of each per round.
  for (int p = 0; p < passes; p++) {
    benchmark::RegisterBenchmark("groom/copied", [](benchmark::State &st) { groom_pass(st, "groom/copied", false); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("groom/mapped", [](benchmark::State &st) { groom_pass(st, "groom/mapped", true); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Every sector reads back as written.
  uint64_t wrong = 0;
  std::vector<uint8_t> want(crash::kSectorBytes);
  for (uint64_t lba = 0; lba < g_sectors; lba += 64) {
    const uint32_t n = uint32_t(g_sectors - lba < 64 ? g_sectors - lba : 64);
    if (rig.read(lba, n, buf.data()) != 0) {
      wrong += n;
      continue;
    }
    for (uint32_t i = 0; i < n; i++) {
      fill_sector(want.data(), lba + i);
      if (std::memcmp(buf.data() + size_t(i) * crash::kSectorBytes, want.data(), crash::kSectorBytes) != 0) wrong++;
    }
  }
  if (wrong) {
    fprintf(stderr, "bench_groomer: %llu sectors do not read back as written\n", (unsigned long long)wrong);
    g_bad++;
  }
  if (g_groomer->lebs_failed) {
    fprintf(stderr, "bench_groomer: %llu groom passes failed\n", (unsigned long long)g_groomer->lebs_failed);
    g_bad++;
  }
  rig.detach();

  printf("\nEB: %u units of %u-byte sectors; %.1f MB written\n", g_units, crash::kSectorBytes,
         double(g_sectors) * crash::kSectorBytes / 1e6);
  const Total &rd = g_total["read/seq"];
  const double read_rate = rd.sec > 0 ? rd.bytes / rd.sec / 1e6 : 0;
  printf("%-14s %7s %10s %10s %8s\n", "", "passes", "passes/s", "MB/s", "x read");
  for (const char *n : {"groom/mapped", "groom/copied", "read/seq"}) {
    const Total &t = g_total[n];
    const double rate = t.sec > 0 ? t.bytes / t.sec / 1e6 : 0;
    printf("%-14s %7u %10.2f %10.1f %8.3f\n", n, t.passes, t.sec > 0 ? t.passes / t.sec : 0, rate,
           read_rate > 0 ? rate / read_rate : 0);
  }
  const Total &m = g_total["groom/mapped"], &c = g_total["groom/copied"];
  if (m.sec > 0 && c.sec > 0)
    printf("mapped against copied: %.3f of its time per MB\n", (m.sec / m.bytes) / (c.sec / c.bytes));
  printf("check: %s\n", g_bad ? "FAILED" : "every pass reclaimed its EB and every sector reads back");
  return g_bad ? 1 : 0;
}
