// Page allocations: alignment, zero fill, accounting, injected failures,
// and address-space regions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fault_point.h"
#include "platform/pages.h"

TEST(Pages, AlignedZeroedAndCounted) {
  uint64_t before = platform_pages_in_use();
  for (size_t count : {1, 3, 16}) {
    auto *p = static_cast<unsigned char *>(platform_pages_alloc(count));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PLATFORM_PAGE_SIZE, 0u);
    for (size_t i = 0; i < count * PLATFORM_PAGE_SIZE; i++) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(platform_pages_in_use(), before + count);
    // Leaves the pages dirty before they are freed, so that if a later round is given them again,
    // the zero check shows whether they were cleared.
    memset(p, 0xAB, count * PLATFORM_PAGE_SIZE);
    platform_pages_free(p, count);
    EXPECT_EQ(platform_pages_in_use(), before);
  }
  EXPECT_EQ(platform_pages_alloc(0), nullptr);
  // SIZE_MAX pages cannot be expressed in bytes, as the product overflows size_t. The request must
  // fail and not wrap round to a small size.
  EXPECT_EQ(platform_pages_alloc(SIZE_MAX), nullptr);
}

// Each request kind has its own fault point: the armed requests of one kind
// fail, the other kind is untouched, and requests succeed again afterwards.
TEST(Pages, FaultPointsFailTheArmedRequestsThenRecover) {
  // Pairs each fault point with a request that passes through it and the matching release. The
  // lambdas capture nothing, so they convert to plain function pointers, and the sizes in take and
  // give must agree.
  struct Kind {
    const char *point;
    void *(*take)();
    void (*give)(void *);
  } const kinds[] = {
      {"pages.alloc", [] { return platform_pages_alloc(1); }, [](void *p) { platform_pages_free(p, 1); }},
      {"pages.reserve", [] { return platform_vm_reserve(1 << 20); }, [](void *p) { platform_vm_release(p, 1 << 20); }},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.point);
    const Kind &other = &k == &kinds[0] ? kinds[1] : kinds[0];
    // Skip one, then fail two: the first request succeeds, the second and third return null, and
    // the fourth succeeds again. The request of the other kind in between must not use up any of
    // these.
    ASSERT_EQ(platform_fault_arm(k.point, 1, 2, -ENOMEM), 0);
    void *first = k.take();  // skipped
    EXPECT_NE(first, nullptr);
    void *o = other.take();
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(k.take(), nullptr);
    EXPECT_EQ(k.take(), nullptr);
    void *again = k.take();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(platform_fault_fired(k.point), 2u);
    platform_fault_disarm(k.point);
    k.give(first);
    k.give(again);
    other.give(o);
  }
}

TEST(Pages, LargeRegionTouchedSparsely) {
  const size_t bytes = 252UL << 20;
  uint64_t before = platform_vm_reserved_bytes();
  auto *r = static_cast<unsigned char *>(platform_vm_reserve(bytes));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(platform_vm_reserved_bytes(), before + bytes);
  // Writing the first and last bytes shows that both ends of the 264241152-byte region are usable.
  // The untouched middle must read as zero.
  r[0] = 1;
  r[bytes - 1] = 2;
  EXPECT_EQ(r[bytes / 2], 0);
  platform_vm_release(r, bytes);
  EXPECT_EQ(platform_vm_reserved_bytes(), before);
}
