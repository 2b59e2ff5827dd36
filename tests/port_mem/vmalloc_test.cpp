// The large-allocation heap: regions, their limits and failures, and block
// traffic against a model.
#include "kernel/port/shim/vmalloc_esx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_mempool.h"
#include "platform/klog.h"
#include "platform/pages.h"

namespace {

// The cast comes first so that the product is formed in 64 bits. At 252 MiB a region is 64512
// pages, which makes 264241152 bytes.
constexpr uint64_t kRegion = (uint64_t)QOR_VM_REGION_PAGES * 4096;

std::vector<std::string> since(uint64_t mark) { return platform_klog_lines_since(mark); }

// Compares whole lines, level prefix and numbers included, so "<3>" in place of "<6>" is no match.
// The order of the lines plays no part.
bool has(const std::vector<std::string> &lines, const std::string &l) {
    for (auto &x : lines)
        if (x == l) return true;
    return false;
}

// Gives each test a freshly started heap and checks afterwards that the address space reserved for
// it has been handed back.
class VmHeap : public ::testing::Test {
  protected:
    void SetUp() override {
        iqor_cleanup_memory();
        // Read between cleanup and start. Read after the start, it would include the first region,
        // and the comparison in TearDown would fail.
        vm0 = platform_vm_reserved_bytes();
        // Set before the start, so that the message about the first region falls after the mark.
        mark = platform_klog_mark();
        ASSERT_EQ(iqor_init_memory(), 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so a limit set by a test is lifted here
        // however that test ended.
        kqor_mempool_set_limit(QOR_VM_POOL_NAME, -1);
        iqor_cleanup_memory();
        EXPECT_EQ(platform_vm_reserved_bytes(), vm0);
    }
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    kqor_vmalloc_stats stats() {
        kqor_vmalloc_stats st;
        EXPECT_EQ(kqor_vmalloc_get_stats(&st), 0);
        return st;
    }
    uint64_t vm0 = 0, mark = 0;
};

TEST_F(VmHeap, StartsWithOneRegion) {
    auto st = stats();
    EXPECT_EQ(st.regions, 1u);
    EXPECT_EQ(st.pool_reserved_pages, QOR_VM_REGION_PAGES);
    // The pool counts the whole region as used before a test has asked for a block. How much is
    // handed out shows in bytes_in_use and blocks instead.
    EXPECT_EQ(st.pool_used_pages, QOR_VM_REGION_PAGES);
    EXPECT_TRUE(has(since(mark), "<6>qorinf Successfully created new heap of 252 MB."));
    // Starting again keeps what exists.
    EXPECT_EQ(iqor_init_memory(), 0);
    EXPECT_EQ(stats().regions, 1u);
}

// Region rules: a request larger than what remains opens a new region of
// 252 MiB; one larger than a whole region fails without opening one; a
// region that cannot be reserved gives NULL and the heap goes on serving.
TEST_F(VmHeap, RegionGrowthLimitsAndExhaustion) {
    auto *a = static_cast<uint8_t *>(kqor_vmalloc(200u << 20));
    ASSERT_NE(a, nullptr);
    a[0] = 1;
    // Touching the first and the last byte shows that both ends of the block are backed by memory.
    a[(200u << 20) - 1] = 2;
    EXPECT_EQ(stats().regions, 1u);

    // At most 52 of the first region's 252 MiB remain, so 100 MiB needs a second region.
    auto *b = static_cast<uint8_t *>(kqor_vmalloc(100u << 20));
    ASSERT_NE(b, nullptr);
    auto st = stats();
    EXPECT_EQ(st.regions, 2u);
    EXPECT_EQ(st.pool_reserved_pages, 2 * QOR_VM_REGION_PAGES);
    // The blocks are disjoint if either one ends at or before the start of the other.
    EXPECT_TRUE(b + (100u << 20) <= a || a + (200u << 20) <= b);

    // Exactly one region's size already fails, so the largest block is smaller than kRegion.
    EXPECT_EQ(kqor_vmalloc(kRegion), nullptr);
    EXPECT_EQ(kqor_vmalloc(kRegion + 1), nullptr);
    // Rounding this size up or adding a header would wrap to a small number. It has to fail, not
    // return a tiny block.
    EXPECT_EQ(kqor_vmalloc(SIZE_MAX), nullptr);
    EXPECT_EQ(stats().regions, 2u);

    // The machine will not reserve a third region.
    kqor_mempool_set_limit(QOR_VM_POOL_NAME, 2 * QOR_VM_REGION_PAGES);
    uint64_t m = platform_klog_mark();
    // At most 52 and 152 MiB remain in the two regions, so this request needs a third.
    EXPECT_EQ(kqor_vmalloc(200u << 20), nullptr);
    auto lines = since(m);
    EXPECT_TRUE(has(lines, "<3>qorerr Error -12 in mod mem pool size."));
    EXPECT_TRUE(has(lines, "<3>qorerr Error -1 in expand pool."));
    st = stats();
    EXPECT_EQ(st.regions, 2u);
    EXPECT_EQ(st.pool_reserved_pages, 2 * QOR_VM_REGION_PAGES);
    void *small = kqor_vmalloc(4096);  // what remains still serves
    EXPECT_NE(small, nullptr);

    kqor_vfree(a, 0);
    kqor_vfree(b, 0);
    kqor_vfree(small, 0);
    st = stats();
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.blocks, 0u);
}

TEST_F(VmHeap, FirstRegionFailureFailsTheStart) {
    // SetUp has already started the heap, and starting again keeps what exists. Without this
    // cleanup the start below would succeed without reserving a region.
    iqor_cleanup_memory();
    kqor_mempool_set_limit(QOR_VM_POOL_NAME, 0);
    uint64_t m = platform_klog_mark();
    EXPECT_EQ(iqor_init_memory(), -1);
    auto lines = since(m);
    for (const char *want : {"<3>qorerr Error -12 in create VM pool", "<3>qorerr Error -1 in expand pool.",
                             "<3>qorerr Unable to create VM pool.", "<3>qorerr Failure -1 from init_vmalloc()."})
        EXPECT_TRUE(has(lines, want)) << want;
    EXPECT_EQ(kqor_vmalloc(100), nullptr);
    kqor_mempool_set_limit(QOR_VM_POOL_NAME, -1);
    // The failed start leaves nothing behind that blocks a later one.
    EXPECT_EQ(iqor_init_memory(), 0);
}

TEST_F(VmHeap, BreakRules) {
    uint64_t m = platform_klog_mark();
    // An increment of 0 asks for the current break without moving it.
    void *top = iqor_more_core(0);
    EXPECT_NE(top, (void *)-1);
    EXPECT_EQ(iqor_more_core(-4096), (void *)-1);
    EXPECT_TRUE(has(since(m), "<3>qorerr Cannot handle trim to morecore."));
    // The refused trim has left the break where it was.
    EXPECT_EQ(iqor_more_core(0), top);
    EXPECT_EQ(iqor_more_core((intptr_t)kRegion + 16), (void *)-1);
    EXPECT_EQ(stats().regions, 1u);
}

TEST_F(VmHeap, ForeignFreeIsReportedNotFollowed) {
    int x;
    uint64_t m = platform_klog_mark();
    kqor_vfree(&x, sizeof(x));
    EXPECT_EQ(platform_klog_count_since(m, "which is no block of the heap"), 1u);
    void *p = kqor_vmalloc(64);
    kqor_vfree(p, 64);
    // A new mark, so that the count below covers only the second free.
    m = platform_klog_mark();
    kqor_vfree(p, 64);  // twice
    EXPECT_EQ(platform_klog_count_since(m, "which is no block of the heap"), 1u);
    kqor_vfree(nullptr, 0);
    EXPECT_EQ(stats().blocks, 0u);
}

TEST_F(VmHeap, RandomTrafficAgainstModel) {
    // The fixed seed repeats the same sequence of sizes and choices on each run with the same
    // library.
    std::mt19937 rng(7);
    std::map<uint8_t *, std::pair<size_t, uint8_t>> live;
    for (int step = 0; step < 6000; step++) {
        // With 55 allocations to 45 frees in a hundred steps the set of live blocks tends to grow,
        // so later steps work on a fuller heap.
        if (live.empty() || rng() % 100 < 55) {
            size_t n = rng() % 4 == 0 ? rng() % (4u << 20) : rng() % 5000;
            auto *p = static_cast<uint8_t *>(kqor_vmalloc(n));
            ASSERT_NE(p, nullptr) << n;
            ASSERT_EQ((uintptr_t)p % 16, 0u);
            // The map is ordered by address, so comparing the new block with its two neighbours is
            // enough to rule out overlap with any live block.
            auto it = live.lower_bound(p);
            if (it != live.end()) {
                // A size of 0 counts as one byte, so even empty blocks must have addresses of
                // their own.
                ASSERT_GE((size_t)(it->first - p), std::max<size_t>(n, 1));
            }
            if (it != live.begin()) {
                auto pr = std::prev(it);
                ASSERT_LE(pr->first + std::max<size_t>(pr->second.first, 1), p);
            }
            uint8_t tag = (uint8_t)rng();
            size_t fill = n < 8192 ? n : 8192;  // large blocks: ends only
            memset(p, tag, fill);
            // n is above 8192 here, so p + n - 64 stays inside the block.
            if (n > fill) memset(p + n - 64, tag, 64);
            live[p] = {n, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            auto [p, v] = *it;
            size_t fill = v.first < 8192 ? v.first : 8192;
            // Samples one byte in 61; a block of 5000 bytes gets 82 checks, at offsets 0 to 4941.
            for (size_t i = 0; i < fill; i += 61) ASSERT_EQ(p[i], v.second);
            if (v.first > fill) {
                ASSERT_EQ(p[v.first - 1], v.second);
            }
            kqor_vfree(p, v.first);
            live.erase(it);
        }
    }
    auto st = stats();
    EXPECT_EQ(st.blocks, live.size());
    for (auto &[p, v] : live) kqor_vfree(p, v.first);
    st = stats();
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.blocks, 0u);
}

}  // namespace
