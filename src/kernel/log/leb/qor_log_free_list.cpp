// The free list of a data log.
#include "kernel/log/leb/qor_log_free_list.h"

#include "kernel/port/shim/kqor_log.h"

// Keeps erased EBs in a list sorted by erase count, so that taking the head yields the least worn
// one. The attach scan passes each ERASED EB of the range through the same sorted insertion.
// Adding and taking move erased_count and free_units by the same EB capacity, so an EB's usable
// bytes should not change while it is listed.
void qor_log_free_list_add(struct qor_log_lebs *lebs, uint16_t eb) {
  norwyn_spin_lock(&lebs->lock);
  struct qor_leb_record *r = &lebs->lebs[eb];
  lebs->erased_count++;
  lebs->free_units += qor_log_eb_capacity(lebs, eb);
  const uint32_t count = lebs->rows ? lebs->rows[eb].erase_count : 0;
  uint16_t at = lebs->free_head;
  while (at != QOR_LEB_NONE && !(lebs->rows && lebs->rows[at].erase_count > count)) at = lebs->lebs[at].next;
  if (at == QOR_LEB_NONE) { // append at the tail
    r->prev = lebs->free_tail;
    r->next = QOR_LEB_NONE;
    if (lebs->free_tail != QOR_LEB_NONE)
      lebs->lebs[lebs->free_tail].next = eb;
    else
      lebs->free_head = eb;
    lebs->free_tail = eb;
  } else { // insert before `at`
    struct qor_leb_record *a = &lebs->lebs[at];
    r->next = at;
    r->prev = a->prev;
    if (a->prev != QOR_LEB_NONE)
      lebs->lebs[a->prev].next = eb;
    else
      lebs->free_head = eb;
    a->prev = eb;
  }
  r->proc_state = QOR_LEB_PROC_NORMAL;
  norwyn_spin_unlock(&lebs->lock);
}

// Each add takes "qor_leb" itself, so the caller must not hold it. Scanning upwards hands out
// equally worn EBs lowest number first.
int qor_link_erased_lebs(struct qor_log_lebs *lebs) {
  const uint32_t end = (uint32_t)lebs->first_eb + lebs->eb_count;
  for (uint32_t eb = lebs->first_eb; eb < end; eb++)
    if (lebs->lebs[eb].func_state == QOR_LEB_FUNC_ERASED) qor_log_free_list_add(lebs, (uint16_t)eb);
  return 0;
}

uint16_t qor_log_take_erased_eb(struct qor_log_lebs *lebs) {
  const uint16_t eb = lebs->free_head;
  if (eb == QOR_LEB_NONE) return QOR_LEB_NONE;
  struct qor_leb_record *r = &lebs->lebs[eb];
  lebs->erased_count--;
  lebs->free_units -= qor_log_eb_capacity(lebs, eb);
  lebs->free_head = r->next;
  if (r->next != QOR_LEB_NONE)
    lebs->lebs[r->next].prev = QOR_LEB_NONE;
  else
    lebs->free_tail = QOR_LEB_NONE;
  r->next = r->prev = QOR_LEB_NONE;
  // Checked after the EB has left the list, so a bad head cannot block the EBs behind it: the next
  // call tries its successor.
  if (r->func_state != QOR_LEB_FUNC_ERASED) {
    kqor_print(KQOR_ERR_PREFIX "%s: EB %d in invalid state %s for append allocation\n",
               kqor_dev_name(lebs->dev_name), eb, qor_leb_func_name(r->func_state));
    r->func_state = QOR_LEB_FUNC_USELESS;
    r->proc_state = QOR_LEB_PROC_BRICK;
    return QOR_LEB_NONE;
  }
  return eb;
}
