// The pipeline's side of erase-block reclaim; see brellan_reclaim.h.
#include "kernel/brellan/card/brellan_reclaim.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"

namespace {

// Records chip failures of an erase block in its information row and has them applied to the LEB
// map. The marking functions take the statistics lock and go through mark_locked, which keeps the
// row's state bytes, its failure bitmap and the pad counters in step. Marking has to come before
// retirement, which works from the bitmap. A log channel reaches these functions through the slots
// that the fill function installs.
constexpr uint32_t kRowFailureWord = 120;  // the 60-byte failure bitmap
constexpr uint32_t kMaskBytes = 60;
// 60 bytes give 480 chips. Their state bytes fill words 0-119 of the row, so the bitmap at word
// 120 follows directly.
constexpr uint32_t kMaxChips = kMaskBytes * 8;

// Answers null without a table or for an EB past its end, and the callers then mark nothing. They
// call it with the statistics lock held.
uint32_t *row_of(brellan_pipeline *pl, uint16_t eb) {
  if (pl->eb_info == nullptr || eb >= pl->eb_info_count) return nullptr;
  return pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS;
}

uint32_t chips_per_bank(const brellan_pipeline *pl) {
  const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1;
  return planes * pl->nand.total_pads;
}

// Marks a chip of the row; the caller holds the statistics lock.
void mark_locked(brellan_pipeline *pl, uint32_t *row, uint32_t chip, uint8_t status) {
  if (chip >= kMaxChips) return;
  auto *bytes = reinterpret_cast<uint8_t *>(row);
  if (bytes[chip] < status) bytes[chip] = status;
  reinterpret_cast<uint8_t *>(row + kRowFailureWord)[chip / 8] |= uint8_t(1u << (chip % 8));
  const uint32_t per_bank = chips_per_bank(pl), pads = pl->nand.total_pads;
  if (per_bank == 0 || pads == 0) return;
  // With 2 planes and 10 pads a bank has 20 chips: chips 47 and 57 are both bank 2, pad 7, in
  // different planes, and share one counter. The limits 8 and 30 guard the counter array; a chip
  // beyond them still has its row updated.
  const uint32_t bank = chip / per_bank, pad = chip % pads;
  if (bank < 8 && pad < 30 && pl->pad_counters[bank][pad] < 255) pl->pad_counters[bank][pad]++;
}

brellan_pipeline *pipeline_self(void *pipe) { return static_cast<brellan_pipeline *>(pipe); }

}  // namespace

int brellan_lebmap_retire_failed_chips(brellan_pipeline *pl, uint16_t eb) {
  brellan_lebmap *m = pl->lebmap;
  if (m == nullptr || pl->map == nullptr || !pl->map->mel_ready) return -EINVAL;
  int rc = brellan_mel_apply_chip_failures(&pl->map->mel, eb, nullptr);
  if (rc < 0) return rc;
  norwyn_mutex_lock(&m->mutex);
  // The flag is sampled under the mutex, which is released again before the persist call.
  const bool held = m->held != 0;
  norwyn_mutex_unlock(&m->mutex);
  if (!held) {
    const int p = brellan_lebmap_persist(m, false);
    if (p < 0) rc = p;
  }
  return rc;
}

void brellan_reclaim_mark_failed_banks(brellan_pipeline *pl, uint16_t eb) {
  const uint32_t per_bank = chips_per_bank(pl);
  const uint32_t banks = pl->lebmap ? pl->lebmap->g.banks : 0;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb)) {
    for (uint32_t b = 0; b < banks && b < 8; b++) {
      if (row[BRELLAN_ROW_BANK_FAILURE_WORD + b] == 0) continue;
      // With 20 chips per bank, bank 3 covers chips 60 to 79.
      for (uint32_t c = 0; c < per_bank; c++) mark_locked(pl, row, b * per_bank + c, BRELLAN_CHIP_STATUS_BANK_FAILED);
    }
  }
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

void brellan_reclaim_mark_chips(brellan_pipeline *pl, uint16_t eb, const uint8_t *mask, uint8_t status) {
  if (mask == nullptr) return;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb))
    for (uint32_t c = 0; c < kMaxChips; c++)
      if (mask[c / 8] & (1u << (c % 8))) mark_locked(pl, row, c, status);
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

uint32_t brellan_reclaim_mark_header_pads(brellan_pipeline *pl, uint16_t eb, const uint8_t *mask) {
  brellan_lebmap *m = pl->lebmap;
  const uint32_t per_bank = chips_per_bank(pl), pads = pl->nand.total_pads;
  if (m == nullptr || mask == nullptr || per_bank == 0 || pads == 0) return 0;
  uint32_t header[8];
  // The header pads are looked up before the spin lock is taken, which keeps the map calls out of
  // the locked section.
  for (uint32_t b = 0; b < 8; b++) header[b] = brellan_lebmap_get_header_pad(m, eb, b);
  uint32_t marked = 0;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb)) {
    for (uint32_t c = 0; c < kMaxChips; c++) {
      if (!(mask[c / 8] & (1u << (c % 8)))) continue;
      const uint32_t bank = c / per_bank;
      // The remainder ignores the plane: with 20 chips per bank, 10 pads and header pad 9, chips
      // 49 and 59 both match in bank 2. A map without header pads matches nothing.
      if (bank >= m->g.banks || bank >= 8 || m->g.header_pads == 0 || c % pads != header[bank]) continue;
      mark_locked(pl, row, c, BRELLAN_CHIP_STATUS_HEADER_PAD);
      marked++;
    }
  }
  norwyn_spin_unlock(&pl->nand_stats_lock);
  return marked;
}

int brellan_reclaim_erase(brellan_pipeline *pl, uint16_t eb, uint8_t *fail_mask) {
  return brellan_sync_erase_block(&pl->reqs, eb, fail_mask, 0);
}

void brellan_reclaim_reset_eb_errors(brellan_pipeline *pl, uint16_t eb) {
  if (brellan_lebmap *m = pl->lebmap) brellan_lebmap_reset_eb_stats(m, eb);
}

void brellan_reclaim_lebmap_values(brellan_pipeline *pl, uint16_t eb, uint8_t banks[64], uint32_t words[8]) {
  // Cleared first, so the caller gets zeros when there is no map or no record for the EB.
  std::memset(banks, 0, 64);
  std::memset(words, 0, 32);
  const uint32_t *r = pl->lebmap ? brellan_lebmap_get_eb_record(pl->lebmap, eb) : nullptr;
  if (r == nullptr) return;
  // Record bytes 4-67 (the per-bank plane masks) and the eight words from
  // record byte 132 (the base masks).
  std::memcpy(banks, r + 1, 64);
  std::memcpy(words, r + 33, 32);
}

void brellan_reclaim_fill_ops(qor_log_pipe_ops *o) { brellan_reclaim_fill_ops_via<pipeline_self>(o); }
