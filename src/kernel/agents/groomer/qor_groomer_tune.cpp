// Groomer tunables, internals text and state dump.
#include "kernel/agents/groomer/qor_groomer_tune.h"

#include <cstdio>

#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"

// Changes two groomer limits at run time and reports the groomer's state as text. Both setters
// check a requested value against its bounds, store it in the groomer only when it fits, and log
// the outcome; they answer 0 even for a refused value, so a caller learns of a refusal only from
// the log or by reading the field back. The two reporting functions change no groomer state: one
// formats a summary into the caller's buffer under the groomer's lock, the other prints a longer
// dump to the kernel log, including each pending read and write.
int qor_groomer_set_max_vbm_runs(struct qor_groomer *g, uint32_t value) {
  const char *dev = kqor_dev_name(g->log->bus_name);
  if (value == g->max_vbm_runs) return 0;
  if (value >= 1 && value <= QOR_GROOMER_MAX_VBM_RUNS) {
    g->max_vbm_runs = value;
    kqor_print(KQOR_INFO_PREFIX "%s: groomer max_vbm_ranges for log %s changed to %u.\n", dev, g->log->name, value);
  } else {
    kqor_print(KQOR_INFO_PREFIX "%s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n", dev,
               g->log->name);
  }
  return 0;
}

// Both bounds are inclusive and are worked out on each call from the groomer's own geometry, so
// the same size may be accepted for one log and refused for another.
int qor_groomer_set_buffer_kib(struct qor_groomer *g, uint32_t kib) {
  const char *dev = kqor_dev_name(g->log->bus_name);
  // The minimum is three whole pages in KiB. The division comes first and rounds down: 16384-byte
  // pages give 16 * 3 = 48, so 48 is accepted and 47 refused.
  const uint32_t min = g->page_bytes / 1024 * 3, max = qor_groomer_max_buffer_kib(g->eb_data_bytes);
  if (kib < min) {
    kqor_print(KQOR_INFO_PREFIX "%s: set groomer buffer size too small (%u min %u) for log %s\n", dev, kib, min,
               g->log->name);
  } else if (kib > max) {
    kqor_print(KQOR_INFO_PREFIX "%s: set groomer buffer size too large (%u max %u) for log %s\n", dev, kib, max,
               g->log->name);
  } else {
    g->buffer_kib = kib;
    kqor_print(KQOR_INFO_PREFIX "%s: set request batch size to %u for log %s\n", dev, kib, g->log->name);
  }
  return 0;
}

int qor_groomer_internals(struct qor_groomer *g, char *out, size_t size) {
  // Holding the lock across the whole format keeps the slot indexes, counters and list heads from
  // one moment, as far as their writers take the same lock.
  norwyn_spin_lock_irqsave(&g->lock);
  const int n = snprintf(out, size,
                         "EB: %d\nSlots: %d\nfirst free: %d\nincomplete: %d\nnext read: %d\nfirst valid: %d\n"
                         "next logical: %d\nnext write: %d\nlast free: %d\nslots read: %d\nslots_finished: %d\n"
                         "expecting logical packet: %lu\n"
                         "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n",
                         (int)g->eb, (int)g->ring, g->first_free, g->incomplete, g->next_read, g->first_valid,
                         g->next_logical, g->next_write, g->last_free, (int)g->slots_read, (int)g->slots_finished,
                         (unsigned long)g->expected_logical, (int)g->pass, (int)g->read_done,
                         g->read_pending.head ? "YES" : "NO", g->write_pending.head ? "YES" : "NO",
                         (int)g->command_error);
  norwyn_spin_unlock_irqrestore(&g->lock);
  // This is snprintf's count, the length the full text needs without its terminator. A result of
  // size or more means the text was cut to size - 1 characters.
  return n;
}

void qor_groomer_dump(struct qor_groomer *g) {
  kqor_dump_stack();
  kqor_print(KQOR_INFO_PREFIX "eb: %d command_error: %d\n", (int)g->eb, (int)g->command_error);
  // The value labelled state is the pass number, as in the internals text.
  kqor_print(KQOR_INFO_PREFIX "state: %d\n", (int)g->pass);
  kqor_print(KQOR_INFO_PREFIX "slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n",
             (int)g->ring, g->next_read, g->first_free, g->last_free, g->incomplete);
  kqor_print(KQOR_INFO_PREFIX "slots started: %d slots finished: %d\n", (int)g->slots_read, (int)g->slots_finished);
  kqor_print(KQOR_INFO_PREFIX "last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n", (unsigned)g->last_read_eb,
             (unsigned)g->last_read_page, (unsigned)g->last_read_offset, (int)g->read_batch);
  // Shows 1 when either the log has failed or the groomer's own flag is set, so a 1 alone does not
  // tell which.
  const int aborting = qor_log_failed(g->log) || g->aborting;
  kqor_print(KQOR_INFO_PREFIX
             "next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n",
             g->next_write, g->first_valid, (int)g->read_done, (int)g->read_launch_error, aborting);
  kqor_print(KQOR_INFO_PREFIX "writes_issued: %ld writes_completed: %ld\n", (long)g->writes_issued,
             (long)g->writes_completed);
  for (struct qor_groomer_req *w = g->write_pending.head; w; w = w->next) {
    kqor_print(KQOR_INFO_PREFIX "write %p:\n", (void *)w);
    kqor_print(KQOR_INFO_PREFIX "  start: %d end: %d end_write_slot_total: %d\n", (int)w->first_slot, (int)w->end_slot,
               (int)w->free_upto);
    kqor_print(KQOR_INFO_PREFIX "  logical_cluster_count: %d total_packets: %d my_id: %d\n", (int)w->live_runs,
               (int)w->slot_count, (int)w->sequence);
  }
  for (struct qor_groomer_req *r = g->read_pending.head; r; r = r->next) {
    kqor_print(KQOR_INFO_PREFIX "read %p:\n", (void *)r);
    kqor_print(KQOR_INFO_PREFIX "  start_read_slot: %d end_read_slot: %d end_slot_total: %d\n", (int)r->first_slot,
               (int)r->end_slot, (int)r->end_with_tail);
    kqor_print(KQOR_INFO_PREFIX "  headtrim: %d tailtrim: %d\n", (int)r->head_trim, (int)r->tail_trim);
  }
}
