// Module-wide registry of running low-level formats.
#include "kernel/log/format/qor_format_registry.h"

#include "kernel/port/shim/kqor_sync.h"

// Running formats sit on a circular list whose head is a sentinel, and one spin lock guards the
// list, the number counter and the count of linked formats. Cleanup raises the cancel flags, then
// waits for the formats to unlink themselves. Init has to come first, since it sets up the lock
// the others take.
static norwyn_spinlock g_formatters_lock;
static qor_formatter_link g_formatters = {&g_formatters, &g_formatters, nullptr};
static uint32_t g_format_counter;
static uint32_t g_format_count;

int qor_formatters_init(void) {
  norwyn_init_spin(&g_formatters_lock, "formatters_lock");
  g_formatters.next = g_formatters.prev = &g_formatters;
  g_format_counter = 100;
  g_format_count = 0;
  return 0;
}

int qor_formatters_cleanup(void) {
  norwyn_spin_lock(&g_formatters_lock);
  for (qor_formatter_link *l = g_formatters.next; l != &g_formatters; l = l->next)
    if (l->cancel) __atomic_store_n(l->cancel, uint8_t(1), __ATOMIC_RELEASE);
  norwyn_spin_unlock(&g_formatters_lock);
  // The formats unlink themselves as their threads end.
  for (;;) {
    // The lock is dropped between looks, because qor_formatters_remove needs it to bring the count
    // down.
    norwyn_spin_lock(&g_formatters_lock);
    uint32_t left = g_format_count;
    norwyn_spin_unlock(&g_formatters_lock);
    if (!left) break;
    norwyn_schedule_yield();
  }
  norwyn_destroy_spin(&g_formatters_lock);
  return 0;
}

uint32_t qor_formatters_add(struct qor_formatter_link *link) {
  norwyn_spin_lock(&g_formatters_lock);
  uint32_t n = ++g_format_counter;
  link->next = &g_formatters;
  link->prev = g_formatters.prev;
  g_formatters.prev->next = link;
  g_formatters.prev = link;
  g_format_count++;
  norwyn_spin_unlock(&g_formatters_lock);
  return n;
}

void qor_formatters_remove(struct qor_formatter_link *link) {
  norwyn_spin_lock(&g_formatters_lock);
  // A link with a null next, or one pointing at itself, is not on the list. Removing twice
  // therefore lowers the count once, which the wait in cleanup relies on.
  if (link->next && link->next != link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
    g_format_count--;
  }
  norwyn_spin_unlock(&g_formatters_lock);
}

uint32_t qor_formatters_running(void) {
  norwyn_spin_lock(&g_formatters_lock);
  uint32_t n = g_format_count;
  norwyn_spin_unlock(&g_formatters_lock);
  return n;
}
