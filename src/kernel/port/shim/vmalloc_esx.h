// The driver's large-allocation heap.
//
// Blocks come from heap regions: each region is a contiguous virtual range
// backed by pages of the pool "qorVM" (64,512 pages, 252 MiB, per region;
// the pool's reservation is raised by that much for every further region).
// The region allocator (kqor_regheap.h) gets memory only through
// iqor_more_core(), which moves the break of the newest region and opens a
// new region when the newest cannot serve an increment; memory is never
// given back, and a request larger than a whole region fails without
// opening one. The mutex "vmem_mtx" guards the allocator, the break and the
// regions, so kqor_vmalloc/kqor_vfree may sleep and must not be called under
// a spin lock or in interrupt context. Blocks are 16-byte aligned and not
// cleared.
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_VM_POOL_NAME "qorVM"
#define QOR_VM_REGION_PAGES 64512

struct iqor_heap_region {
    iqor_heap_region *next;
    uint8_t *base;
    uint8_t *top;   // the break
    uint64_t size;  // bytes
};

void *kqor_vmalloc(size_t size);
void kqor_vfree(void *ptr, size_t size);

// Module start and stop (called by iqor_init_memory/iqor_cleanup_memory):
// 0 or -1.
int iqor_init_vmalloc(void);
void iqor_cleanup_vmalloc(void);

// With "vmem_mtx" held: a new region (not yet linked) or NULL.
iqor_heap_region *iqor_new_heap(void);
// With "vmem_mtx" held: the old break, or (void *)-1 on failure.
void *iqor_more_core(intptr_t increment);

struct kqor_vmalloc_stats {
    uint32_t regions;
    int64_t pool_reserved_pages;  // reservation of "qorVM"
    int64_t pool_used_pages;
    uint64_t bytes_in_use;        // live blocks, tags included
    uint64_t blocks;
    uint64_t footprint;           // bytes moved past by the breaks
};
// Also checks the allocator's consistency: 0 or a negative number.
int kqor_vmalloc_get_stats(kqor_vmalloc_stats *st);
