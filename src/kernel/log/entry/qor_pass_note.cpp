// The pass-over note record; see qor_pass_note.h.
#include "kernel/log/entry/qor_pass_note.h"

#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/logscan/qor_sys_ranges.h"

// Zeroing the whole struct first leaves the two zero_ fields at 0, so no stray memory contents go
// to the media.
void qor_pass_note_fill(qor_pass_note *note, uint16_t eb, uint32_t page, uint64_t sequence) {
  std::memset(note, 0, sizeof *note);
  note->magic = QOR_PASS_NOTE_MAGIC;
  note->eb = eb;
  note->page = page;
  note->sequence = sequence;
}

// Masking the low opcode bits accepts 0xA8 as well as 0xA0. The fields are copied before the magic
// is checked, so on 0 they may hold another record's bytes.
int qor_pass_note_decode(const uint8_t *unit, qor_pass_note *out) {
  qor_packet_header h;
  std::memcpy(&h, unit, sizeof h);
  if ((h.opcode & 0xF0) != 0xA0 || !qor_sys_range_has(QOR_SYS_RANGE_PASS_NOTE, qor_packet_addr(&h))) return 0;
  std::memcpy(out, unit + sizeof h, sizeof *out);
  return out->magic == QOR_PASS_NOTE_MAGIC;
}

int qor_pass_note_names(const uint8_t *unit, uint16_t eb, uint32_t page, uint64_t sequence) {
  qor_pass_note n;
  return qor_pass_note_decode(unit, &n) && n.eb == eb && n.page == page && n.sequence == sequence;
}
