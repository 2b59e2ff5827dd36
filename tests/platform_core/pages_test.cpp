// Page allocations: alignment, zero fill, accounting, injected failures,
// and address-space regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/pages.h"

TEST(Pages, AlignedZeroedAndCounted) {
  uint64_t before = platform_pages_in_use();
  for (size_t count : {1, 3, 16}) {
    auto *p = static_cast<unsigned char *>(platform_pages_alloc(count));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PLATFORM_PAGE_SIZE, 0u);
    for (size_t i = 0; i < count * PLATFORM_PAGE_SIZE; i++) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(platform_pages_in_use(), before + count);
    memset(p, 0xAB, count * PLATFORM_PAGE_SIZE);
    platform_pages_free(p, count);
    EXPECT_EQ(platform_pages_in_use(), before);
  }
  EXPECT_EQ(platform_pages_alloc(0), nullptr);
  EXPECT_EQ(platform_pages_alloc(SIZE_MAX), nullptr);
}

TEST(Pages, InjectedFailuresThenRecovery) {
  platform_pages_fail_next(2);
  EXPECT_EQ(platform_pages_alloc(1), nullptr);
  EXPECT_EQ(platform_vm_reserve(1 << 20), nullptr);
  void *p = platform_pages_alloc(1);
  EXPECT_NE(p, nullptr);
  platform_pages_free(p, 1);
}

TEST(Pages, LargeRegionTouchedSparsely) {
  const size_t bytes = 252UL << 20;
  uint64_t before = platform_vm_reserved_bytes();
  auto *r = static_cast<unsigned char *>(platform_vm_reserve(bytes));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(platform_vm_reserved_bytes(), before + bytes);
  r[0] = 1;
  r[bytes - 1] = 2;
  EXPECT_EQ(r[bytes / 2], 0);
  platform_vm_release(r, bytes);
  EXPECT_EQ(platform_vm_reserved_bytes(), before);
}
