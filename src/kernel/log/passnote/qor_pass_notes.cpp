// Pass-over notes of a data log; see qor_pass_notes.h.
#include "kernel/log/passnote/qor_pass_notes.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_pass_note.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_sys_ranges.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

const char *name_of(const qor_log *log) { return kqor_dev_name(log->lebs.dev_name); }

// Appends the note for `page` of `eb` at `sequence` (valid where it lands)
// and records its position in the EB's LEB record.
int append_note(qor_log *log, uint16_t eb, uint32_t page, uint64_t sequence, qor_enum_ranges_prepare_fn prepare,
                qor_enum_ranges_submit_fn submit, void *ctx) {
  const uint32_t sector = log->channel.sector_size;
  if (!prepare || !submit) return -EOPNOTSUPP;
  if (sector < sizeof(qor_pass_note) || sector % 8) return -EINVAL;
  auto *body = static_cast<uint8_t *>(kqor_malloc(sector));
  if (!body) return -ENOMEM;
  std::memset(body, 0, sector);
  qor_pass_note note;
  qor_pass_note_fill(&note, eb, page, sequence);
  std::memcpy(body, &note, sizeof note);
  uint64_t pos = 0;
  const int rc = qor_log_append_marked(log, 0xA0, QOR_SYS_LBA_PASS_NOTE, body, sector, prepare, submit, ctx, &pos);
  kqor_free(body, sector);
  if (rc) return rc;
  qor_log_lebs *l = &log->lebs;
  norwyn_spin_lock(&l->lock);
  qor_leb_record *rec = &l->lebs[eb];
  if (rec->passed && rec->sequence == sequence && rec->passed_page == page) rec->pass_note_pos = pos;
  norwyn_spin_unlock(&l->lock);
  return 0;
}

// Marks the unit at media position `pos` valid (once).
int mark_valid(qor_log_lebs *l, uint64_t pos) {
  const qor_log_layout *ly = &l->layout;
  const uint16_t eb = qor_log_media_pos_eb(pos);
  const uint32_t offset = qor_log_media_pos_offset(pos);
  if (!l->vbm || eb >= l->eb_span || offset < ly->opener_area || !ly->unit_size) return 0;
  const uint32_t unit = (offset - ly->opener_area) / ly->unit_size;
  if (qor_log_vbm_test(l, eb, unit)) return 0;
  return qor_log_vbm_set_range(l, eb, unit, 1);
}

}  // namespace

int qor_log_write_pass_notes(qor_log *log, qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit,
                             void *ctx) {
  qor_log_lebs *l = &log->lebs;
  uint32_t guard = 0;
  for (uint16_t eb = l->head; eb != QOR_LEB_NONE && eb < l->eb_span && guard++ < l->eb_span;) {
    norwyn_spin_lock(&l->lock);
    const qor_leb_record *rec = &l->lebs[eb];
    const bool passed = rec->passed && rec->passed_sequence == rec->sequence;
    const uint32_t page = rec->passed_page;
    const uint64_t sequence = rec->sequence, note = rec->pass_note_pos;
    const uint16_t next = rec->next;
    norwyn_spin_unlock(&l->lock);
    if (passed) {
      int rc;
      if (note) {
        rc = mark_valid(l, note);
      } else {
        kqor_info("%s: noting unreadable page %u of EB %u as passed over\n", name_of(log), page, eb);
        rc = append_note(log, eb, page, sequence, prepare, submit, ctx);
      }
      if (rc) {
        kqor_err("%s: unable to note unreadable page %u of EB %u as passed over (%d)\n", name_of(log), page, eb, rc);
        return rc;
      }
    }
    eb = next;
  }
  return 0;
}

int qor_log_carry_pass_note(qor_log *log, const void *unit, qor_enum_ranges_prepare_fn prepare,
                            qor_enum_ranges_submit_fn submit, void *ctx) {
  qor_pass_note note;
  if (!qor_pass_note_decode(static_cast<const uint8_t *>(unit), &note)) return 1;
  qor_log_lebs *l = &log->lebs;
  if (note.eb >= l->eb_span || !l->lebs) return 1;
  norwyn_spin_lock(&l->lock);
  const qor_leb_record *rec = &l->lebs[note.eb];
  const bool live = (rec->func_state == QOR_LEB_FUNC_WRITING || rec->func_state == QOR_LEB_FUNC_CLOSED) &&
                    rec->sequence == note.sequence;
  norwyn_spin_unlock(&l->lock);
  if (!live) return 1;
  const int rc = append_note(log, note.eb, note.page, note.sequence, prepare, submit, ctx);
  if (rc)
    kqor_err("%s: could not carry the pass-over note of page %u of EB %u: %d\n", name_of(log), note.page, note.eb, rc);
  return rc;
}
