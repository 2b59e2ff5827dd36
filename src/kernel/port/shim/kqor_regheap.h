// General-purpose allocator over a break-style memory source.
//
// Contract: the heap gets memory only through its morecore hook, which moves a
// break forward by an increment and answers the old break (or
// KQOR_MORECORE_FAIL). Memory is never given back to the source. Successive
// answers need not be contiguous: each non-contiguous answer starts a new
// segment. Blocks are 16-byte aligned, carry a 16-byte boundary tag, and are
// kept in size-class bins with coalescing of free neighbours. The heap does
// no locking: its owner serialises every call. Under AddressSanitizer the
// tags and free space are poisoned, so overruns and use after free are caught.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define KQOR_MORECORE_FAIL ((void *)(intptr_t)-1)

typedef void *(*kqor_morecore_fn)(void *ctx, intptr_t increment);

#define KQOR_REGHEAP_NBINS 280

struct kqor_rh_chunk;
struct kqor_rh_segment;

struct kqor_regheap {
    kqor_morecore_fn morecore;
    void *ctx;
    size_t granularity;                 // growth step asked of morecore
    size_t max_core;                    // largest contiguous piece morecore can give; 0 no limit
    kqor_rh_chunk *bins[KQOR_REGHEAP_NBINS];
    uint64_t binmap[(KQOR_REGHEAP_NBINS + 63) / 64];
    kqor_rh_segment *segments;          // newest first
    uint64_t bytes_in_use;              // chunk bytes handed out (tags included)
    uint64_t bytes_footprint;           // bytes obtained from morecore
    uint64_t allocations;               // blocks currently handed out
    uint32_t nsegments;
};

struct kqor_regheap_stats {
    uint64_t bytes_in_use;
    uint64_t bytes_footprint;
    uint64_t bytes_free;                // free chunk bytes over all segments
    uint64_t allocations;
    uint32_t nsegments;
    uint32_t free_chunks;
};

// Sets the heap up empty; granularity 0 picks 64 KiB. max_core, when not 0,
// is the largest piece morecore can ever give in one segment (a region): a
// block that cannot fit in it is refused without asking morecore at all.
void kqor_regheap_init(kqor_regheap *rh, kqor_morecore_fn morecore, void *ctx, size_t granularity,
                       size_t max_core);

// A block of at least size bytes (16-byte aligned, not cleared) or NULL when
// morecore cannot supply enough. Size 0 gives a minimal block.
void *kqor_regheap_malloc(kqor_regheap *rh, size_t size);

// Returns a block; NULL does nothing. Answers -22 when ptr is not a block
// handed out by this heap (bad pointer or double free) and leaves the heap
// untouched.
int kqor_regheap_free(kqor_regheap *rh, void *ptr);

// The usable size of a handed-out block.
size_t kqor_regheap_usable_size(const kqor_regheap *rh, const void *ptr);

// Walks every segment and checks every tag and bin; 0 when consistent, else a
// negative number naming the first inconsistency found. Fills stats if given.
int kqor_regheap_check(const kqor_regheap *rh, kqor_regheap_stats *stats);

// Forgets every segment (the owner returns their memory to its source) and
// lifts the sanitizer poisoning from them.
void kqor_regheap_release(kqor_regheap *rh);
