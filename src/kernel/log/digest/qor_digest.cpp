// The packet-state map: nibble operations with word-parallel middles,
// histograms, and the write and drop accounting over a log's EBs.
#include "kernel/log/digest/qor_digest.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/shim/kqor_log.h"

// Keeps the 4-bit state of each data unit in cached metadata blocks, with histograms that count
// the units per state. A completed write enters through qor_digest_record_write, which splits its
// range into chunks, sets the states and adds the counts to the LEB and log histograms. A drop
// enters through qor_digest_account_drop, which reads the states back and takes their counts out
// again. Both gather a chunk's counts in a local histogram first, so the shared ones need only
// short updates. The page operations take no lock themselves; serialising access to a page is up
// to their callers.
static const uint64_t k_ones = 0x1111111111111111ull;

static inline void put_state(uint8_t *page, uint32_t s, uint32_t v) {
  uint8_t *b = &page[s >> 1];
  if (s & 1)
    *b = (uint8_t)((*b & 0x0F) | (v << 4));
  else
    *b = (uint8_t)((*b & 0xF0) | (v & 15));
}

// Writes a lone odd state first, then whole bytes with memset, then a lone last state. With u = 3
// and n = 6, state 3 is set alone, states 4 to 7 fill bytes 2 and 3, and state 8 is set alone,
// leaving its neighbour 9 untouched. The old states are not taken out of hist.
void qor_digest_set_range(uint8_t *page, uint32_t u, uint32_t state, uint32_t n, uint64_t *hist) {
  state &= 15;
  if (hist) hist[state] += n;
  if (n && (u & 1)) {
    put_state(page, u++, state);
    n--;
  }
  if (n >= 2) {
    memset(page + (u >> 1), (int)(state | (state << 4)), n >> 1);
    u += n & ~1u;
    n &= 1;
  }
  if (n) put_state(page, u, state);
}

void qor_digest_hist_update_word(uint64_t old_word, uint64_t new_word, uint64_t *hist, uint64_t mask) {
  uint64_t diff = (old_word ^ new_word) & mask;
  while (diff) {
    // Rounds the lowest differing bit down to the start of its state: a difference at bit 10 gives
    // shift 8, the third state. Clearing all four bits below makes a state count once even when
    // several of its bits differ.
    const int shift = __builtin_ctzll(diff) & ~3;
    hist[(old_word >> shift) & 15]--;
    hist[(new_word >> shift) & 15]++;
    diff &= ~(0xFull << shift);
  }
}

// Applies `f` to n states from u: single states until an 8-byte boundary,
// then whole 64-bit words (16 states), then the tail.
template <typename Nibble, typename Word>
static void transform(uint8_t *page, uint32_t u, uint32_t n, uint64_t *hist, Nibble nibble, Word word) {
  // Unchanged states return early, so neither the page nor the histogram is touched for them. The
  // nibble and word functions must compute the same result, since alignment alone decides which of
  // them handles a state.
  auto one = [&](uint32_t s) {
    const uint32_t old = qor_digest_get(page, s), nv = nibble(old) & 15;
    if (nv == old) return;
    put_state(page, s, nv);
    if (hist) {
      hist[old]--;
      hist[nv]++;
    }
  };
  while (n && (u & 15)) {
    one(u++);
    n--;
  }
  while (n >= 16) {
    uint64_t old;
    memcpy(&old, page + (u >> 1), 8);
    const uint64_t nv = word(old);
    if (nv != old) {
      memcpy(page + (u >> 1), &nv, 8);
      if (hist) qor_digest_hist_update_word(old, nv, hist, ~0ull);
    }
    u += 16;
    n -= 16;
  }
  while (n--) one(u++);
}

void qor_digest_clear_bit0_range(uint8_t *page, uint32_t u, uint32_t n, uint64_t *hist) {
  transform(page, u, n, hist, [](uint32_t s) { return s & ~1u; }, [](uint64_t w) { return w & ~k_ones; });
}

void qor_digest_clear_mask(uint8_t *page, uint32_t u, uint32_t mask, uint32_t n, uint64_t *hist) {
  mask &= 15;
  // Multiplying by k_ones repeats the mask in all 16 states, so 5 becomes 0x5555555555555555. The
  // mask is cut to 4 bits first because a larger value would spill into the neighbouring states.
  const uint64_t wmask = k_ones * mask;
  transform(page, u, n, hist, [mask](uint32_t s) { return s & ~mask; }, [wmask](uint64_t w) { return w & ~wmask; });
}

void qor_digest_mark_accessed(uint8_t *page, uint32_t u, uint32_t n, uint64_t *hist) {
  // (s & 7) + 4 never exceeds 11, so the word form carries nothing into the
  // neighbouring state.
  transform(page, u, n, hist, [](uint32_t s) { return ((s & 7) + 4) | 4; },
            [](uint64_t w) { return ((w & (k_ones * 7)) + k_ones * 4) | (k_ones * 4); });
}

// The run is compared under the mask but counted by full state. With mask 1, the states 2, 6, 3
// give a run of 2 and add one each to hist[2] and hist[6]. When n is 0, *state is left unset.
uint32_t qor_digest_run_count(const uint8_t *page, uint32_t u, uint32_t *state, uint32_t n, uint32_t mask,
                              int take_first, uint64_t *hist) {
  if (!n) return 0;
  const uint32_t first = qor_digest_get(page, u);
  if (take_first)
    *state = first & mask;
  else if ((first & mask) != (*state & mask))
    return 0;
  const uint32_t want = first & mask;
  uint32_t run = 0;
  while (run < n) {
    const uint32_t s = qor_digest_get(page, u + run);
    if ((s & mask) != want) break;
    if (hist) hist[s]++;
    run++;
  }
  return run;
}

uint32_t qor_digest_run_is_uniform(const uint8_t *page, uint32_t u, uint32_t *state, uint32_t n, uint32_t mask,
                                   int take_first) {
  return qor_digest_run_count(page, u, state, n, mask, take_first, nullptr);
}

void qor_digest_hist_add(const uint64_t *src, uint64_t *dst) {
  for (int k = 0; k < 16; k++) dst[k] += src[k];
}
// The counts are unsigned, so taking out more than a bucket holds wraps around;
// qor_digest_hist_check_nonneg finds this by reading the bucket as signed.
void qor_digest_hist_sub(const uint64_t *src, uint64_t *dst) {
  for (int k = 0; k < 16; k++) dst[k] -= src[k];
}
void qor_digest_hist_zero(uint64_t *hist) { memset(hist, 0, 16 * sizeof(uint64_t)); }

// The value must lie within the mask, or nothing matches and the sum is 0. Mask 1 with value 1
// sums the dirty states.
uint64_t qor_digest_hist_sum_matching(const uint64_t *hist, uint32_t mask, uint32_t value) {
  uint64_t sum = 0;
  for (uint32_t k = 0; k < 16; k++)
    if ((k & mask) == value) sum += hist[k];
  return sum;
}

// Answers 1 when all buckets are zero, and 0 at the first that is not, so only that one is
// printed.
int qor_digest_hist_check_zero(const uint64_t *hist, uint32_t eb, int where) {
  for (int k = 0; k < 16; k++)
    if (hist[k]) {
      kqor_print(KQOR_ERR_PREFIX "eb %d,(%d) val %d != 0 (%ld)\n", (int)eb, where, k, (long)hist[k]);
      return 0;
    }
  return 1;
}

int qor_digest_hist_check_nonneg(const uint64_t *hist, uint32_t eb, int where) {
  for (int k = 0; k < 16; k++)
    if ((int64_t)hist[k] < 0) {
      kqor_print(KQOR_ERR_PREFIX "eb %d,(%d) val %d -ve (%ld)\n", (int)eb, where, k, (long)hist[k]);
      return 0;
    }
  return 1;
}

// The count is measured from the start of the chunk, not from u, so callers subtract the offset to
// get what is left. For u = 17000 of 20000 units: chunk 2, base 16384, offset 616, count 3616,
// which leaves 3000. Callers check u < units first, as otherwise the offset could exceed the count
// and the subtraction would wrap.
void qor_digest_split_range(uint32_t u, uint32_t units, uint32_t *count, uint32_t *offset, uint32_t *chunk,
                            uint32_t *base) {
  *chunk = u / QOR_DIGEST_STATES;
  *offset = u % QOR_DIGEST_STATES;
  *base = *chunk * QOR_DIGEST_STATES;
  const uint32_t left = units > *base ? units - *base : 0;
  *count = left < QOR_DIGEST_STATES ? left : QOR_DIGEST_STATES;
}

uint64_t qor_digest_block_addr(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t chunk) {
  return QOR_DIGEST_BASE + (uint64_t)eb * lebs->layout.digest_blocks_per_eb + chunk;
}

// Only even states, the clean ones, are summed. With thresholds 40, 30, 20, 10 and 25 free units
// of 100, f is 25, so states 0, 2, 4 and 6 count while 8 to 14 do not. The division truncates, so
// 199 of 1000 gives 19.
uint64_t qor_digest_reclaimable(const struct qor_log_lebs *lebs, const uint32_t t[4], const uint64_t *hist) {
  const uint64_t capacity = lebs->capacity_units + lebs->free_units;
  if (!capacity) return 0;
  const uint64_t f = lebs->free_units * 100 / capacity;
  if (f >= t[0]) return 0;
  uint64_t n = hist[0] + hist[2];
  if (f < t[1]) n += hist[4] + hist[6];
  if (f < t[2]) n += hist[8] + hist[10];
  if (f < t[3]) n += hist[12] + hist[14];
  return n;
}

int qor_digest_drop_eb(struct qor_log_lebs *lebs, uint16_t eb) {
  const uint32_t chunks = lebs->layout.digest_blocks_per_eb;
  if (!chunks || !lebs->core) return 0;
  // Without an eb_usable hook, each EB is taken as usable and its chunks are zeroed rather than
  // evicted.
  const int usable = !lebs->eb_usable || lebs->eb_usable(lebs->usable_ctx, eb);
  for (uint32_t c = 0; c < chunks; c++) {
    const uint64_t addr = qor_digest_block_addr(lebs, eb, c);
    const int rc = usable ? qor_mblk_zero(lebs->core, QOR_DIGEST_KIND, addr) : qor_mblk_evict_addr(lebs->core, addr);
    // An error other than -ENOENT stops at that chunk; the chunks before it have already been
    // dropped.
    if (rc && rc != -ENOENT) return rc;
  }
  return 0;
}

int qor_digest_record_write(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n, uint32_t kind) {
  uint32_t state;
  if (kind == 0 || kind == 7)
    state = 7;
  else if (kind == 9)
    state = 2;
  else
    return 0;
  // Each pass covers one chunk of one EB. With 10000 units per EB, u = 8000 and n = 3000, the
  // passes write 192 units, then 1808, then 1000 at the start of the next EB. An error in a later
  // pass leaves the earlier ones recorded.
  while (n) {
    if (!qor_log_in_range(lebs, eb)) return -EIO;
    const uint32_t units = qor_log_eb_data_units(lebs, eb);
    if (u >= units) return -EINVAL;
    uint32_t count, offset, chunk, base;
    qor_digest_split_range(u, units, &count, &offset, &chunk, &base);
    struct qor_mblk *b = nullptr;
    int rc = qor_mblk_lookup(&b, lebs->core, QOR_DIGEST_KIND, qor_digest_block_addr(lebs, eb, chunk),
                             QOR_MBLK_FIND_OR_CREATE);
    if (rc) return rc;
    const uint32_t k = n < count - offset ? n : count - offset;
    uint64_t local[16] = {};
    struct qor_leb_record *r = &lebs->lebs[eb];
    // The states and the LEB's counts change under one hold of this lock, so they agree for
    // whoever takes it. It is released before cachebits is taken; the two are not nested here.
    norwyn_spin_lock(&r->bitmap_lock);
    qor_digest_set_range((uint8_t *)qor_mblk_data(b), offset, state, k, local);
    qor_digest_hist_add(local, r->hist);
    norwyn_spin_unlock(&r->bitmap_lock);
    norwyn_spin_lock(&lebs->cachebits);
    qor_digest_hist_add(local, lebs->log_hist);
    norwyn_spin_unlock(&lebs->cachebits);
    qor_mblk_mark_dirty(b);
    qor_mblk_put(lebs->core, b);
    n -= k;
    // Leaving before the position advances lets a write that ends exactly at the end of the last
    // EB succeed, instead of failing for want of a next EB.
    if (!n) break;
    u += k;
    if (u >= units) {
      eb = qor_log_next_eb(lebs, eb);
      if (eb == QOR_LEB_NONE) return -EIO;
      u = 0;
    }
  }
  return 0;
}

static int drop_group(uint32_t reason) {
  switch (reason) {
  case 0: return 0;
  case 1: return 1;
  case 3:
  case 12: return 2;
  case 2: return 3;
  }
  // For other reasons the units still leave the LEB and log histograms, but no drop histogram
  // receives them.
  return -1;
}

int qor_digest_account_drop(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n, uint32_t reason,
                            uint64_t *extra_hist) {
  if (reason == 4 || reason == 6 || !n) return 0;
  if (!qor_log_in_range(lebs, eb)) return -EINVAL;
  const uint32_t units = qor_log_eb_data_units(lebs, eb);
  if (u >= units) return -EINVAL;
  // Cuts the range at the end of the EB, so u cannot reach units while n is still above zero in
  // the loop below.
  if (n > units - u) n = units - u;
  struct qor_leb_record *r = &lebs->lebs[eb];
  while (n) {
    uint32_t count, offset, chunk, base;
    qor_digest_split_range(u, units, &count, &offset, &chunk, &base);
    struct qor_mblk *b = nullptr;
    int rc = qor_mblk_lookup(&b, lebs->core, QOR_DIGEST_KIND, qor_digest_block_addr(lebs, eb, chunk),
                             QOR_MBLK_FIND_OR_CREATE);
    if (rc) return rc;
    const uint8_t *page = (const uint8_t *)qor_mblk_data(b);
    const uint32_t k = n < count - offset ? n : count - offset;
    uint64_t local[16] = {};
    for (uint32_t done = 0; done < k;) {
      uint32_t state = 0;
      // Mask 1 splits the chunk into clean and dirty runs. Taking the first state as the reference
      // makes each run at least one unit long, so the loop advances. The page is only read: the
      // states stay in the map after the drop.
      const uint32_t run = qor_digest_run_count(page, offset + done, &state, k - done, 1, 1, local);
      if ((state & 1) && reason != 12 && lebs->packets_overwritten)
        lebs->packets_overwritten(lebs->hook_ctx, eb, base + offset + done, run);
      done += run;
    }
    qor_digest_hist_sub(local, r->hist);
    norwyn_spin_lock(&lebs->cachebits);
    const int g = drop_group(reason);
    if (g >= 0) qor_digest_hist_add(local, lebs->drop_hist[g]);
    // The caller's own histogram is filled for reason 0 only, and it is added to, so it must hold
    // valid counts beforehand.
    if (reason == 0 && extra_hist) qor_digest_hist_add(local, extra_hist);
    qor_digest_hist_sub(local, lebs->log_hist);
    norwyn_spin_unlock(&lebs->cachebits);
    qor_mblk_put(lebs->core, b);
    n -= k;
    u += k;
  }
  return 0;
}
