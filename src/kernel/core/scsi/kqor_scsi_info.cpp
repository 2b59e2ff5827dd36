// A unit's information nodes (see kqor_scsi_info.h).
#include "kqor_scsi_info.h"

#include "kernel/core/kqor_info.h"
#include "kqor_scsi_lu.h"

namespace {

// Readable by all and writable by none, though a read still clears the counters.
constexpr uint32_t kMode = 0444;

// Indexed by class number, like cstats and info_class, so the order must match the class
// constants. A class added without a name here would leave a null pointer that is used as node
// name and as printed text.
const char *const kClassNames[KQOR_SCSI_CLASS_COUNT] = {"read", "write", "unmap", "other"};

// Counters are reset on the pass that fills the reader's buffer, not on
// the one that only measures it.
bool filling(const kqor_info_data *h) { return h->buffer != nullptr; }

int show_values(void *data, uint32_t, kqor_info_data *h) {
  auto *lu = static_cast<kqor_scsi_lu *>(data);
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  kqor_scsi_queue_stats q = lu->qstats;
  // Cleared under the same lock as the copy, so an event counted by another thread falls into
  // either this reading or the next.
  if (filling(h)) lu->qstats = kqor_scsi_queue_stats{};
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  // Nothing queued since the last reset gives 0 instead of a division by zero.
  unsigned long avg = q.queued ? q.queued_us / q.queued : 0;
  kqor_info_printf(h, ".tot_queued                    %lu\n", static_cast<unsigned long>(q.queued));
  kqor_info_printf(h, ".tot_queued_duration           %lu us\n", static_cast<unsigned long>(q.queued_us));
  kqor_info_printf(h, " avg queued duration           %lu us\n", avg);
  kqor_info_printf(h, ".tot_aborted_unsubmitted_cmds  %u\n", q.aborted_unsubmitted);
  kqor_info_printf(h, ".tot_aborted_cmds              %u\n", q.aborted_inflight);
  kqor_info_printf(h, ".tot_resets                    %u\n", q.resets);
  return 0;
}

// The column widths match the format in show_class: 5, 6, 6, 20, 20, 11, 11, 11, 6 and 4
// characters with a space between. Change both together.
int show_hdr(void *, uint32_t, kqor_info_data *h) {
  kqor_info_printf(h, "Type  Aborts Errors            Successes                Bytes Tot-Dur(us) Avg-Dur(us) "
                      "Max-Dur(us)   IOPs MB/s\n");
  return 0;
}

int show_class(void *data, uint32_t, kqor_info_data *h) {
  auto *ctx = static_cast<kqor_scsi_info_class *>(data);
  kqor_scsi_lu *lu = ctx->lu;
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  kqor_scsi_class_stats c = lu->cstats[ctx->cls];
  if (filling(h)) lu->cstats[ctx->cls] = kqor_scsi_class_stats{};
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  uint64_t lost = c.failed + c.aborts;
  // Stops at 0, since the unsigned subtraction would otherwise wrap to a huge count.
  uint64_t ok = c.completions > lost ? c.completions - lost : 0;
  uint64_t avg = 0, iops = 0, mbs = 0;
  // With 10 completions, 1 failure, 1 abort, 4000 us and 8192000 bytes, ok is 8, the average 500
  // us, iops 8 * 1000000 / 4000 = 2000, and bytes per microsecond, which equals decimal MB/s,
  // 2048. If either value is 0, all three stay 0.
  if (c.total_us && ok) {
    avg = c.total_us / ok;
    iops = ok * 1000000 / c.total_us;
    mbs = c.bytes / c.total_us;
  }
  kqor_info_printf(h, "%-5s %6u %6lu %20lu %20lu %11lu %11lu %11lu %6lu %4lu\n", kClassNames[ctx->cls], c.aborts,
                   static_cast<unsigned long>(c.failed), static_cast<unsigned long>(ok),
                   static_cast<unsigned long>(c.bytes), static_cast<unsigned long>(c.total_us),
                   static_cast<unsigned long>(avg), static_cast<unsigned long>(c.max_us),
                   static_cast<unsigned long>(iops), static_cast<unsigned long>(mbs));
  return 0;
}

}  // namespace

int kqor_scsi_info_create(kqor_scsi_lu *lu, kqor_info_node *parent) {
  if (!parent) return 0;
  kqor_info_node *scsi = nullptr, *qstats = nullptr, *iostats = nullptr;
  int rc = kqor_info_create_dir(parent, "SCSI", &scsi);
  if (rc) return rc;
  // Stored before the children are made, so that the failure path below can remove a half-built
  // tree.
  lu->info_dir = scsi;
  if (!rc) rc = kqor_info_create_dir(scsi, "qstats", &qstats);
  if (!rc) rc = kqor_info_create_text(qstats, "values", kMode, show_values, lu);
  if (!rc) rc = kqor_info_create_dir(scsi, "iostats", &iostats);
  if (!rc) rc = kqor_info_create_text(iostats, "hdr", kMode, show_hdr, lu);
  // Stops at the first error. Each node is given a pointer into the unit itself, so the nodes must
  // be removed before the unit is freed.
  for (uint32_t i = 0; !rc && i < KQOR_SCSI_CLASS_COUNT; i++) {
    lu->info_class[i].lu = lu;
    lu->info_class[i].cls = i;
    rc = kqor_info_create_text(iostats, kClassNames[i], kMode, show_class, &lu->info_class[i]);
  }
  if (rc) kqor_scsi_info_remove(lu);
  return rc;
}

// Does nothing when no directory was created or it is already gone, so it may be called again.
void kqor_scsi_info_remove(kqor_scsi_lu *lu) {
  if (lu->info_dir) kqor_info_remove_node(&lu->info_dir);
  lu->info_dir = nullptr;
}
