// The groomer's counted slot data buffer; see qor_groomer_data.h.
#include "kernel/agents/groomer/qor_groomer_data.h"

#include <cerrno>
#include <cstdint>

#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Keeps the slot memory and its reference count in two allocations, both freed when the atomic
// count reaches zero. Only the count is atomic: g->data_buf is a plain pointer, so ensure, hold
// and retire must not race on one groomer.
#define PAGE_4K 4096u

struct qor_groomer_data {
  int refs;
  uint8_t *alloc;  // QOR_GROOMER_SLOT_BYTES + 4 KiB
};

int qor_groomer_data_ensure(struct qor_groomer *g) {
  if (g->data_buf) return 0;
  auto *b = static_cast<qor_groomer_data *>(kqor_malloc(sizeof(qor_groomer_data)));
  if (!b) return -ENOMEM;
  b->alloc = static_cast<uint8_t *>(kqor_vmalloc(QOR_GROOMER_SLOT_BYTES + PAGE_4K));
  if (!b->alloc) {
    kqor_free(b, sizeof(*b));
    return -ENOMEM;
  }
  b->refs = 1;
  g->data_buf = b;
  // Rounds up to a 4 KiB boundary: 0x5010 becomes 0x600F, then 0x6000. At most 4095 bytes are
  // skipped, so the extra page leaves room for all slots.
  g->data = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(b->alloc) + PAGE_4K - 1) &
                                        ~uintptr_t(PAGE_4K - 1));
  return 0;
}

struct qor_groomer_data *qor_groomer_data_hold(struct qor_groomer *g) {
  qor_groomer_data *b = g->data_buf;
  if (b) __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED);
  return b;
}

void qor_groomer_data_put(struct qor_groomer_data *b) {
  // Acquire-release ordering puts the other holders' accesses before the free.
  if (!b || __atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  kqor_vfree(b->alloc, QOR_GROOMER_SLOT_BYTES + PAGE_4K);
  kqor_free(b, sizeof(*b));
}

void qor_groomer_data_retire(struct qor_groomer *g) {
  qor_groomer_data *b = g->data_buf;
  // Cleared before the put, which may free the buffer; a null data_buf also makes the next ensure
  // allocate.
  g->data_buf = nullptr;
  g->data = nullptr;
  qor_groomer_data_put(b);
}

int qor_groomer_data_refs(const struct qor_groomer_data *b) { return b ? __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE) : 0; }
