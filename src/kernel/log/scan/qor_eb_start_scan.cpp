// The EB opener scan at pipeline start and the erase-count fix-ups.
#include "kernel/log/scan/qor_eb_start_scan.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Fills EB rows with the erase counts, time stamps and flags found in EB openers, and later
// repairs counts that are unknown. The scan reads a first header, then the opener area, which is
// one leading chunk plus the opener rounded up to whole chunks. What it learns goes straight into
// the caller's rows, and optional callbacks tell the pipeline what changed. Marking counts unknown
// and averaging them are separate steps joined only by the all-ones value in the rows.
static uint32_t opener_area_of(uint32_t c) { return (QOR_LOG_OPENER_BYTES + c - 1) / c * c + c; }

// Overwrites every other row, including those of unusable EBs and of EBs passed over earlier, so
// it may run only once, before later openers are adopted.
static void seed_rows(const struct qor_eb_start_source *src, uint16_t from) {
  const struct qor_eb_row *seed = &src->rows[from];
  for (uint32_t e = 0; e < src->eb_count; e++) {
    if (e == from) continue;
    src->rows[e].erase_count = seed->erase_count;
    src->rows[e].time_stamp = seed->time_stamp;
    if (src->eq_reset) src->eq_reset(src->ctx, (uint16_t)e);
  }
}

static void adopt_opener(const struct qor_eb_start_source *src, uint16_t eb, const struct qor_eb_opener *o) {
  struct qor_eb_row *row = &src->rows[eb];
  row->erase_count = o->erase_count;
  row->time_stamp = o->time_stamp;
  if (src->eq_reset) src->eq_reset(src->ctx, eb);
  // Openers below version 0x0400 supply only the count and time stamp; their flags and bank values
  // are not looked at.
  if (o->version < QOR_EB_OPENER_VERSION_BANKS) return;
  if ((o->flags & 1) && src->wear_limit) {
    __atomic_fetch_or(&row->flags, QOR_EB_ROW_WORN, __ATOMIC_ACQ_REL);
    if (src->sizes_changed) src->sizes_changed(src->ctx, eb);
  }
  // The fetch-or returns the old flags, so the layout is recomputed only when this call is the one
  // that sets the bit.
  if ((o->flags & 2) &&
      !(__atomic_fetch_or(&row->flags, QOR_EB_ROW_FIRST_OPEN, __ATOMIC_ACQ_REL) & QOR_EB_ROW_FIRST_OPEN) &&
      src->update_bank_layout)
    src->update_bank_layout(src->ctx, eb);
  // Each bank takes 8 bytes, so bank 3 reads bytes 24 to 31; the cap of 8 keeps the index within
  // 64 bytes.
  const uint32_t banks = src->banks < 8 ? src->banks : 8;
  for (uint32_t b = 0; b < banks; b++)
    if (src->set_bank_values) src->set_bank_values(src->ctx, eb, b, &o->bank_values[8 * b]);
}

int qor_eb_read_openers_at_start(const struct qor_eb_start_source *src, int merge) {
  if (merge) return -EINVAL;
  // EB numbers are passed on as 16 bits, so 0x10000 EBs, the last being 0xFFFF, is the most the
  // casts can hold.
  if (!src->ecc_chunk || !src->rows || src->eb_count > 0x10000u) return -EINVAL;
  const uint32_t area = opener_area_of(src->ecc_chunk);
  uint8_t *buf = (uint8_t *)kqor_vmalloc(area);
  if (!buf) return -ENOMEM;
  int seeded = 0;
  for (uint32_t e = 0; e < src->eb_count; e++) {
    const uint16_t eb = (uint16_t)e;
    if (src->eb_usable && !src->eb_usable(src->ctx, eb)) continue;
    int erased = 0;
    int r = src->read_first_header ? src->read_first_header(src->ctx, eb) : 0;
    if (r) {
      if (src->reset_error_stats) src->reset_error_stats(src->ctx, eb);
      // Only -ENOENT means an erased EB; after any other error the EB is skipped and cannot become
      // the seed.
      if (r != -ENOENT) continue;
      erased = 1;
    }
    if (!erased) {
      if (!src->read_sync || src->read_sync(src->ctx, eb, buf, area)) continue;
      erased = buf[src->ecc_chunk] == QOR_EB_OPENER_ERASED;
    }
    if (erased) {
      if (src->reset_error_stats) src->reset_error_stats(src->ctx, eb);
    } else if (buf[src->ecc_chunk] == QOR_EB_OPENER_OPCODE) {
      struct qor_eb_opener o;
      memcpy(&o, buf + src->ecc_chunk, sizeof(o));
      adopt_opener(src, eb, &o);
    }
    // The first EB read gives every other row its values; later EBs then
    // overwrite their own.
    if (!seeded) {
      // Runs after adoption, so the seed carries the opener's values if there was one, otherwise
      // whatever the row already held.
      seed_rows(src, eb);
      seeded = 1;
    }
  }
  kqor_vfree(buf, area);
  return 0;
}

void qor_eb_fill_unknown_erase_counts(const struct qor_eb_start_source *src) {
  uint64_t sum = 0, known = 0;
  for (uint32_t e = 0; e < src->eb_count; e++) {
    if (src->eb_usable && !src->eb_usable(src->ctx, (uint16_t)e)) continue;
    if (src->rows[e].erase_count == QOR_EB_ERASE_COUNT_UNKNOWN) continue;
    sum += src->rows[e].erase_count;
    known++;
  }
  // Without a known count there is no average, and the division would be by zero.
  if (!known) return;
  // Counts 10, 11 and 13 sum to 34 and give 11. The average is fixed before any row is filled, so
  // filled rows do not influence it.
  const uint32_t avg = (uint32_t)(sum / known);
  for (uint32_t e = 0; e < src->eb_count; e++) {
    if (src->eb_usable && !src->eb_usable(src->ctx, (uint16_t)e)) continue;
    if (src->rows[e].erase_count != QOR_EB_ERASE_COUNT_UNKNOWN) continue;
    src->rows[e].erase_count = avg;
    if (src->eq_reset) src->eq_reset(src->ctx, (uint16_t)e);
  }
}

void qor_log_mark_erase_counts_unknown(struct qor_log *log) {
  struct qor_log_lebs *l = &log->lebs;
  if (!l->lebs || !l->rows) return;
  for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) {
    const uint32_t f = l->lebs[e].func_state;
    if (f == QOR_LEB_FUNC_ERASED || f == QOR_LEB_FUNC_CORRUPT) l->rows[e].erase_count = QOR_EB_ERASE_COUNT_UNKNOWN;
  }
}
