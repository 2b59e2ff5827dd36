// Bit ranges in bitmaps of 32-bit words (see kqor_bits.h).
#include "kernel/port/util/kqor_bits.h"

namespace {

// Mask of bits `lo` up to 31 of a word.
inline uint32_t mask_from(unsigned lo) { return ~0u << lo; }
// Mask of the low `n` bits (n 1..32).
inline uint32_t mask_low(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// Walks the words of [start, start + count): fn(word index, mask) for each
// word the range touches; stops early when fn answers false.
template <typename Fn>
bool for_range(int32_t start, uint32_t count, Fn fn) {
  if (count == 0)
    return true;
  // 64-bit so that start + count never wraps.
  uint64_t first = static_cast<uint64_t>(start);
  uint64_t last = first + count - 1;
  uint64_t w = first >> 5, wl = last >> 5;
  unsigned lo = static_cast<unsigned>(first & 31), hi = static_cast<unsigned>(last & 31);
  if (w == wl)
    return fn(w, mask_from(lo) & mask_low(hi + 1));
  if (!fn(w, mask_from(lo)))
    return false;
  for (w++; w < wl; w++)
    if (!fn(w, ~0u))
      return false;
  return fn(wl, mask_low(hi + 1));
}

}  // namespace

void qor_bitmap_set_range(uint32_t *bitmap, int32_t start, uint32_t count) {
  if (start < 0)
    return;
  for_range(start, count, [&](uint64_t w, uint32_t m) {
    bitmap[w] |= m;
    return true;
  });
}

void qor_bitmap_clear_range(uint32_t *bitmap, int32_t start, uint32_t count) {
  if (start < 0)
    return;
  for_range(start, count, [&](uint64_t w, uint32_t m) {
    bitmap[w] &= ~m;
    return true;
  });
}

int qor_bitmap_range_is_set(const uint32_t *bitmap, int32_t start, uint32_t count) {
  if (count == 0)
    return 1;
  if (start < 0)
    return 0;
  return for_range(start, count, [&](uint64_t w, uint32_t m) { return (bitmap[w] & m) == m; });
}

int qor_bitmap_range_is_clear(const uint32_t *bitmap, int32_t start, uint32_t count) {
  if (count == 0)
    return 1;
  if (start < 0)
    return 0;
  return for_range(start, count, [&](uint64_t w, uint32_t m) { return (bitmap[w] & m) == 0; });
}

uint32_t qor_bitmap_count_set_run(const uint32_t *bitmap, int32_t start, const uint32_t *end,
                                  uint32_t max) {
  if (start < 0 || max == 0)
    return 0;
  const uint32_t *p = bitmap + (static_cast<uint32_t>(start) >> 5);
  if (p >= end)
    return 0;
  unsigned bit = static_cast<unsigned>(start) & 31;
  uint32_t word = *p >> bit;  // the start bit moved to bit 0
  unsigned avail = 32 - bit;
  if (word != mask_low(avail)) {
    // The run ends inside the first word (~word has a bit set: at least
    // the one ending the run).
    unsigned n = static_cast<unsigned>(__builtin_ctz(~word));
    return n < max ? n : max;
  }
  uint64_t n = avail;
  for (p++; p < end && n < max && *p == ~0u; p++)
    n += 32;
  if (p < end && n < max)
    n += static_cast<unsigned>(__builtin_ctz(~*p));  // *p is not all ones here
  return n < max ? static_cast<uint32_t>(n) : max;
}

int32_t qor_bitmap_find_next_set(const uint32_t *bitmap, int32_t start, const uint32_t *end) {
  if (start < 0)
    return -1;
  const uint32_t *p = bitmap + (static_cast<uint32_t>(start) >> 5);
  if (p >= end)
    return -1;
  uint32_t word = *p & mask_from(static_cast<unsigned>(start) & 31);
  while (!word) {
    if (++p >= end)
      return -1;
    word = *p;
  }
  int64_t idx = static_cast<int64_t>(p - bitmap) * 32 + __builtin_ctz(word);
  return idx <= INT32_MAX ? static_cast<int32_t>(idx) : -1;
}
