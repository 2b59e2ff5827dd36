// Groomer read planning: the cut of a read at its page end, batches of
// reads over random validity bitmaps against a naive byte-level reference,
// the abandoned second part of an invalidated packet, and the LEB range
// filter over the metadata tree.
#include <algorithm>
#include <functional>
#include <cerrno>
#include <random>
#include <set>
#include <tuple>

#include "agents_fixture.h"
#include "kernel/agents/groomer/qor_groom_read.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

class Env : public logtest::ObjEnvironment {
 public:
  void SetUp() override {
    logtest::ObjEnvironment::SetUp();
    qor_lrbtree_module_init();
  }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Pages of an EB's packet space, by size.
struct Pages {
  std::vector<uint32_t> bytes;
  static uint32_t page_bytes(void *c, uint16_t, uint32_t page) {
    const Pages *p = (const Pages *)c;
    return page < p->bytes.size() ? p->bytes[page] : 0;
  }
  // Page and offset of a byte of the packet space.
  uint64_t addr(uint16_t eb, uint64_t byte) const {
    uint32_t page = 0;
    while (page < bytes.size() && byte >= bytes[page]) byte -= bytes[page++];
    return qor_media_addr(eb, page, (uint32_t)byte);
  }
  uint64_t start(uint32_t page) const {
    uint64_t s = 0;
    for (uint32_t i = 0; i < page; i++) s += bytes[i];
    return s;
  }
};

TEST(GroomReadPlan, CutAtThePageEnd) {
  Pages p{{8192, 8192, 4096}};
  struct Case {
    const char *what;
    uint32_t count, carry_in;
    uint64_t addr;
    uint32_t count_out, skip, carry_out;
    uint32_t page_out, offset_out;
    int more;
  } cases[] = {
      {"ten units at 7000: three fit, the third cut", 10, 0, qor_media_addr(5, 0, 7000), 3, 0, 368, 0, 7000, 1},
      {"the rest continues on the next page", 8, 368, qor_media_addr(5, 0, 7000), 8, 152, 0, 1, 0, 0},
      {"fits inside the page", 2, 0, qor_media_addr(5, 1, 100), 2, 0, 0, 1, 100, 0},
      {"ends exactly at the page end", 2, 0, qor_media_addr(5, 1, 8192 - 1040), 2, 0, 0, 1, 8192 - 1040, 1},
      {"a smaller page", 10, 0, qor_media_addr(5, 2, 0), 8, 0, 64, 2, 0, 1},
      {"a carry into a smaller page", 10, 100, qor_media_addr(5, 1, 8000), 9, 420, 164, 2, 0, 1},
  };
  for (const Case &c : cases) {
    uint32_t count = c.count, skip = 77, carry = c.carry_in;
    uint64_t out = 0;
    int more = -1;
    qor_groom_read_plan(&Pages::page_bytes, &p, 520, &count, &skip, &carry, c.addr, &out, &more);
    EXPECT_EQ(count, c.count_out) << c.what;
    EXPECT_EQ(skip, c.skip) << c.what;
    EXPECT_EQ(carry, c.carry_out) << c.what;
    EXPECT_EQ(qor_media_addr_eb(out), 5) << c.what;
    EXPECT_EQ(qor_media_addr_page(out), c.page_out) << c.what;
    EXPECT_EQ(qor_media_addr_offset(out), c.offset_out) << c.what;
    EXPECT_EQ(more, c.more) << c.what;
  }
}

// A planner over a bitmap of units and a page table.
struct Plan {
  Pages pages;
  uint32_t unit = 520, header = 1000;
  std::vector<bool> valid;
  struct Chunk {
    uint32_t position, count, head, tail;
    uint32_t batch;
  };
  std::vector<Chunk> chunks;
  std::vector<uint32_t> abandoned;
  uint32_t batch = 0;
  qor_groom_batch_ops ops{};

  Plan() {
    ops.ctx = this;
    ops.next_run = [](void *c, uint32_t *pos, uint32_t end, uint32_t limit) -> uint32_t {
      Plan *p = (Plan *)c;
      while (*pos < end && !p->valid[*pos]) (*pos)++;
      uint32_t n = 0;
      while (*pos + n < end && n < limit && p->valid[*pos + n]) n++;
      return n;
    };
    ops.unit_addr = [](void *c, uint32_t pos, uint64_t *a) -> int {
      Plan *p = (Plan *)c;
      *a = p->pages.addr(9, p->header + (uint64_t)pos * p->unit);
      return 0;
    };
    ops.page_bytes = &Pages::page_bytes;
    ops.record = [](void *c, uint32_t pos, uint32_t count, uint32_t head, uint32_t tail) {
      Plan *p = (Plan *)c;
      p->chunks.push_back({pos, count, head, tail, p->batch});
    };
    ops.abandon = [](void *c, uint32_t pos) { ((Plan *)c)->abandoned.push_back(pos); };
  }
  Plan(const Plan &) = delete;
  uint64_t byte_of(uint32_t pos) const { return header + (uint64_t)pos * unit; }
  // Runs every batch to the end; false when a batch made no progress.
  bool run(uint32_t cap, uint32_t limit, qor_groom_batch *b) {
    const uint32_t units = (uint32_t)valid.size();
    for (int guard = 0; guard < 100000; guard++) {
      const size_t before = chunks.size();
      const uint32_t pos_before = b->position;
      EXPECT_EQ(qor_groom_plan_batch(&ops, unit, units, cap, limit, b), 0);
      EXPECT_LE(b->runs, limit);
      if (b->done) return true;
      if (chunks.size() == before && b->position == pos_before) return false;
      batch++;
    }
    return false;
  }
};

// The naive reference: every valid unit's bytes, split at page ends, as
// maximal byte ranges [first, end) of consecutive valid units.
std::vector<std::pair<uint64_t, uint64_t>> naive(const Plan &p) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint32_t n = (uint32_t)p.valid.size();
  for (uint32_t i = 0; i < n;) {
    if (!p.valid[i]) {
      i++;
      continue;
    }
    uint32_t j = i;
    while (j < n && p.valid[j]) j++;
    uint64_t a = p.byte_of(i);
    const uint64_t b = p.byte_of(j);
    for (uint32_t page = 0; page < p.pages.bytes.size() && a < b; page++) {
      const uint64_t ps = p.pages.start(page), pe = ps + p.pages.bytes[page];
      if (a >= pe) continue;
      const uint64_t e = std::min(b, pe);
      out.push_back({a, e});
      a = e;
    }
    i = j;
  }
  return out;
}

TEST(GroomReadBatches, MatchTheNaiveReferenceOverRandomBitmaps) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 300; round++) {
    Plan p;
    // Pages of two banks of different sizes, as worn or mixed parts give.
    const uint32_t big = 4096u * (1 + rng() % 4), small = 4096u * (1 + rng() % 2);
    for (int i = 0; i < 24; i++) p.pages.bytes.push_back(i % 2 ? small : big);
    uint64_t space = 0;
    for (uint32_t b : p.pages.bytes) space += b;
    const uint32_t units = (uint32_t)((space - p.header) / p.unit) - (uint32_t)(rng() % 3);
    const double density = std::uniform_real_distribution<double>(0.05, 1.0)(rng);
    for (uint32_t i = 0; i < units; i++) p.valid.push_back(std::uniform_real_distribution<double>(0, 1)(rng) < density);
    static const uint32_t limits[] = {1, 2, 3, 100};
    const uint32_t limit = limits[rng() % 4];
    const uint32_t cap = (round % 5 == 0) ? 1 : big / p.unit + 2;
    qor_groom_batch b{};
    ASSERT_TRUE(p.run(cap, limit, &b)) << round;
    // Byte ranges read, as the chunks describe them.
    std::vector<std::pair<uint64_t, uint64_t>> got;
    std::set<uint32_t> batch_pages_checked;
    std::map<uint32_t, uint32_t> page_of_batch;
    for (const Plan::Chunk &c : p.chunks) {
      ASSERT_GT(c.count, 0u);
      const uint64_t a = p.byte_of(c.position) + c.head, e = p.byte_of(c.position + c.count) - c.tail;
      ASSERT_LT(a, e);
      // One chunk stays within one page, and a batch on one page.
      const uint32_t pa = qor_media_addr_page(p.pages.addr(9, a)), pe = qor_media_addr_page(p.pages.addr(9, e - 1));
      ASSERT_EQ(pa, pe) << round;
      auto it = page_of_batch.find(c.batch);
      if (it == page_of_batch.end()) page_of_batch[c.batch] = pa;
      else ASSERT_EQ(it->second, pa) << round;
      if (cap == 1) { ASSERT_LE(c.count - (c.head ? 1u : 0u), 1u); }
      got.push_back({a, e});
    }
    // Merge chunks that touch (a long valid run is planned in several).
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto &r : got) {
      if (!merged.empty()) { ASSERT_LE(merged.back().second, r.first) << "overlap, round " << round; }
      if (!merged.empty() && merged.back().second == r.first &&
          qor_media_addr_page(p.pages.addr(9, r.first)) == qor_media_addr_page(p.pages.addr(9, merged.back().first)))
        merged.back().second = r.second;
      else
        merged.push_back(r);
    }
    ASSERT_EQ(merged, naive(p)) << "round " << round << " limit " << limit << " cap " << cap;
    EXPECT_TRUE(p.abandoned.empty());
  }
}

TEST(GroomReadBatches, AnInvalidatedStraddlingPacketIsAbandoned) {
  Plan p;
  p.pages.bytes = {4096, 4096, 4096};
  p.header = 0;
  p.valid.assign(20, true);
  qor_groom_batch b{};
  // Units 0..7 lie in page 0, unit 7 is cut at byte 4096 (7 x 520 = 3640).
  ASSERT_EQ(qor_groom_plan_batch(&p.ops, 520, 20, 100, 100, &b), 0);
  ASSERT_EQ(p.chunks.size(), 1u);
  EXPECT_EQ(p.chunks[0].position, 0u);
  EXPECT_EQ(p.chunks[0].count, 8u);
  EXPECT_EQ(p.chunks[0].tail, 520u - (4096u - 3640u));
  EXPECT_EQ(b.position, 7u);
  EXPECT_EQ(b.carry_position, 7u);
  // Unit 7 is overwritten before its second part is read.
  p.valid[7] = false;
  ASSERT_EQ(qor_groom_plan_batch(&p.ops, 520, 20, 100, 100, &b), 0);
  EXPECT_EQ(p.abandoned, std::vector<uint32_t>{7});
  ASSERT_EQ(p.chunks.size(), 2u);
  EXPECT_EQ(p.chunks[1].position, 8u);
  EXPECT_EQ(p.chunks[1].head, 0u);
  // Still valid: the next batch reads its second part first.
  Plan q;
  q.pages.bytes = {4096, 4096, 4096};
  q.header = 0;
  q.valid.assign(20, true);
  qor_groom_batch c{};
  ASSERT_EQ(qor_groom_plan_batch(&q.ops, 520, 20, 100, 100, &c), 0);
  ASSERT_EQ(qor_groom_plan_batch(&q.ops, 520, 20, 100, 100, &c), 0);
  ASSERT_EQ(q.chunks.size(), 2u);
  EXPECT_EQ(q.chunks[1].position, 7u);
  EXPECT_EQ(q.chunks[1].head, 4096u - 3640u);
  EXPECT_TRUE(q.abandoned.empty());
}

TEST(GroomReadBatches, TheRunLimitEndsABatch) {
  Plan p;
  p.pages.bytes = {65536};
  p.header = 0;
  for (int i = 0; i < 40; i++) p.valid.push_back(i % 2 == 0); // 20 runs of one unit on one page
  qor_groom_batch b{};
  ASSERT_EQ(qor_groom_plan_batch(&p.ops, 520, 40, 100, 3, &b), 0);
  EXPECT_EQ(b.runs, 3u);
  EXPECT_EQ(b.position, 5u);
  EXPECT_FALSE(b.done);
}

// The groomer's planning over its ring, on the log's own geometry: 4 KiB
// pages, the opener area before the first unit.
struct RingPlan {
  GcLog gl;
  qor_groomer g{};
  std::vector<bool> valid;
  qor_groom_unit_source src{};
  RingPlan() {
    EXPECT_EQ(qor_groomer_init(&g, gl.gc, nullptr), 0);
    qor_groomer_reset_eb(&g, 3);
    valid.assign(g.packets, false);
    src.ctx = this;
    src.next_run = [](void *c, uint32_t *pos, uint32_t end, uint32_t limit) -> uint32_t {
      RingPlan *p = (RingPlan *)c;
      while (*pos < end && !p->valid[*pos]) (*pos)++;
      uint32_t n = 0;
      while (*pos + n < end && n < limit && p->valid[*pos + n]) n++;
      return n;
    };
    src.unit_addr = [](void *c, uint32_t pos, uint64_t *a) -> int {
      RingPlan *p = (RingPlan *)c;
      const uint64_t byte = p->gl.log()->layout.opener_area + (uint64_t)pos * p->g.packet_size;
      *a = qor_media_addr(3, (uint32_t)(byte / kPageBytes), (uint32_t)(byte % kPageBytes));
      return 0;
    };
    src.page_bytes = [](void *, uint16_t, uint32_t) -> uint32_t { return kPageBytes; };
  }
  ~RingPlan() { qor_groomer_teardown(&g); }
  // Plans batches until the reads are done; the packets the slots received,
  // in order (a reused slot counted once). Slots are freed as if their
  // writes completed at once, except the one still waiting for its second
  // part.
  std::vector<uint32_t> run(std::function<void(RingPlan &)> between = nullptr) {
    std::vector<uint32_t> seen;
    for (int guard = 0; guard < 100000 && !g.read_done; guard++) {
      g.last_free = g.incomplete >= 0 ? g.incomplete : g.first_free;
      EXPECT_TRUE(qor_groomer_read_more(&g));
      const int32_t old_incomplete = g.incomplete, old_free = g.first_free;
      const uint32_t old_pos = old_incomplete >= 0 ? g.slots[old_incomplete].position : 0;
      EXPECT_EQ(qor_groomer_plan_batch(&g, &src), 0);
      int32_t i = old_free;
      if (old_incomplete >= 0 && g.slots[old_incomplete].head_trim && g.slots[old_incomplete].position == old_pos)
        i = (old_incomplete + 1) % (int32_t)g.ring; // the reused slot was counted already
      else if (old_incomplete >= 0)
        i = old_free;
      for (; i != g.first_free; i = (i + 1) % (int32_t)g.ring) seen.push_back(g.slots[i].position);
      if (between) between(*this);
    }
    EXPECT_TRUE(g.read_done);
    return seen;
  }
};

TEST(GroomerPlan, SlotsReceiveEveryValidPacketOnceOverRandomBitmaps) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 40; round++) {
    RingPlan p;
    const double density = std::uniform_real_distribution<double>(0.02, 1.0)(rng);
    std::vector<uint32_t> expect;
    for (uint32_t i = 0; i < p.g.packets; i++) {
      p.valid[i] = std::uniform_real_distribution<double>(0, 1)(rng) < density;
      if (p.valid[i]) expect.push_back(i);
    }
    p.g.attempt = round % 4 == 0 ? 3 : 1; // retry passes read packet by packet
    p.g.max_vbm_runs = 1 + rng() % 100;
    EXPECT_EQ(p.run(), expect) << round;
    EXPECT_EQ(p.g.incomplete, -1);
    EXPECT_EQ(p.g.pass, (uint32_t)QOR_GROOM_PASS_DONE); // nothing pending: done at once
  }
}

TEST(GroomerPlan, AnAbandonedSecondPartDropsThePacket) {
  RingPlan p;
  for (uint32_t i = 0; i < p.g.packets; i++) p.valid[i] = true;
  bool dropped = false;
  int32_t dropped_slot = -1;
  uint32_t dropped_pos = 0;
  std::vector<uint32_t> seen = p.run([&](RingPlan &r) {
    if (dropped || r.g.incomplete < 0) return;
    // The straddling packet is overwritten before its second part is read.
    dropped = true;
    dropped_slot = r.g.incomplete;
    dropped_pos = r.g.slots[dropped_slot].position;
    r.valid[dropped_pos] = false;
    r.g.first_valid = r.g.next_logical = 0;
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(p.g.slots[dropped_slot].overwritten, 1u);
  // Its first part sits in the ring once; every other packet follows in order.
  std::vector<uint32_t> expect;
  for (uint32_t i = 0; i < p.g.packets; i++) expect.push_back(i);
  EXPECT_EQ(seen, expect);
  EXPECT_GT(p.g.first_valid, 0); // with no read pending the parse moved past it
}

// ---- LEB range filter ----

struct Collected {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got; // lba, length, address
};
int collect(uint64_t base, uint64_t length, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
  ((Collected *)ctx)->got.push_back({base, length, addr});
  return 0;
}
const qor_mdtree_enum_ops collect_ops = {collect, nullptr, nullptr};

TEST(LebRanges, ExtentsStartingInTheLebAndTheTailOfThePrevious) {
  logtest::ObjLog t(16);
  t.attach({1, 2, 3, 4, 5});
  qor_mdtree *md = nullptr;
  ASSERT_EQ(qor_mdtree_create(&md, &t.log, 1u << 20, 1u << 20), 0);
  ASSERT_EQ(qor_mdtree_attach_roots(md), 0);
  const qor_log_lebs *l = &t.log.lebs;
  const uint64_t s = l->layout.stride;
  const uint32_t d = qor_log_eb_data_units(l, 3);
  auto addr = [&](uint32_t eb, uint32_t unit) { return 16 + (uint64_t)eb * s + unit; };
  struct Ext {
    uint64_t lba, len, address;
  } exts[] = {
      {0, 10, addr(3, 5)},         // inside EB 3
      {100, 10, addr(3, d - 3)},   // starts in EB 3, runs past its end: whole
      {200, 4, addr(2, d - 5)},    // starts in EB 2, ends inside EB 3: never
      {300, 2, addr(2, d - 2)},    // the last two units of the previous LEB
      {400, 5, addr(4, 0)},        // another LEB
  };
  for (const Ext &e : exts) {
    int64_t mapped = 0;
    ASSERT_EQ(qor_mdtree_insert_range(md, e.lba, e.len, e.address, &mapped, nullptr), 0);
  }
  Collected one;
  ASSERT_EQ(qor_leb_addr_ranges(l, md, 3, 0, 1000, 1, &collect_ops, &one), 0);
  EXPECT_EQ(one.got, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{0, 10, addr(3, 5)}, {100, 10, addr(3, d - 3)}}));
  Collected three;
  ASSERT_EQ(qor_leb_addr_ranges(l, md, 3, 0, 1000, 3, &collect_ops, &three), 0);
  EXPECT_EQ(three.got, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
                           {0, 10, addr(3, 5)}, {100, 10, addr(3, d - 3)}, {300, 2, addr(2, d - 2)}}));
  // The oldest LEB has no previous one: n > 1 adds nothing.
  Collected first;
  ASSERT_EQ(qor_leb_addr_ranges(l, md, 1, 0, 1000, 3, &collect_ops, &first), 0);
  EXPECT_TRUE(first.got.empty());
  // The window limits the enumeration.
  Collected window;
  ASSERT_EQ(qor_leb_addr_ranges(l, md, 3, 50, 100, 1, &collect_ops, &window), 0);
  EXPECT_EQ(window.got, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{100, 10, addr(3, d - 3)}}));
  qor_mdtree_destroy(&md);
}

TEST(LebRanges, ContentReportInWindows) {
  logtest::ObjLog t(16);
  t.attach({1, 2, 3, 4, 5});
  qor_mdtree *md = nullptr;
  ASSERT_EQ(qor_mdtree_create(&md, &t.log, 1ull << 28, 1ull << 28), 0);
  ASSERT_EQ(qor_mdtree_attach_roots(md), 0);
  const qor_log_lebs *l = &t.log.lebs;
  const uint64_t s = l->layout.stride;
  auto addr = [&](uint32_t eb, uint32_t unit) { return 16 + (uint64_t)eb * s + unit; };
  int64_t mapped = 0;
  ASSERT_EQ(qor_mdtree_insert_range(md, 7, 1, addr(3, 0), &mapped, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(md, 60000000, 4, addr(3, 10), &mapped, nullptr), 0);
  // Across the window boundary at 100,000,000: reported per window.
  ASSERT_EQ(qor_mdtree_insert_range(md, 99999999, 2, addr(3, 20), &mapped, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(md, 119999999, 1, addr(3, 30), &mapped, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(md, 500, 3, addr(4, 0), &mapped, nullptr), 0); // another LEB
  const uint64_t m = platform_klog_mark();
  ASSERT_EQ(qor_leb_content_report(l, md, 3, 120000000, "wyc0", "halvoria0"), 0);
  std::vector<std::string> lines;
  for (const std::string &line : platform_klog_lines_since(m))
    if (line.find("contains data") != std::string::npos) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<6>qorinf wyc0: LEB    3 contains data from LBA 7 (device: halvoria0).",
                       "<6>qorinf wyc0: LEB    3 contains data from LBA 60000000 through LBA 60000003 (device: halvoria0).",
                       "<6>qorinf wyc0: LEB    3 contains data from LBA 99999999 (device: halvoria0).",
                       "<6>qorinf wyc0: LEB    3 contains data from LBA 100000000 (device: halvoria0).",
                       "<6>qorinf wyc0: LEB    3 contains data from LBA 119999999 (device: halvoria0).",
                   }));
  const uint64_t m2 = platform_klog_mark();
  ASSERT_EQ(qor_leb_content_report(l, md, 3, 0, "wyc0", "halvoria0"), 0);
  EXPECT_EQ(platform_klog_count_since(m2, "contains data"), 0u);
  qor_mdtree_destroy(&md);
}

} // namespace

namespace {

// A channel that tells its pages: `lens` repeated `repeat` times over the EB.
struct TellingPipe {
  std::vector<uint32_t> lens;
  uint32_t repeat = 64;
  static int eb_page(void *pipe, uint16_t, uint32_t off, uint32_t *page, uint32_t *start, uint32_t *bytes) {
    const TellingPipe *t = (const TellingPipe *)pipe;
    uint32_t at = 0;
    for (uint32_t p = 0; p < t->lens.size() * t->repeat; p++) {
      const uint32_t n = t->lens[p % t->lens.size()];
      if (off < at + n) {
        *page = p;
        *start = at;
        *bytes = n;
        return 0;
      }
      at += n;
    }
    return -EINVAL;
  }
};

uint32_t bitmap_next_run(void *c, uint32_t *pos, uint32_t end, uint32_t limit) {
  const std::vector<bool> &v = *(const std::vector<bool> *)c;
  while (*pos < end && !v[*pos]) (*pos)++;
  uint32_t n = 0;
  while (*pos + n < end && n < limit && v[*pos + n]) n++;
  return n;
}

}  // namespace

// The groomer's reads as it issues them: each planned batch is one read of
// one page's byte range, over the page geometry the channel tells (or
// pages of a fixed size when it tells none); a unit crossing a page end is
// read in two parts, a batch ends at another page or at its page end, and
// takes no more slots than the ring has room for.
TEST(GroomPageReads, OneReadPerPlannedBatchOverTheChannelsPages) {
  constexpr uint32_t kUnitBytes = 100, kOpener = 50, kUnits = 40;
  struct Read {
    uint32_t offset, len;
    bool operator==(const Read &o) const { return offset == o.offset && len == o.len; }
  };
  struct Case {
    const char *what;
    std::vector<uint32_t> pages;  // empty: fixed pages of 1000 bytes
    std::vector<std::pair<uint32_t, uint32_t>> valid;  // runs {first unit, units}
    uint32_t cap, run_limit, room;
    int rc;                       // of the last batch planned
    std::vector<Read> reads;      // every read, in order, until the EB's end (or the error)
  } cases[] = {
      {"one run over fixed pages: cut at every page end",
       {}, {{0, 30}}, 12, 100, 1000, 0, {{50, 950}, {1000, 1000}, {2000, 1000}, {3000, 50}}},
      {"uneven pages: two runs share a page, a crossing unit's second part alone, a far run",
       {700, 300, 1000}, {{0, 3}, {5, 2}, {20, 3}}, 12, 100, 1000, 0, {{50, 650}, {700, 50}, {2050, 300}}},
      {"retry pass: one unit (or one part of it) per read",
       {700, 300, 1000}, {{0, 3}, {5, 2}, {20, 1}}, 1, 1, 1000, 0,
       {{50, 100}, {150, 100}, {250, 100}, {550, 100}, {650, 50}, {700, 50}, {2050, 100}}},
      {"the run limit ends a batch on its page",
       {}, {{0, 2}, {3, 2}, {6, 2}}, 12, 2, 1000, 0, {{50, 500}, {650, 200}}},
      {"the ring's room bounds a batch",
       {}, {{0, 10}}, 12, 100, 4, 0, {{50, 400}, {450, 400}, {850, 150}, {1000, 50}}},
      {"a unit past the pages the channel tells fails the plan",
       {1000}, {{0, 2}, {30, 1}}, 12, 100, 1000, -EINVAL, {{50, 200}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TellingPipe pipe;
    pipe.lens = c.pages;
    if (c.pages.size() == 1) pipe.repeat = 1;
    qor_log_pipe_ops ops{};
    ops.eb_page = TellingPipe::eb_page;
    qor_log_channel ch{};
    ch.pipe = &pipe;
    ch.ops = &ops;
    qor_groom_pages pages;
    qor_groom_pages_init(&pages, c.pages.empty() ? nullptr : &ch, kOpener, kUnitBytes, 1000);
    std::vector<bool> bits(kUnits, false);
    for (const auto &[first, n] : c.valid)
      for (uint32_t u = first; u < first + n; u++) bits[u] = true;
    qor_groom_batch b{};
    qor_groom_page_read r;
    std::vector<Read> got;
    int rc = 0;
    for (int guard = 0; guard < 100 && !b.done; guard++) {
      rc = qor_groom_plan_page_read(&pages, 3, kUnits, c.cap, c.run_limit, c.room, bitmap_next_run, &bits, &b, &r);
      if (rc) break;
      if (r.chunks) got.push_back({r.offset, r.len});
      // The chunks lie in the read back to back with the invalid units between them.
      uint32_t slots = 0;
      for (uint32_t k = 0; k < r.chunks; k++) {
        const qor_groom_read_chunk &ch_k = r.chunk[k];
        EXPECT_EQ(kOpener + ch_k.position * kUnitBytes + ch_k.head, r.offset + ch_k.at) << "chunk " << k;
        EXPECT_LE(ch_k.at + ch_k.count * kUnitBytes - ch_k.head - ch_k.tail, r.len);
        slots += ch_k.count;
      }
      EXPECT_LE(slots, c.room);
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(got.size(), c.reads.size());
    for (size_t i = 0; i < std::min(got.size(), c.reads.size()); i++)
      EXPECT_TRUE(got[i] == c.reads[i]) << "read " << i << ": got {" << got[i].offset << ", " << got[i].len
                                        << "} want {" << c.reads[i].offset << ", " << c.reads[i].len << "}";
    if (c.rc == 0) {
      EXPECT_TRUE(b.done);
    }
  }
}
