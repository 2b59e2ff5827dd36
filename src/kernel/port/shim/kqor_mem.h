// Driver memory: page pool, module heap, coherent DMA memory, usage counters.
//
// Pages: kqor_alloc_0_page() hands out zeroed 4 KiB pages of the pool "qor"
// by page number (0 = none); the pool's reservation grows by 105,000 pages
// when the pages in use come within 512 (waiting callers) or 256 (flag 4,
// no wait) of it. "vm_lck" guards the pool and its counters; the page is
// cleared after the lock is dropped. A page number is its address >> 12,
// for any address.
// Module heap: kqor_malloc*() never clears; the *_atomic forms never wait.
// The heap has an initial size and a maximum (heap_initial, heap_max): it
// grows on demand and answers NULL beyond its maximum.
// Large blocks: kqor_vmalloc()/kqor_vfree() (vmalloc_esx.h).
// Coherent DMA memory: zeroed whole pages; the bus address comes from the
// hook a PCI layer installs (default: the virtual address).
// qor_memstat: bytes now and peak, added and subtracted under its own lock,
// read without it.
// iqor_init_memory() / iqor_cleanup_memory(): module start and stop. Calls
// made before start set up what they need on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

#define KQOR_PAGE_SIZE 4096u
#define KQOR_PAGE_SHIFT 12
// kqor_alloc_0_page flag: the allocation must not wait.
#define KQOR_ALLOC_NOWAIT 4
#define KQOR_ALLOC_WAIT 1

#define QOR_PAGE_POOL_STEP 105000
#define QOR_PAGE_GROW_AHEAD_WAIT 512
#define QOR_PAGE_GROW_AHEAD_NOWAIT 256

// Pages in use and the pool's reservation, in pages (guarded by "vm_lck").
extern int64_t g_pages_used;
extern int64_t g_pages_reserved;

// ---- pages ----
uint64_t kqor_alloc_0_page(int flags);
void kqor_free_page(uint64_t page);
void *kqor_page_address(uint64_t page);
uint64_t kqor_page_from_virt(const void *address);

// ---- module heap ----
void *kqor_malloc(size_t size);
void *kqor_malloc_node(size_t size, int node);
void *kqor_malloc_atomic(size_t size);
void *kqor_malloc_atomic_node(size_t size, int node);
void kqor_free(void *ptr, size_t size);

#define QOR_HEAP_INITIAL_DEFAULT 102400ull
#define QOR_HEAP_MAX_DEFAULT 536870912ull

struct kqor_module_heap_stats {
    uint64_t initial;
    uint64_t max;
    uint64_t size;        // what the heap has grown to
    uint64_t in_use;      // bytes of live blocks
    uint64_t peak;
    uint64_t blocks;      // live blocks
    uint64_t failures;    // requests refused at the maximum
};

// Sets the module heap up from heap_initial and heap_max (module glue, at
// load): 0, or -22 when max is 0 or below initial. Blocks already handed
// out stay counted.
int kqor_module_heap_create(uint64_t initial, uint64_t max);
// Back to the defaults; answers the bytes still in use (leaked blocks).
uint64_t kqor_module_heap_destroy(void);
void kqor_module_heap_get_stats(kqor_module_heap_stats *st);

// ---- coherent DMA memory ----
// Installed by the PCI layer: makes a zeroed, page-aligned area reachable by
// the device and answers its bus address (0 or a negative errno), and takes
// it away again.
struct kqor_dma_coherent_ops {
    int (*map)(void *ctx, void *pci_dev, void *vaddr, size_t size, uint64_t *bus);
    void (*unmap)(void *ctx, void *pci_dev, void *vaddr, size_t size, uint64_t bus);
};
// NULL puts back the default (bus address = virtual address).
void kqor_dma_set_coherent_ops(const kqor_dma_coherent_ops *ops, void *ctx);

void *kqor_dma_alloc_coherent(void *pci_dev, size_t size, uint64_t *bus);
void kqor_dma_free_coherent(void *pci_dev, size_t size, void *vaddr, uint64_t *bus);
int kqor_dma_sync(void *handle, uint64_t offset, uint64_t length, int direction);

// ---- usage counters ----
struct qor_memstat {
    norwyn_spinlock lock;  // "memstat"
    uint64_t current;
    uint64_t peak;
};
void qor_memstat_init(qor_memstat *st);
void qor_memstat_destroy(qor_memstat *st);
void qor_memstat_add(qor_memstat *st, uint64_t bytes);
void qor_memstat_sub(qor_memstat *st, uint64_t bytes);
uint64_t qor_memstat_current(const qor_memstat *st);
uint64_t qor_memstat_peak(const qor_memstat *st);

// ---- module start and stop ----
int iqor_init_memory(void);
void iqor_cleanup_memory(void);
