// Memory pools over platform pages; see kqor_mempool.h.
#include "kernel/port/shim/kqor_mempool.h"

#include <errno.h>
#include <string.h>

#include "platform/pages.h"
#include "platform/sync.h"

namespace {

// Counts pages against a named reservation and fetches single pages from the platform. Creating or
// resizing a pool first asks may_reserve whether the limit stored for its name allows the size.
// kqor_mempool_alloc_page and kqor_mempool_take then draw on the same used count, so both share
// one reservation. Only the limit table has a lock, since it is common to all pools.
struct pool_limit {
    char name[16];
    int64_t pages;  // negative: none
};

// A handful of pools exist; the limits are test settings.
pool_limit g_limits[4];
int32_t g_limits_lock = 1;

int64_t limit_of(const char *name) {
    int64_t r = -1;
    platform_raw_word_lock(&g_limits_lock);
    for (auto &l : g_limits)
        if (l.name[0] && strcmp(l.name, name) == 0) r = l.pages;
    platform_raw_word_unlock(&g_limits_lock);
    return r;
}

bool may_reserve(const char *name, int64_t pages) {
    int64_t lim = limit_of(name);
    return lim < 0 || pages <= lim;
}

}  // namespace

void kqor_mempool_set_limit(const char *name, int64_t pages) {
    platform_raw_word_lock(&g_limits_lock);
    pool_limit *slot = nullptr;
    for (auto &l : g_limits) {
        if (l.name[0] && strcmp(l.name, name) == 0) {
            slot = &l;
            break;
        }
        // Remembers the first free slot but keeps searching, so an existing entry for the name is
        // updated in preference.
        if (!l.name[0] && !slot) slot = &l;
    }
    if (slot) {
        strncpy(slot->name, name, sizeof(slot->name) - 1);
        slot->pages = pages;
    }
    platform_raw_word_unlock(&g_limits_lock);
}

int kqor_mempool_create(kqor_mempool *pool, const char *name, int64_t pages) {
    if (!may_reserve(name, pages)) return -ENOMEM;
    // Only the pointer is kept, so the name must outlive the pool; later limit checks read it.
    pool->name = name;
    pool->reserved = pages;
    pool->used = 0;
    pool->exists = 1;
    return 0;
}

int kqor_mempool_set_reservation(kqor_mempool *pool, int64_t pages) {
    if (!pool->exists) return -EINVAL;
    // With 100 pages used, a reservation of 99 is refused and 100 is accepted.
    if (pages < pool->used) return -EBUSY;
    if (!may_reserve(pool->name, pages)) return -ENOMEM;
    pool->reserved = pages;
    return 0;
}

void kqor_mempool_destroy(kqor_mempool *pool) {
    pool->exists = 0;
    pool->reserved = 0;
}

void *kqor_mempool_alloc_page(kqor_mempool *pool) {
    if (!pool->exists || pool->used >= pool->reserved) return nullptr;
    void *p = platform_pages_alloc(1);
    if (p) pool->used++;
    return p;
}

void kqor_mempool_free_page(kqor_mempool *pool, void *page) {
    if (!page) return;
    platform_pages_free(page, 1);
    if (pool->used > 0) pool->used--;
}

int64_t kqor_mempool_take(kqor_mempool *pool, int64_t pages) {
    if (!pool->exists || pages <= 0) return 0;
    // Grants what is left: asking for 10 with 4 free gives 4, and the caller should untake no more
    // than that.
    int64_t room = pool->reserved - pool->used;
    int64_t n = pages < room ? pages : room;
    if (n < 0) n = 0;
    pool->used += n;
    return n;
}

void kqor_mempool_untake(kqor_mempool *pool, int64_t pages) {
    pool->used -= pages;
    if (pool->used < 0) pool->used = 0;
}
