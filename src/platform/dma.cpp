/*
 * Gives host memory bus addresses from private address windows and lets device transfers reach
 * that memory only through a live mapping. Mapping calls put an entry into g_live, keyed by bus
 * address; unmapping moves its range to the bounded g_retired list, so a late access can be told
 * from one that was never mapped. Transfers look up the entry, check it and copy the bytes. One
 * mutex, g_mu, guards the tables and windows, and bus faults are raised only after it is released.
 */
#include "platform/dma.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/bus_fault.h"
#include "platform/pci.h"
#include "platform/pci_internal.h"

namespace {

constexpr uint64_t kPage = 4096;

struct Entry {
  // Keeps the offset of cpu within its page, so it need not be page aligned.
  uint64_t bus;
  size_t len;
  void *cpu;
  int dir;
  bool coherent;
  platform_pci_dev *dev;
  bool owned;  // coherent memory allocated here (freed with the entry)
};

struct Retired {
  uint64_t bus;
  size_t len;
  platform_pci_dev *dev;
};

// Address windows: below 4 GiB for 32-bit masks, high above.
struct Window {
  uint64_t base, limit, next;
};

std::mutex g_mu;
std::map<uint64_t, Entry> g_live;  // by bus address
std::deque<Retired> g_retired;     // recent unmaps, newest last
// Bounds the memory and the search time of the history. An address pushed out of it is reported as
// never mapped.
constexpr size_t kRetiredKeep = 8192;
// Neither window contains address 0, which lets alloc_range use 0 for failure.
Window g_low{0x10000000ull, 0xF0000000ull, 0x10000000ull};
Window g_high{1ull << 40, 1ull << 47, 1ull << 40};

const char *dir_name(int d) {
  switch (d) {
    case PLATFORM_DMA_BIDIRECTIONAL: return "bidirectional";
    case PLATFORM_DMA_TO_DEVICE: return "to-device";
    case PLATFORM_DMA_FROM_DEVICE: return "from-device";
  }
  return "?";
}

// Live entries never overlap each other, so two neighbours decide: the first at or after start,
// and the one before it. With 0x1800 bytes live at 0x10000000, a start of 0x10001000 collides,
// because the earlier entry ends at 0x10001800.
bool overlaps_live(uint64_t start, uint64_t len) {
  auto it = g_live.lower_bound(start);
  if (it != g_live.end() && it->first < start + len) return true;
  if (it != g_live.begin()) {
    --it;
    if (it->first + it->second.len > start) return true;
  }
  return false;
}

// Fresh page-granular range of `pages` pages plus a guard page; g_mu held.
uint64_t alloc_range(uint64_t mask, uint64_t pages) {
  // The high window is used only when the mask covers all of it, 47 bits or more; a 40-bit mask
  // still gets low addresses.
  Window &w = mask >= g_high.limit - 1 ? g_high : g_low;
  // The extra page is never part of a mapping, so a device running off the end hits an unmapped
  // address rather than the next buffer.
  uint64_t span = (pages + 1) * kPage;
  // The first pass goes from the current position to the limit, the second from the base. If
  // neither finds room the window is full.
  for (int tries = 0; tries < 2; tries++) {
    for (;;) {
      if (w.next + span > w.limit) break;
      uint64_t start = w.next;
      w.next += span;
      // next has already moved on, so a range still in use is simply stepped over.
      if (!overlaps_live(start, pages * kPage)) return start;
    }
    w.next = w.base;  // wrap: old addresses become reusable
  }
  return 0;
}

uint64_t map_locked(platform_pci_dev *dev, void *cpu, size_t len, int dir, bool coherent) {
  uintptr_t c = reinterpret_cast<uintptr_t>(cpu);
  uint64_t in_page = c % kPage;
  // Counts each page touched, not just the length: 512 bytes at page offset 3840 give (3840 + 512
  // + 4095) / 4096 = 2 pages.
  uint64_t pages = (in_page + len + kPage - 1) / kPage;
  uint64_t start = alloc_range(platform_pci_dma_mask(dev), pages);
  if (!start) return PLATFORM_DMA_ERROR_ADDR;
  uint64_t bus = start + in_page;
  g_live[bus] = Entry{bus, len, cpu, dir, coherent, dev, coherent};
  return bus;
}

void retire(const Entry &e) {
  g_retired.push_back(Retired{e.bus, e.len, e.dev});
  if (g_retired.size() > kRetiredKeep) g_retired.pop_front();
}

// The live entry holding `bus`, or null; g_mu held.
const Entry *holding(uint64_t bus) {
  // Steps back from the first entry above bus to the last one starting at or below it, so the
  // subtraction cannot wrap. An address in the middle of a mapping is found as well.
  auto it = g_live.upper_bound(bus);
  if (it == g_live.begin()) return nullptr;
  --it;
  if (bus - it->first < it->second.len) return &it->second;
  return nullptr;
}

bool was_retired(platform_pci_dev *dev, uint64_t bus) {
  for (auto it = g_retired.rbegin(); it != g_retired.rend(); ++it)
    if (it->dev == dev && bus >= it->bus && bus - it->bus < it->len) return true;
  return false;
}

// Checks a device transfer; returns the host address or null after a fault.
// g_mu held; faults are reported after unlocking by the caller.
struct Verdict {
  // Null means the transfer was refused, and kind and report then say why.
  char *host = nullptr;
  platform_bus_fault_kind kind = PLATFORM_FAULT_DMA_UNMAPPED;
  char report[256] = {};
};

// The tests run in a fixed order (bus mastering, mapping, bounds, direction) and the first that
// fails is the one reported. The bounds test needs the offset within the entry, so the lookup must
// come before it.
Verdict check(platform_pci_dev *dev, uint64_t bus, size_t len, bool device_reads) {
  Verdict v;
  const char *what = device_reads ? "read from host" : "write to host";
  if (!platform_pci_is_master(dev)) {
    v.kind = PLATFORM_FAULT_DMA_MASTER;
    snprintf(v.report, sizeof v.report, "%s: DMA %s at %#llx while bus mastering is off",
             platform_pci_name(dev), what, (unsigned long long)bus);
    return v;
  }
  const Entry *e = holding(bus);
  // A mapping of another device counts as no mapping at all.
  if (!e || e->dev != dev) {
    bool stale = was_retired(dev, bus);
    v.kind = stale ? PLATFORM_FAULT_DMA_STALE : PLATFORM_FAULT_DMA_UNMAPPED;
    snprintf(v.report, sizeof v.report, "%s: DMA %s of %zu bytes at %#llx: %s", platform_pci_name(dev), what,
             len, (unsigned long long)bus, stale ? "address was unmapped already" : "address was never mapped");
    return v;
  }
  uint64_t off = bus - e->bus;
  // Compares with the room left instead of adding, so a huge len cannot overflow. At offset 4000
  // of a 4096-byte mapping 96 bytes are left, and a transfer of 100 is reported as 4 bytes past.
  if (len > e->len - off) {
    v.kind = PLATFORM_FAULT_DMA_BOUNDS;
    snprintf(v.report, sizeof v.report,
             "%s: DMA %s of %zu bytes at %#llx runs %llu bytes past its mapping of %zu bytes at %#llx",
             platform_pci_name(dev), what, len, (unsigned long long)bus,
             (unsigned long long)(len - (e->len - off)), e->len, (unsigned long long)e->bus);
    return v;
  }
  int need = device_reads ? PLATFORM_DMA_TO_DEVICE : PLATFORM_DMA_FROM_DEVICE;
  if (e->dir != PLATFORM_DMA_BIDIRECTIONAL && e->dir != need) {
    v.kind = PLATFORM_FAULT_DMA_DIRECTION;
    snprintf(v.report, sizeof v.report, "%s: DMA %s at %#llx into a mapping made %s", platform_pci_name(dev),
             what, (unsigned long long)bus, dir_name(e->dir));
    return v;
  }
  v.host = static_cast<char *>(e->cpu) + off;
  return v;
}

}  // namespace

uint64_t platform_dma_map(platform_pci_dev *dev, void *cpu, size_t len, int direction) {
  if (!dev || !cpu || !len || direction < 0 || direction > 2) return PLATFORM_DMA_ERROR_ADDR;
  std::lock_guard<std::mutex> g(g_mu);
  return map_locked(dev, cpu, len, direction, false);
}

int platform_dma_mapping_error(uint64_t bus) { return bus == PLATFORM_DMA_ERROR_ADDR || bus == 0; }

// Removes a mapping only if the start address, length, direction and device all match the map call
// and it is not coherent. On a mismatch the mapping stays live and a fault is raised.
void platform_dma_unmap(platform_pci_dev *dev, uint64_t bus, size_t len, int direction) {
  char report[256];
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_live.find(bus);
    if (it != g_live.end() && it->second.dev == dev && !it->second.coherent && it->second.len == len &&
        it->second.dir == direction) {
      // Takes a reference into the map node, so it must run before the erase.
      retire(it->second);
      g_live.erase(it);
      return;
    }
    if (it == g_live.end() || it->second.dev != dev)
      snprintf(report, sizeof report, "%s: unmap of %#llx (%zu bytes): %s", dev ? platform_pci_name(dev) : "?",
               (unsigned long long)bus, len,
               was_retired(dev, bus) ? "unmapped already" : "no mapping starts there");
    else
      snprintf(report, sizeof report, "%s: unmap of %#llx as %zu bytes %s, mapped as %zu bytes %s%s",
               platform_pci_name(dev), (unsigned long long)bus, len, dir_name(direction), it->second.len,
               dir_name(it->second.dir), it->second.coherent ? " (coherent)" : "");
  }
  platform_bus_fault(PLATFORM_FAULT_DMA_UNMAP, "%s", report);
}

void *platform_dma_alloc_coherent(platform_pci_dev *dev, size_t size, uint64_t *bus) {
  if (!dev || !size || !bus) return nullptr;
  // The memory is rounded up to whole pages, 5000 bytes becoming 8192, but the mapping keeps the
  // asked size, so a device access beyond byte 5000 is still out of bounds.
  size_t rounded = (size + kPage - 1) / kPage * kPage;
  void *p = nullptr;
  if (posix_memalign(&p, kPage, rounded)) return nullptr;
  memset(p, 0, rounded);
  std::lock_guard<std::mutex> g(g_mu);
  uint64_t b = map_locked(dev, p, size, PLATFORM_DMA_BIDIRECTIONAL, true);
  if (b == PLATFORM_DMA_ERROR_ADDR) {
    free(p);
    return nullptr;
  }
  *bus = b;
  return p;
}

void platform_dma_free_coherent(platform_pci_dev *dev, size_t size, void *cpu, uint64_t bus) {
  if (!cpu) return;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_live.find(bus);
    // The owned flag keeps memory passed to platform_dma_map_coherent from being freed here. If
    // anything differs, the memory stays allocated and mapped.
    if (it != g_live.end() && it->second.coherent && it->second.owned && it->second.dev == dev &&
        it->second.cpu == cpu && it->second.len == size) {
      retire(it->second);
      g_live.erase(it);
      free(cpu);
      return;
    }
  }
  platform_bus_fault(PLATFORM_FAULT_DMA_UNMAP, "%s: coherent free of %p (%zu bytes) at %#llx matches no allocation",
                     dev ? platform_pci_name(dev) : "?", cpu, size, (unsigned long long)bus);
}

int platform_dma_map_coherent(platform_pci_dev *dev, void *cpu, size_t size, uint64_t *bus) {
  if (!dev || !cpu || !size || !bus) return -EINVAL;
  std::lock_guard<std::mutex> g(g_mu);
  uint64_t b = map_locked(dev, cpu, size, PLATFORM_DMA_BIDIRECTIONAL, true);
  if (b == PLATFORM_DMA_ERROR_ADDR) return -ENOMEM;
  // map_locked marks coherent entries as owned. This is cleared under the same lock, before
  // platform_dma_forget_device could see the entry and free the caller's memory.
  g_live[b].owned = false;
  *bus = b;
  return 0;
}

void platform_dma_unmap_coherent(platform_pci_dev *dev, void *cpu, size_t size, uint64_t bus) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_live.find(bus);
    if (it != g_live.end() && it->second.coherent && !it->second.owned && it->second.dev == dev &&
        it->second.cpu == cpu && it->second.len == size) {
      retire(it->second);
      g_live.erase(it);
      return;
    }
  }
  platform_bus_fault(PLATFORM_FAULT_DMA_UNMAP, "%s: coherent unmap of %p (%zu bytes) at %#llx matches no mapping",
                     dev ? platform_pci_name(dev) : "?", cpu, size, (unsigned long long)bus);
}

// A quiet lookup: it tests neither bus mastering nor direction and raises no fault. The pointer is
// good only while the mapping lives, as the lock is gone on return.
void *platform_dma_bus_to_virt(platform_pci_dev *dev, uint64_t bus, size_t len) {
  std::lock_guard<std::mutex> g(g_mu);
  const Entry *e = holding(bus);
  if (!e || e->dev != dev || len > e->len - (bus - e->bus)) return nullptr;
  return static_cast<char *>(e->cpu) + (bus - e->bus);
}

int platform_dma_from_host(platform_pci_dev *dev, uint64_t bus, void *dst, size_t len) {
  // An empty transfer succeeds before any check, even at an unmapped address.
  if (!len) return 0;
  Verdict v;
  {
    std::lock_guard<std::mutex> g(g_mu);
    v = check(dev, bus, len, true);
    if (v.host) {
      // Copied with g_mu held, so the mapping cannot be removed, nor its coherent memory freed,
      // halfway through.
      memcpy(dst, v.host, len);
      return 0;
    }
  }
  platform_bus_fault(v.kind, "%s", v.report);
  return -EFAULT;
}

int platform_dma_to_host(platform_pci_dev *dev, uint64_t bus, const void *src, size_t len) {
  if (!len) return 0;
  Verdict v;
  {
    std::lock_guard<std::mutex> g(g_mu);
    v = check(dev, bus, len, false);
    if (v.host) {
      memcpy(v.host, src, len);
      return 0;
    }
  }
  platform_bus_fault(v.kind, "%s", v.report);
  return -EFAULT;
}

size_t platform_dma_live_mappings(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (auto &kv : g_live)
    if (kv.second.dev == dev && !kv.second.coherent) n++;
  return n;
}

size_t platform_dma_live_coherent(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (auto &kv : g_live)
    if (kv.second.dev == dev && kv.second.coherent) n++;
  return n;
}

// Drops whatever the device still has mapped and answers how many entries that was. Memory
// allocated here is freed; memory supplied by callers is left alone.
int platform_dma_forget_device(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  int n = 0;
  for (auto it = g_live.begin(); it != g_live.end();) {
    if (it->second.dev == dev) {
      if (it->second.owned) free(it->second.cpu);
      it = g_live.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  // Clears the pointer in the history, or a later device created at the same address would have
  // its faults reported as stale.
  for (auto &r : g_retired)
    if (r.dev == dev) r.dev = nullptr;
  return n;
}

// Maps all entries or none: 0 means failure. An entry with a null address or zero length fails the
// whole list.
int platform_dma_map_sg(platform_pci_dev *dev, platform_sg_entry *sg, int count, int direction) {
  for (int i = 0; i < count; i++) {
    uint64_t b = platform_dma_map(dev, sg[i].addr, sg[i].length, direction);
    if (platform_dma_mapping_error(b)) {
      // Passes i, not count: just the entries before the failed one have been mapped.
      platform_dma_unmap_sg(dev, sg, i, direction);
      return 0;
    }
    sg[i].dma_address = b;
    sg[i].dma_length = sg[i].length;
  }
  return count;
}

void platform_dma_unmap_sg(platform_pci_dev *dev, platform_sg_entry *sg, int count, int direction) {
  for (int i = 0; i < count; i++) {
    // Address 0 marks an entry as not mapped. Both fields are cleared afterwards, so unmapping the
    // same list twice raises no fault.
    if (sg[i].dma_address) platform_dma_unmap(dev, sg[i].dma_address, sg[i].dma_length, direction);
    sg[i].dma_address = 0;
    sg[i].dma_length = 0;
  }
}
