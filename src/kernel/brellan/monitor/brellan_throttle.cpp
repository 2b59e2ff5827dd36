/*
 * Keeps a linked list of slots found by key, all guarded by one mutex. brellan_throttle_init must
 * run first, because it sets up that mutex and the ready flag which the other two functions test
 * before they lock. Slots count their users but stay in the list until brellan_throttle_free
 * detaches and frees the whole chain.
 */
#include "kernel/brellan/monitor/brellan_throttle.h"

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

brellan_throttle brellan_global_throttle;

void brellan_throttle_init(brellan_throttle *t) {
  norwyn_mutex_init(&t->lock, "qor_throttle");
  t->slots = nullptr;
  t->slot_count = 0;
  t->ready = true;
}

void brellan_throttle_free(brellan_throttle *t) {
  if (!t->ready) return;
  norwyn_mutex_lock(&t->lock);
  brellan_throttle_slot *s = t->slots;
  t->slots = nullptr;
  t->slot_count = 0;
  norwyn_mutex_unlock(&t->lock);
  while (s) {
    brellan_throttle_slot *next = s->next;
    kqor_free(s, sizeof(*s));
    s = next;
  }
  norwyn_mutex_destroy(&t->lock);
  t->ready = false;
}

brellan_throttle_slot *brellan_throttle_get_slot(brellan_throttle *t, uint64_t key, int *added) {
  if (added) *added = 0;
  if (!t->ready) return nullptr;
  norwyn_mutex_lock(&t->lock);
  brellan_throttle_slot *s = t->slots;
  while (s && s->key != key) s = s->next;
  if (!s) {
    s = static_cast<brellan_throttle_slot *>(kqor_malloc(sizeof(*s)));
    if (s) {
      kqor_memset(s, 0, sizeof(*s));
      s->key = key;
      s->i2s_owner = BRELLAN_I2S_OWNER_NONE;
      s->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_UNSET;
      s->next = t->slots;
      t->slots = s;
      t->slot_count++;
      if (added) *added = 1;
    }
  }
  // A found slot and a new one both count the caller; a failed allocation counts nothing and
  // returns null.
  if (s) s->users++;
  norwyn_mutex_unlock(&t->lock);
  return s;
}
