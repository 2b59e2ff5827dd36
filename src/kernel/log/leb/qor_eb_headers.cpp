// Reading the EB openers at attach.
#include "kernel/log/leb/qor_eb_headers.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Rewrites the whole slot, so nothing of an older format's description survives. Only
// read_failures is carried over: the scan counts unreadable openers in slot 0, possibly before any
// opener has filled it.
static void fill_slot(struct qor_log_info *slot, const struct qor_eb_opener *o, uint16_t log_id) {
  const uint32_t failures = slot->read_failures;
  memset(slot, 0, sizeof(*slot));
  slot->read_failures = failures;
  slot->fast_rescan = o->fast_rescan;
  // Bit 0 of the flags is the cache format and bit 2 the sparse format: flags of 5 set both, flags
  // of 2 set neither.
  slot->cache_format = o->format_flags & 1;
  slot->sparse_format = (o->format_flags >> 2) & 1;
  slot->log_id = log_id;
  slot->format_number = o->format_number;
  memcpy(slot->volume_id, o->volume_id, 16);
  slot->sector_size = o->sector_size;
  slot->capacity_sectors = o->capacity_sectors;
  slot->pps_sectors = o->pps_sectors;
  slot->persistent_trim = o->feature_bits & 1;
  slot->atomic_writes = (o->feature_bits >> 1) & 1;
}

// Answers the name of the first field that differs, for the caller's message, or null when the
// opener agrees with the slot. It is meant for openers of the same format number; pps_sectors, the
// fast rescan value and the feature bits are not compared.
static const char *mismatch(const struct qor_log_info *s, const struct qor_eb_opener *o) {
  if (s->sector_size != o->sector_size) return "sector size";
  if (s->capacity_sectors != o->capacity_sectors) return "capacity";
  if (s->cache_format != (o->format_flags & 1)) return "cache format";
  if (s->sparse_format != ((o->format_flags >> 2) & 1)) return "sparse format";
  if (memcmp(s->volume_id, o->volume_id, 16)) return "volume id";
  return nullptr;
}

static int match_or_add(const char *dev, uint16_t eb, const struct qor_eb_opener *o, uint16_t log_id,
                        struct qor_log_info *slots, uint32_t slot_count, uint8_t *unsupported) {
  // A log_id of 0 marks a free slot. Slots fill from the front, so the search ends at the slot of
  // this id or at the first free one, and reaching slot_count means neither exists.
  uint32_t i = 0;
  for (; i < slot_count && slots[i].log_id; i++)
    if (slots[i].log_id == log_id) break;
  if (i == slot_count) {
    kqor_print(KQOR_ERR_PREFIX "Too many logs in channel, no room for log id: %d\n", log_id);
    for (uint32_t k = 0; k < slot_count; k++) kqor_print(KQOR_ERR_PREFIX "Existing log %d id: %d\n", k, slots[k].log_id);
    kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, too many logs in channel\n", dev, eb);
    return -EINVAL;
  }
  struct qor_log_info *s = &slots[i];
  if (!s->log_id) {
    fill_slot(s, o, log_id);
    return 0;
  }
  // Format numbers decide before any field is compared, because openers left from another format
  // may differ in size or volume id without being corrupt. If the slot holds format 3, an opener
  // of format 4 replaces it, one of format 2 only raises the flag, and another of format 3 must
  // agree in the compared fields.
  if (o->format_number > s->format_number) {
    fill_slot(s, o, log_id);
  } else if (o->format_number < s->format_number) {
    *unsupported = 1;
  } else if (const char *what = mismatch(s, o)) {
    kqor_print(KQOR_INFO_PREFIX "eb %d had %s mismatch\n", (int)(o->ebo_number - (uint32_t)QOR_EB_OPENER_ADDR_BASE),
               what);
    kqor_print(KQOR_ERR_PREFIX "%s: Possible incomplete format detected.\n", dev);
    kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, corrupt eb header "
                                "(qor_match_or_add_log_info failed)\n",
               dev, eb);
    return -EINVAL;
  }
  return 0;
}

// Walks the EBs in number order and stops at the first error, so the records of later EBs are then
// left as they were. Slots are filled along the way and may hold a partial result when the answer
// is negative.
int qor_log_read_eb_headers(struct qor_log_lebs *lebs, const struct qor_eb_opener_source *src,
                            struct qor_log_info *slots, uint32_t slot_count, uint8_t *unsupported) {
  const char *dev = kqor_dev_name(lebs->dev_name);
  memset(slots, 0, sizeof(*slots) * slot_count);
  *unsupported = 0;
  // One buffer serves all EBs. Failures inside the loop set rc and break rather than return, so
  // that the free at the end is reached.
  struct qor_eb_opener *o = (struct qor_eb_opener *)kqor_vmalloc(sizeof(*o));
  if (!o) return -ENOMEM;
  int rc = 0, failed_reads = 0;
  for (uint32_t e = 0; e < lebs->eb_span && !rc; e++) {
    const uint16_t eb = (uint16_t)e;
    struct qor_leb_record *r = &lebs->lebs[eb];
    // The callback is optional; without it every EB is read. An EB it refuses is not read at all,
    // so it cannot count as a failed read.
    if (src->eb_usable && !src->eb_usable(src->ctx, eb)) {
      r->proc_state = QOR_LEB_PROC_BRICK;
      r->func_state = QOR_LEB_FUNC_RETIRED;
      continue;
    }
    r->proc_state = QOR_LEB_PROC_NORMAL;
    if (src->read_opener(src->ctx, eb, o)) {
      // The failure is recorded in slot 0 whichever EB it came from, hence the guard for a caller
      // that passes no slots.
      if (slot_count) slots[0].read_failures++;
      // One unreadable opener is tolerated: its EB is marked corrupt and the scan goes on. The
      // second one ends the attach.
      if (++failed_reads == 1) {
        r->func_state = QOR_LEB_FUNC_CORRUPT;
        continue;
      }
      kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, corrupt eb header (read failed).\n",
                 dev, eb);
      rc = -EINVAL;
      break;
    }
    // An erased EB describes no log, so it leaves the slots alone. If every usable EB is erased,
    // the answer is 0 and the first slot's log_id is still 0.
    if (o->opcode == QOR_EB_OPENER_ERASED) {
      r->func_state = QOR_LEB_FUNC_ERASED;
      continue;
    }
    if (o->opcode != QOR_EB_OPENER_OPCODE) {
      kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, corrupt eb header (bogus opcode 0x%x)\n",
                 dev, eb, o->opcode);
      rc = -EINVAL;
      break;
    }
    // Tested before the remaining fields are used, and given its own error so that a caller can
    // tell an unsupported format from a corrupt header.
    if (o->version < QOR_EB_OPENER_VERSION_MIN || o->version > QOR_EB_OPENER_VERSION_MAX) {
      kqor_print(KQOR_ERR_PREFIX "%s: unsupported format version %d\n", dev, o->version);
      rc = -EBADF;
      break;
    }
    // The rows are optional; without them the time stamp and erase count are simply not taken
    // over.
    if (lebs->rows) {
      struct qor_eb_row *row = &lebs->rows[eb];
      row->time_stamp = o->time_stamp;
      // The opener was written after the EB's last erase with its count
      // then: a row that knows less (unknown, or the 0 of a table the
      // pipeline has just made) takes it. A row that counts more keeps its
      // own (the pipeline's table outlives a detach).
      const uint32_t known = __atomic_load_n(&row->erase_count, __ATOMIC_RELAXED);
      // An opener whose own count is unknown changes nothing, so it cannot replace a count the row
      // already has.
      if (o->erase_count != QOR_EB_ERASE_COUNT_UNKNOWN && (known == QOR_EB_ERASE_COUNT_UNKNOWN || known < o->erase_count))
        __atomic_store_n(&row->erase_count, o->erase_count, __ATOMIC_RELAXED);
    }
    r->format_version = o->version;
    r->sequence = o->sequence;
    r->format_number = o->format_number;
    // The opener must name the EB it was read from. This comes before match_or_add, so an opener
    // that belongs elsewhere cannot fill or replace a slot.
    if (o->log_id != 1 || o->ebo_number + 0x20000u != eb) {
      if (o->log_id != 1)
        kqor_print(KQOR_ERR_PREFIX "EB %d has invalid log_id: %d\n", eb, o->log_id);
      else
        kqor_print(KQOR_ERR_PREFIX "EB %d has EBO number mismatch: %d\n", eb, (int)(o->ebo_number + 0x20000u));
      kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, corrupt eb header "
                                  "(qor_match_or_add_log_info failed)\n",
                 dev, eb);
      rc = -EINVAL;
      break;
    }
    // A caller may pass no slots as long as no EB holds a valid opener; the first one found ends
    // the scan here.
    if (slot_count < 1) {
      kqor_print(KQOR_ERR_PREFIX "Too many logs in channel, no room for log id: %d\n", 1);
      kqor_print(KQOR_INFO_PREFIX "%s: failed in reading eb headers at EB %d, too many logs in channel\n", dev, eb);
      rc = -EINVAL;
      break;
    }
    // An error from here ends the loop through its condition, and the buffer is still freed below.
    rc = match_or_add(dev, eb, o, o->log_id, slots, slot_count, unsupported);
  }
  kqor_vfree(o, sizeof(*o));
  return rc;
}
