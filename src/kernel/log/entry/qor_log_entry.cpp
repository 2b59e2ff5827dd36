// Log entry lengths and names, from the opcode list.
#include "kernel/log/entry/qor_log_entry.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/leb/qor_log_layout.h"

namespace {
// Says where an entry's length comes from: the layout (FOOTER, UNIT), the row's bytes (FIXED), the
// packet header with or without those bytes (HEADER_PLUS, HEADER), or nowhere (NONE).
enum length_kind { NONE, FOOTER, FIXED, UNIT, HEADER_PLUS, HEADER };
struct op_row {
  uint32_t first, last;
  const char *name;
  length_kind kind;
  uint32_t bytes;
};
// Expands the same list as enum qor_log_op, so one line there yields both the enumerator and this
// row.
const op_row k_rows[] = {
#define QOR_LOG_OP(first, last, name, kind, bytes) {first, last, #name, kind, bytes},
#include "kernel/log/entry/qor_log_opcodes.def"
#undef QOR_LOG_OP
};

// Both bounds are inclusive and the first match wins, so row order matters if ranges overlap.
const op_row *row_of(uint32_t opcode) {
  for (const op_row &r : k_rows)
    if (opcode >= r.first && opcode <= r.last) return &r;
  return nullptr;
}
} // namespace

int qor_log_entry_length(const struct qor_log_layout *layout, uint32_t opcode, uint32_t *length) {
  const op_row *r = row_of(opcode);
  // Both failure paths, no row and kind NONE, leave *length untouched.
  if (!r) return -EINVAL;
  switch (r->kind) {
  case NONE: return -EINVAL;
  case FOOTER: *length = layout->footer_area; return 0;
  case FIXED: *length = r->bytes; return 0;
  case UNIT: *length = layout->unit_size; return 0;
  case HEADER_PLUS: *length = QOR_LOG_PACKET_HEADER_BYTES + r->bytes; return 0;
  case HEADER: *length = QOR_LOG_PACKET_HEADER_BYTES; return 0;
  }
  return -EINVAL;
}

// The name is a string literal from the table; callers must not free it.
const char *qor_log_op_name(uint32_t opcode) {
  const op_row *r = row_of(opcode);
  return r ? r->name : nullptr;
}

void qor_eb_note_build(struct qor_eb_note *note, uint16_t eb, uint32_t erase_count, int after_erase,
                       uint32_t time_stamp, const uint32_t lebmap_words[8]) {
  memset(note, 0, sizeof(*note));
  // The EB number sits in the low 16 bits of the address: EB 5 gives 0xfffffffffc0005.
  qor_packet_header_set(&note->header, QOR_LOG_OP_SYSTEM_PACKET, QOR_LOG_ADDR_EB_NOTE + eb);
  note->erase_count = erase_count + (after_erase ? 1 : 0);
  note->time_stamp = time_stamp;
  // Without lebmap_words every pair is zero.
  for (int i = 0; i < 8; i++) note->pairs[i][0] = note->pairs[i][1] = lebmap_words ? lebmap_words[i] : 0;
}

void qor_erase_note_build(struct qor_erase_note *note, uint16_t eb, uint32_t erase_count, uint32_t time_stamp,
                          const uint8_t *bank_values) {
  // Without a map, bank_values stays zero from this clear.
  memset(note, 0, sizeof(*note));
  qor_packet_header_set(&note->header, QOR_LOG_OP_SYSTEM_PACKET, QOR_LOG_ADDR_ERASE_NOTE);
  note->with_map = bank_values ? 1 : 0;
  note->eb = eb;
  // Stored as given, with no + 1 as in the EB note.
  note->erase_count = erase_count;
  note->time_stamp = time_stamp;
  if (bank_values) memcpy(note->bank_values, bank_values, sizeof(note->bank_values));
}
