// The storage device as a SCSI disk, driven through the SCSI initiator of
// the platform's mid-layer stand-in in process, beside a plain copy of the
// same bytes into the model card's NAND array in the same run:
//   seqwrite/128k/qd{1,32}   WRITE(16) of 128 KiB, in LBA order over the
//                            test region;
//   seqread/128k/qd{1,32}    READ(16) of 128 KiB in LBA order;
//   randwrite/4k/qd{1,32}    WRITE(16) of 4 KiB at random 4 KiB slots of
//                            the region (no slot twice in a phase);
//   randread/4k/qd{1,32}     READ(16) of 4 KiB at random slots;
//   array/program/<phase>    the phase's byte volume programmed page by
//                            page straight into the card's NAND array
//                            (NandArray::program, no driver);
//   array/read/<phase>       the same pages read back (NandArray::read).
// The card (profile below) is formatted and attached through its control
// device with the driver loaded in this process; up to `depth` commands are
// in flight. Latency is submit to completion, per command. The summary
// prints IOPS, MB/s, p50 and p99 latency and the ratio of each phase's MB/s
// to the array copy of the same volume and direction. The array copies run
// after the device is detached and the driver unloaded, so they never meet
// the driver's log.
//
// Every read is compared with what the region holds (each 512-byte sector
// carries its LBA and write generation), every command must end GOOD; any
// difference exits 1.
//
//   bench_scsi_disk           full run: 192 MiB region, 16,384 random ops
//   bench_scsi_disk --quick   16 MiB region, 1,024 random ops (CI check)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "abi/control/control.h"
#include "cardsim/core/card.h"
#include "cardsim/nand/nand.h"
#include "kernel/port/module/module.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "platform/klog.h"
#include "platform/scsi_initiator.h"

namespace {

using clk = std::chrono::steady_clock;

// Four banks of 32 pads: wide rows for the LEB map's copy page and a
// default capacity of about 1.7 GB; no operation journal (it would keep
// every program's payload in memory).
constexpr const char *kProfile =
    "geometry.pads_per_bank = 32\n"
    "geometry.banks = 4\n"
    "nand.journal = 0\n";
constexpr uint32_t kSector = 512;
constexpr uint32_t kAdapterWaitMs = 20000;

bool g_quick = false;
int g_bad = 0;

void bad(const char *what, const std::string &detail) {
  if (g_bad < 10) fprintf(stderr, "bench_scsi_disk: %s: %s\n", what, detail.c_str());
  g_bad++;
}

uint64_t region_bytes() { return g_quick ? (16ull << 20) : (192ull << 20); }
uint32_t random_ops() { return g_quick ? 1024 : 16384; }

// ---- the sector stamp ----
// A written sector: its LBA and generation in the first 16 bytes, then the
// filler of the generation's parity. Generation 0: never written (zeros).
std::vector<uint8_t> g_filler[2];

void stamp(uint8_t *p, uint64_t lba, uint64_t gen) {
  std::memcpy(p, &lba, 8);
  std::memcpy(p + 8, &gen, 8);
  std::memcpy(p + 16, g_filler[gen & 1].data() + 16, kSector - 16);
}

bool stamped(const uint8_t *p, uint64_t lba, uint64_t gen) {
  if (gen == 0) {
    for (uint32_t i = 0; i < kSector; i++)
      if (p[i]) return false;
    return true;
  }
  uint64_t l, g;
  std::memcpy(&l, p, 8);
  std::memcpy(&g, p + 8, 8);
  return l == lba && g == gen && std::memcmp(p + 16, g_filler[gen & 1].data() + 16, kSector - 16) == 0;
}

// ---- the driver, the card and the disk ----
struct Stack {
  std::string root;
  std::unique_ptr<cardsim::Card> card;
  bool loaded = false;
  platform_scsi_device *sdev = nullptr;
  uint64_t blocks = 0;
  uwyc_control_device *cd = nullptr;
  uint64_t gen = 0;                // last generation written
  std::vector<uint64_t> sector_gen;  // per sector of the region

  long ioctl(unsigned long code, void *arg) { return rux_dev_ioctl(cd->fd, code, arg); }
  bool state(uint32_t kind, uint32_t st) {
    norwyn_ioctl_state_t s = {};
    return ioctl(NORWYN_IOCTL_GET_STATE, &s) == 0 && s.client_kind == kind && s.client_state == st;
  }
  bool wait_state(uint32_t kind, uint32_t st, int seconds) {
    const auto end = clk::now() + std::chrono::seconds(seconds);
    while (clk::now() < end) {
      if (state(kind, st)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string up() {
    char tmpl[] = "/tmp/bench-scsi-disk.XXXXXX";
    if (!mkdtemp(tmpl)) return "cannot make a temporary root";
    root = tmpl;
    setenv("HALVORIA_ROOT", root.c_str(), 1);
    cardsim::Profile p = cardsim::Profile::defaults(0);
    std::string err;
    if (!p.parse(kProfile, &err)) return "profile: " + err;
    const std::string dir = root + "/cards/0";
    mkdir((root + "/cards").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    card = cardsim::Card::create(p, dir, 0);
    if (!card || !card->plug()) return "the model card did not plug";
    int rc = init_module();
    if (rc) return "init_module: " + std::to_string(rc);
    loaded = true;
    int reason = 0;
    cd = uwyc_open_control_device("/dev/wyc0", &reason);
    if (!cd) return "cannot open /dev/wyc0: " + std::to_string(reason);
    // Format to the default capacity, then attach.
    norwyn_ioctl_capacity_t cap = {};
    cap.sector_size = kSector;
    if (ioctl(NORWYN_IOCTL_GET_CAPACITY, &cap) != 0) return "capacity query failed";
    norwyn_ioctl_format_t f = {};
    f.capacity_sectors = cap.default_format_bytes / kSector;
    f.eb_index_type = 1;
    f.cache_format = 1;
    f.sparse_format = 1;
    for (int i = 0; i < 16; i++) f.volume_id[i] = uint8_t(0x40 + i);
    if (long r = ioctl(NORWYN_IOCTL_FORMAT, &f); r != 0) return "format: " + std::to_string(r);
    if (!wait_state(0, 1, 300)) return "the format did not end";
    uint32_t flags = 1;  // with its SCSI unit online, as qor-attach asks
    if (long r = ioctl(NORWYN_IOCTL_ATTACH, &flags); r != 0) return "attach: " + std::to_string(r);
    for (uint32_t ms = 0; ms < kAdapterWaitMs && !sdev; ms += 10) {
      sdev = platform_scsi_device_get("qorhvl0", 0, 0, 0);
      if (!sdev) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!sdev) return "no SCSI disk after the attach";
    if (!read_capacity()) return "READ CAPACITY(16) failed";
    if (blocks * kSector < 2 * region_bytes()) return "the disk is smaller than twice the region";
    sector_gen.assign(region_bytes() / kSector, 0);
    return "";
  }

  bool read_capacity() {
    uint8_t cap[32] = {};
    platform_scsi_request r;
    platform_scsi_request_init(&r);
    r.cdb[0] = 0x9E;
    r.cdb[1] = 0x10;
    r.cdb[13] = sizeof cap;
    r.cdb_len = 16;
    r.data = cap;
    r.data_len = sizeof cap;
    r.data_dir = PLATFORM_SCSI_DATA_FROM_DEVICE;
    if (platform_scsi_execute(sdev, &r) != 0 || r.status || r.host_byte) return false;
    uint64_t last = 0;
    for (int i = 0; i < 8; i++) last = last << 8 | cap[i];
    const uint32_t bs = uint32_t(cap[8]) << 24 | uint32_t(cap[9]) << 16 | uint32_t(cap[10]) << 8 | cap[11];
    blocks = last + 1;
    return bs == kSector;
  }

  // Detaches and unloads; the card stays, with its array.
  void down() {
    if (sdev) {
      platform_scsi_device_put(sdev);
      sdev = nullptr;
    }
    if (cd) {
      uint32_t flags = 0;
      if (long r = ioctl(NORWYN_IOCTL_DETACH, &flags); r != 0) bad("detach", std::to_string(r));
      else if (!wait_state(0, 1, 120)) bad("detach", "the device did not detach");
      uwyc_close_control_device(cd, nullptr);
      cd = nullptr;
    }
    if (loaded) cleanup_module();
    loaded = false;
  }

  ~Stack() {
    down();
    card.reset();
    if (!root.empty()) (void)!std::system(("rm -rf '" + root + "'").c_str());
  }
};

Stack *g_stack = nullptr;

// ---- a phase: ops over the initiator, `depth` in flight ----
struct Op {
  uint64_t lba;
  uint32_t sectors;
};

struct Result {
  uint64_t ops = 0, bytes = 0;
  double seconds = 0, p50_us = 0, p99_us = 0;
};

struct Slot {
  platform_scsi_request req;
  std::vector<uint8_t> buf;
  size_t op = 0;
  clk::time_point start;
  std::atomic<bool> done{false};
};

std::mutex g_mu;
std::condition_variable g_cv;

void on_complete(platform_scsi_request *, void *ctx) {
  Slot *s = static_cast<Slot *>(ctx);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    s->done.store(true, std::memory_order_release);
  }
  g_cv.notify_one();
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

Result run_phase(const char *name, bool write, const std::vector<Op> &ops, uint32_t depth) {
  Stack &s = *g_stack;
  Result res;
  if (!s.sdev) {
    bad(name, "no disk");
    return res;
  }
  uint32_t max_sectors = 0;
  for (const Op &o : ops) max_sectors = std::max(max_sectors, o.sectors);
  std::vector<std::unique_ptr<Slot>> slots;
  for (uint32_t i = 0; i < depth; i++) {
    slots.push_back(std::make_unique<Slot>());
    slots.back()->buf.resize(size_t(max_sectors) * kSector);
  }
  std::vector<double> lat;
  lat.reserve(ops.size());
  // Generations of this phase's writes, decided at submit: no two writes
  // of one phase touch the same sector, so completion order cannot matter.
  std::vector<uint64_t> gens(ops.size(), 0);

  auto submit = [&](Slot &sl, size_t i) {
    const Op &o = ops[i];
    sl.op = i;
    sl.done.store(false);
    platform_scsi_request &r = sl.req;
    platform_scsi_request_init(&r);
    r.cdb[0] = write ? 0x8A : 0x88;
    put_be(r.cdb + 2, o.lba, 8);
    put_be(r.cdb + 10, o.sectors, 4);
    r.cdb_len = 16;
    r.data = sl.buf.data();
    r.data_len = o.sectors * kSector;
    r.data_dir = write ? PLATFORM_SCSI_DATA_TO_DEVICE : PLATFORM_SCSI_DATA_FROM_DEVICE;
    r.timeout_ms = 60000;
    r.complete = on_complete;
    r.ctx = &sl;
    if (write) {
      gens[i] = ++s.gen;
      for (uint32_t k = 0; k < o.sectors; k++) stamp(sl.buf.data() + size_t(k) * kSector, o.lba + k, gens[i]);
    }
    sl.start = clk::now();
    const int rc = platform_scsi_submit(s.sdev, &r);
    if (rc != 0) {
      bad(name, "submit: " + std::to_string(rc));
      sl.done.store(true);
    }
  };
  // A finished command: its status, its data, its latency.
  auto finish = [&](Slot &sl, clk::time_point now) {
    const Op &o = ops[sl.op];
    lat.push_back(std::chrono::duration<double, std::micro>(now - sl.start).count());
    const platform_scsi_request &r = sl.req;
    if (r.error || r.status || r.host_byte || r.resid) {
      uint8_t key = 0, asc = 0, ascq = 0;
      platform_scsi_sense_decode(r.sense, sizeof r.sense, &key, &asc, &ascq);
      char why[128];
      snprintf(why, sizeof why, "lba %llu: error %d status 0x%x host 0x%x resid %d sense %x/%02x/%02x",
               (unsigned long long)o.lba, r.error, r.status, r.host_byte, int(r.resid), key, asc, ascq);
      bad(name, why);
      return;
    }
    for (uint32_t k = 0; k < o.sectors; k++) {
      uint64_t &g = s.sector_gen[o.lba + k];
      if (write) {
        g = gens[sl.op];
      } else if (!stamped(sl.buf.data() + size_t(k) * kSector, o.lba + k, g)) {
        bad(name, "lba " + std::to_string(o.lba + k) + " read back other bytes than generation " + std::to_string(g));
        return;
      }
    }
  };

  // Past too many failures no new command goes out; the ones in flight
  // are still waited for (their slots must outlive them).
  const auto t0 = clk::now();
  size_t next = 0, inflight = 0;
  for (uint32_t i = 0; i < depth && next < ops.size(); i++, inflight++) submit(*slots[i], next++);
  while (inflight > 0) {
    std::vector<Slot *> ready;
    {
      std::unique_lock<std::mutex> lk(g_mu);
      g_cv.wait_for(lk, std::chrono::milliseconds(100), [&] {
        for (auto &sl : slots)
          if (sl->done.load(std::memory_order_acquire)) return true;
        return false;
      });
      for (auto &sl : slots)
        if (sl->done.load(std::memory_order_acquire)) {
          sl->done.store(false);
          ready.push_back(sl.get());
        }
    }
    const auto now = clk::now();
    for (Slot *sl : ready) {
      finish(*sl, now);
      inflight--;
      if (next < ops.size() && g_bad <= 100) {
        submit(*sl, next++);
        inflight++;
      }
    }
  }
  res.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  res.ops = ops.size();
  for (const Op &o : ops) res.bytes += uint64_t(o.sectors) * kSector;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    res.p50_us = lat[lat.size() / 2];
    res.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return res;
}

std::vector<Op> sequential(uint32_t sectors) {
  std::vector<Op> v;
  const uint64_t n = region_bytes() / kSector;
  for (uint64_t lba = 0; lba + sectors <= n; lba += sectors) v.push_back({lba, sectors});
  return v;
}

std::vector<Op> random_slots(uint32_t sectors, uint32_t count, uint32_t seed) {
  const uint64_t slots = region_bytes() / kSector / sectors;
  std::vector<uint64_t> order(slots);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Op> v;
  for (uint32_t i = 0; i < count && i < slots; i++) v.push_back({order[i] * sectors, sectors});
  return v;
}

struct Row {
  std::string name;
  bool write;
  Result r;
};
std::vector<Row> g_rows;
std::map<std::string, double> g_array_rate;  // "program/<bytes>", "read/<bytes>" -> MB/s

void device_phase(benchmark::State &st, const std::string &name, bool write, bool seq, uint32_t depth,
                  uint32_t seed) {
  const uint32_t sectors = seq ? 256 : 8;
  const std::vector<Op> ops = seq ? sequential(sectors) : random_slots(sectors, random_ops(), seed);
  Result r;
  for (auto _ : st) {
    r = run_phase(name.c_str(), write, ops, depth);
    st.SetIterationTime(r.seconds);
  }
  st.SetBytesProcessed(int64_t(r.bytes));
  st.counters["IOPS"] = r.seconds > 0 ? r.ops / r.seconds : 0;
  st.counters["MB/s"] = r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0;
  st.counters["p50_us"] = r.p50_us;
  st.counters["p99_us"] = r.p99_us;
  g_rows.push_back({name, write, r});
}

// The volume laid over whole pages of the card's array, page after page
// across every bank and pad of a block row, as the program of a page row
// lays them; the blocks are erased before the timed part. The driver is
// down by then.
void array_phase(benchmark::State &st, bool program, uint64_t volume) {
  g_stack->down();
  cardsim::Nand *nand = g_stack->card ? g_stack->card->find_component<cardsim::Nand>() : nullptr;
  if (!nand) {
    st.SkipWithError("no NAND array");
    bad("array", "the card has no NAND array");
    return;
  }
  cardsim::NandArray &a = nand->array();
  const cardsim::NandGeometry &g = a.geometry();
  const uint32_t pb = g.page_bytes;
  const uint64_t pages = (volume + pb - 1) / pb;
  const uint32_t per_row = g.all_banks() * g.pads;  // pages of one page row
  const uint64_t rows = (pages + per_row - 1) / per_row;
  const uint32_t blocks = uint32_t((rows + g.pages - 1) / g.pages);
  if (blocks > g.chip_blocks()) {
    st.SkipWithError("volume larger than the array");
    bad("array", "volume larger than the array");
    return;
  }
  std::vector<uint8_t> src(size_t(std::min<uint64_t>(volume, 8u << 20)));
  std::mt19937_64 rng(5);
  for (auto &b : src) b = uint8_t(rng());
  std::vector<uint8_t> page(pb);
  auto at = [&](uint64_t i, uint32_t *bank, uint32_t *pad, uint32_t *block, uint32_t *pg) {
    const uint64_t row = i / per_row;
    const uint32_t lane = uint32_t(i % per_row);
    *bank = lane / g.pads;
    *pad = lane % g.pads;
    *block = uint32_t(row / g.pages);
    *pg = uint32_t(row % g.pages);
  };
  auto erase_all = [&] {
    for (uint32_t b = 0; b < blocks; b++)
      for (uint32_t bank = 0; bank < g.all_banks(); bank++)
        for (uint32_t pad = 0; pad < g.pads; pad++) a.erase(bank, pad, b);
  };
  auto lay = [&] {
    for (uint64_t i = 0; i < pages; i++) {
      uint32_t bank, pad, block, pg;
      at(i, &bank, &pad, &block, &pg);
      const uint8_t *from = src.data() + (i * pb) % (src.size() - pb + 1);
      if (a.program(bank, pad, block, pg, from, pb) != cardsim::kStatusOk) {
        bad("array", "program failed");
        return;
      }
    }
  };
  if (!program) {
    erase_all();
    lay();
  }
  double seconds = 0;
  for (auto _ : st) {
    if (program) {
      st.PauseTiming();
      erase_all();
      st.ResumeTiming();
    }
    const auto t0 = clk::now();
    if (program) {
      lay();
    } else {
      for (uint64_t i = 0; i < pages; i++) {
        uint32_t bank, pad, block, pg;
        at(i, &bank, &pad, &block, &pg);
        a.read(bank, pad, block, pg, page.data(), 0, pb);
        const uint8_t *want = src.data() + (i * pb) % (src.size() - pb + 1);
        if (i % 64 == 0 && std::memcmp(page.data(), want, pb) != 0) bad("array", "a page read back different");
      }
    }
    seconds = std::chrono::duration<double>(clk::now() - t0).count();
    st.SetIterationTime(seconds);
  }
  st.SetBytesProcessed(int64_t(volume));
  const double rate = seconds > 0 ? double(volume) / seconds / 1e6 : 0;
  st.counters["MB/s"] = rate;
  g_array_rate[std::string(program ? "program/" : "read/") + std::to_string(volume)] = rate;
}

struct Phase {
  const char *name;
  bool write, seq;
  uint32_t depth;
};
// In this order: the sequential writes fill the region and the sequential
// reads read it as they laid it; then the random writes overwrite parts of
// it and the random reads take random slots of the mixed region. (128 KiB
// reads after the random writes meet up to 32 pieces per command and run
// at a fraction of the rate.)
const Phase kPhases[] = {
    {"seqwrite/128k/qd1", true, true, 1},  {"seqwrite/128k/qd32", true, true, 32},
    {"seqread/128k/qd1", false, true, 1},  {"seqread/128k/qd32", false, true, 32},
    {"randwrite/4k/qd1", true, false, 1},  {"randwrite/4k/qd32", true, false, 32},
    {"randread/4k/qd1", false, false, 1},  {"randread/4k/qd32", false, false, 32},
};

uint64_t volume_of(const Phase &p) {
  return p.seq ? region_bytes() : std::min<uint64_t>(random_ops(), region_bytes() / 4096) * 4096ull;
}

void register_all() {
  uint32_t seed = 1;
  for (const Phase &p : kPhases) {
    const std::string name = p.name;
    const uint32_t sd = seed++;
    benchmark::RegisterBenchmark(p.name, [=](benchmark::State &st) { device_phase(st, name, p.write, p.seq, p.depth, sd); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  // One array copy per distinct volume and direction.
  std::vector<uint64_t> volumes;
  for (const Phase &p : kPhases)
    if (std::find(volumes.begin(), volumes.end(), volume_of(p)) == volumes.end()) volumes.push_back(volume_of(p));
  for (uint64_t v : volumes)
    for (bool program : {true, false}) {
      const std::string name = std::string("array/") + (program ? "program/" : "read/") + std::to_string(v >> 10) + "KiB";
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) { array_phase(st, program, v); })
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  benchmark::Initialize(&argc, argv);
  std::mt19937_64 rng(77);
  for (auto &f : g_filler) {
    f.resize(kSector);
    for (auto &b : f) b = uint8_t(rng());
  }
  static Stack stack;
  g_stack = &stack;
  const std::string err = stack.up();
  if (!err.empty()) {
    fprintf(stderr, "bench_scsi_disk: %s\n", err.c_str());
    for (const std::string &l : platform_klog_lines_since(0)) fputs(l.c_str(), stderr);
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stack.down();

  printf("\n%-20s %9s %9s %9s %9s %9s %7s\n", "", "IOPS", "MB/s", "p50 us", "p99 us", "array", "x");
  for (const Row &row : g_rows) {
    uint64_t volume = 0;
    for (const Phase &p : kPhases)
      if (row.name == p.name) volume = volume_of(p);
    const double mbs = row.r.seconds > 0 ? row.r.bytes / row.r.seconds / 1e6 : 0;
    const double arr = g_array_rate[std::string(row.write ? "program/" : "read/") + std::to_string(volume)];
    printf("%-20s %9.0f %9.1f %9.1f %9.1f %9.1f %7.3f\n", row.name.c_str(),
           row.r.seconds > 0 ? row.r.ops / row.r.seconds : 0, mbs, row.r.p50_us, row.r.p99_us, arr,
           arr > 0 ? mbs / arr : 0);
  }
  printf("(array: MB/s of the same volume copied straight into the card's NAND array; x: disk / array)\n");
  if (g_rows.size() != sizeof kPhases / sizeof kPhases[0] && !g_bad) printf("note: a filter left phases out\n");
  printf("check: %s\n", g_bad ? "FAILED" : "every command ended GOOD and every read matched");
  return g_bad ? 1 : 0;
}
