// The in-flight range table; see qor_inflight.h.
#include "kernel/log/inflight/qor_inflight.h"

#include <cerrno>
#include <cstddef>

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// A link that points at itself is both an empty list head and a record that is in no list;
// qor_inflight_remove relies on the second meaning.
void link_self(struct qor_inflight_link *l) { l->next = l->prev = l; }

// The old last link is reached through head->prev, so its next must be set before head->prev is
// moved to the new link.
void link_tail(struct qor_inflight_link *head, struct qor_inflight_link *l) {
  l->prev = head->prev;
  l->next = head;
  head->prev->next = l;
  head->prev = l;
}

// Relinking the removed link to itself is what lets a second qor_inflight_remove of the same
// record find it unlinked and do nothing.
void list_remove(struct qor_inflight_link *l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  link_self(l);
}

// Valid only for links embedded in a range. A list's head is no range, so walks must stop at the
// head before converting it.
struct qor_inflight_range *range_of(struct qor_inflight_link *l) {
  return (struct qor_inflight_range *)((char *)l - offsetof(struct qor_inflight_range, link));
}

void bucket_init(struct qor_inflight_bucket *b) {
  link_self(&b->head);
  norwyn_init_spin(&b->lock, "qor_inflight");
}

bool is_large(const struct qor_inflight_range *r) { return r->length > QOR_INFLIGHT_SMALL_MAX; }

// Insert and remove both work the list out from the record's start and length, so neither may
// change while the record is entered: remove would otherwise lock and edit the wrong list. A
// length of 2048 still goes to a bucket, 2049 to the large list.
struct qor_inflight_bucket *list_of(struct qor_inflight *t, const struct qor_inflight_range *r) {
  return is_large(r) ? &t->large : &t->buckets[qor_inflight_bucket_of(t, r->start)];
}

// The best overlap of [lba, end) in one list: lowest start, longest among
// equal starts. Answers whether one was found.
bool search(struct qor_inflight_bucket *b, uint64_t lba, uint64_t end, uint64_t *start, uint64_t *length) {
  bool found = false;
  norwyn_spin_lock(&b->lock);
  for (struct qor_inflight_link *l = b->head.next; l != &b->head; l = l->next) {
    const struct qor_inflight_range *r = range_of(l);
    // Both ranges are half-open: for the query [100, 200), a range of 50 sectors at 50 ends at 100
    // and does not overlap, nor does one that starts at 200.
    if (!(r->start < end && r->start + r->length > lba)) continue;
    if (!found || r->start < *start || (r->start == *start && r->length > *length)) {
      *start = r->start;
      *length = r->length;
      found = true;
    }
  }
  norwyn_spin_unlock(&b->lock);
  return found;
}

}  // namespace

int qor_inflight_init(struct qor_inflight *t, uint64_t capacity) {
  kqor_memset(t, 0, sizeof(*t));
  // For a capacity of 1,000,000 sectors the count halves from 4096 down to 64: 128 buckets would
  // span only 7812 sectors, 64 span 15625.
  uint32_t count = QOR_INFLIGHT_MAX_BUCKETS;
  while (count > 1 && capacity / count < QOR_INFLIGHT_MIN_SPAN) count /= 2;
  uint64_t span = capacity / count;
  if (span == 0) span = 1;  // an empty log still places every range
  t->buckets = (struct qor_inflight_bucket *)kqor_vmalloc(sizeof(struct qor_inflight_bucket) * count);
  // The table was zeroed first, so after this failure buckets is null and the other calls treat
  // the table as never built.
  if (!t->buckets) return -ENOMEM;
  kqor_memset(t->buckets, 0, sizeof(struct qor_inflight_bucket) * count);
  for (uint32_t i = 0; i < count; i++) bucket_init(&t->buckets[i]);
  bucket_init(&t->large);
  norwyn_init_rw_spin(&t->order, "qor_inflight_order");
  t->bucket_count = count;
  t->span = span;
  return 0;
}

void qor_inflight_destroy(struct qor_inflight *t) {
  if (!t->buckets) return;
  for (uint32_t i = 0; i < t->bucket_count; i++) norwyn_destroy_spin(&t->buckets[i].lock);
  norwyn_destroy_spin(&t->large.lock);
  norwyn_destroy_rw_spin(&t->order);
  // The size passed here comes from bucket_count, so the count is cleared only after the free.
  kqor_vfree(t->buckets, sizeof(struct qor_inflight_bucket) * t->bucket_count);
  t->buckets = nullptr;
  t->bucket_count = 0;
}

void qor_inflight_range_init(struct qor_inflight_range *r, uint64_t start, uint64_t length) {
  r->start = start;
  r->length = length;
  link_self(&r->link);
}

uint32_t qor_inflight_bucket_of(const struct qor_inflight *t, uint64_t start) {
  if (!t->buckets) return 0;
  const uint64_t b = start / t->span;
  // The span is rounded down, so starts near the end of the log can divide to one past the last
  // bucket. With a capacity of 1,000,003 and 64 buckets of 15625, sector 1,000,002 gives 64 and is
  // placed in bucket 63.
  return b < t->bucket_count ? (uint32_t)b : t->bucket_count - 1;
}

void qor_inflight_insert(struct qor_inflight *t, struct qor_inflight_range *r) {
  if (r->length == 0 || !t->buckets) return;
  struct qor_inflight_bucket *b = list_of(t, r);
  norwyn_spin_lock_irqsave(&b->lock);
  link_tail(&b->head, &r->link);
  norwyn_spin_unlock_irqrestore(&b->lock);
  if (is_large(r)) __atomic_add_fetch(&t->large_count, 1u, __ATOMIC_RELEASE);
}

void qor_inflight_remove(struct qor_inflight *t, struct qor_inflight_range *r) {
  if (r->length == 0 || !t->buckets) return;
  struct qor_inflight_bucket *b = list_of(t, r);
  // Whether the record is in the list is read under the list's lock: its
  // links change whenever a neighbour comes or goes.
  norwyn_spin_lock_irqsave(&b->lock);
  // An entered record never points at itself: even when it is alone in the list, its neighbour is
  // the head.
  const bool linked = r->link.next != &r->link;
  if (linked) list_remove(&r->link);
  norwyn_spin_unlock_irqrestore(&b->lock);
  // Counted down only when this call unlinked the record, so removing a record that is not entered
  // leaves the count right.
  if (linked && is_large(r)) __atomic_sub_fetch(&t->large_count, 1u, __ATOMIC_RELEASE);
}

void qor_inflight_submit_enter(struct qor_inflight *t) {
  // The leave call makes the same test again, so the table must not be built or destroyed between
  // the two, or the lock would be left unbalanced.
  if (t->buckets) norwyn_spin_read_lock(&t->order);
}

void qor_inflight_submit_leave(struct qor_inflight *t) {
  if (t->buckets) norwyn_spin_read_unlock(&t->order);
}

void qor_inflight_order_lock(struct qor_inflight *t) {
  if (t->buckets) norwyn_spin_write_lock(&t->order);
}

void qor_inflight_order_unlock(struct qor_inflight *t) {
  if (t->buckets) norwyn_spin_write_unlock(&t->order);
}

uint64_t qor_inflight_find_overlap(struct qor_inflight *t, uint64_t lba, uint64_t len, uint64_t *offset) {
  if (len == 0 || !t->buckets) return 0;
  // A query that would run past the top of the 64-bit range is cut there instead of wrapping to a
  // small end.
  const uint64_t end = lba + len < lba ? ~0ull : lba + len;
  // A bucket range starts at most 2047 sectors before lba; every bucket
  // from there to the one of the query's last sector can hold an overlap.
  const uint32_t first = qor_inflight_bucket_of(t, lba > QOR_INFLIGHT_SMALL_MAX - 1 ? lba - (QOR_INFLIGHT_SMALL_MAX - 1) : 0);
  // The end is exclusive, so the last sector is end - 1. With a span of 15625, a query of 100
  // sectors at 16000 searches buckets 0 and 1, and so finds a range of 1500 sectors that started
  // at 15000.
  const uint32_t last = qor_inflight_bucket_of(t, end - 1);
  uint64_t start = 0, length = 0;
  bool found = false;
  // The count spares the large list's lock when no long range is in flight.
  if (__atomic_load_n(&t->large_count, __ATOMIC_ACQUIRE) > 0) found = search(&t->large, lba, end, &start, &length);
  for (uint32_t i = first; i <= last; i++) {
    uint64_t s = 0, l = 0;
    if (!search(&t->buckets[i], lba, end, &s, &l)) continue;
    if (!found || s < start || (s == start && l > length)) {
      start = s;
      length = l;
      found = true;
    }
  }
  if (!found) return 0;
  if (start >= lba) {
    *offset = start - lba;
    // For the query [100, 200), a range of 80 sectors at 150 gives offset 50 and length 50.
    return length < end - start ? length : end - start;
  }
  *offset = 0;
  // For the query [100, 200), a range of 80 sectors at 50 stops at 130, which gives offset 0 and
  // length 30.
  const uint64_t stop = start + length < end ? start + length : end;
  return stop - lba;
}
