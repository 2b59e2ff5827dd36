// Recovery of the previous log by the format.
#include "kernel/log/scan/qor_log_recover.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/scan/qor_eb_start_scan.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Rebuilds the previous log in temporary memory so that its EB notes can be handed to a callback
// before a new format. Openers are first read into a standalone LEB table, because the layout
// comes from the first slot they yield. A temporary log is then created from that slot, takes over
// the table's records, is relinked into log order and is walked entry by entry. A single result
// code carries control through these steps, and all paths meet at one cleanup.
#define RECOVER_SLOTS 4

// A channel without the callback counts every EB as usable.
static int pipe_usable(void *ctx, uint16_t eb) {
  const struct qor_log_channel *ch = (const struct qor_log_channel *)ctx;
  return ch->ops && ch->ops->eb_usable ? ch->ops->eb_usable(ch->pipe, eb) : 1;
}

// Reads the openers into a LEB table of their own (the log's layout is not
// known before the first slot is).
static int read_openers(const struct qor_log_recover_media *m, struct qor_log_lebs *table,
                        struct qor_log_info *slots, uint8_t *unsupported) {
  const struct qor_log_pipe_geometry *g = &m->pipeline->geo;
  struct qor_log_layout layout;
  int r = qor_log_layout_init(&layout, g->eb_bytes, g->ecc_chunk, g->default_sector_size, 0, 0);
  if (r) return r;
  // The channel itself is the callback context, which is why its const is cast away here and
  // restored in pipe_usable.
  r = qor_log_lebs_init(table, nullptr, g->name, &layout, nullptr, m->rows, g->eb_count, pipe_usable,
                        (void *)m->pipeline);
  if (r) return r;
  return qor_log_read_eb_headers(table, m->openers, slots, RECOVER_SLOTS, unsupported);
}

// Reads entries until the reader answers -ENOENT, passing on only EB notes; the reader is released
// before returning, whatever ended the loop.
static int walk(struct qor_log *log, const struct qor_log_page_source *pages, qor_log_eb_note_fn on_eb_note,
                void *ctx) {
  struct qor_log_file *reader = (struct qor_log_file *)kqor_vmalloc(sizeof(*reader));
  if (!reader) return -ENOMEM;
  memset(reader, 0, sizeof(*reader));
  int r = qor_log_file_create(reader, &log->lebs, pages);
  // A reader whose creation failed is only freed, not destroyed.
  if (r) {
    kqor_vfree(reader, sizeof(*reader));
    return r;
  }
  r = qor_log_file_begin(reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD);
  while (!r) {
    uint32_t op = 0;
    uint64_t pos = 0;
    r = qor_log_get_next_entry(reader, &op, &pos);
    if (r) break;
    uint64_t addr = 0;
    // The EB number is the offset from the note base address, so base + 5 is a note about EB 5,
    // and the 0xFFFF bound keeps it within 16 bits.
    if (qor_log_op_class(op) == 0xA0 && !qor_log_file_packet_addr(reader, &addr) && addr >= QOR_LOG_ADDR_EB_NOTE &&
        addr <= QOR_LOG_ADDR_EB_NOTE + 0xFFFF) {
      struct qor_eb_note note;
      r = qor_log_file_copy_out(reader, &note, sizeof(note));
      if (!r && on_eb_note) r = on_eb_note(ctx, (uint16_t)(addr - QOR_LOG_ADDR_EB_NOTE), &note, pos);
      if (r) break;
    }
    // Notes and other entries alike pass through here, which moves the reader on to the next
    // entry.
    r = qor_log_file_skip_entry(reader, op);
  }
  qor_log_file_destroy(reader);
  kqor_vfree(reader, sizeof(*reader));
  // -ENOENT is the normal end of the log and becomes success.
  return r == -ENOENT ? 0 : r;
}

int qor_log_recover_for_format(const struct qor_log_recover_media *m, qor_log_eb_note_fn on_eb_note, void *ctx,
                               uint32_t *format_number) {
  if (format_number) *format_number = 0;
  struct qor_log *log = (struct qor_log *)kqor_vmalloc(sizeof(*log));
  struct qor_log_lebs *table = (struct qor_log_lebs *)kqor_vmalloc(sizeof(*table));
  struct qor_log_info *slots = (struct qor_log_info *)kqor_vmalloc(sizeof(*slots) * RECOVER_SLOTS);
  int r = log && table && slots ? 0 : -ENOMEM;
  // Zeroed before anything can fail, because the cleanup destroys the table even when read_openers
  // never ran.
  if (table) memset(table, 0, sizeof(*table));
  uint8_t unsupported = 0;
  if (!r) r = read_openers(m, table, slots, &unsupported);
  // Set before the rescan level is checked, so the caller learns the number even when the answer
  // is -ENOENT.
  if (!r && format_number) *format_number = slots[0].format_number;
  if (!r && unsupported)
    kqor_print(KQOR_INFO_PREFIX "%s: Unsupported features or interrupted format detected.\n",
               kqor_dev_name(m->pipeline->geo.name));
  if (!r && slots[0].fast_rescan != 1 && slots[0].fast_rescan != 2) r = -ENOENT;
  // Tells a log that was created from one whose creation failed; only the former may be destroyed
  // below.
  int created = 0;
  if (!r) {
    r = qor_log_create(log, "data", m->pipeline, m->rows, &slots[0], nullptr);
    created = !r;
  }
  if (!r) {
    // The records read from the openers become the log's.
    for (uint32_t e = 0; e < table->eb_span && e < log->lebs.eb_span; e++) {
      // Both tables use the EB number as index, and the loop stops at the shorter span. Only
      // state, sequence and format fields are copied; the rest of the record stays as
      // qor_log_create left it.
      struct qor_leb_record *to = &log->lebs.lebs[e];
      const struct qor_leb_record *from = &table->lebs[e];
      to->func_state = from->func_state;
      to->proc_state = from->proc_state;
      to->sequence = from->sequence;
      to->format_number = from->format_number;
      to->format_version = from->format_version;
    }
    r = qor_relink_leb_headers(&log->lebs, 1);
    // A log whose order cannot be rebuilt is reported like one that does not exist.
    if (r == -EINVAL) r = -ENOENT;
  }
  if (!r) {
    qor_log_lebs_publish_order(&log->lebs);
    // Straight to SCANNING: this log never runs.
    norwyn_spin_lock_irqsave(&log->state.lock);
    // Changed under the state lock and followed by a broadcast, so a waiter on the condition
    // variable cannot miss the change.
    __atomic_store_n(&log->state.value, QOR_LOG_SCANNING, __ATOMIC_RELEASE);
    norwyn_condvar_broadcast(&log->state.cv);
    norwyn_spin_unlock_irqrestore(&log->state.lock);
    // Must precede the walk, or it would wipe counts that the callback has just restored from
    // notes.
    qor_log_mark_erase_counts_unknown(log);
    r = walk(log, m->pages, on_eb_note, ctx);
  }
  // Contents are torn down first and the memory holding them is freed afterwards.
  if (created) qor_log_destroy(log);
  if (table) qor_log_lebs_destroy(table);
  if (slots) kqor_vfree(slots, sizeof(*slots) * RECOVER_SLOTS);
  if (table) kqor_vfree(table, sizeof(*table));
  if (log) kqor_vfree(log, sizeof(*log));
  return r;
}
