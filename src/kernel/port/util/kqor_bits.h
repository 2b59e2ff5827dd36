// Bit ranges in bitmaps of 32-bit words.
//
// Bit n of a bitmap is bit n % 32 of word n / 32. Bit indices are signed
// 32-bit values (a negative start names no bit: setting or clearing does
// nothing, tests answer 0, scans find nothing); counts are unsigned. The
// scanning routines are bounded by `end`, the address just past the
// bitmap's last word, and never read a word at or beyond it. None of the
// routines takes a lock: callers serialise access to one bitmap.
#pragma once

#include <cstdint>

void qor_bitmap_set_range(uint32_t *bitmap, int32_t start, uint32_t count);
void qor_bitmap_clear_range(uint32_t *bitmap, int32_t start, uint32_t count);
// 1 when every bit of [start, start + count) is set (clear); 1 for count 0.
int qor_bitmap_range_is_set(const uint32_t *bitmap, int32_t start, uint32_t count);
int qor_bitmap_range_is_clear(const uint32_t *bitmap, int32_t start, uint32_t count);
// Length of the run of set bits beginning at `start`, at most `max`, not
// reaching past `end`.
uint32_t qor_bitmap_count_set_run(const uint32_t *bitmap, int32_t start, const uint32_t *end,
                                  uint32_t max);
// Index of the first set bit at or after `start` before `end`; -1 if none.
int32_t qor_bitmap_find_next_set(const uint32_t *bitmap, int32_t start, const uint32_t *end);
