// Large-allocation heap over pool-backed regions; see vmalloc_esx.h.
#include "kernel/port/shim/vmalloc_esx.h"

#include <errno.h>
#include <string.h>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_mempool.h"
#include "kernel/port/shim/kqor_regheap.h"
#include "kernel/port/shim/kqor_sync.h"
#include "platform/atomic_check.h"
#include "platform/pages.h"

namespace {

// Serves large allocations from a region allocator that gets its memory by moving a break through
// reserved address ranges. kqor_vmalloc enters the allocator under vmem_mtx; when that needs
// memory it calls back through more_core_hook into iqor_more_core, which advances the newest
// region's break or links a new region. The pool, region list, page count and allocator state
// below change together under that mutex. The first region is made on demand, so an allocation
// also works before iqor_init_vmalloc or after cleanup.
norwyn_mutex vmem_mtx;
kqor_mempool vm_pool;           // "qorVM"
iqor_heap_region *vm_regions;   // newest first
int64_t vm_heap_pages;          // pages reserved for the heap
kqor_regheap vm_heap;
bool vm_ready;                  // the first region exists

// Runs inside allocator calls that already hold vmem_mtx, so it must not take the mutex again.
void *more_core_hook(void *, intptr_t increment) { return iqor_more_core(increment); }

// A function-local static is initialised once even when first callers race, so each public entry
// point calls this before touching the mutex.
void locks_once() {
    static bool done = [] {
        norwyn_mutex_init(&vmem_mtx, "vmem_mtx");
        return true;
    }();
    (void)done;
}

// With vmem_mtx held: the pool and the first region.
int init_locked() {
    if (vm_ready) return 0;
    iqor_heap_region *r = iqor_new_heap();
    if (!r) {
        kqor_err("Unable to create VM pool.\n");
        // The pool may exist although its region failed; destroying it and zeroing the page count
        // lets the next call start from nothing.
        if (vm_pool.exists) kqor_mempool_destroy(&vm_pool);
        vm_heap_pages = 0;
        return -1;
    }
    // iqor_more_core fails while the list is empty, so the region is linked before the allocator
    // gets its hook.
    vm_regions = r;
    kqor_regheap_init(&vm_heap, more_core_hook, nullptr, 0, (size_t)QOR_VM_REGION_PAGES * KQOR_PAGE_SIZE);
    vm_ready = true;
    return 0;
}

}  // namespace

iqor_heap_region *iqor_new_heap(void) {
    const int64_t want = QOR_VM_REGION_PAGES;
    if (vm_pool.exists) {
        // The reservation is a total, not an increment: a second region raises it from 64512 to
        // 129024 pages. The count is put back if the pool refuses.
        vm_heap_pages += want;
        int rc = kqor_mempool_set_reservation(&vm_pool, vm_heap_pages);
        if (rc != 0) {
            vm_heap_pages -= want;
            kqor_err("Error %d in mod mem pool size.\n", rc);
            kqor_err("Error %d in expand pool.\n", -1);
            return nullptr;
        }
    } else {
        int rc = kqor_mempool_create(&vm_pool, QOR_VM_POOL_NAME, want);
        if (rc != 0) {
            kqor_err("Error %d in create VM pool\n", rc);
            kqor_err("Error %d in expand pool.\n", -1);
            return nullptr;
        }
        vm_heap_pages = want;
    }
    auto *r = static_cast<iqor_heap_region *>(kqor_malloc(sizeof(iqor_heap_region)));
    if (!r) return nullptr;
    // The region's pages back one contiguous range; the range takes real
    // memory only where the heap touches it.
    int64_t got = kqor_mempool_take(&vm_pool, want);
    if (got == 0) {
        kqor_err("Could not allocate pages for new vm heap.\n");
        kqor_free(r, sizeof(*r));
        return nullptr;
    }
    // The size follows the pages actually obtained, so the break can't pass what was taken from
    // the pool.
    size_t bytes = (size_t)got * KQOR_PAGE_SIZE;
    auto *base = static_cast<uint8_t *>(platform_vm_reserve(bytes));
    if (!base) {
        kqor_err("Error %d from platform_vm_reserve()\n", -ENOMEM);
        kqor_mempool_untake(&vm_pool, got);
        kqor_free(r, sizeof(*r));
        return nullptr;
    }
    r->next = nullptr;
    r->base = r->top = base;
    r->size = bytes;
    kqor_info("Successfully created new heap of %u MB.\n", (unsigned)(bytes >> 20));
    return r;
}

// Only the newest region is extended; the unused tail of an older one is not returned to. An
// increment of 0 reports the current break without moving it.
void *iqor_more_core(intptr_t increment) {
    iqor_heap_region *r = vm_regions;
    if (!r) return KQOR_MORECORE_FAIL;
    if (increment == 0) return r->top;
    if (increment < 0) {
        kqor_err("Cannot handle trim to morecore.\n");
        return KQOR_MORECORE_FAIL;
    }
    uint64_t inc = (uint64_t)increment;
    // Comparing with the space left, rather than adding to top, keeps a huge increment from
    // wrapping the pointer.
    if (inc <= r->size - (uint64_t)(r->top - r->base)) {
        void *old = r->top;
        r->top += inc;
        return old;
    }
    // No region could ever hold it: refuse before pinning another region.
    if (inc > (uint64_t)QOR_VM_REGION_PAGES * KQOR_PAGE_SIZE) return KQOR_MORECORE_FAIL;
    iqor_heap_region *n = iqor_new_heap();
    if (!n) return KQOR_MORECORE_FAIL;
    n->next = vm_regions;
    vm_regions = n;
    if (inc > n->size) return KQOR_MORECORE_FAIL;
    n->top = n->base + inc;
    // The new region need not adjoin the old break, so the allocator must accept memory that isn't
    // contiguous with its last piece.
    return n->base;
}

int iqor_init_vmalloc(void) {
    locks_once();
    norwyn_mutex_lock(&vmem_mtx);
    int rc = init_locked();
    norwyn_mutex_unlock(&vmem_mtx);
    return rc;
}

// Ends the life of all blocks, as their address ranges are released. The allocator goes first,
// while its regions still exist, and the pool last, after their pages are handed back.
void iqor_cleanup_vmalloc(void) {
    locks_once();
    norwyn_mutex_lock(&vmem_mtx);
    kqor_regheap_release(&vm_heap);
    for (iqor_heap_region *r = vm_regions; r;) {
        // Read before the record holding it is freed.
        iqor_heap_region *next = r->next;
        kqor_mempool_untake(&vm_pool, (int64_t)(r->size / KQOR_PAGE_SIZE));
        platform_vm_release(r->base, r->size);
        kqor_free(r, sizeof(*r));
        r = next;
    }
    vm_regions = nullptr;
    if (vm_pool.exists) kqor_mempool_destroy(&vm_pool);
    vm_heap_pages = 0;
    vm_ready = false;
    norwyn_mutex_unlock(&vmem_mtx);
}

void *kqor_vmalloc(size_t size) {
    locks_once();
    norwyn_mutex_lock(&vmem_mtx);
    void *p = nullptr;
    if (init_locked() == 0) p = kqor_regheap_malloc(&vm_heap, size);
    norwyn_mutex_unlock(&vmem_mtx);
    return p;
}

// The size argument is ignored; the allocator finds the block from its address. NULL is accepted
// and does nothing.
void kqor_vfree(void *ptr, size_t) {
    if (!ptr) return;
    locks_once();
    norwyn_mutex_lock(&vmem_mtx);
    // Without a first region vm_heap has not been set up, so the pointer is refused before the
    // allocator sees it.
    int rc = vm_ready ? kqor_regheap_free(&vm_heap, ptr) : -EINVAL;
    norwyn_mutex_unlock(&vmem_mtx);
    if (rc != 0) kqor_err("kqor_vfree() given %p, which is no block of the heap.\n", ptr);
}

int kqor_vmalloc_get_stats(kqor_vmalloc_stats *st) {
    locks_once();
    memset(st, 0, sizeof(*st));
    norwyn_mutex_lock(&vmem_mtx);
    for (iqor_heap_region *r = vm_regions; r; r = r->next) {
        st->regions++;
        // Counts what the allocator has claimed by moving the break, not the size of the region.
        st->footprint += (uint64_t)(r->top - r->base);
    }
    st->pool_reserved_pages = vm_pool.exists ? vm_pool.reserved : 0;
    st->pool_used_pages = vm_pool.exists ? vm_pool.used : 0;
    kqor_regheap_stats hs;
    memset(&hs, 0, sizeof(hs));
    int rc = kqor_regheap_check(&vm_heap, &hs);
    st->bytes_in_use = hs.bytes_in_use;
    st->blocks = hs.allocations;
    norwyn_mutex_unlock(&vmem_mtx);
    return rc;
}
