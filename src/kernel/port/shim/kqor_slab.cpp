// Slab caches; see kqor_slab.h.
#include "kernel/port/shim/kqor_slab.h"

#include <errno.h>
#include <string.h>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "platform/atomic_check.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature; either route
// ends in KC_ASAN.
#define KC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KC_ASAN 1
#endif
#endif

#ifdef KC_ASAN
#include <sanitizer/asan_interface.h>
// Put on the link accessors, which must read and write the first bytes of free objects while those
// are poisoned.
#define KC_NOASAN __attribute__((no_sanitize("address")))
#define KC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KC_NOASAN
#define KC_POISON(p, n) ((void)(p), (void)(n))
#define KC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A descriptor entry: list link and one word (a page number).
struct kc_entry {
    kc_entry *next;
    kc_entry *prev;
    uint64_t word;
};
// An entry takes 24 bytes, so 4,096 / 24 gives 170 entries and leaves 16 bytes of the page unused.
constexpr uint32_t kEntriesPerPage = KQOR_PAGE_SIZE / sizeof(kc_entry);
static_assert(kEntriesPerPage == 170, "entries per page");
constexpr uint32_t kLinkBytes = sizeof(void *);

}  // namespace

// The lock guards the three lists and the counters. Size, align and poison are set before the
// cache is published and do not change afterwards, so they are read without it.
struct kqor_cache_ctl {
    kc_entry *pages;   // descriptors of every page held, newest first
    kc_entry *spare;   // spare descriptors
    void *free_list;   // free objects, most recently freed first
    norwyn_spinlock lock;  // "kc~lck"
    uint32_t align;
    uint32_t size;
    bool poison;       // objects lie on sanitizer granules
    uint32_t data_pages, entry_pages, nspare, nfree;
};

namespace {

// An aligned link is loaded directly, so the no-sanitize attribute covers the access. memcpy may
// go through the sanitizer's own checked version, which the attribute does not reach.
KC_NOASAN void *link_get(void *obj) {
    void *v;
    if (((uintptr_t)obj & (kLinkBytes - 1)) == 0)
        v = *static_cast<void **>(obj);
    else
        memcpy(&v, obj, sizeof(v));  // such objects are never poisoned
    return v;
}

KC_NOASAN void link_set(void *obj, void *v) {
    if (((uintptr_t)obj & (kLinkBytes - 1)) == 0)
        *static_cast<void **>(obj) = v;
    else
        memcpy(obj, &v, sizeof(v));
}

// Pages must go in at the head: kqor_cache_destroy relies on the list running from newest to
// oldest.
void push_page(kqor_cache_ctl *c, kc_entry *e) {
    e->prev = nullptr;
    e->next = c->pages;
    if (c->pages) c->pages->prev = e;
    c->pages = e;
}

// With the lock held: page (all zero) becomes a page of entries; its first
// entry describes the page itself, the others become spare descriptors.
void install_entry_page(kqor_cache_ctl *c, uint64_t page) {
    auto *e = static_cast<kc_entry *>(kqor_page_address(page));
    e[0].word = page;
    // The page is listed before any of its other entries can be used, so whatever they later
    // describe lands ahead of it in the list.
    push_page(c, &e[0]);
    // Entry 0 is taken, so the loop stops at 1; going downwards leaves e[1] as the first spare.
    for (uint32_t i = kEntriesPerPage - 1; i >= 1; i--) {
        e[i].next = c->spare;
        c->spare = &e[i];
    }
    c->nspare += kEntriesPerPage - 1;
    c->entry_pages++;
}

// With the lock held: cuts a data page into objects on the free list, the
// page's first object ending up at the head.
void cut_page(kqor_cache_ctl *c, uint64_t page) {
    uint8_t *base = static_cast<uint8_t *>(kqor_page_address(page));
    kqor_cache_geometry g;
    // The geometry is taken at the real page address, because an alignment that does not divide
    // the page size shifts the first object from page to page.
    kqor_cache_geometry_of(c->size, c->align, (uintptr_t)base, &g);
    if (c->poison) KC_POISON(base, KQOR_PAGE_SIZE);
    // Counting down makes object 0 the last one pushed. With size 100 and align 0 the stride is
    // 100, so 40 objects fit and 96 bytes at the end stay unused.
    for (uint32_t i = g.count; i-- > 0;) {
        void *obj = base + g.first + (size_t)i * g.stride;
        link_set(obj, c->free_list);
        c->free_list = obj;
        c->nfree++;
    }
}

// Adds one data page to the cache. Pages are requested with the lock
// dropped, waiting only when the caller allows it.
int expand_free_list(kqor_cache_ctl *c, int may_wait) {
    if (!c) return -EINVAL;
    int pflags = may_wait ? KQOR_ALLOC_WAIT : KQOR_ALLOC_NOWAIT;
    // The data page is obtained before the lock is taken; page number 0 means failure.
    uint64_t data = kqor_alloc_0_page(pflags);
    if (!data) return -ENOMEM;
    norwyn_spin_lock(&c->lock);
    // Another thread may use up or refill the spares while the lock is dropped. Installing leaves
    // 169 spares with the lock held, so one pass is enough, and a page installed by two threads at
    // once merely adds spares.
    while (!c->spare) {
        norwyn_spin_unlock(&c->lock);
        uint64_t ep = kqor_alloc_0_page(pflags);
        if (!ep) {
            // Nothing refers to the data page yet, so it can go straight back.
            kqor_free_page(data);
            return -ENOMEM;
        }
        norwyn_spin_lock(&c->lock);
        install_entry_page(c, ep);
    }
    // The descriptor must leave the spare list before push_page, which reuses its next field.
    kc_entry *d = c->spare;
    c->spare = d->next;
    c->nspare--;
    d->word = data;
    push_page(c, d);
    c->data_pages++;
    cut_page(c, data);
    norwyn_spin_unlock(&c->lock);
    return 0;
}

}  // namespace

// Rounds with division, so align need not be a power of two. At address 4,096 with size 20 and
// align 24, the first multiple of 24 is 4,104: first is 8, stride 24, and 4,088 / 24 gives 170
// objects. An align of 0 or 1 packs objects from offset 0, with a stride of at least 8.
void kqor_cache_geometry_of(uint32_t size, uint32_t align, uintptr_t page_address, kqor_cache_geometry *g) {
    uint32_t first = 0, stride = size, usable = KQOR_PAGE_SIZE;
    if (align >= 2) {
        uintptr_t start = (page_address + align - 1) / align * align;
        first = (uint32_t)(start - page_address);
        stride = (size + align - 1) / align * align;
        // Keeps the unsigned subtraction from wrapping when the first aligned address lies beyond
        // the page.
        usable = first < KQOR_PAGE_SIZE ? KQOR_PAGE_SIZE - first : 0;
    }
    // A free object holds the free-list link.
    if (stride < kLinkBytes) stride = align >= 2 ? (kLinkBytes + align - 1) / align * align : kLinkBytes;
    g->first = first;
    g->stride = stride;
    g->count = stride ? usable / stride : 0;
}

int __kqor_create_cache(kqor_cache *cache, const char *name, uint32_t size, uint32_t align) {
    if (!cache || size == 0 || size > KQOR_PAGE_SIZE || align > KQOR_PAGE_SIZE) return -EINVAL;
    auto *c = static_cast<kqor_cache_ctl *>(kqor_malloc(sizeof(kqor_cache_ctl)));
    if (!c) return -ENOMEM;
    memset(c, 0, sizeof(*c));
    c->size = size;
    c->align = align;
    norwyn_init_spin(&c->lock, "kc~lck");
    kqor_cache_geometry g;
    kqor_cache_geometry_of(size, align, 0, &g);
    // Poisoning works on 8-byte granules, so offset and stride must be multiples of 8. An align
    // that divides the page size gives every page the layout computed here for address 0. Size 24
    // with align 8 qualifies; size 20 with align 0 does not.
    c->poison = (g.first % 8) == 0 && (g.stride % 8) == 0 && (align < 2 || KQOR_PAGE_SIZE % align == 0);
    // Cleared before the first page is requested, so a failure there leaves a handle that alloc,
    // free and destroy recognise as having no cache.
    cache->ctl = nullptr;
    memset(cache->name, 0, sizeof(cache->name));
    // Copies at most 39 characters into the zeroed buffer, so a longer name is cut and still ends
    // in a NUL.
    if (name) strncpy(cache->name, name, KQOR_CACHE_NAME_LEN - 1);
    int rc = expand_free_list(c, 1);
    if (rc != 0) {
        kqor_free(c, sizeof(*c));
        return rc;
    }
    cache->ctl = c;
    return 0;
}

void *kqor_cache_alloc(kqor_cache *cache, int flags) {
    if (!cache) return nullptr;
    kqor_cache_ctl *c = cache->ctl;
    if (!c) {
        kqor_info("kqor_cache_alloc() called with uninitialized cache.\n");
        return nullptr;
    }
    // Checked on every call that may wait, even when the free list could serve it at once.
    if (flags) platform_might_sleep("kqor_cache_alloc");
    norwyn_spin_lock(&c->lock);
    // Other threads may take all the new objects before the lock is held again, so the list is
    // tested anew after each expansion.
    while (!c->free_list) {
        norwyn_spin_unlock(&c->lock);
        if (expand_free_list(c, flags) != 0) {
            kqor_err("pop_free_list() error from expand_free_list()!\n");
            kqor_info("kqor_cache_alloc() pop_free_list() returned NULL.\n");
            return nullptr;
        }
        norwyn_spin_lock(&c->lock);
    }
    void *obj = c->free_list;
    c->free_list = link_get(obj);
    c->nfree--;
    norwyn_spin_unlock(&c->lock);
    // Only size bytes are opened. With size 20 and align 16 the stride is 32, and bytes 20 to 31
    // stay poisoned.
    if (c->poison) KC_UNPOISON(obj, c->size);
    return obj;
}

void *kqor_cache_alloc_node(kqor_cache *cache, int flags, int) { return kqor_cache_alloc(cache, flags); }

void kqor_cache_free(kqor_cache *cache, void *object) {
    if (!cache || !object || !cache->ctl) return;
    kqor_cache_ctl *c = cache->ctl;
    // Must come before the push: once the object is on the list another thread may own it, and
    // poisoning it then would hit a live object.
    if (c->poison) KC_POISON(object, c->size);
    norwyn_spin_lock(&c->lock);
    link_set(object, c->free_list);
    c->free_list = object;
    c->nfree++;
    norwyn_spin_unlock(&c->lock);
}

// Takes no lock, so the caller must make sure nobody else is using the cache. Objects still handed
// out lose their memory with the pages.
void kqor_cache_destroy(kqor_cache *cache) {
    if (!cache) return;
    kqor_print("destroying cache %s...\n", cache->name);
    kqor_cache_ctl *c = cache->ctl;
    if (!c) return;
    // Newest first: a page of entries is older than every page its entries
    // describe, so it goes back only after them.
    for (kc_entry *e = c->pages; e;) {
        // Next and word are read before the page is freed, because the first entry of an entry
        // page lies in the very page it describes.
        kc_entry *next = e->next;
        uint64_t page = e->word;
        KC_UNPOISON(kqor_page_address(page), KQOR_PAGE_SIZE);
        kqor_free_page(page);
        e = next;
    }
    norwyn_destroy_spin(&c->lock);
    kqor_free(c, sizeof(*c));
    cache->ctl = nullptr;
    kqor_print("cache destroyed\n");
}

// The counters are copied under one lock hold and so agree with each other. A new cache with size
// 100 and align 0 shows 1 data page, 1 entry page, 168 spares and 40 free objects; a missing cache
// shows zeros.
void kqor_cache_get_stats(kqor_cache *cache, kqor_cache_stats *st) {
    memset(st, 0, sizeof(*st));
    if (!cache || !cache->ctl) return;
    kqor_cache_ctl *c = cache->ctl;
    norwyn_spin_lock(&c->lock);
    st->data_pages = c->data_pages;
    st->entry_pages = c->entry_pages;
    st->spare_descriptors = c->nspare;
    st->free_objects = c->nfree;
    norwyn_spin_unlock(&c->lock);
}
