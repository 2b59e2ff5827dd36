// Slab caches: named caches of fixed-size objects cut from pool pages.
//
// A cache cuts 4 KiB pages of the page pool (kqor_mem.h) into objects of
// its size and alignment, hands freed objects out again last in, first out,
// grows one page at a time and gives its pages back only when destroyed.
// The pages it holds are described by entries cut from pages of the same
// pool (170 to a page). A free object carries the free-list link in its own
// first bytes, so freeing never needs memory and can never lose an object;
// objects come out uncleared (the link's bytes included).
//
// The spin lock "kc~lck" guards the lists only: every page request is made
// with the lock dropped, so a waiting allocation never sleeps under it.
// kqor_cache_alloc with flags nonzero may wait for a page (and must not be
// called under a spin lock); flags 0 never waits. kqor_cache_free never
// waits.
#pragma once

#include <cstdint>

#define KQOR_CACHE_NAME_LEN 40  // 39 characters and a NUL

struct kqor_cache_ctl;

struct kqor_cache {
    kqor_cache_ctl *ctl;
    char name[KQOR_CACHE_NAME_LEN];
};

// 0, -12 when the control block or the first page cannot be had, -22 for a
// missing handle, a size of 0 or above 4,096, or an alignment above 4,096.
int __kqor_create_cache(kqor_cache *cache, const char *name, uint32_t size, uint32_t align);
void *kqor_cache_alloc(kqor_cache *cache, int flags);
void *kqor_cache_alloc_node(kqor_cache *cache, int flags, int node);
void kqor_cache_free(kqor_cache *cache, void *object);
void kqor_cache_destroy(kqor_cache *cache);

// How objects of a size and alignment lie in the page at page_address:
// offset of the first, distance between them, how many fit.
struct kqor_cache_geometry {
    uint32_t first;
    uint32_t stride;
    uint32_t count;
};
void kqor_cache_geometry_of(uint32_t size, uint32_t align, uintptr_t page_address, kqor_cache_geometry *g);

struct kqor_cache_stats {
    uint32_t data_pages;         // pages cut into objects
    uint32_t entry_pages;        // pages cut into descriptor entries
    uint32_t spare_descriptors;
    uint32_t free_objects;
};
void kqor_cache_get_stats(kqor_cache *cache, kqor_cache_stats *st);
