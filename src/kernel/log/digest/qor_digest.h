// The packet-state map of a cache-formatted log: a 4-bit state for every
// data unit of every erase block, and the 16-bucket histograms (per LEB,
// log-wide, and per drop reason) that count how many units are in each
// state.
//
// Contract:
// - The states of EB e live in metadata blocks 0xfffffffaf70000 +
//   e x (chunks per EB) + c (kind 2); one block holds 8192 states, state s
//   in byte s / 2, low nibble when s is even. Bit 0 of a state means dirty.
// - The page operations change states and move histogram counts only for
//   states that change (set_range counts every state it writes: callers use
//   it on units that held no counted state). They work nibble by nibble up
//   to an aligned word, then 16 states at a time.
// - Recording a write moves the LEB histogram under its "bitmap_data_lock"
//   and the log-wide one under "cachebits"; a write runs on into the next
//   EB of the log order.
#pragma once

#include <cstdint>

struct qor_log_lebs;

#define QOR_DIGEST_BASE 0xfffffffaf70000ull
#define QOR_DIGEST_KIND 2u
#define QOR_DIGEST_STATES 8192u

// Page operations (page = one block's 4096 bytes, u = first state, n = count).
void qor_digest_set_range(uint8_t *page, uint32_t u, uint32_t state, uint32_t n, uint64_t *hist);
void qor_digest_clear_bit0_range(uint8_t *page, uint32_t u, uint32_t n, uint64_t *hist);
void qor_digest_clear_mask(uint8_t *page, uint32_t u, uint32_t mask, uint32_t n, uint64_t *hist);
// new = ((old & 7) + 4) | 4: bits 0 and 1 kept, the usage count (bits 3,2)
// goes 00 -> 01, 01 -> 11, 10 -> 01, 11 -> 11.
void qor_digest_mark_accessed(uint8_t *page, uint32_t u, uint32_t n, uint64_t *hist);
// Length of the run from u in which (state & mask) stays equal, at most n.
// With take_first the first state is stored into *state; otherwise the
// first state (masked) must equal *state (masked), or the answer is 0.
uint32_t qor_digest_run_is_uniform(const uint8_t *page, uint32_t u, uint32_t *state, uint32_t n, uint32_t mask,
                                   int take_first);
// The same run, adding 1 to hist[full state] for each of its units.
uint32_t qor_digest_run_count(const uint8_t *page, uint32_t u, uint32_t *state, uint32_t n, uint32_t mask,
                              int take_first, uint64_t *hist);
static inline uint32_t qor_digest_get(const uint8_t *page, uint32_t s) {
  return (page[s >> 1] >> ((s & 1) * 4)) & 15u;
}
static inline int qor_digest_bit0_clear(uint32_t state) { return !(state & 1); }

// Histograms.
void qor_digest_hist_add(const uint64_t *src, uint64_t *dst);
void qor_digest_hist_sub(const uint64_t *src, uint64_t *dst);
void qor_digest_hist_zero(uint64_t *hist);
// Moves one count from hist[old] to hist[new] for every state position of
// the two 16-state words that differs under `mask`.
void qor_digest_hist_update_word(uint64_t old_word, uint64_t new_word, uint64_t *hist, uint64_t mask);
uint64_t qor_digest_hist_sum_matching(const uint64_t *hist, uint32_t mask, uint32_t value);
int qor_digest_hist_check_zero(const uint64_t *hist, uint32_t eb, int where);
int qor_digest_hist_check_nonneg(const uint64_t *hist, uint32_t eb, int where);

// Splits unit u of an EB of `units` data units into its chunk.
void qor_digest_split_range(uint32_t u, uint32_t units, uint32_t *count, uint32_t *offset, uint32_t *chunk,
                            uint32_t *base);
uint64_t qor_digest_block_addr(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t chunk);

// Clean units of an LEB's histogram that may be reclaimed at the log's
// fill: f = free units x 100 / (log order + free list capacity); 0 when
// f >= t1 (or nothing has capacity); else hist[0] + hist[2], plus 4 and 6
// when f < t2, 8 and 10 when f < t3, 12 and 14 when f < t4.
uint64_t qor_digest_reclaimable(const struct qor_log_lebs *lebs, const uint32_t thresholds[4],
                                const uint64_t *hist);

// Drops the packet states of an EB when its statistics are reset: the
// chunks of an EB the LEB map no longer lets the log use are evicted, the
// others zeroed and marked dirty; an uncached chunk is no error.
int qor_digest_drop_eb(struct qor_log_lebs *lebs, uint16_t eb);

// Records a completed write of n units from u: state 7 for kinds 0 and 7,
// 2 for kind 9, nothing for other kinds. 0, a block lookup error, or -EIO
// when the write runs past the end of the log.
int qor_digest_record_write(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n, uint32_t kind);
// Counts n units from u out of the LEB and log histograms into the drop
// histogram of `reason` (0, 1, 3 and 12 together, 2; 4 and 6 count
// nothing); dirty runs are reported as overwritten unless the reason is 12.
// The range stays within the EB.
int qor_digest_account_drop(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n, uint32_t reason,
                            uint64_t *extra_hist);
