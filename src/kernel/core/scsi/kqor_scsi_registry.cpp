// The registry of logical units (see kqor_scsi_registry.h, kqor_scsi_lu.h).
#include "kqor_scsi_registry.h"

#include "kernel/port/shim/kqor_sync.h"
#include "kqor_scsi_lu.h"

namespace {

// Keeps the units on one circular list headed by g_units, with g_lock held for each change and
// walk. Lookups return bare pointers and take no reference, so callers must keep a unit from being
// destroyed while they use it. Until the registry is initialised, lookups find nothing. The list
// helpers take no lock themselves and also serve the lists inside each unit.
norwyn_spinlock g_lock;
kqor_scsi_link g_units;
bool g_init;

// Steps back from the embedded link to its unit, so it must not be given the list head, which lies
// in no unit.
kqor_scsi_lu *lu_of(kqor_scsi_link *l) {
  return reinterpret_cast<kqor_scsi_lu *>(reinterpret_cast<char *>(l) - offsetof(kqor_scsi_lu, registry));
}

}  // namespace

void kqor_scsi_list_init(kqor_scsi_link *head) { head->prev = head->next = head; }
int kqor_scsi_list_empty(const kqor_scsi_link *head) { return head->next == head; }
// Links in before the head, that is at the tail, which keeps the units in creation order.
void kqor_scsi_list_append(kqor_scsi_link *head, kqor_scsi_link *link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}
void kqor_scsi_list_unlink(kqor_scsi_link *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  // Pointing the link at itself makes a second unlink harmless.
  link->prev = link->next = link;
}

int kqor_scsi_registry_init(void) {
  // Repeated calls do nothing, but the flag is not locked, so start and stop must not run
  // concurrently.
  if (g_init) return 0;
  norwyn_init_spin(&g_lock, "scsi_lus_lock");
  kqor_scsi_list_init(&g_units);
  g_init = true;
  return 0;
}

void kqor_scsi_registry_cleanup(void) {
  if (!g_init) return;
  norwyn_destroy_spin(&g_lock);
  g_init = false;
}

void kqor_scsi_registry_add(kqor_scsi_lu *lu) {
  norwyn_spin_lock_irqsave(&g_lock);
  kqor_scsi_list_append(&g_units, &lu->registry);
  norwyn_spin_unlock_irqrestore(&g_lock);
}

void kqor_scsi_registry_remove(kqor_scsi_lu *lu) {
  norwyn_spin_lock_irqsave(&g_lock);
  kqor_scsi_list_unlink(&lu->registry);
  norwyn_spin_unlock_irqrestore(&g_lock);
}

// Stops silently at max entries and includes units that are not running.
uint32_t kqor_scsi_registry_units_of_target(uint32_t target_id, kqor_scsi_lu **out, uint32_t max) {
  if (!g_init) return 0;
  uint32_t n = 0;
  norwyn_spin_lock_irqsave(&g_lock);
  for (kqor_scsi_link *l = g_units.next; l != &g_units && n < max; l = l->next)
    if (lu_of(l)->port.target_id == target_id) out[n++] = lu_of(l);
  norwyn_spin_unlock_irqrestore(&g_lock);
  return n;
}

uint32_t kqor_scsi_registry_luns_of_target(uint32_t target_id, uint32_t *luns, uint32_t max) {
  if (!g_init) return 0;
  uint32_t n = 0;
  norwyn_spin_lock_irqsave(&g_lock);
  for (kqor_scsi_link *l = g_units.next; l != &g_units && n < max; l = l->next)
    if (lu_of(l)->port.target_id == target_id) luns[n++] = lu_of(l)->port.lun;
  norwyn_spin_unlock_irqrestore(&g_lock);
  return n;
}

kqor_scsi_lu *kqor_scsi_lu_lookup_from_tid_lun(uint32_t target_id, uint32_t lun) {
  if (!g_init) return nullptr;
  kqor_scsi_lu *found = nullptr;
  norwyn_spin_lock_irqsave(&g_lock);
  for (kqor_scsi_link *l = g_units.next; l != &g_units; l = l->next) {
    kqor_scsi_lu *lu = lu_of(l);
    // Takes submit_lk while g_lock is held, so no code may take g_lock while holding submit_lk.
    if (lu->port.target_id == target_id && lu->port.lun == lun && kqor_scsi_lu_is_running(lu)) {
      found = lu;
      break;
    }
  }
  norwyn_spin_unlock_irqrestore(&g_lock);
  return found;
}

// Matches a unit in whatever state, unlike the lookup by target id and LUN.
kqor_scsi_lu *kqor_scsi_lu_find_by_device(void *dev) {
  if (!g_init) return nullptr;
  kqor_scsi_lu *found = nullptr;
  norwyn_spin_lock_irqsave(&g_lock);
  for (kqor_scsi_link *l = g_units.next; l != &g_units; l = l->next)
    if (lu_of(l)->dev == dev) {
      found = lu_of(l);
      break;
    }
  norwyn_spin_unlock_irqrestore(&g_lock);
  return found;
}

// The callback runs with the registry lock held, so it must not sleep or call back into functions
// that take that lock. The first non-zero result ends the walk and is returned.
int kqor_scsi_lu_for_each(int (*fn)(kqor_scsi_lu *lu, void *arg, void *out, uint32_t *counter), void *arg, void *out,
                          uint32_t *counter) {
  if (!g_init) return 0;
  int rc = 0;
  norwyn_spin_lock_irqsave(&g_lock);
  for (kqor_scsi_link *l = g_units.next; l != &g_units && !rc; l = l->next) rc = fn(lu_of(l), arg, out, counter);
  norwyn_spin_unlock_irqrestore(&g_lock);
  return rc;
}
