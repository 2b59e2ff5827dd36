// The region allocator against a model of its blocks, over a fake break that
// behaves like the driver's heap regions (fixed-size regions, a new region
// when the newest cannot serve an increment, a limit on regions).
#include "kernel/port/shim/kqor_regheap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

struct FakeCore {
    size_t region_bytes;
    size_t max_regions;
    std::vector<uint8_t *> regions;
    size_t top = 0;  // break offset inside the newest region
    int calls = 0;

    FakeCore(size_t rb, size_t maxr) : region_bytes(rb), max_regions(maxr) {}
    ~FakeCore() {
        for (auto *r : regions) std::free(r);
    }
    static void *morecore(void *ctx, intptr_t inc) {
        auto *f = static_cast<FakeCore *>(ctx);
        f->calls++;
        if (f->regions.empty()) return KQOR_MORECORE_FAIL;
        uint8_t *base = f->regions.back();
        if (inc == 0) return base + f->top;
        if (inc < 0 || (size_t)inc > f->region_bytes) return KQOR_MORECORE_FAIL;
        if (f->top + (size_t)inc <= f->region_bytes) {
            void *old = base + f->top;
            f->top += (size_t)inc;
            return old;
        }
        if (!f->add_region()) return KQOR_MORECORE_FAIL;
        f->top = (size_t)inc;
        return f->regions.back();
    }
    bool add_region() {
        if (regions.size() >= max_regions) return false;
        regions.push_back(static_cast<uint8_t *>(std::aligned_alloc(4096, region_bytes)));
        top = 0;
        return true;
    }
};

struct Heap {
    FakeCore core;
    kqor_regheap rh;
    Heap(size_t region_bytes, size_t max_regions, size_t gran = 0) : core(region_bytes, max_regions) {
        core.add_region();
        kqor_regheap_init(&rh, &FakeCore::morecore, &core, gran, region_bytes);
    }
    ~Heap() { kqor_regheap_release(&rh); }
};

TEST(RegHeap, BlocksAreAlignedDistinctAndUsable) {
    Heap h(1 << 20, 1);
    struct Case {
        size_t size;
    } cases[] = {{0}, {1}, {15}, {16}, {17}, {1023}, {1024}, {1025}, {4096}, {65536}, {100000}};
    std::vector<std::pair<uint8_t *, size_t>> got;
    for (auto c : cases) {
        auto *p = static_cast<uint8_t *>(kqor_regheap_malloc(&h.rh, c.size));
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << c.size;
        EXPECT_GE(kqor_regheap_usable_size(&h.rh, p), c.size);
        memset(p, 0xA5, c.size);
        got.push_back({p, c.size});
    }
    for (size_t i = 0; i < got.size(); i++)
        for (size_t j = i + 1; j < got.size(); j++) {
            auto [a, an] = got[i];
            auto [b, bn] = got[j];
            EXPECT_TRUE(a + std::max<size_t>(an, 1) <= b || b + std::max<size_t>(bn, 1) <= a);
        }
    ASSERT_EQ(kqor_regheap_check(&h.rh, nullptr), 0);
    for (auto [p, n] : got) EXPECT_EQ(kqor_regheap_free(&h.rh, p), 0);
    kqor_regheap_stats st;
    ASSERT_EQ(kqor_regheap_check(&h.rh, &st), 0);
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.allocations, 0u);
    EXPECT_EQ(st.free_chunks, 1u);  // everything coalesced back into one chunk
}

TEST(RegHeap, BadFreesAreRefusedAndLeaveTheHeapIntact) {
    Heap h(1 << 16, 1);
    auto *p = static_cast<uint8_t *>(kqor_regheap_malloc(&h.rh, 100));
    auto *q = static_cast<uint8_t *>(kqor_regheap_malloc(&h.rh, 100));
    ASSERT_TRUE(p && q);
    int outside = 0;
    EXPECT_EQ(kqor_regheap_free(&h.rh, &outside), -22);  // not from this heap
    EXPECT_EQ(kqor_regheap_free(&h.rh, p + 8), -22);     // misaligned
    EXPECT_EQ(kqor_regheap_free(&h.rh, p), 0);
    EXPECT_EQ(kqor_regheap_free(&h.rh, p), -22);  // double free
    EXPECT_EQ(kqor_regheap_free(&h.rh, nullptr), 0);
    EXPECT_EQ(kqor_regheap_check(&h.rh, nullptr), 0);
    EXPECT_EQ(kqor_regheap_free(&h.rh, q), 0);
    EXPECT_EQ(kqor_regheap_check(&h.rh, nullptr), 0);
}

// Growth against the region rules: growth within a region extends the
// same segment; a request that does not fit in what remains opens a new
// region; a request larger than a region is refused without costing a
// region; with no region left the answer is NULL.
TEST(RegHeap, RegionGrowthAndExhaustion) {
    const size_t R = 1 << 20;
    Heap h(R, 3, 4096);
    kqor_regheap_stats st;

    std::vector<void *> blocks;
    for (int i = 0; i < 100; i++) blocks.push_back(kqor_regheap_malloc(&h.rh, 4000));
    ASSERT_EQ(kqor_regheap_check(&h.rh, &st), 0);
    EXPECT_EQ(st.nsegments, 1u);
    EXPECT_EQ(h.core.regions.size(), 1u);

    int calls = h.core.calls;
    EXPECT_EQ(kqor_regheap_malloc(&h.rh, R), nullptr);
    EXPECT_EQ(kqor_regheap_malloc(&h.rh, SIZE_MAX), nullptr);
    EXPECT_EQ(kqor_regheap_malloc(&h.rh, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(h.core.calls, calls);
    EXPECT_EQ(h.core.regions.size(), 1u);

    for (size_t want = 2; want <= 3; want++) {
        void *big = kqor_regheap_malloc(&h.rh, R - 8192);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(h.core.regions.size(), want);
        uint8_t *r = h.core.regions.back();
        EXPECT_TRUE((uint8_t *)big >= r && (uint8_t *)big + R - 8192 <= r + R);
        blocks.push_back(big);
    }
    EXPECT_EQ(kqor_regheap_malloc(&h.rh, R - 8192), nullptr);
    ASSERT_EQ(kqor_regheap_check(&h.rh, &st), 0);

    for (void *p : blocks) ASSERT_EQ(kqor_regheap_free(&h.rh, p), 0);
    ASSERT_EQ(kqor_regheap_check(&h.rh, &st), 0);
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.free_chunks, st.nsegments);
    // Freed space is found again without asking the break for more.
    calls = h.core.calls;
    void *re = kqor_regheap_malloc(&h.rh, R - 8192);
    EXPECT_NE(re, nullptr);
    EXPECT_EQ(h.core.calls, calls);
    kqor_regheap_free(&h.rh, re);
}

TEST(RegHeap, NoRegionAtAllGivesNull) {
    FakeCore core(1 << 16, 0);
    kqor_regheap rh;
    kqor_regheap_init(&rh, &FakeCore::morecore, &core, 0, 0);
    EXPECT_EQ(kqor_regheap_malloc(&rh, 16), nullptr);
    EXPECT_EQ(kqor_regheap_check(&rh, nullptr), 0);
}

// Random allocation and release against a model: no two live blocks
// overlap, contents survive other traffic, and every byte comes back.
TEST(RegHeap, RandomTrafficAgainstModel) {
    struct Case {
        unsigned seed;
        size_t max_size;
        size_t region;
        size_t gran;
    } cases[] = {
        {1, 64, 1 << 16, 0},         // small exact bins only
        {2, 3000, 1 << 18, 4096},    // small and large bins
        {3, 200000, 1 << 21, 0},     // big blocks, several regions
        {4, 1 << 16, 1 << 17, 16},   // tiny growth steps: many contiguous extensions
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.seed);
        Heap h(c.region, 64, c.gran);
        std::mt19937 rng(c.seed);
        std::map<uint8_t *, std::pair<size_t, uint8_t>> live;
        for (int step = 0; step < 20000; step++) {
            bool do_alloc = live.empty() || rng() % 100 < 55;
            if (do_alloc) {
                size_t n = rng() % (c.max_size + 1);
                if (rng() % 8 == 0) n = rng() % 33;
                auto *p = static_cast<uint8_t *>(kqor_regheap_malloc(&h.rh, n));
                if (!p) continue;  // out of regions is allowed; the heap must stay sound
                ASSERT_EQ((uintptr_t)p % 16, 0u);
                auto it = live.lower_bound(p);
                if (it != live.end()) {
                    ASSERT_GE((size_t)(it->first - p), std::max<size_t>(n, 1));
                }
                if (it != live.begin()) {
                    auto pr = std::prev(it);
                    ASSERT_LE(pr->first + std::max<size_t>(pr->second.first, 1), p);
                }
                uint8_t tag = (uint8_t)rng();
                memset(p, tag, n);
                live[p] = {n, tag};
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                const uint8_t *b = it->first;
                size_t n = it->second.first;
                uint8_t tag = it->second.second;
                ASSERT_TRUE(n == 0 || (b[0] == tag && memcmp(b, b + 1, n - 1) == 0))
                    << "block contents changed";
                ASSERT_EQ(kqor_regheap_free(&h.rh, it->first), 0);
                live.erase(it);
            }
            if (step % 1000 == 0) {
                ASSERT_EQ(kqor_regheap_check(&h.rh, nullptr), 0) << step;
            }
        }
        for (auto &[p, v] : live) ASSERT_EQ(kqor_regheap_free(&h.rh, p), 0);
        kqor_regheap_stats st;
        ASSERT_EQ(kqor_regheap_check(&h.rh, &st), 0);
        EXPECT_EQ(st.bytes_in_use, 0u);
        EXPECT_EQ(st.allocations, 0u);
        EXPECT_EQ(st.free_chunks, st.nsegments);
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(RegHeapDeathTest, OverrunAndUseAfterFreeAreCaught) {
    Heap h(1 << 16, 1);
    auto *p = static_cast<volatile uint8_t *>(kqor_regheap_malloc(&h.rh, 24));
    EXPECT_DEATH(p[24] = 1, "AddressSanitizer");
    kqor_regheap_free(&h.rh, (void *)p);
    EXPECT_DEATH(p[0] = 1, "AddressSanitizer");
}
#endif

}  // namespace
