// Throughput of 4 KiB appends and reads through the request pipeline into
// the card model, beside a plain copy of the same bytes into the model's
// NAND array in the same run:
//   append/seq     4 KiB appends (8 tagged packets of 512 bytes) in log
//                  order, consecutive logical addresses;
//   append/random  the same with a random logical address per append;
//   read/seq       4 KiB tagged reads of what was appended, in order;
//   read/random    the same in a random order;
//   array/program  the bytes of one append laid straight over the pads of
//                  a page row of the model's array (NandArray::program per
//                  pad, no pipeline);
//   array/read     the same bytes read back from the array.
// Requests go through the pool, the dispatcher, the issue functions, the
// command ring, the model's engines and the worker's completion run, up to
// 32 in flight; rates count payload bytes. The summary prints each rate
// and its ratio to the array copy of the same direction.
//
//   bench_pipeline_append_read           full run
//   bench_pipeline_append_read --quick   short run; every read is compared
//                                        with what was appended, exit 1 on
//                                        a difference or a failed request
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "../../tests/e2e_pipeline/pipeline_rig.h"

namespace {

using namespace e2e;

constexpr uint32_t kUnit = 4096, kPackets = kUnit / kP, kInFlight = 32;

bool g_quick = false;
int g_bad = 0;
std::map<std::string, double> g_rate;  // MB/s by benchmark name

class Rig : public PipelineRig {
 public:
  void Customize(cardsim::Profile &p) override { p.set("nand.journal", "0"); }
  void TestBody() override {}

  struct Unit {
    uint64_t seq = 0;
    uint64_t addr = 0, end = 0;  // where the issue put its data, the append point after
    std::vector<uint8_t> data;
  };
  struct Slot {
    std::atomic<int> done{0};
    std::atomic<int> status{0};
    uint64_t addr = 0, end = 0;
  };

  static void Done(brellan_request *head, brellan_link *, uint64_t) {
    Slot &s = self_->slots_[head->cb_arg];
    s.addr = head->addr;
    s.end = head->result_addr;
    s.status.store(head->chain_status);
    s.done.store(1, std::memory_order_release);
  }

  // Runs `n` requests built by `make(i, r)` with up to kInFlight issued at
  // a time; answers the failed count.
  template <class Make>
  int Run(uint32_t n, Make make) {
    slots_ = std::vector<Slot>(n);
    uint32_t next = 0, waited = 0;
    int failed = 0;
    while (waited < n) {
      while (next < n && next - waited < kInFlight) {
        norwyn_ioctx *io = brellan_alloc_request(&e_, 1);
        if (!io) return int(n);
        brellan_request *r = io->request;
        r->callback = &Rig::Done;
        r->cb_arg = next;
        if (make(next, r) != 0) {
          failed++;
          slots_[next].done.store(1);
        }
        next++;
      }
      while (!slots_[waited].done.load(std::memory_order_acquire)) std::this_thread::yield();
      failed += slots_[waited].status.load() != 0;
      waited++;
    }
    return failed;
  }

  // Appends `units` (their data and logical addresses) and closes the
  // append point, so every page is programmed.
  int Append(std::vector<Unit> &units) {
    int failed = Run(uint32_t(units.size()), [&](uint32_t i, brellan_request *r) {
      r->type = BRELLAN_REQ_APPEND;
      r->data_kind = BRELLAN_DATA_PACKETS;
      r->packet_size = kP;
      r->packet_span = kS;
      r->length = kUnit;
      r->packet_seq = units[i].seq;
      r->opcode = kOp;
      r->flags |= REQ_PACKET_DATA;
      if (kqor_sgl_map_bytes(r->sgl, units[i].data.data(), kUnit) != 0) return -12;
      return brellan_submit_or_hold_request(r);
    });
    for (size_t i = 0; i < units.size(); i++) {
      units[i].addr = slots_[i].addr;
      units[i].end = slots_[i].end;
    }
    return failed;
  }
  int Close() {
    return Run(1, [&](uint32_t, brellan_request *r) {
      r->type = BRELLAN_REQ_CLOSE_APPEND_POINT;
      r->addr = brellan_addr_make(brellan_addr_eb(units_end_), 0);
      return brellan_submit_or_hold_request(r);
    });
  }
  // Reads the units in `order` into `out` (kUnit bytes each).
  int ReadBack(const std::vector<const Unit *> &order, std::vector<uint8_t> &out) {
    out.assign(order.size() * size_t(kUnit), 0);
    return Run(uint32_t(order.size()), [&](uint32_t i, brellan_request *r) {
      const Unit &u = *order[i];
      r->type = BRELLAN_REQ_READ;
      r->data_kind = BRELLAN_DATA_PACKETS;
      r->addr = u.addr;
      r->length = kUnit;
      r->packet_size = kP;
      r->packet_span = kS;
      r->packet_count = kPackets;
      r->eb_header_bytes = kH;
      r->packet_seq = u.seq;
      r->opcode = kOp;
      if (kqor_sgl_map_bytes(r->sgl, out.data() + size_t(i) * kUnit, kUnit) != 0) return -12;
      return brellan_submit_or_hold_request(r);
    });
  }
  // Starts a fresh EB: erased, its opener written.
  bool FreshEb(uint16_t eb) {
    if (Erase(eb) != 0) return false;
    AppendAt(eb);
    std::vector<uint8_t> opener(kH, 0xE0);
    int failed = Run(1, [&](uint32_t, brellan_request *r) {
      r->type = BRELLAN_REQ_APPEND;
      r->data_kind = BRELLAN_DATA_RAW;
      r->length = kH;
      if (kqor_sgl_map_bytes(r->sgl, opener.data(), kH) != 0) return -12;
      return brellan_submit_or_hold_request(r);
    });
    return failed == 0;
  }

  static inline Rig *self_ = nullptr;
  std::vector<Slot> slots_;
  uint64_t units_end_ = 0;
};

Rig *g_rig = nullptr;
uint16_t g_next_eb = 20;
std::vector<Rig::Unit> g_written;  // units appended and not split over two EBs

std::vector<Rig::Unit> make_units(uint32_t n, bool random_seq, uint32_t seed) {
  std::mt19937_64 rng(seed);
  static uint64_t seq = 0x1000;
  std::vector<Rig::Unit> v(n);
  for (uint32_t i = 0; i < n; i++) {
    v[i].seq = random_seq ? (rng() & 0x00FFFFFFFFFFull) * kPackets : (seq += kPackets);
    v[i].data.resize(kUnit);
    for (uint32_t k = 0; k < kUnit; k += 8) {
      const uint64_t w = rng();
      std::memcpy(v[i].data.data() + k, &w, 8);
    }
  }
  return v;
}

uint32_t batch() { return g_quick ? 64 : 256; }

void bench_append(benchmark::State &st, bool random_seq) {
  const std::string name = random_seq ? "append/random" : "append/seq";
  uint64_t bytes = 0;
  uint32_t round = 0;
  double seconds = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto units = make_units(batch(), random_seq, 7 + round++);
    // Each batch starts a fresh EB, so the array never reprograms a page.
    if (!g_rig->FreshEb(g_next_eb++)) g_bad++;
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    g_bad += g_rig->Append(units);
    g_rig->units_end_ = units.back().end;
    g_bad += g_rig->Close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += uint64_t(units.size()) * kUnit;
    st.PauseTiming();
    for (auto &u : units)
      if (brellan_addr_eb(u.addr) == brellan_addr_eb(u.end) && brellan_addr_offset(u.end) > brellan_addr_offset(u.addr))
        g_written.push_back(std::move(u));
    st.ResumeTiming();
  }
  st.SetBytesProcessed(int64_t(bytes));
  g_rate[name] = seconds > 0 ? bytes / seconds / 1e6 : 0;
}

void bench_read(benchmark::State &st, bool random_order) {
  const std::string name = random_order ? "read/random" : "read/seq";
  std::vector<const Rig::Unit *> all;
  for (const auto &u : g_written) all.push_back(&u);
  if (all.empty()) {
    st.SkipWithError("nothing appended");
    g_bad++;
    return;
  }
  std::mt19937 rng(11);
  uint64_t bytes = 0;
  double seconds = 0;
  size_t at = 0;
  std::vector<uint8_t> out;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<const Rig::Unit *> order;
    for (uint32_t i = 0; i < batch(); i++) order.push_back(random_order ? all[rng() % all.size()] : all[at++ % all.size()]);
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    g_bad += g_rig->ReadBack(order, out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += uint64_t(order.size()) * kUnit;
    st.PauseTiming();
    for (size_t i = 0; i < order.size(); i++)
      if (!std::equal(out.begin() + long(i * kUnit), out.begin() + long((i + 1) * kUnit), order[i]->data.begin())) {
        if (g_bad < 10) fprintf(stderr, "bench_pipeline_append_read: %s: unit %zu read back different\n", name.c_str(), i);
        g_bad++;
      }
    st.ResumeTiming();
  }
  st.SetBytesProcessed(int64_t(bytes));
  g_rate[name] = seconds > 0 ? bytes / seconds / 1e6 : 0;
}

// The bytes of a batch laid over the 7 data pads of page rows of spare
// blocks of the array (bank 0, parity on pad 7), as a page program lays
// them, and read back: the cost of storing them without the pipeline.
void bench_array(benchmark::State &st, bool program) {
  const std::string name = program ? "array/program" : "array/read";
  cardsim::NandArray &a = g_rig->nand_->array();
  auto units = make_units(batch(), false, 99);
  std::vector<uint8_t> all;
  for (auto &u : units) all.insert(all.end(), u.data.begin(), u.data.end());
  const uint32_t per_pad = (kPageLogical + 6) / 7;
  const uint32_t rows = uint32_t((all.size() + kPageLogical - 1) / kPageLogical);
  std::vector<std::vector<uint8_t>> lanes(8, std::vector<uint8_t>(per_pad));
  uint64_t bytes = 0;
  double seconds = 0;
  // Rows fill the last blocks of bank 0, 64 pages each, from block 127 down
  // (the pipeline's EBs stay below them).
  const uint32_t pages = a.geometry().pages;
  auto block_of = [&](uint32_t row) { return 127 - row / pages; };
  auto page_of = [&](uint32_t row) { return row % pages; };
  auto erase_all = [&] {
    for (uint32_t row = 0; row < rows; row += pages)
      for (uint32_t pad = 0; pad < 8; pad++) a.erase(0, pad, block_of(row));
  };
  auto lay = [&](uint32_t row, size_t base, size_t n) {
    std::fill(lanes[7].begin(), lanes[7].end(), 0);
    for (size_t i = 0; i < n; i++) {
      const uint8_t v = all[base + i];
      lanes[i % 7][i / 7] = v;
      lanes[7][i / 7] ^= v;
    }
    for (uint32_t pad = 0; pad < 8; pad++) a.program(0, pad, block_of(row), page_of(row), lanes[pad].data(), per_pad);
  };
  if (!program) {  // the rows the reads take
    erase_all();
    for (uint32_t row = 0; row < rows; row++)
      lay(row, size_t(row) * kPageLogical, std::min<size_t>(kPageLogical, all.size() - size_t(row) * kPageLogical));
  }
  const std::vector<uint8_t> want = all;
  for (auto _ : st) {
    if (program) {
      st.PauseTiming();
      erase_all();
      st.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t row = 0; row < rows; row++) {
      const size_t base = size_t(row) * kPageLogical;
      const size_t n = std::min<size_t>(kPageLogical, all.size() - base);
      if (program) {
        lay(row, base, n);
      } else {
        for (uint32_t pad = 0; pad < 7; pad++) a.read(0, pad, block_of(row), page_of(row), lanes[pad].data(), 0, per_pad);
        for (size_t i = 0; i < n; i++) all[base + i] = lanes[i % 7][i / 7];
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += all.size();
  }
  if (all != want) {
    fprintf(stderr, "bench_pipeline_append_read: %s: the array gave back other bytes\n", name.c_str());
    g_bad++;
  }
  st.SetBytesProcessed(int64_t(bytes));
  g_rate[name] = seconds > 0 ? bytes / seconds / 1e6 : 0;
}

void register_all() {
  const int iters = g_quick ? 4 : 32;
  benchmark::RegisterBenchmark("append/seq", [](benchmark::State &st) { bench_append(st, false); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("append/random", [](benchmark::State &st) { bench_append(st, true); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("read/seq", [](benchmark::State &st) { bench_read(st, false); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("read/random", [](benchmark::State &st) { bench_read(st, true); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("array/program", [](benchmark::State &st) { bench_array(st, true); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("array/read", [](benchmark::State &st) { bench_array(st, false); })
      ->Iterations(iters)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  benchmark::Initialize(&argc, argv);
  Rig::SetUpTestSuite();
  static Rig rig;
  Rig::self_ = &rig;
  g_rig = &rig;
  rig.SetUp();
  if (::testing::Test::HasFailure()) {
    fprintf(stderr, "bench_pipeline_append_read: the pipeline did not come up\n");
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.TearDown();
  Rig::TearDownTestSuite();
  if (::testing::Test::HasFailure()) g_bad++;

  printf("\n%-14s %10s %10s %7s\n", "", "MB/s", "array", "x");
  for (const char *n : {"append/seq", "append/random"})
    printf("%-14s %10.1f %10.1f %7.3f\n", n, g_rate[n], g_rate["array/program"],
           g_rate["array/program"] > 0 ? g_rate[n] / g_rate["array/program"] : 0);
  for (const char *n : {"read/seq", "read/random"})
    printf("%-14s %10.1f %10.1f %7.3f\n", n, g_rate[n], g_rate["array/read"],
           g_rate["array/read"] > 0 ? g_rate[n] / g_rate["array/read"] : 0);
  printf("check: %s\n", g_bad ? "FAILED" : "every request completed and every read matched");
  return g_bad ? 1 : 0;
}
