// Carrying trim notes out of an EB before its erase; see qor_vbm_trim_carry.h.
#include "kernel/log/vbm/qor_vbm_trim_carry.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Walks the log entries of an EB about to be erased and appends again the trim notes that still
// matter to the LEBs that remain. The walk finds the oldest other LEB first, then hands each note
// to the fill step, which stamps undated entries in place and decides whether the note is carried.
// The stamped buffer is what gets appended, so an entry keeps its original age however often it
// moves.
constexpr uint32_t kEntryBytes = 24, kEntriesAt = 8, kCountAt = 2;

uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Returns 1 when at least one entry is still needed; the whole note is then carried, stale entries
// included. The stored count is capped by what fits the sector: 512 bytes hold (512 - 8) / 24 = 21
// entries.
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
      // A zero position means the entry dates from where the note lies now. Without the stamp, the
      // copy would later be dated by its new, younger place.
      at = own_position;
      std::memcpy(e + 16, &at, sizeof at);
    }
    // With oldest_seq 7, an entry at (7 << 24) | 3 is needed and one at (6 << 24) | 9 is not.
    if (get64(e) != 0 && (at >> 24) >= oldest_seq) needed = 1;
  }
  return needed;
}

int qor_vbm_carry_trim_notes(struct qor_vbm *vbm, uint16_t eb) {
  qor_log_lebs *lebs = vbm->lebs;
  const qor_vbm_ops *ops = vbm->ops;
  if (!vbm->enabled || !lebs->info.persistent_trim || !ops || !ops->page_source || !ops->append_unit) return 0;
  if (eb >= lebs->eb_span) return -EINVAL;
  // The oldest LEB of the log other than this one.
  norwyn_spin_lock(&lebs->lock);
  const uint64_t seq = lebs->lebs[eb].sequence;
  uint64_t oldest = ~0ull;
  // The list runs in log order, so the first LEB other than this one is the oldest. If there is
  // none, oldest stays at its maximum and the function returns early.
  for (uint16_t e = lebs->head; e != QOR_LEB_NONE; e = lebs->lebs[e].next)
    if (e != eb) {
      oldest = lebs->lebs[e].sequence;
      break;
    }
  norwyn_spin_unlock(&lebs->lock);
  if (oldest > seq) return 0;  // nothing older remains: no note matters

  const qor_log_layout *ly = &lebs->layout;
  const uint32_t sector = vbm->sector_size;
  qor_log_page_source src{};
  int rc = ops->page_source(ops->ctx, &src);
  if (rc) return rc;
  uint8_t *unit = (uint8_t *)kqor_malloc(ly->unit_size);
  qor_log_file *r = (qor_log_file *)kqor_malloc(sizeof(qor_log_file));
  if (!unit || !r || ly->unit_size < sizeof(qor_packet_header) + sector) {
    if (unit) kqor_free(unit, ly->unit_size);
    if (r) kqor_free(r, sizeof(qor_log_file));
    return unit && r ? 0 : -ENOMEM;
  }
  rc = qor_log_file_create(r, lebs, &src);
  if (rc) {
    kqor_free(unit, ly->unit_size);
    kqor_free(r, sizeof(qor_log_file));
    return rc;
  }
  // The EB's entries in order, as the rescan reads them (pads included).
  rc = qor_log_file_begin(r, qor_log_media_pos(eb, 0, 0), QOR_LOG_FILE_FORWARD);
  r->stop_count = 0;
  while (rc == 0) {
    uint32_t op = 0;
    uint64_t pos = 0;
    rc = qor_log_get_next_entry(r, &op, &pos);
    // The forward reader can run on into another EB; that ends the walk with rc still 0.
    if (rc || qor_log_media_pos_eb(pos) != eb) break;
    uint64_t addr = 0;
    if (op == 0xA0 && qor_log_file_packet_addr(r, &addr) == 0 && addr >= QOR_VBM_TRIM_NOTE_LBA &&
        addr < QOR_VBM_TRIM_NOTE_LBA + QOR_VBM_TRIM_NOTE_SPAN) {
      rc = qor_log_file_copy_out(r, unit, sizeof(qor_packet_header) + sector);
      if (rc) break;
      qor_packet_header h;
      std::memcpy(&h, unit, sizeof h);
      uint8_t *note = unit + sizeof h;
      // The byte offset becomes a unit index, giving the note's own position in the same form as
      // record positions.
      const uint32_t off = qor_log_media_pos_offset(pos);
      const uint32_t at = off < ly->opener_area ? 0 : (off - ly->opener_area) / ly->unit_size;
      if (qor_vbm_trim_note_fill(note, sector, qor_vbm_position(seq, at), oldest)) {
        // The append is waited for, and its error ends the walk and reaches the caller, who thus
        // learns that a note was not carried.
        rc = ops->append_unit(ops->ctx, h.opcode, addr, note);
        if (rc) {
          kqor_print("<3>qorerr %s: unable to carry the trim note at %u+%u (%d)\n", lebs->dev_name, (unsigned)eb,
                     (unsigned)off, rc);
          break;
        }
      }
    }
    rc = qor_log_file_skip_entry(r, op);
  }
  // The end of the EB's entries is not an error.
  if (rc == -ENOENT) rc = 0;
  if (rc) kqor_print("<3>qorerr %s: unable to walk EB %u for its trim notes (%d)\n", lebs->dev_name, (unsigned)eb, rc);
  qor_log_file_destroy(r);
  kqor_free(r, sizeof(qor_log_file));
  kqor_free(unit, ly->unit_size);
  return rc;
}
