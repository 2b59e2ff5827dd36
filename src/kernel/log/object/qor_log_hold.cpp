// Frozen LEBs and the reads held on them.
#include "kernel/log/object/qor_log_hold.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

static size_t hold_bytes(const struct qor_log *log) { return sizeof(struct qor_log_hold) * log->lebs.eb_span; }

int qor_log_hold_init(struct qor_log *log) {
  log->held = (struct qor_log_hold *)kqor_malloc(hold_bytes(log));
  if (!log->held) return -ENOMEM;
  memset(log->held, 0, hold_bytes(log));
  for (uint32_t e = 0; e < log->lebs.eb_span; e++) norwyn_init_spin(&log->held[e].lock, "freeze_data_lock");
  return 0;
}

void qor_log_hold_destroy(struct qor_log *log) {
  if (!log->held) return;
  // Nothing stays held past the log.
  qor_log_release_frozen(log, -EIO);
  for (uint32_t e = 0; e < log->lebs.eb_span; e++) norwyn_destroy_spin(&log->held[e].lock);
  kqor_free(log->held, hold_bytes(log));
  log->held = nullptr;
}

static struct qor_log_hold *hold_of(struct qor_log *log, uint16_t eb) {
  if (!log->held || !qor_log_in_range(&log->lebs, eb)) {
    kqor_print(KQOR_ERR_PREFIX "%s: EB %d outside log range [%u .. %u]\n", kqor_dev_name(log->bus_name), eb,
               log->lebs.first_eb, (uint32_t)log->lebs.first_eb + log->lebs.eb_count - 1);
    return nullptr;
  }
  return &log->held[eb];
}

int qor_log_freeze_leb(struct qor_log *log, uint16_t eb) {
  struct qor_log_hold *h = hold_of(log, eb);
  if (!h) return -EINVAL;
  norwyn_spin_lock_irqsave(&h->lock);
  log->lebs.lebs[eb].frozen = 1;
  norwyn_spin_unlock_irqrestore(&h->lock);
  return 0;
}

static struct qor_held_read *take_all(struct qor_log_hold *h) {
  struct qor_held_read *list = h->head;
  h->head = h->tail = nullptr;
  return list;
}

static void resume_all(struct qor_held_read *list, int code) {
  while (list) {
    struct qor_held_read *next = list->next;
    list->next = nullptr;
    list->resume(list, code);
    list = next;
  }
}

int qor_leb_thaw(struct qor_log *log, uint16_t eb) {
  struct qor_log_hold *h = hold_of(log, eb);
  if (!h) return -EINVAL;
  norwyn_spin_lock_irqsave(&h->lock);
  log->lebs.lebs[eb].frozen = 0;
  struct qor_held_read *list = take_all(h);
  norwyn_spin_unlock_irqrestore(&h->lock);
  resume_all(list, 0);
  return 0;
}

int qor_log_hold_read(struct qor_log *log, uint16_t eb, struct qor_held_read *read) {
  struct qor_log_hold *h = hold_of(log, eb);
  if (!h) return -EINVAL;
  norwyn_spin_lock_irqsave(&h->lock);
  const int frozen = log->lebs.lebs[eb].frozen;
  if (frozen) {
    read->next = nullptr;
    if (h->tail)
      h->tail->next = read;
    else
      h->head = read;
    h->tail = read;
  }
  norwyn_spin_unlock_irqrestore(&h->lock);
  return frozen ? 1 : 0;
}

void qor_log_release_frozen(struct qor_log *log, int code) {
  if (!log->held) return;
  for (uint32_t e = log->lebs.first_eb; e < (uint32_t)log->lebs.first_eb + log->lebs.eb_count; e++) {
    struct qor_log_hold *h = &log->held[e];
    norwyn_spin_lock_irqsave(&h->lock);
    struct qor_held_read *list = take_all(h);
    norwyn_spin_unlock_irqrestore(&h->lock);
    resume_all(list, code);
  }
}
