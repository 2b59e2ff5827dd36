// Page allocations and address-space regions.
#include "platform/pages.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<uint64_t> g_pages{0};
std::atomic<uint64_t> g_vm_bytes{0};
std::atomic<int> g_fail{0};

bool take_failure() {
  int n = g_fail.load();
  while (n > 0) {
    if (g_fail.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

void *platform_pages_alloc(size_t count) {
  if (count == 0 || count > (SIZE_MAX >> PLATFORM_PAGE_SHIFT)) return nullptr;
  if (take_failure()) return nullptr;
  void *p = nullptr;
  size_t bytes = count << PLATFORM_PAGE_SHIFT;
  if (posix_memalign(&p, PLATFORM_PAGE_SIZE, bytes) != 0) return nullptr;
  memset(p, 0, bytes);
  g_pages.fetch_add(count);
  return p;
}

void platform_pages_free(void *addr, size_t count) {
  if (!addr) return;
  free(addr);
  g_pages.fetch_sub(count);
}

uint64_t platform_pages_in_use(void) { return g_pages.load(); }

void *platform_vm_reserve(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (take_failure()) return nullptr;
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_vm_bytes.fetch_add(bytes);
  return p;
}

void platform_vm_release(void *addr, size_t bytes) {
  if (!addr) return;
  munmap(addr, bytes);
  g_vm_bytes.fetch_sub(bytes);
}

uint64_t platform_vm_reserved_bytes(void) { return g_vm_bytes.load(); }

void platform_pages_fail_next(int count) { g_fail.store(count < 0 ? 0 : count); }
