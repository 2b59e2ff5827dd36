// Test support for the rebuilds of the forward map: a log with its validity
// bitmap and a metadata tree, random replay workloads in log order, a
// brute-force per-sector model of what they leave mapped, and the three
// roads a rescan can take to rebuild the map (direct tree updates, the
// reverse map, the sorted replay), each ending with the same trees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "../log/log_test_support.h"
#include "../lrbtree/lrb_test_support.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/rmap/qor_rmap.h"
#include "kernel/log/rsort/qor_rsort.h"
#include "kernel/qor-lrbtree/qor_lrbtree_builder.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace replaytest {

class Environment : public logtest::ObjEnvironment {
 public:
  void SetUp() override {
    logtest::ObjEnvironment::SetUp();
    qor_lrbtree_module_init();
  }
};

// One replayed log entry, in log order.
struct Event {
  enum Kind { Write, Trim, TrimOlder } kind;
  uint64_t lba;
  uint32_t len;
  uint16_t eb;       // where the entry lies (the note, for trims)
  uint32_t unit;
  uint64_t bound;    // TrimOlder: removes only data older than this log position
};

// A log of `span` - 1 EBs (EB 1 up) in a shuffled log order, with its
// validity bitmap and a metadata tree whose release callback invalidates.
struct ReplayLog : logtest::FullLog {
  qor_mdtree *md = nullptr;
  std::vector<uint16_t> order_ebs;
  explicit ReplayLog(uint32_t span, uint64_t lba_limit, uint32_t seed) : FullLog(span) {
    for (uint16_t eb = 1; eb < span; eb++) order_ebs.push_back(eb);
    std::mt19937 rng(seed);
    std::shuffle(order_ebs.begin(), order_ebs.end(), rng);
    order(order_ebs);
    EXPECT_EQ(qor_mdtree_create(&md, &log, lba_limit, lba_limit), 0);
    EXPECT_EQ(qor_mdtree_attach_roots(md), 0);
    qor_mdtree_set_release(md, qor_log_release_extent, &log);
  }
  ~ReplayLog() { qor_mdtree_destroy(&md); }
  qor_lrbtree *lo() const { return md->range[0].tree; }
  qor_lrbtree *hi() const { return md->nranges > 2 ? md->range[1].tree : nullptr; }
  uint64_t position(uint16_t eb, uint32_t unit) const {
    return (qor_log_leb_sequence(&log, eb) << 24) | unit;
  }
};

struct WorkloadShape {
  uint64_t lba_base;   // sectors run from here
  uint64_t lba_span;
  uint32_t max_len;    // writes of 1 .. max_len sectors
  int trim_pct;        // per cent of entries that are trims
  int older_pct;       // of those, per cent that name an older position
  uint32_t events;
};

// Entries laid along the log order, each at the next free units.
inline std::vector<Event> make_workload(const ReplayLog &rl, const WorkloadShape &w, uint32_t seed) {
  std::mt19937_64 rng(seed);
  auto rnd = [&](uint64_t n) { return n ? rng() % n : 0; };
  std::vector<Event> out;
  size_t ebi = 0;
  uint32_t unit = 0;
  std::vector<std::pair<uint16_t, uint32_t>> seen; // places written so far
  auto place = [&](uint32_t n, uint16_t *eb, uint32_t *u) {
    if (unit + n > logtest::kUnits) {
      ebi++;
      unit = 0;
    }
    if (ebi >= rl.order_ebs.size()) return false;
    *eb = rl.order_ebs[ebi];
    *u = unit;
    unit += n;
    return true;
  };
  for (uint32_t i = 0; i < w.events; i++) {
    Event e{};
    e.lba = w.lba_base + rnd(w.lba_span);
    if ((int)rnd(100) < w.trim_pct) {
      e.len = 1 + (uint32_t)rnd(3 * w.max_len);
      e.kind = (int)rnd(100) < w.older_pct && !seen.empty() ? Event::TrimOlder : Event::Trim;
      if (!place(1, &e.eb, &e.unit)) break;
      if (e.kind == Event::TrimOlder) {
        auto p = seen[rnd(seen.size())];
        e.bound = rl.position(p.first, p.second);
      }
    } else {
      e.kind = Event::Write;
      e.len = 1 + (uint32_t)rnd(w.max_len);
      if (!place(e.len, &e.eb, &e.unit)) break;
    }
    e.len = (uint32_t)std::min<uint64_t>(e.len, w.lba_base + w.lba_span - e.lba);
    if (e.len == 0) e.len = 1;
    seen.push_back({e.eb, e.unit});
    out.push_back(e);
  }
  return out;
}

// The brute-force model: sector -> log address of the write that decides it.
using SectorMap = std::map<uint64_t, uint64_t>;

inline SectorMap brute_force(const ReplayLog &rl, const std::vector<Event> &events) {
  SectorMap m;
  for (const Event &e : events) {
    for (uint32_t k = 0; k < e.len; k++) {
      const uint64_t s = e.lba + k;
      if (e.kind == Event::Write) {
        m[s] = rl.addr(e.eb, e.unit + k);
      } else if (e.kind == Event::Trim) {
        m.erase(s);
      } else {
        auto it = m.find(s);
        if (it == m.end()) continue;
        const uint64_t rel = it->second - 16;
        const uint64_t pos = rl.position((uint16_t)(rel / rl.log.stride), (uint32_t)(rel % rl.log.stride));
        if (pos < e.bound) m.erase(it);
      }
    }
  }
  return m;
}

// What a tree maps, sector by sector (absolute sectors).
inline void tree_sectors(qor_lrbtree *t, SectorMap &out) {
  if (!t) return;
  lrbtest::CheckResult c = lrbtest::check_tree(t);
  ASSERT_EQ(c.error, "");
  for (const lrbtest::DExtent &x : c.extents)
    for (uint64_t k = 0; k < x.len; k++) out[t->sub_start + x.key + k] = x.addr + k;
}
inline SectorMap mapped(const ReplayLog &rl) {
  SectorMap m;
  tree_sectors(rl.lo(), m);
  tree_sectors(rl.hi(), m);
  return m;
}

// Every unit of the log is valid exactly when some sector maps to it, and
// each LEB's count is the popcount of its bits.
inline void expect_validity_matches(const ReplayLog &rl, const SectorMap &m) {
  std::map<uint16_t, std::vector<bool>> want;
  for (uint16_t eb : rl.order_ebs) want[eb].assign(logtest::kUnits, false);
  for (auto &[s, a] : m) {
    const uint64_t rel = a - 16;
    want[(uint16_t)(rel / rl.log.stride)][rel % rl.log.stride] = true;
  }
  for (auto &[eb, bits] : want) {
    uint32_t count = 0;
    for (uint32_t u = 0; u < logtest::kUnits; u++) {
      ASSERT_EQ(qor_log_vbm_test(&rl.log.lebs, eb, u) != 0, (bool)bits[u]) << "EB " << eb << " unit " << u;
      count += bits[u];
    }
    ASSERT_EQ(rl.valid(eb), count) << "EB " << eb;
  }
}

// ---- the three roads ----

// Direct tree updates in log order: writes mark their units valid and map,
// trims unmap (address 0: unconditionally, or below a position); replaced
// pieces are invalidated by the release callback.
inline void road_tree(ReplayLog &rl, const std::vector<Event> &events) {
  for (const Event &e : events) {
    if (e.kind == Event::Write) {
      ASSERT_EQ(qor_log_vbm_set_range(&rl.log.lebs, e.eb, e.unit, e.len), 0);
      for (uint32_t k = 0; k < e.len;) {
        const uint64_t s = e.lba + k;
        qor_lrbtree *tk = s < (1ull << 32) ? rl.lo() : rl.hi();
        uint32_t n = std::min<uint32_t>(64, e.len - k);
        if (s < (1ull << 32) && s + n > (1ull << 32)) n = (uint32_t)((1ull << 32) - s);
        ASSERT_EQ(qor_lrbtree_update(tk, s - tk->sub_start, n, rl.addr(e.eb, e.unit + k), 0, nullptr, nullptr), 0);
        k += n;
      }
    } else {
      const uint64_t limit = e.kind == Event::Trim ? 0 : e.bound;
      for (uint64_t s = e.lba, end = e.lba + e.len; s < end;) {
        qor_lrbtree *tk = s < (1ull << 32) ? rl.lo() : rl.hi();
        uint64_t n = end - s;
        if (s < (1ull << 32) && s + n > (1ull << 32)) n = (1ull << 32) - s;
        ASSERT_EQ(qor_lrbtree_update(tk, s - tk->sub_start, n, 0, limit, nullptr, nullptr), 0);
        s += n;
      }
    }
  }
}

// The reverse map over sectors [0, count), then the bulk build.
inline void road_rmap(ReplayLog &rl, const std::vector<Event> &events, uint32_t count, int fill = 85) {
  qor_rmap *m = nullptr;
  ASSERT_EQ(qor_rmap_create(&m, count, &rl.log), 0);
  for (const Event &e : events) {
    if (e.kind == Event::Write)
      ASSERT_EQ(qor_rmap_set_range(m, e.lba, e.len, e.eb, e.unit), 0);
    else if (e.kind == Event::Trim)
      qor_rmap_range_any_set(m, e.lba, e.len);
    else
      qor_rmap_clear_older(m, e.lba, e.len, e.bound);
  }
  int r = qor_rmap_build_extents(m, 0, count, rl.lo(), fill);
  qor_rmap_destroy(&m);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(m, nullptr);
}

// The sorted replay: records, sort at 2^32, apply to both trees.
inline void road_rsort(ReplayLog &rl, const std::vector<Event> &events, int fill = 85) {
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, events.size() + 10, &rl.log, &rl), 0);
  EXPECT_EQ(qor_rsort_owner(s), &rl);
  for (const Event &e : events) {
    int r = 0;
    if (e.kind == Event::Write)
      r = qor_rsort_add_data(s, e.lba, e.len, e.eb, e.unit);
    else if (e.kind == Event::Trim)
      r = qor_rsort_add_trim(s, e.lba, e.len, e.eb, e.unit);
    else
      r = qor_rsort_add_trim_range(s, e.lba, e.len, e.bound);
    ASSERT_EQ(r, 0);
  }
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  int r = qor_rsort_apply(s, rl.lo(), rl.hi(), 1ull << 32, fill);
  qor_rsort_destroy(&s);
  ASSERT_EQ(r, 0);
}

}  // namespace replaytest
