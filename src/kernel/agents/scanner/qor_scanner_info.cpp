// The scanner's information nodes; see qor_scanner_info.h.
#include "kernel/agents/scanner/qor_scanner_info.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_mem.h"

// Publishes the scanner's counters as read-only nodes under a log's information directory. The
// nodes are given the gc rather than the scanner, so each read looks the scanner up afresh and
// still answers when none is installed. Counters are loaded one at a time without a lock, so the
// numbers of one read may belong to slightly different moments. The handle keeps just the
// directory node, which teardown removes before it frees the handle.
struct qor_scanner_info {
  kqor_info_node *dir;
};

namespace {

const qor_scanner *scanner(void *data) { return qor_scanner_of(static_cast<qor_gc *>(data)); }

int show_stats(void *data, uint32_t, kqor_info_data *h) {
  const qor_scanner *sc = scanner(data);
  if (!sc) {
    kqor_info_printf(h, "0 0 0\n");
    return 0;
  }
  const qor_scanner_stats *s = &sc->stats;
  kqor_info_printf(h, "%lu %lu %lu\n", (unsigned long)qor_scan_counter(&s->bits),
                   (unsigned long)qor_scan_counter(&s->errors), (unsigned long)qor_scan_counter(&s->uncorrectable));
  // The product is widened to 64 bits before the cap, which keeps the loop inside the per-die
  // arrays; 2 banks x 2 planes x 4 pads give 16 lines.
  uint64_t dies = uint64_t(sc->io.banks) * sc->io.planes * sc->io.pads;
  if (dies > QOR_SCAN_MAX_CHIPS) dies = QOR_SCAN_MAX_CHIPS;
  for (uint64_t d = 0; d < dies; d++)
    kqor_info_printf(h, "%lu %lu\n", (unsigned long)qor_scan_counter(&s->die_bits[d]),
                     (unsigned long)qor_scan_counter(&s->die_errors[d]));
  return 0;
}

int show_data(void *data, uint32_t, kqor_info_data *h) {
  const qor_scanner *sc = scanner(data);
  qor_scanner_stats zero{};
  // Without a scanner a zeroed local stands in, so the line keeps its eleven numbers.
  const qor_scanner_stats *s = sc ? &sc->stats : &zero;
  const uint64_t *v[] = {&s->ebs_scanned, &s->page_reads,    &s->bits,      &s->uncorrectable_after_refresh,
                         &s->tunings,     &s->grooms_errors, &s->grooms_retention, &s->scan_ms,
                         &s->tuning_passes};
  kqor_info_printf(h, "3 %lu", (unsigned long)qor_scan_counter(&s->selector_passes));
  // The array order is the output order. Bits are recognised by address and printed as bytes: 4096
  // bits show as 512.
  for (const uint64_t *x : v)
    kqor_info_printf(h, " %lu", (unsigned long)(x == &s->bits ? qor_scan_counter(x) / 8 : qor_scan_counter(x)));
  kqor_info_printf(h, "\n");
  return 0;
}

int active_eb(void *data, uint32_t command, kqor_info_value *get, kqor_info_value *set) {
  // Refused before the read half, so a rejected write copies nothing out.
  if (set && set->buffer && (command & KQOR_INFO_CMD_WRITE)) return -EACCES;
  if (get && get->buffer) {
    const uint32_t v = qor_scanner_active_eb(static_cast<qor_gc *>(data));
    std::memcpy(get->buffer, &v, get->count < 4 ? get->count : 4);
  }
  return 0;
}

}  // namespace

int qor_scanner_info_setup(struct kqor_info_node *log_dir, struct qor_gc *gc, struct qor_scanner_info **out) {
  *out = nullptr;
  if (!gc || !log_dir) return -EINVAL;
  auto *info = static_cast<qor_scanner_info *>(kqor_malloc(sizeof(qor_scanner_info)));
  if (!info) return -ENOMEM;
  std::memset(info, 0, sizeof(*info));
  int rc = kqor_info_create_dir(log_dir, "scanner", &info->dir);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "stats", 0444, show_stats, gc);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "data", 0444, show_data, gc);
  if (rc == 0) rc = kqor_info_create_proc(info->dir, "active-eb", KQOR_INFO_U32, 0444, active_eb, gc, 4);
  if (rc) {
    // Works after a partial setup because the handle was zeroed: a directory that was never made
    // stays null and is skipped.
    qor_scanner_info_teardown(&info);
    return rc;
  }
  *out = info;
  return 0;
}

void qor_scanner_info_teardown(struct qor_scanner_info **pinfo) {
  qor_scanner_info *info = *pinfo;
  if (!info) return;
  if (info->dir) kqor_info_remove_node(&info->dir);
  kqor_free(info, sizeof(*info));
  *pinfo = nullptr;
}
