// I/O control buffers; see brellan_iocbuf.h.
#include "kernel/brellan/engine/brellan_iocbuf.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Sizes, allocates and lends out the driver buffers that go along with requests as metadata. A
// pool is built once by brellan_ioc_buffers_alloc; after that a slot is taken, mapped for a
// request and released, over and over, until the pool is freed. Two atomic bits per slot, in use
// and mapped, carry the state between these calls.
uint32_t brellan_ebo_buffer_bytes(uint32_t c) {
  if (c == 0) return 0;
  // Rounds 16584 up to whole chunks and adds one more: for c = 2048 that is 9 chunks plus 1, or
  // 20480 bytes.
  return ((c + 16583u) / c) * c + c;
}

uint32_t brellan_ebi_buffer_bytes(uint32_t s, uint32_t t) {
  if (s == 0) return 0;
  // Rounds 15% of t plus 8184 up to whole sectors. For s = 4096 and t = 1048576, 157286 + 8184 =
  // 165470 becomes 41 sectors, 167936 bytes.
  uint64_t v = (uint64_t(s) + (15ull * t) / 100u + 8183u) / s * s;
  return uint32_t(v);
}

uint32_t brellan_ioc_pages(const brellan_ioc_pool *pool) { return brellan_ioc_pages_of(pool->size); }

void brellan_ioc_release(brellan_ioc_pool *pool, int32_t slot) {
  if (slot < 0 || uint32_t(slot) >= pool->slots) return;
  uint32_t *f = &pool->slot_flags[slot];
  if (!(__atomic_load_n(f, __ATOMIC_SEQ_CST) & BRELLAN_IOC_IN_USE)) return;
  if (__atomic_load_n(f, __ATOMIC_SEQ_CST) & BRELLAN_IOC_MAPPED) {
    // Unmapping comes before the in-use bit is cleared; otherwise a new owner could take the slot
    // while the old mapping still stands.
    kqor_sgl_dma_unmap(pool->sgl[slot]);
    __atomic_fetch_and(f, ~BRELLAN_IOC_MAPPED, __ATOMIC_SEQ_CST);
  }
  __atomic_fetch_and(f, ~BRELLAN_IOC_IN_USE, __ATOMIC_SEQ_CST);
}

void brellan_ioc_release_mask(brellan_ioc_pool *pool, uint32_t mask) {
  for (uint32_t s = 0; s < BRELLAN_IOC_MAX_SLOTS; s++)
    if (mask & (1u << s)) brellan_ioc_release(pool, int32_t(s));
}

// Also undoes a half-built pool, hence the null tests. Size and slots are zeroed last because the
// loop needs them, and a second call then finds nothing to free.
void brellan_ioc_buffers_free(brellan_ioc_pool *pool) {
  for (uint32_t s = 0; s < pool->slots && s < BRELLAN_IOC_MAX_SLOTS; s++) {
    brellan_ioc_release(pool, int32_t(s));
    if (pool->map[s]) kqor_dma_map_free(pool->map[s]);
    if (pool->sgl[s]) kqor_sgl_destroy(pool->sgl[s]);
    if (pool->buf[s]) kqor_vfree(pool->buf[s], pool->size);
    pool->map[s] = nullptr;
    pool->sgl[s] = nullptr;
    pool->buf[s] = nullptr;
    pool->slot_flags[s] = 0;
  }
  pool->last = BRELLAN_IOC_NO_SLOT;
  pool->size = pool->slots = 0;
}

int brellan_ioc_buffers_alloc(brellan_ioc_pool *pool, uint32_t slots, uint32_t size, kqor_pci_dev *pdev, int node,
                              const char *device, const char *name) {
  // Wipes the pool without freeing anything, so a pool that still holds buffers must be freed
  // first.
  kqor_memset(pool, 0, sizeof(*pool));
  pool->last = BRELLAN_IOC_NO_SLOT;
  pool->name = name;
  if (slots > BRELLAN_IOC_MAX_SLOTS) return -EINVAL;
  pool->size = size;
  pool->slots = slots;
  // An empty pool is a success; brellan_ioc_take then finds no slot in it.
  if (slots == 0 || size == 0) return 0;
  const char *dev = kqor_dev_name(device);
  for (uint32_t s = 0; s < slots; s++) {
    pool->buf[s] = kqor_vmalloc(size);
    if (!pool->buf[s]) {
      kqor_print(KQOR_ERR_PREFIX "%s: Failed to allocate IOC buffer\n", dev);
      brellan_ioc_buffers_free(pool);
      return -ENOMEM;
    }
    kqor_memset(pool->buf[s], 0, size);
    if (kqor_sgl_alloc_nvec(pdev, node, &pool->sgl[s], brellan_ioc_pages_of(size)) != 0 ||
        kqor_sgl_map_bytes(pool->sgl[s], pool->buf[s], size) != 0) {
      kqor_print(KQOR_ERR_PREFIX "%s: Failed to allocate IOC sgl\n", dev);
      brellan_ioc_buffers_free(pool);
      return -ENOMEM;
    }
    pool->map[s] = kqor_dma_map_alloc(1, node);
    if (!pool->map[s]) {
      kqor_print(KQOR_ERR_PREFIX "%s: Failed to map IOC DMA map\n", dev);
      brellan_ioc_buffers_free(pool);
      return -ENOMEM;
    }
  }
  return 0;
}

uint32_t brellan_ioc_take(brellan_ioc_pool *pool) {
  for (uint32_t s = 0; s < pool->slots; s++) {
    uint32_t old = __atomic_fetch_or(&pool->slot_flags[s], BRELLAN_IOC_IN_USE, __ATOMIC_SEQ_CST);
    // The old value decides ownership: if the bit was already set, setting it again changed
    // nothing and the search moves on.
    if (!(old & BRELLAN_IOC_IN_USE)) return s;
  }
  return BRELLAN_IOC_NO_SLOT;
}

int brellan_ioc_map_for_request(brellan_request *request, brellan_ioc_pool *pool, uint32_t slot, uint32_t bytes) {
  if (slot >= pool->slots || !(__atomic_load_n(&pool->slot_flags[slot], __ATOMIC_SEQ_CST) & BRELLAN_IOC_IN_USE))
    return -EINVAL;
  if (bytes > pool->size) return -EINVAL;
  int n = kqor_sgl_dma_map(pool->sgl[slot], pool->map[slot], KQOR_SGL_DIR_TO_DEVICE);
  if (n < 0) return n;
  // Recorded before the hook runs, so that brellan_ioc_release undoes the mapping whatever the
  // hook answers.
  __atomic_fetch_or(&pool->slot_flags[slot], BRELLAN_IOC_MAPPED, __ATOMIC_SEQ_CST);
  brellan_req_engine *e = request->engine;
  if (e && e->hooks.map_request_dma) return e->hooks.map_request_dma(brellan_engine_ring_ctx(e), request, pool->map[slot], bytes);
  return 0;
}
