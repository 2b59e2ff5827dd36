// Page pool growth and failures, module heap limits, coherent DMA memory
// hooks and usage counters.
#include "kernel/port/shim/kqor_mem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/port/shim/kqor_mempool.h"
#include "platform/atomic_check.h"
#include "platform/fault_point.h"
#include "platform/klog.h"
#include "platform/pages.h"

namespace {

// The comparison takes in the whole line, prefix included, so a changed level tag, word or number
// makes this false. The mark keeps out lines logged before the step under test.
bool logged(uint64_t mark, const std::string &line) {
    for (auto &l : platform_klog_lines_since(mark))
        if (l == line) return true;
    return false;
}

class PagePool : public ::testing::Test {
  protected:
    // The cleanup comes first so that a pool left behind by earlier code cannot affect the
    // starting reservation. The usage counter is zeroed separately because the tests write to it
    // directly.
    void SetUp() override {
        iqor_cleanup_memory();
        ASSERT_EQ(iqor_init_memory(), 0);
        g_pages_used = 0;
    }
    // This runs even when an ASSERT has left the test body early, so a page limit, an armed fault
    // or a faked usage count cannot leak into the next test.
    void TearDown() override {
        kqor_mempool_set_limit("qor", -1);
        platform_fault_disarm("pages.alloc");
        g_pages_used = 0;
        iqor_cleanup_memory();
    }
};

// The pool grows when the used count plus a look-ahead reaches the reservation. With 512 ahead,
// 104487 gives 104999 and stays below 105000, while 104488 gives exactly 105000 and grows. With
// 256 ahead the same edge lies between 104743 and 104744.
TEST_F(PagePool, ReservationGrowsAheadOfUse) {
    struct Case {
        int64_t used;
        int flags;
        int64_t reserved_after;
    } cases[] = {
        {0, KQOR_ALLOC_WAIT, 105000},
        {104487, KQOR_ALLOC_WAIT, 105000},  // 512 ahead: not yet
        {104488, KQOR_ALLOC_WAIT, 210000},  // 512 ahead: grow first
        {104488, 2, 210000},                // every flag but 4 may wait
        {104488, KQOR_ALLOC_NOWAIT, 105000},  // no-wait callers look 256 ahead
        {104743, KQOR_ALLOC_NOWAIT, 105000},
        {104744, KQOR_ALLOC_NOWAIT, 210000},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "used " << c.used << " flags " << c.flags);
        // Rebuilding the pool for each case puts the reservation back to 105000; without it, a
        // case that grew the pool would leave 210000 behind and the next threshold would not be
        // met.
        iqor_cleanup_memory();
        ASSERT_EQ(iqor_init_memory(), 0);
        ASSERT_EQ(g_pages_reserved, 105000);
        g_pages_used = c.used;
        uint64_t page = kqor_alloc_0_page(c.flags);
        ASSERT_NE(page, 0u);
        EXPECT_EQ(g_pages_reserved, c.reserved_after);
        EXPECT_EQ(g_pages_used, c.used + 1);
        kqor_free_page(page);
        EXPECT_EQ(g_pages_used, c.used);
    }
    // Growth repeats in steps of 105,000.
    g_pages_used = 209488;
    // This relies on the last case having left 210000 reserved: 209488 + 512 reaches that figure,
    // so one more step gives 315000.
    uint64_t page = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
    EXPECT_EQ(g_pages_reserved, 315000);
    kqor_free_page(page);
}

TEST_F(PagePool, FailedGrowthIsLoggedAndTheAllocationStillTried) {
    // The limit equals what is already reserved, so the step to 210000 must fail. The page itself
    // still fits, since 104488 is below 105000.
    kqor_mempool_set_limit("qor", 105000);
    g_pages_used = 104488;
    uint64_t mark = platform_klog_mark();
    uint64_t page = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
    EXPECT_NE(page, 0u);
    EXPECT_EQ(g_pages_reserved, 105000);
    EXPECT_TRUE(logged(mark, "<3>qorerr Failure to increase mem pool to 210000, g_pages_used=104488"));
    kqor_free_page(page);
}

TEST_F(PagePool, NoPageGivesZeroAndALogLine) {
    uint64_t mark = platform_klog_mark();
    // One failure is armed. With nothing used, the no-wait look-ahead is far below the
    // reservation, so no growth is attempted and the fault hits the page request itself. The later
    // allocation succeeds without a disarm because the single failure is spent.
    platform_fault_arm("pages.alloc", 0, 1, -ENOMEM);
    EXPECT_EQ(kqor_alloc_0_page(KQOR_ALLOC_NOWAIT), 0u);
    EXPECT_EQ(g_pages_used, 0);
    EXPECT_TRUE(logged(mark, "<3>qorerr out of pages! g_pages_reserved=105000 g_pages_used=0"));
    // The pool is fine afterwards.
    uint64_t page = kqor_alloc_0_page(KQOR_ALLOC_NOWAIT);
    EXPECT_NE(page, 0u);
    kqor_free_page(page);
}

TEST_F(PagePool, PagesAreZeroedAlignedAndNumberedByAddress) {
    std::vector<uint64_t> pages;
    for (int i = 0; i < 8; i++) {
        uint64_t p = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
        ASSERT_NE(p, 0u);
        auto *a = static_cast<uint8_t *>(kqor_page_address(p));
        EXPECT_EQ((uintptr_t)a % KQOR_PAGE_SIZE, 0u);
        for (unsigned b = 0; b < KQOR_PAGE_SIZE; b++) ASSERT_EQ(a[b], 0) << b;
        EXPECT_EQ(kqor_page_from_virt(a), p);
        EXPECT_EQ(kqor_page_from_virt(a + 4095), p);  // any address inside the page
        // Pages stay held until the loop ends, so none of the eight can be a recycled copy of one
        // already dirtied here.
        memset(a, 0xEE, KQOR_PAGE_SIZE);
        pages.push_back(p);
    }
    EXPECT_EQ(g_pages_used, 8);
    for (auto p : pages) kqor_free_page(p);
    EXPECT_EQ(g_pages_used, 0);
    kqor_free_page(0);  // no page: nothing
    EXPECT_EQ(g_pages_used, 0);
}

// Waiting allocations may sleep: the checker reports them under a spin lock;
// no-wait allocations are allowed there.
TEST_F(PagePool, OnlyWaitingAllocationsCountAsSleeping) {
    // The handler is a plain function pointer, so its lambda cannot capture a local; a static can
    // be reached without capture. It is reset by hand because it would keep its value if the test
    // were repeated in one process.
    static int violations;
    violations = 0;
    auto old = platform_set_atomic_violation_handler([](const char *, const char *) { violations++; });
    norwyn_spinlock l;
    norwyn_init_spin(&l, "test_lock");
    norwyn_spin_lock(&l);
    uint64_t a = kqor_alloc_0_page(KQOR_ALLOC_NOWAIT);
    void *m = kqor_malloc_atomic(64);
    EXPECT_EQ(violations, 0);
    uint64_t b = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
    EXPECT_EQ(violations, 1);
    norwyn_spin_unlock(&l);
    platform_set_atomic_violation_handler(old);
    kqor_free_page(a);
    kqor_free_page(b);
    kqor_free(m, 64);
}

TEST(ModuleHeap, LimitsGrowthAndExhaustion) {
    kqor_module_heap_stats st;
    kqor_module_heap_get_stats(&st);
    // Other code may already hold module heap memory, so the limits and expectations below are
    // offsets from this figure rather than absolute sizes.
    uint64_t base = st.in_use;
    ASSERT_EQ(kqor_module_heap_create(base + 1000, base + 10000), 0);
    kqor_module_heap_get_stats(&st);
    EXPECT_EQ(st.size, base + 1000);

    // Two blocks of 4000 exceed the initial base + 1000 but fit under base + 10000, so the heap
    // has to grow. A third would need at least base + 12000 and is refused.
    void *a = kqor_malloc(4000);
    void *b = kqor_malloc_atomic(4000);
    ASSERT_TRUE(a && b);
    kqor_module_heap_get_stats(&st);
    EXPECT_GE(st.size, base + 8000);
    EXPECT_LE(st.size, base + 10000);
    EXPECT_GE(st.in_use, base + 8000);

    EXPECT_EQ(kqor_malloc(4000), nullptr);  // past the maximum
    // SIZE_MAX would wrap to a small number if a header or rounding were added to it unchecked.
    // SIZE_MAX / 2 does not wrap that way but is still far past the maximum.
    EXPECT_EQ(kqor_malloc_node(SIZE_MAX, 0), nullptr);
    EXPECT_EQ(kqor_malloc_atomic_node(SIZE_MAX / 2, 0), nullptr);
    kqor_module_heap_get_stats(&st);
    EXPECT_EQ(st.failures, 3u);

    kqor_free(a, 4000);
    void *c = kqor_malloc(4000);  // room again
    EXPECT_NE(c, nullptr);
    // A size of 0 is accepted for a 4000-byte block, and in_use still returns to base, so the
    // accounting does not depend on the size the caller passes.
    kqor_free(b, 0);
    kqor_free(c, 0);
    kqor_free(nullptr, 0);
    kqor_module_heap_get_stats(&st);
    EXPECT_EQ(st.in_use, base);
    EXPECT_GE(st.peak, base + 8000);

    // Creation rejects an initial size above the maximum, and a maximum of zero, with -EINVAL.
    EXPECT_EQ(kqor_module_heap_create(10, 5), -22);
    EXPECT_EQ(kqor_module_heap_create(0, 0), -22);
    // The return value is the number of bytes still in use, here just what was held before the
    // test. Afterwards the limits read as the defaults again.
    EXPECT_EQ(kqor_module_heap_destroy(), base);
    kqor_module_heap_get_stats(&st);
    EXPECT_EQ(st.initial, QOR_HEAP_INITIAL_DEFAULT);
    EXPECT_EQ(st.max, QOR_HEAP_MAX_DEFAULT);
}

// Bus addresses come from a counter starting at 4 GiB and advance by the mapped size, so a test
// can predict them. Both hooks write last_size, so it reflects whichever ran last.
struct FakeIommu {
    int maps = 0, unmaps = 0, fail = 0;
    uint64_t next = 0x100000000ull;
    uint64_t last_unmap_bus = 0;
    size_t last_size = 0;
    void *last_dev = nullptr;
    static int map(void *ctx, void *dev, void *, size_t size, uint64_t *bus) {
        auto *f = static_cast<FakeIommu *>(ctx);
        // Refusing before anything is recorded leaves the counters, the next address and the
        // caller's bus value unchanged.
        if (f->fail) return -12;
        f->maps++;
        f->last_dev = dev;
        f->last_size = size;
        *bus = f->next;
        f->next += size;
        return 0;
    }
    static void unmap(void *ctx, void *, void *, size_t size, uint64_t bus) {
        auto *f = static_cast<FakeIommu *>(ctx);
        f->unmaps++;
        f->last_unmap_bus = bus;
        f->last_size = size;
    }
};

TEST(CoherentDma, DefaultAndInstalledHooks) {
    uint64_t pages0 = platform_pages_in_use();
    uint64_t bus = 0;
    auto *p = static_cast<uint8_t *>(kqor_dma_alloc_coherent(nullptr, 5000, &bus));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % KQOR_PAGE_SIZE, 0u);
    EXPECT_EQ(bus, (uint64_t)(uintptr_t)p);  // no hook: bus address is the address
    // 5000 bytes take two whole pages, so the zero check runs to 8192, past the requested length.
    for (int i = 0; i < 8192; i++) ASSERT_EQ(p[i], 0);
    kqor_dma_free_coherent(nullptr, 5000, p, &bus);
    EXPECT_EQ(platform_pages_in_use(), pages0);
    EXPECT_EQ(kqor_dma_alloc_coherent(nullptr, 0, &bus), nullptr);

    FakeIommu f;
    static const kqor_dma_coherent_ops ops = {FakeIommu::map, FakeIommu::unmap};
    kqor_dma_set_coherent_ops(&ops, &f);
    // Just the address of dev is used, as an opaque handle to compare, so it needs no value.
    int dev;
    p = static_cast<uint8_t *>(kqor_dma_alloc_coherent(&dev, 100, &bus));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bus, 0x100000000ull);
    EXPECT_EQ(f.last_dev, &dev);
    EXPECT_EQ(f.last_size, KQOR_PAGE_SIZE);
    kqor_dma_free_coherent(&dev, 100, p, &bus);
    EXPECT_EQ(f.unmaps, 1);
    EXPECT_EQ(f.last_unmap_bus, 0x100000000ull);

    f.fail = 1;  // the device side refuses: nothing is kept
    EXPECT_EQ(kqor_dma_alloc_coherent(&dev, 100, &bus), nullptr);
    EXPECT_EQ(platform_pages_in_use(), pages0);
    // The installed context points at the local f, so the hooks must be removed before this
    // function returns.
    kqor_dma_set_coherent_ops(nullptr, nullptr);
    EXPECT_EQ(kqor_dma_sync(nullptr, 0, 4096, 0), 0);
}

// The running value goes 100, 150, 30, 230, 0. The peak holds at 150 through the drop to 30, moves
// when 230 passes it, and stays there after everything is subtracted.
TEST(MemStat, AddSubAndPeak) {
    struct Step {
        int64_t delta;  // positive add, negative sub
        uint64_t current, peak;
    } steps[] = {{100, 100, 100}, {50, 150, 150}, {-120, 30, 150}, {200, 230, 230}, {-230, 0, 230}};
    qor_memstat st;
    qor_memstat_init(&st);
    for (auto s : steps) {
        if (s.delta >= 0)
            qor_memstat_add(&st, (uint64_t)s.delta);
        else
            qor_memstat_sub(&st, (uint64_t)-s.delta);
        EXPECT_EQ(qor_memstat_current(&st), s.current);
        EXPECT_EQ(qor_memstat_peak(&st), s.peak);
    }
    qor_memstat_add(nullptr, 10);  // no counter: nothing
    qor_memstat_sub(nullptr, 10);
    qor_memstat_destroy(&st);
}

}  // namespace
