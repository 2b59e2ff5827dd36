// The low-level format over an in-memory pipeline: refused requests
// (sizes, sector size, index type, busy owners) erase nothing and leave the
// client as it was; a format erases every usable EB and writes its opener
// (read back here with a decoder of the opener table, not the driver's
// struct) and then the LEB map; a second format carries every erase count
// on; a format cut short leaves no map, and the next one still recovers
// the counts; a cancel ends it with -EINTR; the capacity query's classes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/log/format/qor_format.h"
#include "kernel/log/format/qor_format_registry.h"
#include "kernel/port/util/kqor_state.h"

namespace {

constexpr uint32_t kEbs = 12, kEbBytes = 64 * 4096, kChunk = 512, kOpenerArea = 17408;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// An opener as the table lays it out, decoded from the bytes.
struct Opener {
  uint8_t opcode;
  uint32_t ebo, erase_count, format_number, sector_size;
  uint16_t version, log_id;
  uint8_t fast_rescan, format_flags;
  uint64_t capacity, sequence;
};
Opener decode(const uint8_t *eb_start) {
  const uint8_t *p = eb_start + kChunk;  // after the lead chunk
  Opener o{};
  o.opcode = p[0];
  o.ebo = le32(p + 4);
  o.version = uint16_t(p[10] | p[11] << 8);
  o.erase_count = le32(p + 16);
  o.fast_rescan = p[105];
  o.format_number = le32(p + 108);
  o.sector_size = le32(p + 128);
  o.capacity = le64(p + 136);
  o.format_flags = p[169];
  o.log_id = uint16_t(p[170] | p[171] << 8);
  o.sequence = le64(p + 176);
  return o;
}

struct Pipe {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> media{kEbs, std::vector<uint8_t>(kEbBytes, 0xFF)};
  std::set<uint16_t> bad;          // EBs the LEB map does not let be used
  std::set<uint16_t> map_ebs{0, 1};  // the map's copies
  std::vector<int> erases = std::vector<int>(kEbs, 0);
  bool busy = false;                // a storage device holds the pipeline
  std::atomic<int> state{QOR_CLIENT_DETACHED};
  std::atomic<uint32_t> kind{0}, number{0};
  std::atomic<bool> map_on_media{false};
  int writes_left = -1;             // power goes after this many writes
  std::atomic<int> released{0};
  std::atomic<int> result{1};
  std::atomic<bool> hold{false};    // erases wait while set

  int total_erases() {
    int n = 0;
    for (int e : erases) n += e;
    return n;
  }
};
Pipe *P(void *p) { return static_cast<Pipe *>(p); }

qor_log_pipe_ops make_ops() {
  qor_log_pipe_ops o{};
  o.eb_usable = [](void *p, uint16_t eb) {
    return P(p)->bad.count(eb) || P(p)->map_ebs.count(eb) ? 0 : 1;
  };
  o.set_client_state = [](void *p, int32_t s) { P(p)->state = s; };
  o.now = [](void *) { return 1000u; };
  o.format_claim = [](void *p, uint32_t n) {
    Pipe *x = P(p);
    std::lock_guard<std::mutex> l(x->mu);
    if (x->busy || x->kind != 0 || x->state != QOR_CLIENT_DETACHED) return -EBUSY;
    x->state = QOR_CLIENT_ATTACHING;
    x->kind = 2;
    x->number = n;
    return 0;
  };
  o.format_release = [](void *p, int r) {
    Pipe *x = P(p);
    {
      std::lock_guard<std::mutex> l(x->mu);
      x->state = QOR_CLIENT_DETACHED;
      x->kind = 0;
    }
    x->result = r;
    x->released++;
  };
  o.erase_eb = [](void *p, uint16_t eb, uint8_t *mask) {
    Pipe *x = P(p);
    while (x->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (x->writes_left == 0) return -EIO;
    if (x->writes_left > 0) x->writes_left--;
    std::fill(x->media[eb].begin(), x->media[eb].end(), 0xFF);
    x->erases[eb]++;
    if (mask) std::memset(mask, 0, 60);
    return 0;
  };
  o.read_eb = [](void *p, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
    std::memcpy(buf, P(p)->media[eb].data() + off, len);
    return 0;
  };
  o.write_eb_start = [](void *p, uint16_t eb, uint8_t *buf, uint32_t len) {
    Pipe *x = P(p);
    if (x->writes_left == 0) return -EIO;
    if (x->writes_left > 0) x->writes_left--;
    std::memset(buf, 0xFA, kChunk);  // the lead chunk
    std::memcpy(x->media[eb].data(), buf, len);
    return 0;
  };
  o.lebmap_begin = [](void *p) {
    P(p)->map_on_media = false;
    return 0;
  };
  o.lebmap_commit = [](void *p) {
    if (P(p)->writes_left == 0) return -EIO;
    P(p)->map_on_media = true;
    return 0;
  };
  return o;
}
const qor_log_pipe_ops kOps = make_ops();

class Format : public ::testing::Test {
 protected:
  void SetUp() override {
    qor_formatters_init();
    ch_.pipe = &pipe_;
    ch_.ops = &kOps;
    ch_.geo.eb_count = kEbs;
    ch_.geo.eb_bytes = kEbBytes;
    ch_.geo.ecc_chunk = kChunk;
    ch_.geo.default_sector_size = 512;
    ch_.geo.name = "fmt0";
    sizes_.raw_bytes = uint64_t(kEbs) * kEbBytes;
    sizes_.usable_ebs = kEbs - 3;  // EB 0 and the two map EBs are not
    sizes_.eb_bytes = kEbBytes;
    sizes_.ecc_chunk = kChunk;
    sizes_.default_sector_size = 512;
  }
  void TearDown() override { qor_formatters_cleanup(); }

  qor_format_request Good() {
    qor_format_request r{};
    r.capacity_sectors = 1000;
    r.eb_index_type = 1;
    r.volume_id[0] = 0x5A;
    return r;
  }
  bool WaitReleased(int n, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pipe_.released.load() < n)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  int Run(qor_format_request r) {
    const int before = pipe_.released.load();
    int rc = qor_format_start(&ch_, &sizes_, &r);
    if (rc != 0) return rc;
    EXPECT_TRUE(WaitReleased(before + 1));
    return pipe_.result.load();
  }
  uint64_t Max512() {
    qor_format_capacity q{};
    EXPECT_EQ(qor_format_default_size("fmt0", &sizes_, &q), 0);
    return q.max_bytes / 512;
  }

  Pipe pipe_;
  qor_log_channel ch_{};
  qor_format_sizes sizes_{};
};

// Every refused request answers before anything is erased, and the
// pipeline's client stays as it was.
TEST_F(Format, RefusedRequestsEraseNothing) {
  const uint64_t max = Max512();
  ASSERT_GT(max, 1000u);
  struct Case {
    const char *what;
    void (*edit)(qor_format_request &, uint64_t max);
    bool busy;
    int rc;
  } cases[] = {
      {"capacity 0", [](qor_format_request &r, uint64_t) { r.capacity_sectors = 0; }, false, -EINVAL},
      {"capacity above the largest", [](qor_format_request &r, uint64_t m) { r.capacity_sectors = m + 1; }, false, -EINVAL},
      {"capacity that wraps in bytes", [](qor_format_request &r, uint64_t) { r.capacity_sectors = ~0ull >> 1; }, false, -EINVAL},
      {"sector size 513", [](qor_format_request &r, uint64_t) { r.sector_size = 513; }, false, -EINVAL},
      {"sector size 256", [](qor_format_request &r, uint64_t) { r.sector_size = 256; }, false, -EINVAL},
      {"sector size 8192", [](qor_format_request &r, uint64_t) { r.sector_size = 8192; }, false, -EINVAL},
      {"parameter store as large as the capacity", [](qor_format_request &r, uint64_t) { r.pps_sectors = 1000; }, false, -EINVAL},
      {"index type 3", [](qor_format_request &r, uint64_t) { r.eb_index_type = 3; }, false, -EINVAL},
      {"atomic writes without an index", [](qor_format_request &r, uint64_t) { r.eb_index_type = 0; r.atomic_writes = 1; }, false, -EINVAL},
      {"persistent trim without an index", [](qor_format_request &r, uint64_t) { r.eb_index_type = 0; r.persistent_trim = 1; }, false, -EINVAL},
      {"a storage device holds the pipeline", [](qor_format_request &, uint64_t) {}, true, -EBUSY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qor_format_request r = Good();
    c.edit(r, max);
    pipe_.busy = c.busy;
    EXPECT_EQ(qor_format_start(&ch_, &sizes_, &r), c.rc);
    EXPECT_EQ(pipe_.total_erases(), 0);
    EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
    EXPECT_EQ(pipe_.kind, 0u);
    EXPECT_EQ(qor_formatters_running(), 0u);
  }
  // The sizes at the edge pass: the largest capacity, sector size 0.
  pipe_.busy = false;
  qor_format_request r = Good();
  r.capacity_sectors = max;
  EXPECT_EQ(Run(r), 0);
}

// A second format while one runs is refused with -EBUSY and erases
// nothing more; the running one is numbered in the registry.
TEST_F(Format, AFormatRefusesASecondOne) {
  pipe_.hold = true;
  qor_format_request r = Good();
  ASSERT_EQ(qor_format_start(&ch_, &sizes_, &r), 0);
  EXPECT_EQ(r.format_number, 101u) << "the first format after start";
  EXPECT_EQ(pipe_.kind, 2u);
  EXPECT_EQ(pipe_.number, 101u);
  qor_format_request again = Good();
  EXPECT_EQ(qor_format_start(&ch_, &sizes_, &again), -EBUSY);
  EXPECT_EQ(pipe_.total_erases(), 0);
  pipe_.hold = false;
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_EQ(pipe_.result.load(), 0);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
  EXPECT_EQ(pipe_.kind, 0u);
}

// Every usable EB is erased once and gets an opener of this format, with
// sequence numbers in EB order; EB 0, the map EBs and EBs the map refuses
// are not touched; the map is written last. A second format carries every
// erase count on by one and numbers itself one higher.
TEST_F(Format, WritesAnOpenerOnEveryUsableEbAndCarriesEraseCountsOn) {
  pipe_.bad = {5};
  qor_format_request r = Good();
  r.cache_format = 2;
  ASSERT_EQ(Run(r), 0);
  EXPECT_TRUE(pipe_.map_on_media);
  uint64_t seq = 1;
  for (uint16_t eb = 0; eb < kEbs; eb++) {
    SCOPED_TRACE(eb);
    const Opener o = decode(pipe_.media[eb].data());
    if (eb < 2 || eb == 5) {
      EXPECT_EQ(pipe_.erases[eb], 0);
      EXPECT_EQ(o.opcode, 0xFF);
      continue;
    }
    EXPECT_EQ(pipe_.erases[eb], 1);
    EXPECT_EQ(o.opcode, 0x84);
    EXPECT_EQ(o.ebo + 0x20000u, eb);
    EXPECT_EQ(o.version, 0x0500);
    EXPECT_EQ(o.erase_count, 1u);
    EXPECT_EQ(o.format_number, 1u);
    EXPECT_EQ(o.sector_size, 512u);
    EXPECT_EQ(o.capacity, 1000u);
    EXPECT_EQ(o.fast_rescan, 1u);
    EXPECT_EQ(o.format_flags, 1u);
    EXPECT_EQ(o.log_id, 1u);
    EXPECT_EQ(o.sequence, seq++);
  }
  // EB 7 was worn more than the others before the second format.
  pipe_.media[7][kChunk + 16] = 40;
  ASSERT_EQ(Run(Good()), 0);
  for (uint16_t eb = 2; eb < kEbs; eb++) {
    if (eb == 5) continue;
    const Opener o = decode(pipe_.media[eb].data());
    EXPECT_EQ(o.erase_count, eb == 7 ? 41u : 2u) << eb;
    EXPECT_EQ(o.format_number, 2u) << eb;
  }
}

// Power lost in the middle: the map is not on the media (the pipeline
// starts attach-disabled), the client is given back with the error, and
// the next format recovers every erase count it can read and gives the EB
// lost in the middle the average.
TEST_F(Format, AFormatCutShortLeavesNoMapAndTheNextRecoversTheCounts) {
  ASSERT_EQ(Run(Good()), 0);
  ASSERT_EQ(Run(Good()), 0);  // every count 2
  pipe_.writes_left = 7;      // EBs 2..4 rewritten (3 each), EB 5 only erased
  EXPECT_EQ(Run(Good()), -EIO);
  EXPECT_FALSE(pipe_.map_on_media);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
  EXPECT_EQ(decode(pipe_.media[5].data()).opcode, 0xFF);
  pipe_.writes_left = -1;
  ASSERT_EQ(Run(Good()), 0);
  EXPECT_TRUE(pipe_.map_on_media);
  // Known before: 2..4 at 3, 6..11 at 2 -> average 2 for EB 5.
  for (uint16_t eb = 2; eb < kEbs; eb++) {
    const uint32_t want = eb <= 4 ? 4u : 3u;
    EXPECT_EQ(decode(pipe_.media[eb].data()).erase_count, want) << eb;
    EXPECT_EQ(decode(pipe_.media[eb].data()).format_number, 4u) << eb;
  }
}

// A cancel (pipeline stop) ends the format with -EINTR, waits for the
// client to be given back, and leaves no map.
TEST_F(Format, CancelEndsTheFormat) {
  pipe_.hold = true;
  qor_format_request r = Good();
  ASSERT_EQ(qor_format_start(&ch_, &sizes_, &r), 0);
  std::thread t([&] { qor_format_cancel_pipe(&pipe_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe_.hold = false;
  t.join();
  EXPECT_EQ(pipe_.released.load(), 1);
  EXPECT_EQ(pipe_.result.load(), -EINTR);
  EXPECT_FALSE(pipe_.map_on_media);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
}

// The capacity query: size classes of raw media, the boosted largest
// sizes, configured sizes, the limit field, and small media whose usable
// EBs set both sizes.
TEST(FormatCapacity, ClassesAndLimits) {
  constexpr uint64_t G = 1000000000ull;
  struct Case {
    uint64_t raw, default_mb, max_mb;
    int rc;
    uint64_t def, max;
  } cases[] = {
      {640 * G, 0, 0, 0, 320 * G, 320 * G * 108 / 100},
      {640 * G + 1, 0, 0, 0, 640 * G, 640 * G * 108 / 100},
      {1280 * G + 1, 0, 0, -EINVAL, 0, 0},
      {200 * G, 600000, 0, 0, 600 * G, 645 * G},
      {200 * G, 1300000, 0, 0, 1300 * G, 1300 * G},
      {200 * G, 785000, 0, 0, 785 * G, 845 * G},
      {200 * G, 400000, 300000, 0, 400 * G, 400 * G},
      {200 * G, 400000, 500000, 0, 400 * G, 500 * G},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.raw);
    qor_format_sizes s{};
    s.raw_bytes = c.raw;
    s.default_mb = c.default_mb;
    s.max_mb = c.max_mb;
    s.default_sector_size = 512;
    qor_format_capacity q{};
    ASSERT_EQ(qor_format_default_size("cap", &s, &q), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(q.sector_size, 512u);
    EXPECT_EQ(q.default_bytes, c.def);
    EXPECT_EQ(q.max_bytes, c.max);
    EXPECT_EQ(q.sector_space, 512ull << 48);
  }
  struct Limit {
    uint64_t in, out;
  } limits[] = {{0, 524288}, {100, 65536}, {1ull << 40, 512ull * 131072}};
  for (const Limit &l : limits) {
    qor_format_sizes s{};
    s.raw_bytes = 200 * G;
    s.default_sector_size = 512;
    qor_format_capacity q{};
    q.want_limit = 1;
    q.limit = l.in;
    ASSERT_EQ(qor_format_default_size("cap", &s, &q), 0);
    EXPECT_EQ(q.limit, l.out) << l.in;
  }
  // Small media: what the usable EBs hold at the smaller index level.
  qor_format_sizes s{};
  s.raw_bytes = uint64_t(kEbs) * kEbBytes;
  s.usable_ebs = 9;
  s.eb_bytes = kEbBytes;
  s.ecc_chunk = kChunk;
  s.default_sector_size = 512;
  qor_format_capacity q{};
  ASSERT_EQ(qor_format_default_size("cap", &s, &q), 0);
  qor_log_layout l;
  ASSERT_EQ(qor_log_layout_init(&l, kEbBytes, kChunk, 512, 1, 0), 0);
  EXPECT_EQ(q.default_bytes, 9ull * qor_log_layout_capacity_units(&l, kEbBytes) * 512);
  EXPECT_EQ(q.max_bytes, q.default_bytes);
  EXPECT_EQ(l.opener_area, kOpenerArea);
}

}  // namespace
