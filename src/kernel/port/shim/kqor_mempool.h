// Memory pools of the porting layer: a named reservation of pages.
//
// A pool has one reservation (its minimum and maximum at once, in pages) and
// hands out at most that many pages. Raising the reservation can fail when
// the machine cannot back it; kqor_mempool_set_limit() sets, per pool name,
// the most pages the machine will reserve for it (tests use it to make
// growth fail; default: no limit). Whole pages handed out by
// kqor_mempool_alloc_page are real, zero-filled platform pages;
// kqor_mempool_take only counts pages that back an address range mapped
// elsewhere (the heap regions). The caller serialises every call on a pool.
#pragma once

#include <cstddef>
#include <cstdint>

struct kqor_mempool {
    const char *name;
    int64_t reserved;  // pages
    int64_t used;      // pages handed out or taken
    int exists;
};

// 0, or -12 (ENOMEM) when the machine limit refuses the reservation.
int kqor_mempool_create(kqor_mempool *pool, const char *name, int64_t pages);
int kqor_mempool_set_reservation(kqor_mempool *pool, int64_t pages);
void kqor_mempool_destroy(kqor_mempool *pool);

// A zero-filled page, or NULL when the reservation is used up or the
// platform has no page.
void *kqor_mempool_alloc_page(kqor_mempool *pool);
void kqor_mempool_free_page(kqor_mempool *pool, void *page);

// Counts up to `pages` pages as taken; answers how many could be.
int64_t kqor_mempool_take(kqor_mempool *pool, int64_t pages);
void kqor_mempool_untake(kqor_mempool *pool, int64_t pages);

// Machine limit of a pool's reservation by pool name; negative: no limit.
void kqor_mempool_set_limit(const char *name, int64_t pages);
