// Page allocations and address-space regions.
//
// Requests of up to kSmallPages pages are carved from chunks of 2 MiB, each
// aligned to 2 MiB and marked for transparent huge pages: metadata pages that
// are visited at random then share a few TLB entries instead of taking one
// each. A chunk serves one size class (1, 2, 4, 8 or 16 pages); a request is
// rounded up to its class. Each chunk keeps a bitmap of its slots; chunks
// with a free slot sit on their class's list. A chunk whose slots are all
// free is unmapped, except one per class kept back so that a workload going
// back and forth across a chunk boundary does not map and unmap each time.
// Slots of a fresh mapping are zero already; reused ones are cleared.
// Freeing finds the chunk through a two-level table indexed by the address's
// chunk number, so any address can be asked about; addresses not in a chunk
// came from the general allocator. A free that does not match an allocation
// (unknown slot, wrong count, twice) aborts with a message.
//
// Built with AddressSanitizer, every request goes to the general allocator
// instead: its red zones and quarantine then keep finding overruns between
// neighbouring pages and uses after free, which slots handed out again at
// once from a chunk would hide. The chunk code is compiled there all the
// same.
#include "platform/pages.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fault_point.h"

#if defined(__SANITIZE_ADDRESS__)
#define PAGES_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGES_UNDER_ASAN 1
#endif
#endif
#ifndef PAGES_UNDER_ASAN
#define PAGES_UNDER_ASAN 0
#endif

namespace {
std::atomic<uint64_t> g_pages{0};
std::atomic<uint64_t> g_vm_bytes{0};

constexpr bool kChunked = !PAGES_UNDER_ASAN;
constexpr unsigned kChunkShift = 21;
constexpr size_t kChunkBytes = size_t{1} << kChunkShift;
constexpr unsigned kChunkPages = kChunkBytes >> PLATFORM_PAGE_SHIFT;  // 512
constexpr int kClasses = 5;                                           // 1, 2, 4, 8, 16 pages
constexpr size_t kSmallPages = size_t{1} << (kClasses - 1);
constexpr unsigned kMapWords = kChunkPages / 64;

struct chunk {
  uintptr_t base;
  int cls;             // slot size is 1 << cls pages
  unsigned slots;      // kChunkPages >> cls
  unsigned used;       // slots handed out
  unsigned untouched;  // slots from here on were never handed out
  uint64_t map[kMapWords];  // bit set: slot in use
  chunk *prev, *next;       // list of chunks of the class with a free slot
  bool listed;
};

// Chunk lookup by address: chunk number = address >> kChunkShift, split into
// a top index and a leaf index over 48-bit addresses.
constexpr unsigned kAddrBits = 48;
constexpr unsigned kLeafBits = 14;
constexpr unsigned kTopBits = kAddrBits - kChunkShift - kLeafBits;  // 13
struct leaf {
  std::atomic<chunk *> slot[size_t{1} << kLeafBits];
};

struct pool {
  std::mutex mu;
  chunk *list[kClasses];
  int spare[kClasses];  // chunks of the class with no slot in use
  std::atomic<leaf *> top[size_t{1} << kTopBits];
};

// Never destroyed: pages may be freed by other objects' destructors at exit.
pool &the_pool() {
  static pool *p = new pool();
  return *p;
}

int class_of(size_t count) {
  int c = 0;
  while ((size_t{1} << c) < count) c++;
  return c;
}

bool chunk_index(uintptr_t addr, size_t *top, size_t *leaf_i) {
  if (addr >> kAddrBits) return false;
  uintptr_t n = addr >> kChunkShift;
  *top = n >> kLeafBits;
  *leaf_i = n & ((uintptr_t{1} << kLeafBits) - 1);
  return true;
}

chunk *chunk_find(pool &p, uintptr_t addr) {
  size_t t, l;
  if (!chunk_index(addr, &t, &l)) return nullptr;
  leaf *lf = p.top[t].load(std::memory_order_acquire);
  return lf ? lf->slot[l].load(std::memory_order_acquire) : nullptr;
}

// Caller holds p.mu.
bool chunk_register(pool &p, chunk *c) {
  size_t t, l;
  if (!chunk_index(c->base, &t, &l)) return false;
  leaf *lf = p.top[t].load(std::memory_order_relaxed);
  if (!lf) {
    lf = static_cast<leaf *>(calloc(1, sizeof(leaf)));
    if (!lf) return false;
    p.top[t].store(lf, std::memory_order_release);
  }
  lf->slot[l].store(c, std::memory_order_release);
  return true;
}

void chunk_unregister(pool &p, chunk *c) {
  size_t t, l;
  if (chunk_index(c->base, &t, &l)) p.top[t].load(std::memory_order_relaxed)->slot[l].store(nullptr);
}

void list_push_front(pool &p, chunk *c) {
  c->prev = nullptr;
  c->next = p.list[c->cls];
  if (c->next) c->next->prev = c;
  p.list[c->cls] = c;
  c->listed = true;
}

void list_push_back(pool &p, chunk *c) {
  c->next = nullptr;
  c->prev = nullptr;
  chunk **at = &p.list[c->cls];
  while (*at) {
    c->prev = *at;
    at = &(*at)->next;
  }
  *at = c;
  c->listed = true;
}

void list_remove(pool &p, chunk *c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    p.list[c->cls] = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  c->listed = false;
}

// Maps a 2 MiB-aligned chunk; caller holds p.mu.
chunk *chunk_create(pool &p, int cls) {
  chunk *c = static_cast<chunk *>(calloc(1, sizeof(chunk)));
  if (!c) return nullptr;
  void *raw = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    free(c);
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t base = (start + kChunkBytes - 1) & ~(uintptr_t)(kChunkBytes - 1);
  if (base > start) munmap(raw, base - start);
  uintptr_t end = start + 2 * kChunkBytes;
  if (end > base + kChunkBytes) munmap(reinterpret_cast<void *>(base + kChunkBytes), end - (base + kChunkBytes));
  madvise(reinterpret_cast<void *>(base), kChunkBytes, MADV_HUGEPAGE);  // a hint; fine to be refused
  c->base = base;
  c->cls = cls;
  c->slots = kChunkPages >> cls;
  if (!chunk_register(p, c)) {
    munmap(reinterpret_cast<void *>(base), kChunkBytes);
    free(c);
    return nullptr;
  }
  list_push_front(p, c);
  p.spare[cls]++;
  return c;
}

void chunk_destroy(pool &p, chunk *c) {
  if (c->listed) list_remove(p, c);
  chunk_unregister(p, c);
  munmap(reinterpret_cast<void *>(c->base), kChunkBytes);
  free(c);
}

// Answers the slot's address and whether it is still zero from the mapping.
void *chunk_take(pool &p, chunk *c, bool *fresh) {
  unsigned words = (c->slots + 63) / 64;
  for (unsigned w = 0; w < words; w++) {
    uint64_t inverse = ~c->map[w];
    if (c->slots - w * 64 < 64) inverse &= (uint64_t{1} << (c->slots - w * 64)) - 1;
    if (!inverse) continue;
    unsigned slot = w * 64 + (unsigned)__builtin_ctzll(inverse);
    c->map[w] |= uint64_t{1} << (slot % 64);
    if (c->used++ == 0) p.spare[c->cls]--;
    if (c->used == c->slots) list_remove(p, c);
    *fresh = slot >= c->untouched;
    if (*fresh) c->untouched = slot + 1;
    return reinterpret_cast<void *>(c->base + ((uintptr_t)slot << (c->cls + PLATFORM_PAGE_SHIFT)));
  }
  return nullptr;  // not reached: listed chunks have a free slot
}

[[noreturn]] void bad_free(void *addr, size_t count, const char *why) {
  fprintf(stderr, "BUG: platform_pages_free(%p, %zu): %s\n", addr, count, why);
  fflush(stderr);
  abort();
}

void *small_alloc(size_t count) {
  pool &p = the_pool();
  int cls = class_of(count);
  void *addr;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> g(p.mu);
    chunk *c = p.list[cls];
    if (!c) c = chunk_create(p, cls);
    if (!c) return nullptr;
    addr = chunk_take(p, c, &fresh);
  }
  if (!addr) return nullptr;
  if (!fresh) memset(addr, 0, count << PLATFORM_PAGE_SHIFT);
  return addr;
}

// Answers false when `addr` is not in a chunk.
bool small_free(void *addr, size_t count) {
  pool &p = the_pool();
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  chunk *c = chunk_find(p, a);
  if (!c) return false;
  std::lock_guard<std::mutex> g(p.mu);
  if (count > kSmallPages || class_of(count) != c->cls) bad_free(addr, count, "count does not match the allocation");
  uintptr_t off = a - c->base;
  if (off & ((uintptr_t{1} << (c->cls + PLATFORM_PAGE_SHIFT)) - 1)) bad_free(addr, count, "not the start of an allocation");
  unsigned slot = (unsigned)(off >> (c->cls + PLATFORM_PAGE_SHIFT));
  uint64_t bit = uint64_t{1} << (slot % 64);
  if (!(c->map[slot / 64] & bit)) bad_free(addr, count, "pages not allocated (freed twice?)");
  c->map[slot / 64] &= ~bit;
  bool was_full = c->used == c->slots;
  c->used--;
  if (c->used == 0) {
    if (p.spare[c->cls] > 0) {
      chunk_destroy(p, c);
      return true;
    }
    p.spare[c->cls]++;
    if (c->listed) list_remove(p, c);
    list_push_back(p, c);  // partly used chunks are filled first
  } else if (was_full) {
    list_push_front(p, c);
  }
  return true;
}

}  // namespace

void *platform_pages_alloc(size_t count) {
  if (count == 0 || count > (SIZE_MAX >> PLATFORM_PAGE_SHIFT)) return nullptr;
  if (platform_fault_check("pages.alloc")) return nullptr;
  void *p = nullptr;
  size_t bytes = count << PLATFORM_PAGE_SHIFT;
  if (kChunked && count <= kSmallPages) {
    p = small_alloc(count);
    if (!p) return nullptr;
  } else {
    if (posix_memalign(&p, PLATFORM_PAGE_SIZE, bytes) != 0) return nullptr;
    memset(p, 0, bytes);
  }
  g_pages.fetch_add(count);
  return p;
}

void platform_pages_free(void *addr, size_t count) {
  if (!addr) return;
  if (!kChunked || !small_free(addr, count)) free(addr);
  g_pages.fetch_sub(count);
}

uint64_t platform_pages_in_use(void) { return g_pages.load(); }

void *platform_vm_reserve(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (platform_fault_check("pages.reserve")) return nullptr;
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
