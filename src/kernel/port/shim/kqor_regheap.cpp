// Boundary-tag allocator over a morecore break; see kqor_regheap.h.
//
// Layout of a segment (one contiguous stretch obtained from morecore):
//   [segment record 32 B][chunk][chunk]...[fence 16 B]
// A chunk is {prev_size, head} followed by its payload; head holds the size
// (a multiple of 16, at least 32) and two flags: CINUSE (this chunk is handed
// out) and PINUSE (the chunk before it is handed out, or it is the first of
// its segment). prev_size is only meaningful when PINUSE is clear. Free
// chunks keep their bin links in the payload. The fence is a chunk of size 0
// that is always in use, so coalescing never runs past a segment's end.
#include "kernel/port/shim/kqor_regheap.h"

#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#define RH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RH_ASAN 1
#endif
#endif

#ifdef RH_ASAN
#include <sanitizer/asan_interface.h>
#define RH_NOASAN __attribute__((no_sanitize("address")))
#define RH_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RH_NOASAN
#define RH_POISON(p, n) ((void)(p), (void)(n))
#define RH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct kqor_rh_chunk {
    size_t prev_size;
    size_t head;
    kqor_rh_chunk *fd;  // free chunks only
    kqor_rh_chunk *bk;
};

struct kqor_rh_segment {
    kqor_rh_segment *next;
    uint8_t *raw_end;  // the break after this segment, as morecore left it
    uint8_t *end;      // raw_end rounded down to 16: the byte after the fence
    uint64_t pad;
};

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kTag = 16;  // prev_size + head
constexpr size_t kMinChunk = 32;
constexpr size_t kSegHdr = sizeof(kqor_rh_segment);
constexpr size_t kFence = 16;
constexpr size_t kPinuse = 1;
constexpr size_t kCinuse = 2;
constexpr size_t kFlags = kPinuse | kCinuse;
constexpr size_t kSmallLimit = 1024;  // exact bins below this size
constexpr size_t kMaxRequest = SIZE_MAX / 4;

static_assert(sizeof(kqor_rh_chunk) == kMinChunk, "chunk record");
static_assert(sizeof(kqor_rh_segment) == 32, "segment record");

inline uintptr_t align_up(uintptr_t v, size_t a) { return (v + a - 1) & ~(uintptr_t)(a - 1); }
inline uintptr_t align_down(uintptr_t v, size_t a) { return v & ~(uintptr_t)(a - 1); }

RH_NOASAN inline size_t csize(const kqor_rh_chunk *c) { return c->head & ~kFlags; }
RH_NOASAN inline bool cinuse(const kqor_rh_chunk *c) { return (c->head & kCinuse) != 0; }
RH_NOASAN inline bool pinuse(const kqor_rh_chunk *c) { return (c->head & kPinuse) != 0; }
RH_NOASAN inline kqor_rh_chunk *at(void *p, size_t off) { return (kqor_rh_chunk *)((uint8_t *)p + off); }
RH_NOASAN inline kqor_rh_chunk *next_chunk(kqor_rh_chunk *c) { return at(c, csize(c)); }
RH_NOASAN inline void *payload(kqor_rh_chunk *c) { return (uint8_t *)c + kTag; }
RH_NOASAN inline kqor_rh_chunk *chunk_of(const void *p) { return (kqor_rh_chunk *)((uint8_t *)p - kTag); }
RH_NOASAN inline kqor_rh_chunk *seg_first(kqor_rh_segment *s) { return at(s, kSegHdr); }
RH_NOASAN inline kqor_rh_chunk *seg_fence(kqor_rh_segment *s) { return (kqor_rh_chunk *)(s->end - kFence); }

inline unsigned bin_index(size_t size) {
    if (size < kSmallLimit) return (unsigned)(size / kAlign);
    unsigned b = 63u - (unsigned)__builtin_clzll((unsigned long long)size);  // >= 10
    unsigned sub = (unsigned)(size >> (b - 2)) & 3u;
    return 64u + (b - 10u) * 4u + sub;
}

inline size_t request_size(size_t n) {
    size_t c = (n + kTag + kAlign - 1) & ~(kAlign - 1);
    return c < kMinChunk ? kMinChunk : c;
}

RH_NOASAN inline void mark_bin(kqor_regheap *rh, unsigned i) { rh->binmap[i / 64] |= 1ull << (i % 64); }
RH_NOASAN inline void clear_bin(kqor_regheap *rh, unsigned i) { rh->binmap[i / 64] &= ~(1ull << (i % 64)); }

RH_NOASAN void bin_insert(kqor_regheap *rh, kqor_rh_chunk *c) {
    unsigned i = bin_index(csize(c));
    c->bk = nullptr;
    c->fd = rh->bins[i];
    if (c->fd) c->fd->bk = c;
    rh->bins[i] = c;
    mark_bin(rh, i);
}

RH_NOASAN void bin_unlink(kqor_regheap *rh, kqor_rh_chunk *c) {
    unsigned i = bin_index(csize(c));
    if (c->bk)
        c->bk->fd = c->fd;
    else
        rh->bins[i] = c->fd;
    if (c->fd) c->fd->bk = c->bk;
    if (!rh->bins[i]) clear_bin(rh, i);
}

// Makes c (size already in its head, PINUSE set as appropriate) a free chunk:
// writes its footer, clears the next chunk's PINUSE and bins it.
RH_NOASAN void make_free(kqor_regheap *rh, kqor_rh_chunk *c) {
    kqor_rh_chunk *n = next_chunk(c);
    n->prev_size = csize(c);
    n->head &= ~kPinuse;
    bin_insert(rh, c);
}

// Returns a free chunk of at least sz bytes, unlinked, or NULL.
RH_NOASAN kqor_rh_chunk *take_fit(kqor_regheap *rh, size_t sz) {
    unsigned i = bin_index(sz);
    if (sz >= kSmallLimit) {
        // Large bins hold a range of sizes: best fit within the request's bin.
        kqor_rh_chunk *best = nullptr;
        for (kqor_rh_chunk *c = rh->bins[i]; c; c = c->fd) {
            size_t s = csize(c);
            if (s >= sz && (!best || s < csize(best))) {
                best = c;
                if (s == sz) break;
            }
        }
        if (best) {
            bin_unlink(rh, best);
            return best;
        }
        i++;
    }
    // Every chunk of a later bin (or of the exact small bin) is large enough.
    for (unsigned w = i / 64; w < (KQOR_REGHEAP_NBINS + 63) / 64; w++) {
        uint64_t bits = rh->binmap[w];
        if (w == i / 64) bits &= ~0ull << (i % 64);
        if (bits) {
            unsigned j = w * 64 + (unsigned)__builtin_ctzll(bits);
            kqor_rh_chunk *c = rh->bins[j];
            bin_unlink(rh, c);
            return c;
        }
    }
    return nullptr;
}

// Hands out the first sz bytes of free chunk c and bins the rest.
RH_NOASAN void *carve(kqor_regheap *rh, kqor_rh_chunk *c, size_t sz, size_t request) {
    size_t have = csize(c);
    size_t p = c->head & kPinuse;
    if (have - sz >= kMinChunk) {
        c->head = sz | p | kCinuse;
        kqor_rh_chunk *r = at(c, sz);
        r->head = (have - sz) | kPinuse;
        make_free(rh, r);
    } else {
        sz = have;
        c->head = sz | p | kCinuse;
        next_chunk(c)->head |= kPinuse;
    }
    rh->bytes_in_use += sz;
    rh->allocations++;
    void *user = payload(c);
    RH_UNPOISON(user, request ? request : 1);
    return user;
}

RH_NOASAN kqor_rh_segment *last_segment_for(kqor_regheap *rh, uint8_t *p) {
    for (kqor_rh_segment *s = rh->segments; s; s = s->next)
        if (s->raw_end == p) return s;
    return nullptr;
}

// Adds [p, p + n) from morecore to the heap. Answers false when the piece was
// too small to hold anything.
RH_NOASAN bool add_core(kqor_regheap *rh, uint8_t *p, size_t n) {
    rh->bytes_footprint += n;
    RH_POISON(p, n);
    kqor_rh_segment *s = last_segment_for(rh, p);
    if (s) {
        // Contiguous with an existing segment: the old fence becomes the
        // start of a new free chunk that runs to the new fence.
        uint8_t *new_end = (uint8_t *)align_down((uintptr_t)(p + n), kAlign);
        kqor_rh_chunk *c = seg_fence(s);
        size_t sz = (size_t)(new_end - kFence - (uint8_t *)c);
        s->raw_end = p + n;
        if (sz < kMinChunk) return true;  // too little to use: keep the old fence
        s->end = new_end;
        kqor_rh_chunk *f = seg_fence(s);
        f->head = kCinuse;
        c->head = sz | (c->head & kPinuse);
        if (!pinuse(c)) {
            kqor_rh_chunk *prev = (kqor_rh_chunk *)((uint8_t *)c - c->prev_size);
            bin_unlink(rh, prev);
            prev->head = (csize(prev) + sz) | (prev->head & kPinuse);
            c = prev;
        }
        make_free(rh, c);
        return true;
    }
    uint8_t *base = (uint8_t *)align_up((uintptr_t)p, kAlign);
    uint8_t *end = (uint8_t *)align_down((uintptr_t)(p + n), kAlign);
    if (end < base || (size_t)(end - base) < kSegHdr + kMinChunk + kFence) return false;
    s = (kqor_rh_segment *)base;
    s->raw_end = p + n;
    s->end = end;
    s->pad = 0;
    s->next = rh->segments;
    rh->segments = s;
    rh->nsegments++;
    kqor_rh_chunk *f = seg_fence(s);
    f->head = kCinuse;
    kqor_rh_chunk *c = seg_first(s);
    c->head = (size_t)((uint8_t *)f - (uint8_t *)c) | kPinuse;
    make_free(rh, c);
    return true;
}

// Obtains room for a chunk of sz bytes from morecore.
RH_NOASAN bool extend(kqor_regheap *rh, size_t sz) {
    size_t need = kSegHdr + sz + kFence;
    void *cur = rh->morecore(rh->ctx, 0);
    if (cur != KQOR_MORECORE_FAIL) {
        kqor_rh_segment *s = last_segment_for(rh, (uint8_t *)cur);
        if (s) {
            // The break continues this segment: only the shortfall beyond a
            // free chunk before the fence is needed.
            kqor_rh_chunk *f = seg_fence(s);
            size_t tail = 0;
            if (!pinuse(f)) tail = f->prev_size;
            need = sz > tail ? sz - tail : kMinChunk;
            if (need < kMinChunk) need = kMinChunk;
            if (s->raw_end != s->end) need += kAlign;
        }
    }
    size_t grow = align_up(need, rh->granularity);
    void *p = rh->morecore(rh->ctx, (intptr_t)grow);
    if (p == KQOR_MORECORE_FAIL && grow != align_up(need, kAlign)) {
        grow = align_up(need, kAlign);
        p = rh->morecore(rh->ctx, (intptr_t)grow);
    }
    if (p == KQOR_MORECORE_FAIL || p == nullptr) return false;
    return add_core(rh, (uint8_t *)p, grow);
}

RH_NOASAN kqor_rh_segment *segment_of(const kqor_regheap *rh, const void *p) {
    for (kqor_rh_segment *s = rh->segments; s; s = s->next)
        if ((const uint8_t *)p > (uint8_t *)s && (const uint8_t *)p < s->end) return s;
    return nullptr;
}

RH_NOASAN bool valid_block(const kqor_regheap *rh, const void *ptr) {
    if (((uintptr_t)ptr & (kAlign - 1)) != 0) return false;
    kqor_rh_segment *s = segment_of(rh, ptr);
    if (!s) return false;
    kqor_rh_chunk *c = chunk_of(ptr);
    if ((uint8_t *)c < (uint8_t *)seg_first(s)) return false;
    if (!cinuse(c)) return false;
    size_t sz = csize(c);
    if (sz < kMinChunk || (sz & (kAlign - 1)) != 0) return false;
    if ((uint8_t *)c + sz > (uint8_t *)seg_fence(s)) return false;
    return pinuse(next_chunk(c));
}

}  // namespace

void kqor_regheap_init(kqor_regheap *rh, kqor_morecore_fn morecore, void *ctx, size_t granularity,
                       size_t max_core) {
    memset(rh, 0, sizeof(*rh));
    rh->morecore = morecore;
    rh->ctx = ctx;
    if (granularity == 0) granularity = 64 * 1024;
    // A power of two, at least the alignment.
    size_t g = kAlign;
    while (g < granularity) g <<= 1;
    rh->granularity = g;
    rh->max_core = max_core;
}

RH_NOASAN void *kqor_regheap_malloc(kqor_regheap *rh, size_t size) {
    if (size > kMaxRequest) return nullptr;
    size_t sz = request_size(size);
    bool fits_core = rh->max_core == 0 || sz <= rh->max_core - (kSegHdr + kFence + kAlign);
    for (int attempt = 0; attempt < 3; attempt++) {
        kqor_rh_chunk *c = take_fit(rh, sz);
        if (c) return carve(rh, c, sz, size);
        if (!fits_core || !extend(rh, sz)) return nullptr;
    }
    return nullptr;
}

RH_NOASAN int kqor_regheap_free(kqor_regheap *rh, void *ptr) {
    if (!ptr) return 0;
    if (!valid_block(rh, ptr)) return -22;
    kqor_rh_chunk *c = chunk_of(ptr);
    size_t sz = csize(c);
    RH_POISON(ptr, sz - kTag);
    rh->bytes_in_use -= sz;
    rh->allocations--;
    c->head &= ~kCinuse;
    if (!pinuse(c)) {
        kqor_rh_chunk *prev = (kqor_rh_chunk *)((uint8_t *)c - c->prev_size);
        bin_unlink(rh, prev);
        sz += csize(prev);
        c = prev;
    }
    kqor_rh_chunk *n = at(c, sz);
    if (!cinuse(n)) {
        bin_unlink(rh, n);
        sz += csize(n);
    }
    c->head = sz | (c->head & kPinuse);
    make_free(rh, c);
    return 0;
}

RH_NOASAN size_t kqor_regheap_usable_size(const kqor_regheap *rh, const void *ptr) {
    if (!ptr || !valid_block(rh, ptr)) return 0;
    return csize(chunk_of(ptr)) - kTag;
}

RH_NOASAN int kqor_regheap_check(const kqor_regheap *rh, kqor_regheap_stats *stats) {
    kqor_regheap_stats st;
    memset(&st, 0, sizeof(st));
    uint32_t nseg = 0;
    for (kqor_rh_segment *s = rh->segments; s; s = s->next) {
        nseg++;
        kqor_rh_chunk *fence = seg_fence(s);
        kqor_rh_chunk *c = seg_first(s);
        bool prev_inuse = true;
        while (c != fence) {
            size_t sz = csize(c);
            if (sz < kMinChunk || (sz & (kAlign - 1)) != 0) return -1;
            if ((uint8_t *)c + sz > (uint8_t *)fence) return -2;
            if (pinuse(c) != prev_inuse) return -3;
            if (cinuse(c)) {
                st.bytes_in_use += sz;
                st.allocations++;
            } else {
                if (!prev_inuse) return -4;  // two free neighbours
                if (next_chunk(c)->prev_size != sz) return -5;
                st.bytes_free += sz;
                st.free_chunks++;
            }
            prev_inuse = cinuse(c);
            c = next_chunk(c);
        }
        if (csize(fence) != 0 || !cinuse(fence)) return -6;
        if (pinuse(fence) != prev_inuse) return -3;
    }
    if (nseg != rh->nsegments) return -7;
    uint32_t binned = 0;
    for (unsigned i = 0; i < KQOR_REGHEAP_NBINS; i++) {
        bool bit = (rh->binmap[i / 64] >> (i % 64)) & 1;
        if (bit != (rh->bins[i] != nullptr)) return -8;
        kqor_rh_chunk *prev = nullptr;
        for (kqor_rh_chunk *c = rh->bins[i]; c; c = c->fd) {
            if (c->bk != prev) return -9;
            if (cinuse(c) || bin_index(csize(c)) != i) return -10;
            if (!segment_of(rh, c)) return -11;
            prev = c;
            if (++binned > st.free_chunks) return -12;
        }
    }
    if (binned != st.free_chunks) return -12;
    if (st.bytes_in_use != rh->bytes_in_use || st.allocations != rh->allocations) return -13;
    st.bytes_footprint = rh->bytes_footprint;
    st.nsegments = nseg;
    if (stats) *stats = st;
    return 0;
}

RH_NOASAN void kqor_regheap_release(kqor_regheap *rh) {
    for (kqor_rh_segment *s = rh->segments; s;) {
        kqor_rh_segment *next = s->next;
        uint8_t *b = (uint8_t *)s;
        RH_UNPOISON(b, (size_t)(s->raw_end - b));
        s = next;
    }
    kqor_morecore_fn m = rh->morecore;
    void *ctx = rh->ctx;
    size_t g = rh->granularity;
    size_t mc = rh->max_core;
    memset(rh, 0, sizeof(*rh));
    rh->morecore = m;
    rh->ctx = ctx;
    rh->granularity = g;
    rh->max_core = mc;
}
