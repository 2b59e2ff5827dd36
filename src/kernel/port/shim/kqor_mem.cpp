// Page pool, module heap, coherent DMA memory and usage counters; see
// kqor_mem.h.
#include "kernel/port/shim/kqor_mem.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mempool.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "platform/atomic_check.h"
#include "platform/pages.h"

// Serves the driver's memory requests from separate sources: single pages from one reserved pool,
// heap blocks from malloc under a configurable maximum, and DMA areas from whole platform pages.
// Page calls serialise on vm_lck, which also covers the two counters here, while the heap keeps
// its figures with relaxed atomics and no lock. DMA calls copy the installed hooks under dma_lck
// and run them after dropping it. Locks and pool are created on first use, so iqor_init_memory
// merely does this early, after the vmalloc setup.
int64_t g_pages_used;
int64_t g_pages_reserved;

namespace {

norwyn_spinlock vm_lck;
kqor_mempool qor_pool;

// Guards dma_ops and dma_ctx as a pair, so that hooks are not combined with another installer's
// context.
norwyn_spinlock dma_lck;
const kqor_dma_coherent_ops *dma_ops;
void *dma_ctx;

// The initialiser of a local static runs once even when several threads arrive together. Each
// function here that takes vm_lck or dma_lck calls this first.
void locks_once() {
    static bool done = [] {
        norwyn_init_spin(&vm_lck, "vm_lck");
        norwyn_init_spin(&dma_lck, "dma_ops");
        return true;
    }();
    (void)done;
}

// With vm_lck held: the pool "qor" with its first reservation.
int pool_ready_locked() {
    if (qor_pool.exists) return 0;
    int rc = kqor_mempool_create(&qor_pool, "qor", QOR_PAGE_POOL_STEP);
    if (rc == 0) g_pages_reserved = QOR_PAGE_POOL_STEP;
    return rc;
}

// ---- module heap: the system allocator behind the heap's limits ----
struct module_heap {
    uint64_t initial, max, size, in_use, peak, blocks, failures;
};
// Starts with the defaults, so blocks requested before kqor_module_heap_create already have a
// limit.
module_heap g_heap = {QOR_HEAP_INITIAL_DEFAULT, QOR_HEAP_MAX_DEFAULT, QOR_HEAP_INITIAL_DEFAULT, 0, 0, 0, 0};

uint64_t ld(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// A failed exchange reloads cur, so a larger value stored by another thread ends the loop and is
// not overwritten by a smaller one.
void raise_to(uint64_t *p, uint64_t v) {
    uint64_t cur = ld(p);
    while (cur < v && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The heap grows by doubling from its initial size until it holds what is
// in use, never past its maximum.
void grow_heap_to(uint64_t need) {
    uint64_t cur = ld(&g_heap.size);
    while (cur < need) {
        uint64_t max = ld(&g_heap.max);
        // Doubling 102400 gives 204800, which covers a need of 150000; for 300000 the size goes
        // straight to 300000. This size is bookkeeping: heap_alloc tests against max.
        uint64_t next = cur ? cur * 2 : need;
        if (next < need) next = need;
        if (next > max) next = max;
        if (__atomic_compare_exchange_n(&g_heap.size, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            cur = next;
        if (next == max) break;
    }
}

void *heap_alloc(size_t size) {
    // A request for zero bytes still gets a block, so null means failure and nothing else.
    size_t n = size ? size : 1;
    uint64_t max = ld(&g_heap.max);
    uint64_t used = ld(&g_heap.in_use);
    // Testing n > max first keeps max - n from wrapping, and the subtraction avoids an overflow in
    // used + n.
    if (n > max || used > max - n) {
        __atomic_fetch_add(&g_heap.failures, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    void *p = malloc(n);
    if (!p) {
        __atomic_fetch_add(&g_heap.failures, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    // The block can be larger than n. Its real size is counted, because kqor_free can read the
    // same figure back, and so the limit has to be tested again.
    uint64_t u = malloc_usable_size(p);
    uint64_t cur = ld(&g_heap.in_use);
    // Test and addition take effect in one exchange, so threads racing for the last bytes cannot
    // both be counted in.
    do {
        if (cur + u > max) {
            free(p);
            __atomic_fetch_add(&g_heap.failures, 1, __ATOMIC_RELAXED);
            return nullptr;
        }
    } while (!__atomic_compare_exchange_n(&g_heap.in_use, &cur, cur + u, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    __atomic_fetch_add(&g_heap.blocks, 1, __ATOMIC_RELAXED);
    raise_to(&g_heap.peak, cur + u);
    grow_heap_to(cur + u);
    return p;
}

}  // namespace

// ---- pages ----

uint64_t kqor_alloc_0_page(int flags) {
    // The flag is compared as a whole value, not as a bit, so anything other than 4 counts as a
    // waiting caller.
    bool wait = flags != KQOR_ALLOC_NOWAIT;
    if (wait) platform_might_sleep("kqor_alloc_0_page");
    locks_once();
    norwyn_spin_lock(&vm_lck);
    if (pool_ready_locked() != 0) {
        norwyn_spin_unlock(&vm_lck);
        kqor_err("out of pages! g_pages_reserved=%lld g_pages_used=%lld\n", (long long)g_pages_reserved,
                 (long long)g_pages_used);
        return 0;
    }
    int64_t ahead = wait ? QOR_PAGE_GROW_AHEAD_WAIT : QOR_PAGE_GROW_AHEAD_NOWAIT;
    // With 105000 pages reserved, a waiting caller asks for 210000 once 104488 are in use, a
    // caller that cannot wait only at 104744.
    if (g_pages_used + ahead >= g_pages_reserved) {
        uint32_t want = (uint32_t)(g_pages_reserved + QOR_PAGE_POOL_STEP);
        // A refused growth is logged but not fatal here: the allocation below still draws on what
        // is left of the old reservation.
        if (kqor_mempool_set_reservation(&qor_pool, want) == 0)
            g_pages_reserved = want;
        else
            kqor_err("Failure to increase mem pool to %u, g_pages_used=%lld\n", want, (long long)g_pages_used);
    }
    void *p = kqor_mempool_alloc_page(&qor_pool);
    if (!p) {
        // Copied under the lock, so the message shows the counters as they were at the failure.
        long long reserved = (long long)g_pages_reserved, used = (long long)g_pages_used;
        norwyn_spin_unlock(&vm_lck);
        kqor_err("out of pages! g_pages_reserved=%lld g_pages_used=%lld\n", reserved, used);
        return 0;
    }
    g_pages_used++;
    norwyn_spin_unlock(&vm_lck);
    // No lock is needed, since nobody else has the page yet.
    memset(p, 0, KQOR_PAGE_SIZE);
    uint64_t page = kqor_page_from_virt(p);
    return page == UINT64_MAX ? 0 : page;
}

void kqor_free_page(uint64_t page) {
    // 0 is what a failed kqor_alloc_0_page answers, so that result may be passed here.
    if (page == 0) return;
    locks_once();
    norwyn_spin_lock(&vm_lck);
    kqor_mempool_free_page(&qor_pool, kqor_page_address(page));
    g_pages_used--;
    norwyn_spin_unlock(&vm_lck);
}

void *kqor_page_address(uint64_t page) { return (void *)(uintptr_t)(page << KQOR_PAGE_SHIFT); }

// The offset within the page is lost: 0x5123 gives page 5, which kqor_page_address turns into
// 0x5000.
uint64_t kqor_page_from_virt(const void *address) { return (uint64_t)(uintptr_t)address >> KQOR_PAGE_SHIFT; }

// ---- module heap ----

void *kqor_malloc(size_t size) {
    platform_might_sleep("kqor_malloc");
    return heap_alloc(size);
}

void *kqor_malloc_node(size_t size, int) {
    platform_might_sleep("kqor_malloc_node");
    return heap_alloc(size);
}

void *kqor_malloc_atomic(size_t size) { return heap_alloc(size); }

void *kqor_malloc_atomic_node(size_t size, int) { return heap_alloc(size); }

// The caller's size is ignored; the allocator's own figure matches what heap_alloc added. It must
// be read before free().
void kqor_free(void *ptr, size_t) {
    if (!ptr) return;
    uint64_t u = malloc_usable_size(ptr);
    __atomic_fetch_sub(&g_heap.in_use, u, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&g_heap.blocks, 1, __ATOMIC_RELAXED);
    free(ptr);
}

int kqor_module_heap_create(uint64_t initial, uint64_t max) {
    // An initial size of 0 is accepted; grow_heap_to then starts from the size needed.
    if (max == 0 || initial > max) return -EINVAL;
    __atomic_store_n(&g_heap.initial, initial, __ATOMIC_RELAXED);
    __atomic_store_n(&g_heap.max, max, __ATOMIC_RELAXED);
    uint64_t in_use = ld(&g_heap.in_use);
    __atomic_store_n(&g_heap.size, initial, __ATOMIC_RELAXED);
    // Restarts from the bytes in use and not from 0, because earlier blocks stay counted until
    // they are freed.
    __atomic_store_n(&g_heap.peak, in_use, __ATOMIC_RELAXED);
    __atomic_store_n(&g_heap.failures, 0, __ATOMIC_RELAXED);
    grow_heap_to(in_use);
    return 0;
}

// Blocks still in use are reported, not freed, and remain in the count after the reset.
uint64_t kqor_module_heap_destroy(void) {
    uint64_t left = ld(&g_heap.in_use);
    kqor_module_heap_create(QOR_HEAP_INITIAL_DEFAULT, QOR_HEAP_MAX_DEFAULT);
    return left;
}

// Each field is loaded separately, so the figures may not belong to one moment while other threads
// allocate.
void kqor_module_heap_get_stats(kqor_module_heap_stats *st) {
    st->initial = ld(&g_heap.initial);
    st->max = ld(&g_heap.max);
    st->size = ld(&g_heap.size);
    st->in_use = ld(&g_heap.in_use);
    st->peak = ld(&g_heap.peak);
    st->blocks = ld(&g_heap.blocks);
    st->failures = ld(&g_heap.failures);
}

// ---- coherent DMA memory ----

void kqor_dma_set_coherent_ops(const kqor_dma_coherent_ops *ops, void *ctx) {
    locks_once();
    norwyn_spin_lock(&dma_lck);
    dma_ops = ops;
    dma_ctx = ctx;
    norwyn_spin_unlock(&dma_lck);
}

void *kqor_dma_alloc_coherent(void *pci_dev, size_t size, uint64_t *bus) {
    platform_might_sleep("kqor_dma_alloc_coherent");
    if (size == 0 || !bus) return nullptr;
    // Rounds up: 5000 bytes take 2 pages, and the map hook is given 8192 as the size.
    size_t pages = (size + KQOR_PAGE_SIZE - 1) / KQOR_PAGE_SIZE;
    void *p = platform_pages_alloc(pages);
    if (!p) return nullptr;
    locks_once();
    norwyn_spin_lock(&dma_lck);
    // Only the pointer is copied, so the ops structure must stay valid for calls already past the
    // lock.
    const kqor_dma_coherent_ops *ops = dma_ops;
    void *ctx = dma_ctx;
    norwyn_spin_unlock(&dma_lck);
    uint64_t addr = (uint64_t)(uintptr_t)p;
    // When the hook fails, the pages are given back and the caller's *bus is left unwritten.
    if (ops && ops->map && ops->map(ctx, pci_dev, p, pages * KQOR_PAGE_SIZE, &addr) != 0) {
        platform_pages_free(p, pages);
        return nullptr;
    }
    *bus = addr;
    return p;
}

void kqor_dma_free_coherent(void *pci_dev, size_t size, void *vaddr, uint64_t *bus) {
    if (!vaddr) return;
    // The page count is worked out again from size, so the caller must pass the size used for the
    // allocation.
    size_t pages = (size + KQOR_PAGE_SIZE - 1) / KQOR_PAGE_SIZE;
    locks_once();
    norwyn_spin_lock(&dma_lck);
    const kqor_dma_coherent_ops *ops = dma_ops;
    void *ctx = dma_ctx;
    norwyn_spin_unlock(&dma_lck);
    // Unmapping comes first, while the pages still belong to this area; otherwise the device could
    // reach pages already handed to someone else.
    if (ops && ops->unmap) ops->unmap(ctx, pci_dev, vaddr, pages * KQOR_PAGE_SIZE, bus ? *bus : 0);
    platform_pages_free(vaddr, pages);
    if (bus) *bus = 0;
}

int kqor_dma_sync(void *, uint64_t, uint64_t, int) { return 0; }

// ---- usage counters ----

void qor_memstat_init(qor_memstat *st) {
    norwyn_init_spin(&st->lock, "memstat");
    st->current = 0;
    st->peak = 0;
}

void qor_memstat_destroy(qor_memstat *st) { norwyn_destroy_spin(&st->lock); }

void qor_memstat_add(qor_memstat *st, uint64_t bytes) {
    if (!st) return;
    norwyn_spin_lock(&st->lock);
    uint64_t now = st->current + bytes;
    // Stored atomically although the lock is held, because qor_memstat_current reads without it.
    __atomic_store_n(&st->current, now, __ATOMIC_RELAXED);
    if (now > st->peak) __atomic_store_n(&st->peak, now, __ATOMIC_RELAXED);
    norwyn_spin_unlock(&st->lock);
}

void qor_memstat_sub(qor_memstat *st, uint64_t bytes) {
    if (!st) return;
    norwyn_spin_lock(&st->lock);
    kqor_assert(st->current >= bytes);
    // With nonfatal assertions the code gets here after a failed check, and the count stops at 0
    // instead of wrapping.
    uint64_t now = st->current >= bytes ? st->current - bytes : 0;
    __atomic_store_n(&st->current, now, __ATOMIC_RELAXED);
    norwyn_spin_unlock(&st->lock);
}

uint64_t qor_memstat_current(const qor_memstat *st) { return __atomic_load_n(&st->current, __ATOMIC_RELAXED); }

uint64_t qor_memstat_peak(const qor_memstat *st) { return __atomic_load_n(&st->peak, __ATOMIC_RELAXED); }

// ---- module start and stop ----

int iqor_init_memory(void) {
    int rc = iqor_init_vmalloc();
    if (rc != 0) {
        kqor_err("Failure %d from init_vmalloc().\n", rc);
        return -1;
    }
    locks_once();
    norwyn_spin_lock(&vm_lck);
    rc = pool_ready_locked();
    norwyn_spin_unlock(&vm_lck);
    // Takes back the vmalloc setup when the pool cannot be created.
    if (rc != 0) iqor_cleanup_vmalloc();
    return rc;
}

void iqor_cleanup_memory(void) {
    locks_once();
    norwyn_spin_lock(&vm_lck);
    // The reservation is above 0 only once the pool has been created. After this, a page request
    // would create the pool anew.
    if (g_pages_reserved > 0) {
        kqor_mempool_destroy(&qor_pool);
        g_pages_reserved = 0;
    }
    norwyn_spin_unlock(&vm_lck);
    iqor_cleanup_vmalloc();
}
