// Carrying trim notes out of an EB before its erase; see qor_vbm_trim_carry.h.
#include "kernel/log/vbm/qor_vbm_trim_carry.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

constexpr uint32_t kBatchUnits = 32;
constexpr uint32_t kEntryBytes = 24, kEntriesAt = 8, kCountAt = 2;

uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int qor_vbm_trim_note_fill(uint8_t *note, uint32_t sector_bytes, uint64_t own_position, uint64_t oldest_seq) {
  if (sector_bytes < kEntriesAt) return 0;
  uint16_t count = 0;
  std::memcpy(&count, note + kCountAt, sizeof count);
  const uint32_t room = (sector_bytes - kEntriesAt) / kEntryBytes;
  if (count > room) count = (uint16_t)room;
  int needed = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *e = note + kEntriesAt + i * kEntryBytes;
    uint64_t at = get64(e + 16);
    if (at == 0) {
      at = own_position;
      std::memcpy(e + 16, &at, sizeof at);
    }
    if (get64(e) != 0 && (at >> 24) >= oldest_seq) needed = 1;
  }
  return needed;
}

int qor_vbm_carry_trim_notes(struct qor_vbm *vbm, uint16_t eb) {
  qor_log_lebs *lebs = vbm->lebs;
  const qor_vbm_ops *ops = vbm->ops;
  if (!vbm->enabled || !lebs->info.persistent_trim || !ops || !ops->read_eb || !ops->append_unit) return 0;
  if (eb >= lebs->eb_span) return -EINVAL;
  // The oldest LEB of the log other than this one.
  norwyn_spin_lock(&lebs->lock);
  const uint64_t seq = lebs->lebs[eb].sequence;
  uint64_t oldest = ~0ull;
  for (uint16_t e = lebs->head; e != QOR_LEB_NONE; e = lebs->lebs[e].next)
    if (e != eb) {
      oldest = lebs->lebs[e].sequence;
      break;
    }
  norwyn_spin_unlock(&lebs->lock);
  if (oldest > seq) return 0;  // nothing older remains: no note matters

  const qor_log_layout *ly = &lebs->layout;
  const uint32_t unit = ly->unit_size, sector = vbm->sector_size;
  if (unit < sizeof(qor_packet_header) + sector) return 0;
  const uint32_t bytes = kBatchUnits * unit;
  uint8_t *buf = (uint8_t *)kqor_malloc(bytes);
  uint8_t *note = (uint8_t *)kqor_malloc(sector);
  if (!buf || !note) {
    if (buf) kqor_free(buf, bytes);
    if (note) kqor_free(note, sector);
    return -ENOMEM;
  }
  int rc = 0;
  bool end = false;
  for (uint32_t u = 0; u < ly->units_per_eb && !end && rc == 0; u += kBatchUnits) {
    const uint32_t n = ly->units_per_eb - u < kBatchUnits ? ly->units_per_eb - u : kBatchUnits;
    uint32_t got = n;
    if (ops->read_eb(ops->ctx, eb, ly->opener_area + u * unit, buf, n * unit) != 0) {
      // A batch reaching past the written part: unit by unit, up to the
      // first unit that cannot be read.
      for (got = 0; got < n; got++)
        if (ops->read_eb(ops->ctx, eb, ly->opener_area + (u + got) * unit, buf + (size_t)got * unit, unit) != 0) break;
      end = true;
    }
    for (uint32_t i = 0; i < got && rc == 0; i++) {
      const uint8_t *p = buf + (size_t)i * unit;
      qor_packet_header h;
      std::memcpy(&h, p, sizeof h);
      if (h.opcode == 0xFF) {  // the written part of the EB ends here
        end = true;
        break;
      }
      const uint64_t addr = qor_packet_addr(&h);
      if ((h.opcode & 0xF0) != 0xA0 || addr < QOR_VBM_TRIM_NOTE_LBA || addr >= QOR_VBM_TRIM_NOTE_LBA + QOR_VBM_TRIM_NOTE_SPAN)
        continue;
      std::memcpy(note, p + sizeof h, sector);
      if (!qor_vbm_trim_note_fill(note, sector, qor_vbm_position(seq, u + i), oldest)) continue;
      rc = ops->append_unit(ops->ctx, h.opcode, addr, note);
      if (rc)
        kqor_print("<3>qorerr %s: unable to carry the trim note at %u+%u (%d)\n", lebs->dev_name, (unsigned)eb,
                   (unsigned)(u + i), rc);
    }
  }
  kqor_free(buf, bytes);
  kqor_free(note, sector);
  return rc;
}
