// Events that reach the media event log: context, chip failures and the
// events injected from the control device; see brellan_mel.h.
#include <cerrno>

#include "kernel/brellan/mel/brellan_mel.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Turns chip failures, chip replacements and raw control device events into log entities.
// brellan_mel_inject_event checks the EB, dispatches on the event type and takes the map mutex for
// the two chip cases; brellan_mel_apply_chip_failures enters the same chip_failures path without a
// raw event. The two chip helpers log the event, retire or mask the named chips, and finish with
// brellan_mel_add_context, which takes no lock itself. Failures come back as negative errno
// values.
constexpr uint64_t kUnknown = ~uint64_t(0);
constexpr uint16_t kNoReplacement = 0xFFFFu;

// Fields sit at offsets such as 6 or 22 that need not suit their type's alignment, so get and put
// copy bytes instead of dereferencing a cast pointer.
template <class T>
T get(const uint8_t *p) {
  T v;
  kqor_memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put(uint8_t *p, T v) {
  kqor_memcpy(p, &v, sizeof v);
}

uint8_t *bytes_of(brellan_mel_entity *en) { return reinterpret_cast<uint8_t *>(en); }

bool bit_set(const uint8_t *map, uint32_t i) { return (map[i / 8] >> (i % 8)) & 1u; }

uint32_t chips_per_bank(const brellan_mel_geometry *g) { return g->planes * g->pads; }
uint32_t chip_count(const brellan_mel_geometry *g) {
  // The product is taken in 64 bits so that the clamp sees it before narrowing. The clamp bounds
  // the loops that index the failure mask and the event's chip tables.
  uint64_t n = uint64_t(g->banks) * chips_per_bank(g);
  return n > BRELLAN_MEL_MAX_CHIPS ? BRELLAN_MEL_MAX_CHIPS : uint32_t(n);
}
// The chip of plane 0 in the same bank and pad.
uint32_t plane0(const brellan_mel_geometry *g, uint32_t chip) {
  // With 2 planes and 8 pads a bank has 16 chips, so chip 27 gives 16 + 3 = 19.
  return chip / chips_per_bank(g) * chips_per_bank(g) + chip % g->pads;
}

bool channel_bad(const brellan_mel *mel) { return mel->engine && brellan_engine_channel_bad(mel->engine); }

void lock(brellan_mel *mel) {
  if (mel->map_mutex) norwyn_mutex_lock(mel->map_mutex);
}
void unlock(brellan_mel *mel) {
  if (mel->map_mutex) norwyn_mutex_unlock(mel->map_mutex);
}

int map_copy_of(const brellan_mel *mel, uint16_t eb) {
  for (uint32_t c = 0; c < BRELLAN_MEL_COPIES; c++)
    if (mel->map_eb[c] == eb) return int(c);
  return -1;
}

// Map mutex held.
int chip_failures(brellan_mel *mel, uint16_t eb, const brellan_mel_context *ctx) {
  uint8_t mask[BRELLAN_MEL_CHIP_BITMAP_BYTES] = {};
  if (mel->ops.failure_mask) mel->ops.failure_mask(mel->ops.ctx, eb, mask);
  const uint32_t chips = chip_count(&mel->geo);
  uint32_t n = 0;
  for (uint32_t i = 0; i < chips; i++) n += bit_set(mask, i);
  // An empty mask, which is also what a missing failure_mask hook leaves, logs nothing and counts
  // as success.
  if (n == 0) return 1;
  // Type, size, EB and count take ten bytes and each chip eight, so three failed chips make 34
  // bytes.
  brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_ECC_EVENT, uint16_t(10 + 8 * n));
  if (!en) return -ENOMEM;
  uint8_t *p = bytes_of(en);
  put<uint16_t>(p + 4, eb);
  put<uint32_t>(p + 6, n);
  uint32_t k = 0;
  for (uint32_t i = 0; i < chips; i++) {
    if (!bit_set(mask, i)) continue;
    uint8_t *item = p + 10 + 8 * k++;
    put<uint16_t>(item, uint16_t(i));
    put<uint16_t>(item + 2, eb);
    put<uint32_t>(item + 4, mel->ops.chip_errors ? mel->ops.chip_errors(mel->ops.ctx, eb, i) : 0);
  }
  int result = 1;
  for (uint32_t i = 0; i < chips; i++) {
    if (!bit_set(mask, i)) continue;
    // Retirement goes by the plane 0 chip, so two failed planes of one pad repeat the same call.
    // The loop goes on after an error and keeps the lowest result.
    int rc = brellan_mel_retire_chip(mel, eb, plane0(&mel->geo, i));
    if (rc < result) result = rc;
  }
  int rc = brellan_mel_add_context(mel, eb, ctx);
  return rc < 0 ? rc : result;
}

int chip_replacement(brellan_mel *mel, uint16_t eb, const uint8_t *ev, const brellan_mel_context *ctx) {
  const uint32_t chips = chip_count(&mel->geo);
  uint32_t n = 0;
  for (uint32_t i = 0; i < chips; i++) n += get<uint16_t>(ev + 8 + 2 * i) != kNoReplacement;
  int result = 0;
  const int copy = map_copy_of(mel, eb);
  if (copy >= 0) {
    // A map EB keeps its status: the named chips leave its masks.
    if (mel->retire_lock) norwyn_spin_lock_irqsave(mel->retire_lock);
    for (uint32_t i = 0; i < chips; i++)
      if (get<uint16_t>(ev + 8 + 2 * i) != kNoReplacement)
        mel->ops.clear_pads(mel->ops.ctx, eb, i / chips_per_bank(&mel->geo), 1u << (i % mel->geo.pads));
    if (mel->retire_lock) norwyn_spin_unlock_irqrestore(mel->retire_lock);
    if (mel->ops.copy_ecc_event) mel->ops.copy_ecc_event(mel->ops.ctx, uint32_t(copy));
    // The masks are read after the pads were cleared. With min_good_pads at 6, a bank left with 6
    // pads already gives -ENOSPC, yet the event is still logged below.
    for (uint32_t b = 0; b < mel->geo.banks; b++)
      if (uint32_t(__builtin_popcount(mel->ops.base_mask(mel->ops.ctx, eb, b))) <= mel->geo.min_good_pads)
        result = -ENOSPC;
  }
  brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CHIP_REPLACEMENT, uint16_t(26 + 4 * n));
  if (!en) return -ENOMEM;
  uint8_t *p = bytes_of(en);
  put<uint16_t>(p + 4, eb);
  kqor_memcpy(p + 6, ev + 992, 8);
  kqor_memcpy(p + 14, ev + 1000, 8);
  put<uint32_t>(p + 22, n);
  uint32_t k = 0;
  for (uint32_t i = 0; i < chips; i++) {
    const uint16_t v = get<uint16_t>(ev + 8 + 2 * i);
    if (v == kNoReplacement) continue;
    put<uint16_t>(p + 26 + 4 * k, uint16_t(i));
    put<uint16_t>(p + 28 + 4 * k, v);
    k++;
    if (copy < 0) {
      int rc = brellan_mel_retire_chip(mel, eb, plane0(&mel->geo, i));
      if (rc < result) result = rc;
    }
  }
  int rc = brellan_mel_add_context(mel, eb, ctx);
  if (rc < 0) return rc;
  if (mel->ops.reset_error_stats) mel->ops.reset_error_stats(mel->ops.ctx, eb);
  return result < 0 ? result : 0;
}

}  // namespace

int brellan_mel_add_context(brellan_mel *mel, uint16_t eb, const brellan_mel_context *ctx) {
  uint64_t erase = ctx ? ctx->erase_count : kUnknown;
  uint64_t gib = ctx ? ctx->gib_written : 0;
  uint64_t time = ctx ? ctx->time : 0;
  // All ones stands for an unknown erase count, and zero for an unset GiB or time; these are the
  // values looked up here.
  if (erase == kUnknown && eb < mel->geo.eb_count && mel->ops.erase_count) erase = mel->ops.erase_count(mel->ops.ctx, eb);
  if (gib == 0 && mel->ops.bytes_written) gib = mel->ops.bytes_written(mel->ops.ctx) >> 30;
  if (time == 0) time = norwyn_getwallclocktime();
  // An unknown count is still logged as all ones for other EBs; only EB 0xFFFF without a count
  // skips the entity.
  if (!(erase == kUnknown && eb == 0xFFFFu)) {
    brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CTX_ERASE_COUNT, 12);
    if (!en) return -ENOMEM;
    put<uint64_t>(bytes_of(en) + 4, erase);
  }
  brellan_mel_entity *g = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CTX_GIB_WRITTEN, 12);
  if (!g) return -ENOMEM;
  put<uint64_t>(bytes_of(g) + 4, gib);
  brellan_mel_entity *t = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CTX_TIME, 12);
  if (!t) return -ENOMEM;
  put<uint64_t>(bytes_of(t) + 4, time);
  return 1;
}

int brellan_mel_apply_chip_failures(brellan_mel *mel, uint16_t eb, const brellan_mel_context *ctx) {
  if (eb >= mel->geo.eb_count || channel_bad(mel)) return -EINVAL;
  lock(mel);
  int rc = chip_failures(mel, eb, ctx);
  unlock(mel);
  return rc;
}

int brellan_mel_inject_event(brellan_mel *mel, const uint8_t ev[BRELLAN_MEL_EVENT_BYTES]) {
  if (channel_bad(mel)) return -EINVAL;
  const uint32_t eb32 = get<uint32_t>(ev);
  // The check uses all 32 bits, since narrowing first would turn 65541 into EB 5.
  if (eb32 >= mel->geo.eb_count) {
    kqor_err("ecc event: Invalid LEB %d passed in (%d blocks)\n", int(eb32), int(mel->geo.eb_count));
    return -EINVAL;
  }
  const uint16_t eb = uint16_t(eb32);
  const brellan_mel_context ctx = {get<uint64_t>(ev + 968), get<uint64_t>(ev + 976), get<uint64_t>(ev + 984)};
  switch (get<uint32_t>(ev + 4)) {
    case BRELLAN_MEL_ECC_EVENT: {
      const uint32_t chips = chip_count(&mel->geo);
      // Errors are raised before chip_failures runs, because it logs what the failure_mask hook
      // reports and not these bytes.
      for (uint32_t i = 0; i < chips; i++)
        if (ev[8 + i] && mel->ops.raise_chip_error) mel->ops.raise_chip_error(mel->ops.ctx, eb, i, ev[8 + i]);
      lock(mel);
      int rc = chip_failures(mel, eb, &ctx);
      // chip_failures copies the per-chip error counts into the entity, so the reset has to come
      // after it.
      if (mel->ops.reset_error_stats) mel->ops.reset_error_stats(mel->ops.ctx, eb);
      unlock(mel);
      return rc < 1 ? rc : 0;
    }
    case BRELLAN_MEL_UPSET_COUNTS:
      return brellan_mel_add_upset_counts(mel, get<uint64_t>(ev + 8), get<uint32_t>(ev + 16), get<uint32_t>(ev + 20),
                                          get<uint32_t>(ev + 24));
    case BRELLAN_MEL_ECC_CHIPS_2:
    case BRELLAN_MEL_ECC_CHIPS_3:
    case BRELLAN_MEL_OPAQUE_4:
      return 0;
    case BRELLAN_MEL_CHIP_REPLACEMENT: {
      lock(mel);
      int rc = chip_replacement(mel, eb, ev, &ctx);
      unlock(mel);
      return rc;
    }
    default:
      return -EINVAL;
  }
}
