// The reserve space of a proposed format (see format_reserve.h).
#include "lib/rux/handles/device_ops/format_reserve.h"

namespace rux {

// Estimates how much of its spare packets a card would keep after a proposed format, and converts
// sector counts between sizes. The estimate finds the packets one EB holds, scales them to the
// whole card, then places the good packets between the level the user data needs and the
// manufacturer's level. Intermediate products are widened to 128 bits where the scaling could
// overflow.
uint64_t format_sectors_in(uint64_t count, uint32_t requested, uint32_t current) {
  if (requested == 0 || current == 0) return 0;
  const unsigned __int128 v = (unsigned __int128)count * requested / current;
  return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

bool format_reserve_compute(const format_reserve_input &in, format_reserve_result *out) {
  const norwyn_ioctl_geometry_block_t *g = in.geometry;
  if (g == nullptr || out == nullptr) return false;
  const uint64_t s = in.sector_size ? in.sector_size : g->default_sector_size;
  const uint64_t u = s + g->sector_overhead;  // bytes of one packet
  const uint64_t v = g->ecc_chunk_size;
  const uint64_t w = g->block_max_bytes;
  if (s == 0 || u == 0 || v == 0) return false;
  // EB header and index overhead, then whole packets; three packets of an
  // EB are the log's own.
  const uint64_t spent = v * ((v + 16583u) / v + 1u) + u * ((u + 10015u) / u);
  // Both overheads are rounded up to whole units: v = 512 and u = 528 spend 34 * 512 + 19 * 528 =
  // 27440 bytes. This test keeps the unsigned subtraction below from wrapping.
  if (spent > w) return false;
  const uint64_t per_eb = (w - spent) / u;
  if (per_eb < 3) return false;
  const uint64_t usable = (uint64_t)g->eb_count * (per_eb - 3);
  out->usable_packets = usable;
  const uint64_t index = (in.eb_index_type != 0 && in.eb_index_type != 2) ? (8 * in.sector_count + s - 1) / s : 0;
  const unsigned __int128 user = (unsigned __int128)in.sector_count + index;
  const unsigned __int128 reduced = (10000u + (unsigned __int128)g->reduced_write_threshold) * user / 10000u;
  const uint32_t health = g->health_reserve < 10000u ? g->health_reserve : 10000u;
  const unsigned __int128 mfr_gross = (unsigned __int128)(10000u - health) * usable / 10000u;
  const unsigned __int128 eb_spare = 2 * (unsigned __int128)(per_eb - 3);
  const unsigned __int128 mfr = mfr_gross > eb_spare ? mfr_gross - eb_spare : 0;
  const uint64_t good = in.good_packets ? in.good_packets : usable;
  uint64_t hundredths = 0;
  if (mfr > reduced && good > reduced) {
    // With good 900, reduced 800 and mfr 1000 this gives 100 * 10000 / 200 = 5000, or 50.00
    // percent. The condition above keeps the divisor positive.
    const unsigned __int128 h = ((unsigned __int128)good - reduced) * 10000u / (mfr - reduced);
    hundredths = h > 10000u ? 10000u : (uint64_t)h;
  }
  out->percent = (float)hundredths / 100.0f;
  const uint64_t warn = g->reserve_warning_threshold;  // hundredths of a percent
  out->status = hundredths == 0 ? 2 : hundredths < warn ? 1 : 0;
  return true;
}

}  // namespace rux
