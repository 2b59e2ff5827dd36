// Slab caches: geometry, reuse order, failures, and the guarantees that a
// free never loses an object and no page request sleeps under the cache lock.
#include "kernel/port/shim/kqor_slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "kernel/port/shim/kqor_mem.h"
#include "platform/atomic_check.h"
#include "platform/fault_point.h"
#include "platform/klog.h"
#include "platform/pages.h"

namespace {

bool logged(uint64_t mark, const std::string &line) {
    for (auto &l : platform_klog_lines_since(mark))
        if (l == line) return true;
    return false;
}

// Expected stride is the size rounded up to the alignment, with a minimum of 8, and count is how
// many strides fit in 4096 bytes. For example, 24 aligned to 64 gives stride 64 and 64 objects;
// 408 gives 10 objects with 16 bytes left over.
struct Geo {
    uint32_t size, align, stride, count;
} kGeometry[] = {
    {3960, 8, 3960, 1},
    {24, 64, 64, 64},
    {2048, 32, 2048, 2},   // device requests
    {408, 8, 408, 10},     // I/O contexts
    {4096, 0, 4096, 1},
    {100, 0, 100, 40},     // alignment below 2: packed at the size
    {100, 1, 100, 40},
    {24, 1, 24, 170},
    {4, 0, 8, 512},        // room for the free-list link
    {2, 4, 8, 512},
    {64, 4096, 4096, 1},
};

// The page address 0x7000 is a multiple of each nonzero alignment in the table, 4096 included,
// which is why the first object is expected at offset 0.
TEST(SlabGeometry, ObjectsPerPage) {
    for (auto g : kGeometry) {
        SCOPED_TRACE(testing::Message() << g.size << "/" << g.align);
        kqor_cache_geometry out;
        kqor_cache_geometry_of(g.size, g.align, 0x7000, &out);
        EXPECT_EQ(out.first, 0u);
        EXPECT_EQ(out.stride, g.stride);
        EXPECT_EQ(out.count, g.count);
    }
    // An alignment that does not divide the page skips to its first multiple.
    kqor_cache_geometry out;
    // 0x1000 is 4096, and the next multiple of 24 is 4104, so the first object sits at offset 8.
    // The stride is 100 rounded up to 120, and (4096 - 8) / 120 leaves room for 34 objects.
    kqor_cache_geometry_of(100, 24, 0x1000, &out);
    EXPECT_EQ(out.first, (0x1000 + 23) / 24 * 24 - 0x1000u);
    EXPECT_EQ(out.stride, 120u);
    EXPECT_EQ(out.count, (4096 - out.first) / 120);
}

// Each test must end with the page count it started from, so a cache left undestroyed, or a page
// lost on a failure path, fails here even if the test body passed.
class Slab : public ::testing::Test {
  protected:
    void SetUp() override { pages0 = g_pages_used; }
    void TearDown() override {
        platform_fault_disarm("pages.alloc");
        EXPECT_EQ(g_pages_used, pages0) << "pages not given back";
    }
    int64_t pages0 = 0;
};

// A fresh cache holds exactly one page's worth; every object is aligned and
// lies inside its page; the next allocation takes a second page.
TEST_F(Slab, FillsPagesByGeometry) {
    for (auto g : kGeometry) {
        SCOPED_TRACE(testing::Message() << g.size << "/" << g.align);
        kqor_cache c;
        ASSERT_EQ(__kqor_create_cache(&c, "geo", g.size, g.align), 0);
        std::set<uintptr_t> seen;
        for (uint32_t i = 0; i < g.count; i++) {
            auto p = (uintptr_t)kqor_cache_alloc(&c, 0);
            ASSERT_NE(p, 0u);
            if (g.align >= 2) {
                EXPECT_EQ(p % g.align, 0u);
            }
            EXPECT_LE(p % KQOR_PAGE_SIZE + g.size, KQOR_PAGE_SIZE);
            // Filling the full size matters: if strides overlapped, this would overwrite a
            // neighbour's free-list link and upset the allocations that follow.
            memset((void *)p, 0x5A, g.size);
            EXPECT_TRUE(seen.insert(p).second);
        }
        kqor_cache_stats st;
        kqor_cache_get_stats(&c, &st);
        EXPECT_EQ(st.data_pages, 1u);
        EXPECT_EQ(st.free_objects, 0u);
        ASSERT_NE(kqor_cache_alloc(&c, 1), nullptr);
        kqor_cache_get_stats(&c, &st);
        EXPECT_EQ(st.data_pages, 2u);
        // The second page adds g.count objects and one is handed out at once. For geometries with
        // a single object per page this is 0.
        EXPECT_EQ(st.free_objects, g.count - 1);
        // The objects are still held here. Destroying the cache gives back its pages regardless,
        // so pointers into it are dead from this point.
        kqor_cache_destroy(&c);
        EXPECT_EQ(c.ctl, nullptr);
    }
}

TEST_F(Slab, FreedObjectsComeBackLastInFirstOut) {
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "lifo", 408, 8), 0);
    void *a = kqor_cache_alloc(&c, 1), *b = kqor_cache_alloc(&c, 1), *d = kqor_cache_alloc(&c, 1);
    // The release order a, d, b differs from the allocation order a, b, d, so neither
    // first-in-first-out reuse nor allocation order could produce the expected b, d, a.
    kqor_cache_free(&c, a);
    kqor_cache_free(&c, d);
    kqor_cache_free(&c, b);
    EXPECT_EQ(kqor_cache_alloc(&c, 0), b);
    EXPECT_EQ(kqor_cache_alloc(&c, 0), d);
    EXPECT_EQ(kqor_cache_alloc(&c, 0), a);
    kqor_cache_destroy(&c);
}

TEST_F(Slab, CreationArgumentsAndFailures) {
    kqor_cache c;
    // The rejected values are an empty object, one a byte larger than a page, and an alignment
    // larger than a page.
    struct Bad {
        uint32_t size, align;
    } bad[] = {{0, 8}, {4097, 8}, {64, 8192}};
    for (auto b : bad) EXPECT_EQ(__kqor_create_cache(&c, "bad", b.size, b.align), -22) << b.size << "/" << b.align;
    EXPECT_EQ(__kqor_create_cache(nullptr, "x", 64, 8), -22);

    platform_fault_arm("pages.alloc", 0, 1, -ENOMEM);
    // A non-null junk value is planted so that the null check below proves a failed creation
    // clears the pointer, rather than finding it null already.
    c.ctl = reinterpret_cast<kqor_cache_ctl *>(1);
    EXPECT_EQ(__kqor_create_cache(&c, "nopage", 64, 8), -12);
    EXPECT_EQ(c.ctl, nullptr);
    platform_fault_disarm("pages.alloc");

    const char *longname = "a-cache-name-that-is-much-longer-than-thirty-nine";
    ASSERT_EQ(__kqor_create_cache(&c, longname, 64, 8), 0);
    // Long names are cut to 39 characters instead of being refused.
    EXPECT_EQ(std::string(c.name), std::string(longname).substr(0, 39));
    kqor_cache_destroy(&c);
}

TEST_F(Slab, AllocationFailuresAndUninitialisedHandles) {
    EXPECT_EQ(kqor_cache_alloc(nullptr, 1), nullptr);
    // A zeroed handle has a null control block, which is the state the uninitialized message
    // refers to and the one a destroyed cache returns to.
    kqor_cache none = {};
    uint64_t m = platform_klog_mark();
    EXPECT_EQ(kqor_cache_alloc(&none, 1), nullptr);
    EXPECT_TRUE(logged(m, "<6>qorinf kqor_cache_alloc() called with uninitialized cache."));
    kqor_cache_free(&none, &none);  // nothing
    kqor_cache_free(nullptr, &none);

    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "fail", 2048, 32), 0);
    // A page holds two objects of 2048 bytes, so these two calls empty the cache and the next
    // allocation has to request a page, where the armed fault is waiting.
    ASSERT_NE(kqor_cache_alloc(&c, 0), nullptr);
    ASSERT_NE(kqor_cache_alloc(&c, 0), nullptr);
    platform_fault_arm("pages.alloc", 0, 2, -ENOMEM);
    m = platform_klog_mark();
    EXPECT_EQ(kqor_cache_alloc(&c, 0), nullptr);
    EXPECT_TRUE(logged(m, "<3>qorerr pop_free_list() error from expand_free_list()!"));
    EXPECT_TRUE(logged(m, "<6>qorinf kqor_cache_alloc() pop_free_list() returned NULL."));
    platform_fault_disarm("pages.alloc");
    EXPECT_NE(kqor_cache_alloc(&c, 0), nullptr);  // recovers once pages come again
    kqor_cache_free(&c, nullptr);
    kqor_cache_destroy(&c);
}

TEST_F(Slab, DestroyLogsAndReturnsEveryPage) {
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "doomed", 24, 64), 0);
    // Enough pages that descriptor pages run out and a second one is cut.
    for (int i = 0; i < 64 * 200; i++) ASSERT_NE(kqor_cache_alloc(&c, 1), nullptr);
    kqor_cache_stats st;
    kqor_cache_get_stats(&c, &st);
    EXPECT_EQ(st.data_pages, 200u);
    EXPECT_EQ(st.entry_pages, 2u);
    // The 202 pages are the 200 data pages plus the 2 descriptor pages; nothing else in the cache
    // is charged to the counter.
    EXPECT_EQ(g_pages_used, pages0 + 202);
    uint64_t m = platform_klog_mark();
    kqor_cache_destroy(&c);
    EXPECT_EQ(platform_klog_lines_since(m), (std::vector<std::string>{"destroying cache doomed...", "cache destroyed"}));
    m = platform_klog_mark();
    // The second call finds the control block pointer cleared by the first, so it logs the opening
    // line and stops without returning pages twice. Comparing the full list of lines also shows
    // that nothing extra was logged.
    kqor_cache_destroy(&c);  // no control block any more
    EXPECT_EQ(platform_klog_lines_since(m), (std::vector<std::string>{"destroying cache doomed..."}));
}

// Freeing needs no memory: with every page request failing, all objects go
// back and come out again, without a new page.
TEST_F(Slab, FreeNeverLosesAnObject) {
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "keep", 24, 64), 0);
    std::vector<void *> objs;
    // Three pages of 64 objects are used up exactly, so no spare objects remain and the free count
    // after the releases must equal objs.size().
    for (int i = 0; i < 64 * 3; i++) objs.push_back(kqor_cache_alloc(&c, 1));
    int64_t used = g_pages_used;
    // The fault is armed once the objects are out, so it covers the releases and the second round
    // of allocations but not the setup.
    platform_fault_arm("pages.alloc", 0, PLATFORM_FAULT_FOREVER, -ENOMEM);
    for (void *o : objs) kqor_cache_free(&c, o);
    kqor_cache_stats st;
    kqor_cache_get_stats(&c, &st);
    EXPECT_EQ(st.free_objects, objs.size());
    std::vector<void *> again;
    for (size_t i = 0; i < objs.size(); i++) {
        void *o = kqor_cache_alloc(&c, 0);
        ASSERT_NE(o, nullptr) << i;
        again.push_back(o);
    }
    EXPECT_EQ(kqor_cache_alloc(&c, 0), nullptr);  // and then the cache is empty
    platform_fault_disarm("pages.alloc");
    EXPECT_EQ(g_pages_used, used);
    // Reuse is last in first out, so the second round arrives in a different order. Sorting both
    // lists lets one comparison catch a lost object as well as one handed out twice.
    std::sort(objs.begin(), objs.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(objs, again);
    kqor_cache_destroy(&c);
}

// Growing a cache requests data and descriptor pages; a waiting request must
// never be made while "kc~lck" is held.
TEST_F(Slab, NoWaitingPageRequestUnderTheCacheLock) {
    static std::vector<std::string> reports;
    reports.clear();
    auto old = platform_set_atomic_violation_handler(
        [](const char *what, const char *ctx) { reports.push_back(std::string(what) + " in " + ctx); });
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "sleepy", 2048, 32), 0);
    // At two objects per page this takes 400 data pages, enough to need a second descriptor page,
    // so both kinds of growth run while the handler is listening.
    for (int i = 0; i < 2 * 400; i++) ASSERT_NE(kqor_cache_alloc(&c, 1), nullptr);  // > 169 pages
    kqor_cache_stats st;
    kqor_cache_get_stats(&c, &st);
    EXPECT_GE(st.entry_pages, 2u);
    kqor_cache_destroy(&c);
    // The handler stays installed until the cache is destroyed, so teardown is watched too.
    platform_set_atomic_violation_handler(old);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(reports.empty()) << reports.front();
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(Slab, UseAfterFreeIsCaught) {
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "uaf", 64, 8), 0);
    // The volatile pointer keeps the compiler from dropping stores whose results are not read,
    // without which the bad write might not happen at all.
    auto *p = static_cast<volatile uint8_t *>(kqor_cache_alloc(&c, 1));
    p[63] = 1;
    kqor_cache_free(&c, (void *)p);
    // The write runs in a child process, so the parent's cache is untouched and can still be
    // destroyed normally.
    EXPECT_DEATH(p[40] = 1, "AddressSanitizer");
    kqor_cache_destroy(&c);
}
#endif

}  // namespace
