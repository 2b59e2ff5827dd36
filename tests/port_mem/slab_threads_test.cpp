// Slab caches and usage counters under concurrent threads: no object is
// ever handed to two holders at once, none is lost, counters balance.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_slab.h"

namespace {

struct Obj {
    uint64_t link_room;      // a free object's first bytes carry the cache's link
    std::atomic<int> owner;  // 0 while free (as far as the test knows)
    uint8_t pad[116];
};

TEST(SlabThreads, ObjectsHaveOneHolderAtATime) {
    kqor_cache c;
    ASSERT_EQ(__kqor_create_cache(&c, "threads", sizeof(Obj), 64), 0);
    qor_memstat st;
    qor_memstat_init(&st);
    constexpr int kThreads = 8, kSteps = 20000;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 1; t <= kThreads; t++) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<Obj *> mine;
            for (int i = 0; i < kSteps; i++) {
                if (mine.empty() || rng() % 100 < 55) {
                    auto *o = static_cast<Obj *>(kqor_cache_alloc(&c, (int)(rng() % 2)));
                    if (!o) continue;
                    int expect = 0;
                    // Objects come out uncleared; the test clears its mark on free.
                    if (!o->owner.compare_exchange_strong(expect, t)) failures++;
                    qor_memstat_add(&st, sizeof(Obj));
                    mine.push_back(o);
                } else {
                    size_t k = rng() % mine.size();
                    Obj *o = mine[k];
                    mine[k] = mine.back();
                    mine.pop_back();
                    if (o->owner.load() != t) failures++;
                    o->owner.store(0);
                    qor_memstat_sub(&st, sizeof(Obj));
                    kqor_cache_free(&c, o);
                }
                (void)qor_memstat_current(&st);  // lock-free readers race with writers
            }
            for (Obj *o : mine) {
                o->owner.store(0);
                qor_memstat_sub(&st, sizeof(Obj));
                kqor_cache_free(&c, o);
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qor_memstat_current(&st), 0u);
    EXPECT_GT(qor_memstat_peak(&st), 0u);
    kqor_cache_stats s;
    kqor_cache_get_stats(&c, &s);
    kqor_cache_geometry g;
    kqor_cache_geometry_of(sizeof(Obj), 64, 0, &g);
    EXPECT_EQ(s.free_objects, s.data_pages * g.count);
    qor_memstat_destroy(&st);
    kqor_cache_destroy(&c);
}

}  // namespace
