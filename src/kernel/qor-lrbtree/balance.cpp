// Range tree balancing: sibling windows and redistribution, insertion with
// split, release with merge, node removal, top growth and collapse, and the
// right-edge append of a bulk build.
#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/lrb_internal.h"
#include "kernel/qor-lrbtree/qor_lrbtree_window.h"

// ---- Moves between window nodes ----

// State of one balance: the pending entries still to be placed in the
// target at `ip` (a position among the target's real entries).
struct lrb_move_ctx {
  struct qor_lrbtree *tree;
  struct qor_lrbtree_window *w;
  int level;
  // Source array in the unpacked form of `level`. It is null for a balance without insertion,
  // which then has pcount 0 and target -1.
  const void *pending;
  uint32_t pfirst;  // first pending entry not yet placed
  uint32_t pcount;  // pending entries not yet placed
  int32_t target;   // window position receiving them, -1 when none
  // Moves with the target's contents: it grows when entries are prepended to the target and
  // shrinks when entries before it leave. Entries appended at the end stand behind the pending
  // ones and do not change it.
  uint32_t ip;
};

typedef void (*lrb_move_fn)(lrb_move_ctx *m, uint32_t receiver, uint32_t giver, uint32_t c);
// 0: the receiver takes c entries from the front of its right neighbour;
// 1: the receiver takes c entries from the end of its left neighbour.
static lrb_move_fn lrb_move_ops[2];

static inline void *wpage(const lrb_move_ctx *m, uint32_t i) { return lrb_page(m->w->node[i]); }
static inline uint32_t wreal(const lrb_move_ctx *m, uint32_t i) { return lrb_count(wpage(m, i)); }
// Count as it will be once the pending entries are in place. Flow amounts use this figure, while
// room in a receiver is measured with wreal, because pending entries occupy no slots yet.
static inline uint32_t wvirt(const lrb_move_ctx *m, uint32_t i) {
  return wreal(m, i) + ((int32_t)i == m->target ? m->pcount : 0);
}

// Pending entries [j, j + c) written at the end / the front of dst.
static void lrb_pending_to_end(lrb_move_ctx *m, void *dst, uint32_t j, uint32_t c) {
  qor_lrbtree_node_header *d = lrb_hdr(dst);
  for (uint32_t k = 0; k < c; k++) lrb_put_unpacked(m->tree, m->level, dst, d->count + k, m->pending, j + k);
  d->count = (uint16_t)(d->count + c);
  lrb_stat_entries(m->w->geo, (uint32_t)m->level, c);
}
// The node is a ring, so prepending moves head back instead of shifting entries. With capacity 10,
// head 2 and c = 5 the new head is 2 + 10 - 5 = 7, and the new entries take slots 7, 8, 9, 0 and
// 1. Head and count must change before the writes, since those address positions relative to the
// new head.
static void lrb_pending_to_front(lrb_move_ctx *m, void *dst, uint32_t j, uint32_t c) {
  qor_lrbtree_node_header *d = lrb_hdr(dst);
  const uint32_t cap = m->w->geo->capacity;
  d->head = (uint16_t)(c > d->head ? d->head + cap - c : d->head - c);
  d->count = (uint16_t)(d->count + c);
  for (uint32_t k = 0; k < c; k++) lrb_put_unpacked(m->tree, m->level, dst, k, m->pending, j + k);
  lrb_stat_entries(m->w->geo, (uint32_t)m->level, c);
}

// Places the remaining pending entries in the target once they fit.
static void lrb_flush_pending(lrb_move_ctx *m, bool force) {
  if (!m->pcount || m->target < 0) return;
  void *t = wpage(m, (uint32_t)m->target);
  // Without force it is all or nothing: a partial fit leaves the pending entries outside until a
  // later move has freed enough slots.
  if (!force && m->w->geo->capacity - lrb_count(t) < m->pcount) return;
  // Room is opened at ip in one step, so the target's entries from ip on end up behind the whole
  // pending run and key order holds.
  qor_lrbtree_node_make_room(m->w->geo, t, m->ip, m->pcount);
  for (uint32_t k = 0; k < m->pcount; k++)
    lrb_put_unpacked(m->tree, m->level, t, m->ip + k, m->pending, m->pfirst + k);
  m->pfirst += m->pcount;
  m->pcount = 0;
}

// If the receiver is the target, its new entries go behind the pending ones and ip stays valid. If
// the giver is the target, its logical front is the entries before ip, then the pending run, then
// the rest. With ip = 3, two pending and c = 6, three real entries move, then both pending ones,
// then one more real entry.
static void lrb_pull_from_right(lrb_move_ctx *m, uint32_t recv, uint32_t giver, uint32_t c) {
  const qor_lrbtree_geometry *geo = m->w->geo;
  void *dst = wpage(m, recv), *src = wpage(m, giver);
  if ((int32_t)giver != m->target) {
    lrb_append_from_front(geo, dst, src, c);
    return;
  }
  // Front of the target as if the pending entries stood at ip.
  uint32_t a = c < m->ip ? c : m->ip;
  lrb_append_from_front(geo, dst, src, a);
  // The entries that left stood before the insertion point, so it comes closer to the front by the
  // same number.
  m->ip -= a;
  c -= a;
  uint32_t b = c < m->pcount ? c : m->pcount;
  lrb_pending_to_end(m, dst, m->pfirst, b);
  m->pfirst += b;
  m->pcount -= b;
  c -= b;
  // Reached with c > 0 only when the pending run is used up, so the entries behind the insertion
  // point cannot overtake it.
  lrb_append_from_front(geo, dst, src, c);
  lrb_flush_pending(m, false);
}

// Mirror of lrb_pull_from_right, working from the logical end: entries from ip on, then the tail
// of the pending run, then entries before ip. With 10 entries in the giver, ip = 8, three pending
// and c = 6, it moves two real entries, all three pending ones and one more real entry, and ip
// becomes 7.
static void lrb_pull_from_left(lrb_move_ctx *m, uint32_t recv, uint32_t giver, uint32_t c) {
  const qor_lrbtree_geometry *geo = m->w->geo;
  void *dst = wpage(m, recv), *src = wpage(m, giver);
  if ((int32_t)giver != m->target) {
    lrb_prepend_from_back(geo, dst, src, c);
    // The new entries land in front of the insertion point and push it back.
    if ((int32_t)recv == m->target) m->ip += c;
    return;
  }
  // End of the target as if the pending entries stood at ip.
  uint32_t after = lrb_count(src) - m->ip;
  uint32_t a = c < after ? c : after;
  lrb_prepend_from_back(geo, dst, src, a);
  c -= a;
  uint32_t b = c < m->pcount ? c : m->pcount;
  // Taken from the tail of the pending run, so pfirst stays and only pcount shrinks. Each block
  // goes in front of the one moved before it, which keeps the receiver in key order.
  lrb_pending_to_front(m, dst, m->pfirst + m->pcount - b, b);
  m->pcount -= b;
  c -= b;
  lrb_prepend_from_back(geo, dst, src, c);
  m->ip -= c;
  lrb_flush_pending(m, false);
}

// Fills the move table at run time. qor_lrbtree_window_balance calls it too when the table is
// still empty, so a balance does not depend on this having run first.
int qor_lrbtree_module_init(void) {
  lrb_move_ops[0] = lrb_pull_from_right;
  lrb_move_ops[1] = lrb_pull_from_left;
  return 0;
}

// Entries cross each boundary between neighbours as the difference of the
// current and desired prefix sums says; every move goes between neighbours
// and only as far as the receiver has room, so no node ever overflows.
int qor_lrbtree_window_balance(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                               const void *pending, uint32_t position, uint32_t count) {
  if (!lrb_move_ops[0]) qor_lrbtree_module_init();
  // Without pending entries the target is -1, which matches no window position, so both move
  // functions take their plain path.
  lrb_move_ctx m = {tree, w, (int)w->level, pending, 0, count, count ? (int32_t)w->target : -1,
                    position};
  const uint32_t n = w->count, cap = w->geo->capacity;
  // Signed flow over the boundary between node i and node i + 1. With counts 10, 0, 2 and desired
  // 4, 4, 4 the flows are 10 - 4 = 6 and 10 - 8 = 2, both to the right. The bal[].current values
  // are not read here, and the last node receives what the others leave, so the desired counts
  // must add up to real plus pending entries.
  int64_t flow[QOR_LRB_WINDOW_MAX] = {};
  int64_t cur = 0, want = 0;
  for (uint32_t i = 0; i + 1 < n; i++) {
    cur += wvirt(&m, i);
    want += w->bal[i].desired;
    flow[i] = cur - want; // > 0: entries go right across boundary i
  }
  // One pass may not be enough, because an entry can cross several boundaries and a giver may
  // still be empty. With 0, 0, 12 and desired 4, 4, 4 the flows are -4 and -8: the first pass
  // finds nothing to take over boundary 0 and moves 8 over boundary 1, and the second pass moves
  // the 4.
  for (int round = 0;; round++) {
    bool left = false, progress = false;
    for (uint32_t b = 0; b + 1 < n; b++) {
      if (flow[b] > 0) {
        uint64_t amt = (uint64_t)flow[b];
        // Three limits apply: the remaining flow, what the giver holds including pending entries,
        // and the free slots of the receiver. What is cut off stays in flow[b] for the next pass.
        if (amt > wvirt(&m, b)) amt = wvirt(&m, b);
        if (amt > cap - wreal(&m, b + 1)) amt = cap - wreal(&m, b + 1);
        if (amt) {
          lrb_move_ops[1](&m, b + 1, b, (uint32_t)amt);
          flow[b] -= (int64_t)amt;
          progress = true;
        }
      } else if (flow[b] < 0) {
        uint64_t amt = (uint64_t)-flow[b];
        if (amt > wvirt(&m, b + 1)) amt = wvirt(&m, b + 1);
        if (amt > cap - wreal(&m, b)) amt = cap - wreal(&m, b);
        if (amt) {
          lrb_move_ops[0](&m, b, b + 1, (uint32_t)amt);
          flow[b] += (int64_t)amt;
          progress = true;
        }
      }
      if (flow[b]) left = true;
    }
    if (!left) break;
    // A pass that moves nothing would repeat forever with the same state, so it ends the loop with
    // an error. The round limit bounds slow progress as well.
    if (!progress || round > 8) {
      kqor_print(KQOR_INFO_PREFIX "i: %d j: %d\n", round, (int)n);
      for (uint32_t i = 0; i < n; i++)
        kqor_print(KQOR_INFO_PREFIX "entry: %d current: %d desired: %d\n", (int)i, (int)wvirt(&m, i),
                   (int)w->bal[i].desired);
      return -EIO;
    }
  }
  // All flows are zero here, so the target's real and pending entries together make its desired
  // count. They fit as long as that count is within the capacity, and force skips the room check.
  lrb_flush_pending(&m, true);
  for (uint32_t i = 0; i < n; i++) {
    // Replaces the planned figure, which insertion raised by the pending count, with the real one.
    // qor_lrbtree_window_finish relies on it to tell empty nodes apart.
    w->bal[i].current = (uint16_t)wreal(&m, i);
    qor_mblk_mark_dirty(w->node[i]);
  }
  return 0;
}

// ---- Windows ----

static void lrb_window_put_all(struct qor_lrbtree *tree, struct qor_lrbtree_window *w) {
  for (uint32_t i = 0; i < w->count; i++)
    if (w->node[i]) qor_mblk_put(tree->log, w->node[i]);
  w->count = 0;
}

// The window holds its own reference on the node, so the node stays valid while the path moves on
// to its neighbours.
static void lrb_window_record(struct qor_lrbtree_window *w, struct qor_mblk *b) {
  qor_mblk_get(b);
  w->node[w->count] = b;
  w->bal[w->count].current = (uint16_t)lrb_count(lrb_page(b));
  w->bal[w->count].desired = 0;
  w->count++;
}

int qor_lrbtree_window_build(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level,
                             uint32_t strategy, struct qor_lrbtree_window *w) {
  memset(w, 0, sizeof(*w));
  w->path = path;
  w->strategy = strategy;
  w->level = (uint32_t)level;
  w->geo = lrb_geo(tree, level);
  // The top node has no siblings and no parent entry, so the window is that node alone, with
  // target and path_pos 0 from the memset.
  if (level >= path->depth) {
    lrb_window_record(w, path->slot[level].node);
    return 0;
  }
  const qor_lrbtree_path_slot *up = &path->slot[level + 1];
  const void *ppage = lrb_page(up->node);
  uint32_t pc = lrb_count(ppage);
  int32_t i = up->index;
  // Both siblings hang under the same parent, so they are read from its entries and the path does
  // not have to move. In the other cases a neighbour may belong to another parent, and the path is
  // walked instead.
  if (i > 0 && (uint32_t)i + 1 < pc) {
    for (int32_t j = i - 1; j <= i + 1; j++) lrb_window_record(w, qor_lrbtree_child(tree, ppage, (uint32_t)j));
    w->target = 1;
    w->path_pos = 1;
    return 0;
  }
  int r = 0;
  // Must be read before the path moves, as it describes the target and not the neighbour reached
  // below.
  bool last = qor_lrbtree_path_is_last(tree, path, level);
  if (!qor_lrbtree_path_is_first(tree, path, level)) {
    r = qor_lrbtree_path_prev(tree, path, level);
    if (r) return r;
    w->target = 1;
    // A last node has no right sibling, so the window reaches two to the left where possible. With
    // three or more nodes on the level the target is then at position 2; with two nodes the path
    // already stands on the first, and the target stays at 1.
    if (last && !qor_lrbtree_path_is_first(tree, path, level)) {
      r = qor_lrbtree_path_prev(tree, path, level);
      if (r) return r;
      w->target = 2;
    }
  }
  w->path_pos = 0;
  for (;;) {
    lrb_window_record(w, path->slot[level].node);
    if (w->count == 3 || qor_lrbtree_path_is_last(tree, path, level)) break;
    r = qor_lrbtree_path_next(tree, path, level);
    if (r) {
      lrb_window_put_all(tree, w);
      return r;
    }
    w->path_pos++;
  }
  // The walk ended on the last recorded node; this brings the path back to the target, where the
  // caller expects it.
  r = qor_lrbtree_window_goto(tree, w, w->target);
  if (r) lrb_window_put_all(tree, w);
  return r;
}

uint32_t qor_lrbtree_window_total(const struct qor_lrbtree_window *w) {
  uint32_t t = 0;
  for (uint32_t i = 0; i < w->count; i++) t += w->bal[i].current;
  return t;
}

// Strategy 0 is the one accepted. For others the desired counts are left as they were.
static bool lrb_strategy_ok(struct qor_lrbtree *tree, const struct qor_lrbtree_window *w) {
  if (w->strategy == 0) return true;
  kqor_print(KQOR_ERR_PREFIX "%s: Invalid LRBTree balancing strategy\n", lrb_bus_name(tree));
  return false;
}

void qor_lrbtree_window_even_except(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                                    uint32_t first, uint32_t k) {
  if (!lrb_strategy_ok(tree, w)) return;
  uint32_t total = qor_lrbtree_window_total(w);
  uint32_t others = 0;
  for (uint32_t i = 0; i < w->count; i++)
    if (i < first || i >= first + k) others++;
  // The remainder goes one by one to the leftmost nodes that keep entries. With a total of 11,
  // three nodes and first = 1, k = 1, the result is 6, 0, 5. The caller must make sure that the
  // total fits in the nodes that stay, since the capacity is not checked here.
  uint32_t each = others ? total / others : 0, extra = others ? total % others : 0;
  for (uint32_t i = 0; i < w->count; i++) {
    if (i >= first && i < first + k) {
      w->bal[i].desired = 0;
      continue;
    }
    w->bal[i].desired = (uint16_t)(each + (extra ? 1 : 0));
    if (extra) extra--;
  }
}

void qor_lrbtree_window_even(struct qor_lrbtree *tree, struct qor_lrbtree_window *w) {
  // An excluded range of length 0 past the end leaves no node out.
  qor_lrbtree_window_even_except(tree, w, w->count, 0);
}

int qor_lrbtree_window_underfull(struct qor_lrbtree *tree, const struct qor_lrbtree_window *w) {
  (void)tree;
  if (w->count < 2) return 0;
  // The limit is the average fill at which the window's entries would just fit in one node less.
  // Three nodes of capacity 90 give 2 * 90 / 3 = 60, two nodes give 45. A node exactly at the
  // limit does not count as underfull.
  uint32_t limit = (w->count - 1) * w->geo->capacity / w->count;
  for (uint32_t i = 0; i < w->count; i++)
    if (w->bal[i].current < limit) return 1;
  return 0;
}

// Steps the path along the level while path_pos records where it stands. path_pos changes after a
// successful step only, so it still matches when a step fails. A node that is in the window but
// not yet linked in its parent must be dropped first, because path steps cannot reach it and
// positions would no longer agree.
int qor_lrbtree_window_goto(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                            uint32_t position) {
  while (w->path_pos < position) {
    int r = qor_lrbtree_path_next(tree, w->path, (int)w->level);
    if (r) return r;
    w->path_pos++;
  }
  while (w->path_pos > position) {
    int r = qor_lrbtree_path_prev(tree, w->path, (int)w->level);
    if (r) return r;
    w->path_pos--;
  }
  return 0;
}

int qor_lrbtree_window_finish(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                              int return_to_target) {
  int r = 0;
  // The top node has no separators above it, so there is nothing to update.
  if (w->level < (uint32_t)w->path->depth) {
    r = qor_lrbtree_window_goto(tree, w, 0);
    for (uint32_t i = 0; !r && i < w->count; i++) {
      if (i > 0) r = qor_lrbtree_window_goto(tree, w, i);
      // Moves may have changed the first entry of a node, and the separators above must follow. An
      // empty node has no first key; release removes such nodes afterwards.
      if (!r && w->bal[i].current != 0) qor_lrbtree_propagate_first_key(tree, w->path, (int)w->level);
    }
    if (!r && return_to_target) r = qor_lrbtree_window_goto(tree, w, w->target);
  }
  // Done on failure too: the window is empty after this call in every case.
  lrb_window_put_all(tree, w);
  return r;
}

int qor_lrbtree_window_add_node(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                                uint32_t position) {
  if (w->count >= QOR_LRB_WINDOW_MAX) return -EINVAL;
  // The allocation reference becomes the window's. The node is not linked into the parent here;
  // insertion does that later, or qor_lrbtree_grow does at the top.
  struct qor_mblk *b = w->level ? qor_lrbtree_alloc_index(tree, w->level) : qor_lrbtree_alloc_leaf(tree);
  if (!b) return -ENOMEM;
  for (uint32_t i = w->count; i > position; i--) {
    w->node[i] = w->node[i - 1];
    w->bal[i] = w->bal[i - 1];
  }
  w->node[position] = b;
  w->bal[position].current = 0;
  w->bal[position].desired = 0;
  w->count++;
  // Nodes at or behind the new position moved up by one, so target and path_pos keep naming the
  // same nodes. Insertion adds at target + 1, which leaves both unchanged.
  if (position <= w->target) w->target++;
  if (position <= w->path_pos) w->path_pos++;
  return 0;
}

// Takes the node out of the window without giving back its reference; the caller must take that
// over.
void qor_lrbtree_window_drop(struct qor_lrbtree_window *w, uint32_t position) {
  for (uint32_t i = position; i + 1 < w->count; i++) {
    w->node[i] = w->node[i + 1];
    w->bal[i] = w->bal[i + 1];
  }
  w->count--;
  if (position < w->target) w->target--;
  if (position < w->path_pos) w->path_pos--;
}

// Puts a new top with one entry per window node above the window. Every window node must hold an
// entry, since its first key becomes the separator. On success the window is left empty, while
// path->depth and the path's new slot are the caller's to set.
int qor_lrbtree_grow(struct qor_lrbtree *tree, struct qor_lrbtree_window *w, int level) {
  if (level >= QOR_LRBTREE_LEVELS) {
    LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/tree");
    tree->error = -ENOSPC;
    return -ENOSPC;
  }
  struct qor_mblk *b = qor_lrbtree_alloc_index(tree, (uint32_t)level);
  if (!b) return -ENOMEM;
  void *page = lrb_page(b);
  for (uint32_t i = 0; i < w->count; i++) {
    qor_lrbtree_node_make_room(&tree->index_geo, page, i, 1);
    qor_lrbtree_ientry e = {qor_lrbtree_entry_key(tree, lrb_page(w->node[i]), 0),
                            (uint64_t)(uintptr_t)w->node[i]};
    qor_lrbtree_put_ientry(tree, page, i, &e);
  }
  w->count = 0; // the window's references are the new entries' now
  qor_mblk_mark_dirty(b);
  // Gives up the tree's reference on the old top, which stays alive through the reference its new
  // parent entry took over.
  qor_mblk_put(tree->log, tree->top);
  tree->top = b;
  tree->depth = level;
  if (tree->stats) {
    tree->stats->top = qor_mblk_addr(b);
    tree->stats->depth = (uint32_t)level;
  }
  return 0;
}

// ---- Insertion with split ----

int qor_lrbtree_insert(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level,
                       uint32_t position, uint32_t count, const void *entries) {
  // Declared outside the loop because `entries` points to it while the next level up is handled.
  // It is overwritten after that level's balance has already copied it into a node.
  qor_lrbtree_ientry up;
  int r = 0;
  // One turn per level, trying the cheapest way first: room in the node itself, then room in the
  // sibling window, then a new node. A new node needs an entry in the parent, which is the
  // insertion of the next turn. At most one node is added per level, so a count of up to one
  // node's capacity can be placed.
  for (;;) {
    struct qor_mblk *nb = path->slot[level].node;
    void *page = lrb_page(nb);
    const qor_lrbtree_geometry *geo = lrb_geo(tree, level);
    if (count <= geo->capacity - lrb_count(page)) {
      qor_lrbtree_node_make_room(geo, page, position, count);
      for (uint32_t j = 0; j < count; j++) lrb_put_unpacked(tree, level, page, position + j, entries, j);
      // A new first entry changes the node's lowest key, which the separators above carry.
      if (position == 0) qor_lrbtree_propagate_first_key(tree, path, level);
      qor_mblk_mark_dirty(nb);
      break;
    }
    qor_lrbtree_window w;
    r = qor_lrbtree_window_build(tree, path, level, 0, &w);
    if (r) break;
    uint32_t total = qor_lrbtree_window_total(&w);
    if (total + count <= w.count * geo->capacity) {
      // Counts the pending entries in, so that the even split leaves slots for them. With nodes of
      // 100, 100 and 70 entries, capacity 100 and 10 new entries, the 280 entries are split 94,
      // 93, 93.
      w.bal[w.target].current = (uint16_t)(w.bal[w.target].current + count);
      qor_lrbtree_window_even(tree, &w);
      r = qor_lrbtree_window_balance(tree, &w, entries, position, count);
      // The entry the path pointed at may now be in another node, so the old position and bound
      // are dropped.
      path->slot[level].index = -1;
      path->slot[level].ceiling = ~0ull;
      qor_lrbtree_window_finish(tree, &w, 0);
      break;
    }
    r = qor_lrbtree_window_add_node(tree, &w, w.target + 1);
    if (r) {
      lrb_window_put_all(tree, &w);
      break;
    }
    w.bal[w.target].current = (uint16_t)(w.bal[w.target].current + count);
    // With three full nodes of 100 and one new entry, the 301 entries spread over four nodes as
    // 76, 75, 75, 75.
    qor_lrbtree_window_even(tree, &w);
    r = qor_lrbtree_window_balance(tree, &w, entries, position, count);
    path->slot[level].index = -1;
    path->slot[level].ceiling = ~0ull;
    if (r) {
      lrb_window_put_all(tree, &w);
      break;
    }
    if (level >= path->depth) {
      r = qor_lrbtree_grow(tree, &w, level + 1);
      if (r) {
        lrb_window_put_all(tree, &w);
        break;
      }
      path->depth = level + 1;
      // The path needs a reference of its own besides the tree's, as it releases its slots at the
      // end.
      qor_mblk_get(tree->top);
      path->slot[level + 1].node = tree->top;
      path->slot[level + 1].index = 0;
      path->slot[level + 1].ceiling = 0;
      break;
    }
    struct qor_mblk *added = w.node[w.target + 1];
    // Read after the balance, which is what put the first entry into the new node.
    up.key = qor_lrbtree_entry_key(tree, lrb_page(added), 0);
    up.child = (uint64_t)(uintptr_t)added; // the allocation reference becomes the entry's
    // Dropped before the finish, because the parent has no entry for the new node yet and the path
    // walk would count one position too many.
    qor_lrbtree_window_drop(&w, w.target + 1);
    r = qor_lrbtree_window_finish(tree, &w, 1);
    if (r) {
      // The new node is linked nowhere: give it back.
      qor_mblk_put(tree->log, added);
      lrb_discard_node(tree, added);
      break;
    }
    // The finish returned the path to the target, so this is the target's entry in its own parent,
    // and the new node belongs right behind it. The siblings may hang under other parents.
    position = (uint32_t)path->slot[level + 1].index + 1;
    level++;
    count = 1;
    entries = &up;
  }
  // Every exit from the loop comes here, so the path is used up on success and on failure alike.
  qor_lrbtree_path_release(tree, path);
  return r;
}

// ---- Node removal ----

static void lrb_descend(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int from,
                        uint32_t idx, int to, bool first) {
  qor_lrbtree_path_slot *s = &path->slot[from];
  const void *page = lrb_page(s->node);
  uint32_t n = lrb_count(page);
  s->index = (int32_t)idx;
  // The child's upper bound is the key of the next entry, or the parent's own bound for the last
  // child. With keys 10, 20, 30, index 1 gets 30 and index 2 inherits.
  uint64_t ceil = idx + 1 >= n ? s->ceiling : qor_lrbtree_entry_key(tree, page, idx + 1);
  lrb_path_set(path, tree->log, from - 1, qor_lrbtree_child(tree, page, idx), ceil);
  lrb_path_fill(tree, path, from - 1, to, first);
}

static int lrb_remove_node(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level,
                           bool fwd) {
  // `level` climbs when parents run empty; L remembers the level to which the path must return.
  const int L = level;
  int parent;
  uint32_t idx;
  void *ppage;
  for (;;) {
    parent = level + 1;
    if (parent > path->depth || !path->slot[parent].node) return -EINVAL;
    struct qor_mblk *pb = path->slot[parent].node;
    ppage = lrb_page(pb);
    idx = (uint32_t)path->slot[parent].index;
    struct qor_mblk *child = path->slot[level].node;
    // Read before the node is given back, for the statistics further down.
    uint32_t left = lrb_count(lrb_page(child));
    qor_lrbtree_node_remove(&tree->index_geo, ppage, idx, 1);
    qor_mblk_mark_dirty(pb);
    path->slot[level].node = nullptr;
    path->slot[level].index = -1;
    qor_mblk_put(tree->log, child); // the path's reference
    qor_mblk_put(tree->log, child); // the parent entry's reference
    lrb_discard_node(tree, child);
    if (tree->stats) {
      if (level == 0) {
        tree->stats->leaf_frees++;
        tree->stats->leaf_nodes--;
        tree->stats->leaf_entries -= left;
      } else {
        tree->stats->index_frees++;
        tree->stats->index_nodes--;
        tree->stats->index_entries -= left;
      }
    }
    // A parent left without entries is removed in the next turn in the same way. The top is never
    // removed here, even if it is empty; that case returns -ENOENT below.
    if (lrb_count(ppage) > 0 || parent == path->depth) break;
    level = parent;
  }
  uint32_t n = lrb_count(ppage);
  if (n == 0) return -ENOENT;
  if (idx == 0) {
    // The parent's new first child: refresh the separators above it.
    lrb_descend(tree, path, parent, 0, parent - 1, true);
    qor_lrbtree_propagate_first_key(tree, path, parent - 1);
  }
  if (fwd) {
    // The follower slid into the freed position, so idx already names it. If the removed node was
    // the last child, the path goes to the rightmost node under the remaining children and steps
    // on from there.
    if (idx < n) {
      lrb_descend(tree, path, parent, idx, L, true);
      return 0;
    }
    lrb_descend(tree, path, parent, n - 1, L, false);
    return qor_lrbtree_path_next(tree, path, L);
  }
  // The backward variant ends on the predecessor, the rightmost node at L under entry idx - 1. For
  // idx 0 the predecessor is under another parent, so the path steps back from the leftmost node.
  if (idx > 0) {
    lrb_descend(tree, path, parent, idx - 1, L, false);
    return 0;
  }
  lrb_descend(tree, path, parent, 0, L, true);
  return qor_lrbtree_path_prev(tree, path, L);
}

int qor_lrbtree_remove_node(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  return lrb_remove_node(tree, path, level, false);
}
int qor_lrbtree_remove_node_fwd(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                                int level) {
  return lrb_remove_node(tree, path, level, true);
}

int qor_lrbtree_collapse_top(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  int d = path->depth;
  // Level 1 is kept as the lowest possible top, so a leaf does not become the top here.
  if (d < 2 || d == level) return 0;
  for (;;) {
    struct qor_mblk *top = path->slot[d].node;
    struct qor_mblk *child = path->slot[d - 1].node;
    void *tpage = lrb_page(top);
    if (!top || top != tree->top || !child || lrb_count(tpage) != 1) break;
    // The child's reference is not put with the entry: it passes to tree->top below.
    qor_lrbtree_node_remove(&tree->index_geo, tpage, 0, 1);
    path->slot[d].node = nullptr;
    path->slot[d].index = -1;
    qor_mblk_put(tree->log, top); // the path's
    qor_mblk_put(tree->log, top); // the tree's
    lrb_discard_node(tree, top);
    tree->top = child; // the removed entry's reference is the tree's now
    tree->depth = d - 1;
    path->depth = d - 1;
    path->slot[d - 1].ceiling = 0;
    if (tree->stats) {
      tree->stats->index_frees++;
      tree->stats->index_nodes--;
      tree->stats->top = qor_mblk_addr(child);
      tree->stats->depth = (uint32_t)(d - 1);
    }
    d--;
    if (d == level || d < 2 || !path->slot[d - 1].node) break;
  }
  return 0;
}

// ---- Release with merge ----

int qor_lrbtree_release(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  int r = 0;
  for (int L = level; L < path->depth; L++) {
    qor_lrbtree_window w;
    r = qor_lrbtree_window_build(tree, path, L, 0, &w);
    if (r) break;
    if (w.count == 1 || !qor_lrbtree_window_underfull(tree, &w)) {
      bool single = w.count == 1;
      r = qor_lrbtree_window_goto(tree, &w, w.target);
      lrb_window_put_all(tree, &w);
      // A level with a single node has nothing to merge with, so the climb ends. A window that is
      // merely full enough does not stop the check of the next level.
      if (r || single) break;
      continue;
    }
    const uint32_t cap = w.geo->capacity;
    uint32_t free_slots = w.count * cap - qor_lrbtree_window_total(&w);
    // Less than one node's worth of free slots means no node can be emptied. With capacity 100 and
    // 100, 30, 90 entries, 80 slots are free and the window is evened out to 74, 73, 73.
    if (free_slots < cap) {
      qor_lrbtree_window_even(tree, &w);
      r = qor_lrbtree_window_balance(tree, &w, nullptr, 0, 0);
      int f = qor_lrbtree_window_finish(tree, &w, 1);
      if (!r) r = f;
      if (r) break;
      continue;
    }
    const uint32_t t = w.target;
    const bool right = t + 1 < w.count;
    // Two nodes are emptied only when a third one keeps the entries.
    if (free_slots >= 2 * cap && right && w.count >= 3) {
      // With 10, 20 and 30 entries at capacity 100, 240 slots are free. For t = 1 the first node
      // ends up with all 60, for t = 0 the third one does.
      qor_lrbtree_window_even_except(tree, &w, t, 2);
      r = qor_lrbtree_window_balance(tree, &w, nullptr, 0, 0);
      int f = qor_lrbtree_window_finish(tree, &w, 1);
      if (!r) r = f;
      // The right node goes first, because the backward removal then leaves the path on the
      // target, the second node to remove. A target at position 0 has no predecessor in the
      // window, so it is removed with the forward variant, which ends on the surviving node.
      if (!r) r = qor_lrbtree_path_next(tree, path, L);
      if (!r) r = qor_lrbtree_remove_node(tree, path, L);
      if (!r) r = t == 0 ? qor_lrbtree_remove_node_fwd(tree, path, L) : qor_lrbtree_remove_node(tree, path, L);
    } else if (right) {
      qor_lrbtree_window_even_except(tree, &w, t + 1, 1);
      r = qor_lrbtree_window_balance(tree, &w, nullptr, 0, 0);
      int f = qor_lrbtree_window_finish(tree, &w, 1);
      if (!r) r = f;
      if (!r) r = qor_lrbtree_path_next(tree, path, L);
      if (!r) r = qor_lrbtree_remove_node(tree, path, L);
    } else {
      // The target is the last in the window, so it is emptied itself, and its removal leaves the
      // path on its left neighbour.
      qor_lrbtree_window_even_except(tree, &w, t, 1);
      r = qor_lrbtree_window_balance(tree, &w, nullptr, 0, 0);
      int f = qor_lrbtree_window_finish(tree, &w, 1);
      if (!r) r = f;
      if (!r) r = qor_lrbtree_remove_node(tree, path, L);
    }
    if (r) break;
  }
  qor_lrbtree_collapse_top(tree, path, level);
  qor_lrbtree_path_release(tree, path);
  return r;
}

// ---- Right-edge append of a bulk build ----

int qor_lrbtree_append_node(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                            struct qor_mblk *node, uint32_t limit) {
  const void *np = lrb_page(node);
  uint64_t k = lrb_count(np) ? qor_lrbtree_entry_key(tree, np, 0) : 0;
  // The leaf is already linked through this path, as with the first leaf of a build. Its entry
  // exists, and only the key has to follow the contents.
  if (path->slot[0].node == node) {
    qor_lrbtree_path_slot *s = &path->slot[1];
    void *pg = lrb_page(s->node);
    qor_lrbtree_ientry e;
    qor_lrbtree_get_ientry(tree, pg, (uint32_t)s->index, &e);
    e.key = k;
    qor_lrbtree_put_ientry(tree, pg, (uint32_t)s->index, &e);
    qor_mblk_mark_dirty(s->node);
    return 0;
  }
  if (limit == 0 || limit > tree->index_geo.capacity) limit = tree->index_geo.capacity;
  struct qor_mblk *link = node;
  uint64_t lk = k;
  // Climbs while the right-edge nodes are at the limit. With a limit of 100, the 101st leaf finds
  // index 99, starts a second level 1 node, and goes on to link that node one level up.
  for (int u = 1; u < QOR_LRBTREE_LEVELS; u++) {
    qor_lrbtree_path_slot *s = &path->slot[u];
    if (!s->node) return -EINVAL;
    void *pg = lrb_page(s->node);
    if ((uint32_t)(s->index + 1) < limit) {
      uint32_t pos = (uint32_t)(s->index + 1);
      qor_lrbtree_node_make_room(&tree->index_geo, pg, pos, 1);
      qor_lrbtree_ientry e = {lk, (uint64_t)(uintptr_t)link};
      qor_lrbtree_put_ientry(tree, pg, pos, &e);
      // The entry takes its own reference; the one the caller holds on a new leaf remains the
      // caller's to give back.
      qor_mblk_get(link);
      qor_mblk_mark_dirty(s->node);
      s->index = (int32_t)pos;
      lrb_path_set(path, tree->log, u - 1, link, 0);
      return 0;
    }
    // This level is full: a new node of the level starts with the link.
    struct qor_mblk *nb = qor_lrbtree_alloc_index(tree, (uint32_t)u);
    if (!nb) return -ENOMEM;
    void *npg = lrb_page(nb);
    qor_lrbtree_node_make_room(&tree->index_geo, npg, 0, 1);
    qor_lrbtree_ientry e = {lk, (uint64_t)(uintptr_t)link};
    qor_lrbtree_put_ientry(tree, npg, 0, &e);
    qor_mblk_get(link);
    qor_mblk_mark_dirty(nb);
    lrb_path_set(path, tree->log, u - 1, link, 0);
    struct qor_mblk *old = s->node;
    if (u + 1 >= QOR_LRBTREE_LEVELS) return -ENOSPC;
    // No level exists above yet, so one is created with the old node as entry 0, and the next turn
    // adds the new node as entry 1. tree->top is not touched here: the new top is known to the
    // path alone.
    if (u + 1 > path->depth || !path->slot[u + 1].node) {
      struct qor_mblk *upn = qor_lrbtree_alloc_index(tree, (uint32_t)(u + 1));
      if (!upn) return -ENOMEM;
      void *upg = lrb_page(upn);
      qor_lrbtree_node_make_room(&tree->index_geo, upg, 0, 1);
      qor_lrbtree_ientry oe = {qor_lrbtree_entry_key(tree, pg, 0), (uint64_t)(uintptr_t)old};
      qor_lrbtree_put_ientry(tree, upg, 0, &oe); // the old node's path reference moves here
      qor_mblk_mark_dirty(upn);
      path->slot[u + 1].node = upn;
      path->slot[u + 1].index = 0;
      path->slot[u + 1].ceiling = 0;
      path->depth = u + 1;
    } else {
      // The old node is already held by its entry in the parent, so the path's reference can
      // simply go.
      qor_mblk_put(tree->log, old);
    }
    s->node = nb; // the allocation reference is the path's
    s->index = 0;
    // lk stays as it is, because the link just stored is the new node's first entry and its key is
    // also that node's separator.
    link = nb;
  }
  return -ENOSPC;
}
