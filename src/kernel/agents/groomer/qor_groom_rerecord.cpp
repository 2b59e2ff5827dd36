// Compare-and-replace of moved data in the forward map; see
// qor_groom_rerecord.h.
#include "kernel/agents/groomer/qor_groom_rerecord.h"

#include <cerrno>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/qor_log.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Moves a run of sectors in the forward map from the groomer's old copy to its new one, but only
// where the map still shows the old address. qor_groom_rerecord gathers the run's mapped extents
// as pieces through on_data, then compares each with the expected old address and hands the
// matches to replace. The gaps between pieces and the mismatches are counted as skipped.
// qor_groom_still_mapped_held makes the same comparison without changing the map, through
// still_data and still_empty.
struct piece {
  uint32_t off; // from the run's first sector
  uint32_t len;
  uint64_t addr;
};

struct collect {
  uint64_t base; // the run's first sector, tree-relative
  piece p[QOR_GROOM_RERECORD_MAX + 1];
  uint32_t n;
};

int on_data(uint64_t base, uint64_t length, void *context, uint64_t addr, struct qor_lrbtree_extent *) {
  collect *c = static_cast<collect *>(context);
  if (c->n <= QOR_GROOM_RERECORD_MAX) c->p[c->n++] = piece{uint32_t(base - c->base), uint32_t(length), addr};
  return 0;
}

// Holes need no record: returning 0 keeps the walk going, and the gap between two pieces' offsets
// later shows the hole.
int on_empty(uint64_t, uint64_t, void *) { return 0; }

// Units of log order from `a` that lie in one EB (at most n).
uint32_t contiguous(const qor_log *log, uint64_t a, uint32_t n) {
  // If the last unit lands where plain addition puts it, no EB boundary lies between. Otherwise
  // units are tried one by one: with n = 5 and the EB ending at a + 2, k stops at 3.
  if (n <= 1 || qor_log_addr_advance(log, a, n - 1) == a + n - 1) return n;
  uint32_t k = 1;
  while (k < n && qor_log_addr_advance(log, a, k) == a + k) k++;
  return k;
}

// Maps [rel, rel + len) of the tree at the copy, one EB's stretch at a
// time, and marks the copy's units valid.
int replace(qor_lrbtree *tree, qor_log *log, uint64_t rel, uint32_t len, uint64_t addr) {
  while (len) {
    const uint32_t k = contiguous(log, addr, len);
    int64_t mapped = 0;
    int rc = qor_lrbtree_insert_range(tree, rel, k, addr, &mapped, nullptr);
    if (rc) return rc;
    // Unit numbers start at address 16. With a stride of 1000, address 2021 gives u = 2005, so LEB
    // 2, unit 5.
    const uint64_t u = addr - 16;
    rc = qor_log_vbm_set_range(&log->lebs, uint16_t(u / log->stride), uint32_t(u % log->stride), k);
    if (rc) return rc;
    rel += k;
    len -= k;
    addr = qor_log_addr_advance(log, addr, k);
  }
  return 0;
}

struct still {
  uint64_t lba;
  uint64_t old_addr;
  uint64_t covered;
  bool ok;
};

int still_data(uint64_t base, uint64_t length, void *context, uint64_t addr, struct qor_lrbtree_extent *) {
  still *s = static_cast<still *>(context);
  if (addr != s->old_addr + (base - s->lba)) s->ok = false;
  s->covered += length;
  // A mismatch ends the walk early; the caller treats -EAGAIN as an answer, not as a failure.
  return s->ok ? 0 : -EAGAIN;
}

int still_empty(uint64_t, uint64_t, void *context) {
  static_cast<still *>(context)->ok = false;
  return -EAGAIN;
}

}  // namespace

int qor_groom_still_mapped_held(struct qor_mdtree *md, uint64_t lba, uint32_t n, uint64_t old_addr) {
  if (!md || n == 0) return 0;
  const qor_mdtree_range *rg = nullptr;
  for (uint32_t i = 0; i < md->nranges; i++)
    if (md->range[i].start <= lba && lba + n <= md->range[i].end) rg = &md->range[i];
  if (!rg) return 0;
  still s{lba - rg->start, old_addr, 0, true};
  static const qor_mdtree_enum_ops ops = {still_data, still_empty, nullptr};
  const int rc = qor_lrbtree_enumerate(rg->tree, lba - rg->start, n, &ops, &s, 0);
  // The covered count also rejects a walk that reported fewer than n sectors without meeting a
  // mismatch.
  return (rc == 0 || rc == -EAGAIN) && s.ok && s.covered >= n ? 1 : 0;
}

int qor_groom_rerecord(struct qor_mdtree *md, struct qor_log *log, uint64_t lba, uint32_t n, uint64_t old_addr,
                       uint64_t new_addr, struct qor_groom_rerecord_result *out) {
  qor_groom_rerecord_result r{};
  if (out) *out = r;
  if (!md || !log || n == 0 || n > QOR_GROOM_RERECORD_MAX) return -EINVAL;
  const qor_mdtree_range *rg = nullptr;
  for (uint32_t i = 0; i < md->nranges; i++)
    if (md->range[i].start <= lba && lba + n <= md->range[i].end) rg = &md->range[i];
  if (!rg) return -EINVAL;

  norwyn_rwsem_down_write(&md->sem);
  collect c{};
  c.base = lba - rg->start;
  static const qor_mdtree_enum_ops ops = {on_data, on_empty, nullptr};
  // The pieces are collected before any replacement, so the tree is not altered while it is being
  // walked.
  int rc = qor_lrbtree_enumerate(rg->tree, c.base, n, &ops, &c, 0);
  uint32_t at = 0;  // sectors accounted for
  bool in_skip = false;
  // Counts everything from `at` up to `end` as skipped. With n = 8, sectors 0-2 moved, 3-4
  // unmapped and 5-7 mapped elsewhere, the calls skip_to(5) and skip_to(8) add 2 and 3 sectors but
  // one run, because in_skip stays set until a piece is moved.
  auto skip_to = [&](uint32_t end) {
    if (end > at) {
      r.skipped += end - at;
      if (!in_skip) r.skipped_runs++;
      in_skip = true;
      at = end;
    }
  };
  for (uint32_t i = 0; rc == 0 && i < c.n; i++) {
    const piece &p = c.p[i];
    if (p.off >= n) break;
    // An extent may reach past the run: offset 6, length 5 and n = 8 leave 2 sectors.
    const uint32_t len = p.len > n - p.off ? n - p.off : p.len;
    skip_to(p.off);  // unmapped before this piece
    if (p.addr != old_addr + p.off) {
      skip_to(p.off + len);
      continue;
    }
    rc = replace(rg->tree, log, c.base + p.off, len, qor_log_addr_advance(log, new_addr, p.off));
    if (rc) break;
    r.moved += len;
    in_skip = false;
    at = p.off + len;
  }
  // Accounts for an unmapped tail, which no piece would reveal.
  if (rc == 0) skip_to(n);
  norwyn_rwsem_up_write(&md->sem);
  if (out) *out = r;
  return rc;
}
