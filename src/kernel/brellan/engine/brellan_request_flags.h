// The flags word of a device request, generated from one list
// (brellan_request_flags.def).
//
// Offers a constant REQ_<NAME> for every bit, the composite masks
// (REQ_NO_MERGE_MASK, REQ_HALF_SIZE, REQ_MAPPED_MASK, REQ_PACKETS_MASK,
// REQ_SYNC_WAIT), each the OR of the bits the list puts in its group, and
// the name of each bit for dumps. Guarantees: no two rows share a bit, and
// every bit fits the 64-bit word (checked at compile time).
#pragma once

#include <cstddef>
#include <cstdint>

#define BRELLAN_BIT(n) (1ull << (n))

// Group indexes, one per BRELLAN_REQ_GROUP row.
enum brellan_req_group_index : uint32_t {
#define BRELLAN_REQ_GROUP(tag, mask) BRELLAN_REQG_INDEX_##tag,
#include "kernel/brellan/engine/brellan_request_flags.def"
  BRELLAN_REQG_COUNT
};
#define BRELLAN_REQG(tag) (1u << BRELLAN_REQG_INDEX_##tag)
static_assert(BRELLAN_REQG_COUNT <= 32, "group set is a 32-bit word");

// One bit of the flags word as the list gives it.
struct brellan_req_flag_info {
  uint32_t bit;
  const char *name;
  uint32_t groups;
};

inline constexpr brellan_req_flag_info brellan_req_flag_table[] = {
#define BRELLAN_REQ_FLAG(symbol, bit, name, groups) {bit, name, groups},
#include "kernel/brellan/engine/brellan_request_flags.def"
};
inline constexpr size_t brellan_req_flag_count = sizeof(brellan_req_flag_table) / sizeof(brellan_req_flag_table[0]);

#define BRELLAN_REQ_FLAG(symbol, bit, name, groups) inline constexpr uint64_t symbol = BRELLAN_BIT(bit);
#include "kernel/brellan/engine/brellan_request_flags.def"

// The OR of every bit whose groups meet `groups`.
constexpr uint64_t brellan_req_group_mask(uint32_t groups) {
  uint64_t m = 0;
  for (const brellan_req_flag_info &f : brellan_req_flag_table)
    if (f.groups & groups) m |= BRELLAN_BIT(f.bit);
  return m;
}

#define BRELLAN_REQ_GROUP(tag, mask) inline constexpr uint64_t mask = brellan_req_group_mask(BRELLAN_REQG(tag));
#include "kernel/brellan/engine/brellan_request_flags.def"

constexpr bool brellan_req_flag_table_sound() {
  uint64_t seen = 0;
  for (const brellan_req_flag_info &f : brellan_req_flag_table) {
    if (f.bit >= 64 || (seen & BRELLAN_BIT(f.bit))) return false;
    seen |= BRELLAN_BIT(f.bit);
  }
  return true;
}
static_assert(brellan_req_flag_table_sound(), "request flags: a bit is listed twice or lies outside the word");

// Name of one bit for dumps; NULL for a bit the list does not hold.
const char *brellan_req_flag_name(uint32_t bit);
// Writes the names of the bits set in `flags`, joined by '|' ("bit<n>"
// for a bit the list does not hold, "-" for none), always terminated and
// truncated to `size`; answers `buffer`.
char *brellan_request_flags_format(uint64_t flags, char *buffer, size_t size);
