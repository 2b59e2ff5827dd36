// Queries over the forward map; see qor_log_extent.h.
#include "kernel/log/extent/qor_log_extent.h"

#include <cerrno>

#include "kernel/log/inflight/qor_log_invalidate.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Sums extent lengths into the caller's counter; answering 0 lets the walk go on to the next
// extent.
int count_data(uint64_t, uint64_t length, void *context, uint64_t, struct qor_lrbtree_extent *) {
  *static_cast<uint64_t *>(context) += length;
  return 0;
}

struct collect {
  struct qor_sector_ranges *r;
  uint32_t n; // extents stored
};

// Merging looks at logical sectors only, not at media addresses: 100+8 followed by 108+8 becomes
// 100+16.
int collect_data(uint64_t base, uint64_t length, void *context, uint64_t, struct qor_lrbtree_extent *) {
  collect *c = static_cast<collect *>(context);
  struct qor_sector_ranges *r = c->r;
  if (c->n > 0) {
    struct qor_sector_extent *last = &r->extents[c->n - 1];
    if (last->start + last->length == base) {
      last->length += length;
      return 0;
    }
  }
  // Checked after the merge, so a full array can still grow its last extent; only an extent that
  // needs a new entry overflows.
  if (c->n >= r->capacity) {
    r->overflows++;
    return -EAGAIN;
  }
  r->extents[c->n].start = base;
  r->extents[c->n].length = length;
  c->n++;
  return 0;
}

struct lookup {
  uint64_t lba;
  uint64_t addr;
  bool mapped;
};

int lookup_data(uint64_t base, uint64_t, void *context, uint64_t addr, struct qor_lrbtree_extent *) {
  lookup *l = static_cast<lookup *>(context);
  // The media address advances with the sector: an extent at sector 100 with address 500 puts
  // sector 103 at 503.
  l->addr = addr + (l->lba - base);
  l->mapped = true;
  return -EAGAIN;
}

}  // namespace

int qor_count_sectors_inuse(struct qor_mdtree *md, uint64_t lba, uint64_t len, uint64_t *out) {
  *out = 0;
  if (len == 0) return 0;
  const struct qor_mdtree_enum_ops ops = {count_data, nullptr, nullptr};
  const int rc = qor_mdtree_enumerate(md, lba, len, &ops, out, 0);
  // -ENOENT from the walk is answered as success, with *out still 0 if the callback never ran.
  return rc == -ENOENT ? 0 : rc;
}

int qor_dev_find_mapped_extent(struct qor_mdtree *md, const struct qor_vsu_lookup *vsu,
                               struct qor_sector_ranges *r) {
  uint64_t base = 0;
  if (r->vsu_id != QOR_VSU_NONE && vsu && vsu->base) {
    const int rc = vsu->base(vsu->ctx, r->vsu_id, &base);
    // An unknown VSU leaves the range device-absolute.
    if (rc == -ENOENT) base = 0;
    else if (rc) return rc;
  }
  r->found = 0;
  r->overflows = 0;
  collect c = {r, 0};
  int rc = 0;
  if (r->count > 0) {
    // With no room at all, the first mapped extent is already an overflow.
    const struct qor_mdtree_enum_ops ops = {collect_data, nullptr, nullptr};
    rc = qor_mdtree_enumerate(md, r->start + base, r->count, &ops, &c, 0);
    // -EAGAIN is how collect_data stops on a full array, already recorded in overflows; other
    // errors are returned along with the extents gathered so far.
    if (rc == -EAGAIN || rc == -ENOENT) rc = 0;
  }
  r->found = c.n;
  // With base 1000, start 10 is walked from 1010 and an extent found there is answered as 10.
  for (uint32_t i = 0; i < c.n; i++) r->extents[i].start -= base;
  return rc;
}

int qor_log_lookup_sector(struct qor_mdtree *md, uint64_t lba, struct qor_media_addr *out) {
  lookup l = {lba, 0, false};
  const struct qor_mdtree_enum_ops ops = {lookup_data, nullptr, nullptr};
  const int rc = qor_mdtree_enumerate(md, lba, 1, &ops, &l, 0);
  // The flag decides, not rc, because a hit itself ends the walk with -EAGAIN.
  if (!l.mapped) return rc == 0 || rc == -EAGAIN ? -ENOENT : rc;
  const struct qor_log *log = md->log;
  // Keeps the unsigned subtraction from wrapping and the division from hitting zero.
  if (l.addr < 16 || log->stride == 0) return -ENOENT;
  const uint64_t rel = l.addr - 16;
  const uint64_t eb = rel / log->stride;
  // Compared in 64 bits, before eb is narrowed to 16 bits below.
  if (eb < log->first_eb || eb >= (uint64_t)log->first_eb + log->eb_count) {
    kqor_print(KQOR_ERR_PREFIX "%s: LRBTree points to an erase block outside of log: %d\n",
               kqor_dev_name(log->bus_name), (int)eb);
    return -EINVAL;
  }
  out->eb = (uint16_t)eb;
  // With stride 100, address 266 gives rel 250: EB 2, unit 50, so 50 units past the opener area.
  out->offset = (uint32_t)((rel % log->stride) * log->lebs.layout.unit_size + log->lebs.layout.opener_area);
  return 0;
}

int qor_log_release_extent(struct qor_lrbtree *, void *log, uint64_t lba, uint64_t addr, uint32_t len,
                           void *context) {
  // Without an update context the reason is 0.
  const uint32_t reason = context ? *static_cast<const uint32_t *>(context) : 0;
  return qor_log_invalidate_extent(static_cast<struct qor_log *>(log), lba, addr, len, reason);
}
