/*
 * Turns register accesses on token addresses into calls to the model of the device behind them.
 * Mapping a range takes a device reference and reserves address space, and records both in a table
 * sorted by start address; unmapping removes the entry first, then gives both back. An access is
 * checked for width and alignment, looked up in that table and passed on as device, BAR and
 * offset. Accesses hold the table's lock shared, so they can run side by side, while mapping and
 * unmapping take it exclusively.
 */
#include "platform/mmio.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/bus_fault.h"
#include "platform/pci.h"
#include "platform/pci_internal.h"

namespace {

struct Mapping {
  uintptr_t start;      // token address of bus_addr
  size_t len;           // bytes mapped
  void *reserved;       // inaccessible pages backing the token
  size_t reserved_len;
  platform_pci_dev *dev;
  int bar;
  uint64_t bar_offset;  // offset of `start` inside the BAR
};

std::shared_mutex g_mu;
std::map<uintptr_t, Mapping> g_maps;  // by start

// The mapping holding [a, a + width), or null; g_mu held.
const Mapping *lookup(uintptr_t a, size_t width) {
  // upper_bound gives the first mapping that starts after `a`, so the one before it is the only
  // candidate.
  auto it = g_maps.upper_bound(a);
  if (it == g_maps.begin()) return nullptr;
  --it;
  const Mapping &m = it->second;
  // Compares against the bytes left instead of adding, so nothing can wrap. With len 0x100, an
  // 8-byte access at offset 0xFC has 4 bytes left and is turned down.
  if (a < m.start || a - m.start >= m.len || width > m.len - (a - m.start)) return nullptr;
  return &m;
}

bool width_ok(uintptr_t a, unsigned width) {
  return (width == 1 || width == 2 || width == 4 || width == 8) && a % width == 0;
}

uint64_t do_read(const volatile void *addr, unsigned width) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  // Width 8 is split off because shifting a 64-bit value by 64 is undefined. Width 2 gives 0xFFFF,
  // used both as the failure answer and to cut the model's value to size.
  uint64_t ones = width == 8 ? ~0ull : ((1ull << (8 * width)) - 1);
  std::shared_lock<std::shared_mutex> g(g_mu);
  const Mapping *m = width_ok(a, width) ? lookup(a, width) : nullptr;
  if (!m) {
    // The lock is dropped before reporting, so the fault report runs without g_mu held.
    g.unlock();
    platform_bus_fault(PLATFORM_FAULT_MMIO, "register read of %u bytes at %p outside every mapping or misaligned",
                       width, addr);
    return ones;
  }
  uint64_t v = ones;
  // g_mu stays held, shared, during the model call, so the mapping and its device reference cannot
  // go away in the middle of an access.
  if (!platform_pci_internal::model_mmio_read(m->dev, m->bar, m->bar_offset + (a - m->start), width, &v)) {
    g.unlock();
    platform_bus_fault(PLATFORM_FAULT_MMIO, "register read at %p of a device that left its bus", addr);
    return ones;
  }
  return v & ones;
}

void do_write(uint64_t value, volatile void *addr, unsigned width) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  std::shared_lock<std::shared_mutex> g(g_mu);
  const Mapping *m = width_ok(a, width) ? lookup(a, width) : nullptr;
  if (!m) {
    g.unlock();
    platform_bus_fault(PLATFORM_FAULT_MMIO, "register write of %u bytes at %p outside every mapping or misaligned",
                       width, addr);
    return;
  }
  if (!platform_pci_internal::model_mmio_write(m->dev, m->bar, m->bar_offset + (a - m->start), width, value)) {
    g.unlock();
    platform_bus_fault(PLATFORM_FAULT_MMIO, "register write at %p of a device that left its bus", addr);
  }
}

}  // namespace

void *platform_ioremap(uint64_t bus_addr, size_t len) {
  if (!len) return nullptr;
  int bar = -1;
  platform_pci_dev *dev = platform_pci_internal::device_of_range(bus_addr, len, &bar);
  if (!dev) return nullptr;
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t in_page = size_t(bus_addr % page);
  // Rounds up to whole pages, counting the lead-in. With 4096-byte pages, in_page 0xF00 and len
  // 0x200 need 0x1100 bytes, so two pages.
  size_t rlen = (in_page + len + page - 1) / page * page;
  void *r = mmap(nullptr, rlen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) {
    platform_pci_dev_put(dev);
    return nullptr;
  }
  Mapping m;
  // Keeps the bus address's position within its page, so an aligned register also has an aligned
  // token.
  m.start = reinterpret_cast<uintptr_t>(r) + in_page;
  m.len = len;
  m.reserved = r;
  m.reserved_len = rlen;
  m.dev = dev;  // the mapping keeps the reference
  m.bar = bar;
  m.bar_offset = bus_addr - platform_pci_resource_start(dev, bar);
  std::unique_lock<std::shared_mutex> g(g_mu);
  g_maps[m.start] = m;
  return reinterpret_cast<void *>(m.start);
}

void platform_iounmap(void *addr) {
  if (!addr) return;
  Mapping m;
  {
    std::unique_lock<std::shared_mutex> g(g_mu);
    auto it = g_maps.find(reinterpret_cast<uintptr_t>(addr));
    if (it == g_maps.end()) {
      g.unlock();
      platform_bus_fault(PLATFORM_FAULT_MMIO, "iounmap(%p): not the start of a register mapping", addr);
      return;
    }
    m = it->second;
    g_maps.erase(it);
  }
  // Runs after the erase: once the pages are gone, mmap may hand the same address to a new
  // mapping, whose entry must not meet the old one.
  munmap(m.reserved, m.reserved_len);
  platform_pci_dev_put(m.dev);
}

int platform_mmio_check(const volatile void *addr, unsigned width) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (!width_ok(a, width)) return -EINVAL;
  std::shared_lock<std::shared_mutex> g(g_mu);
  const Mapping *m = lookup(a, width);
  // The answer holds only for the moment of the call, as the lock is released on return.
  if (!m || !platform_pci_internal::device_present(m->dev)) return -EINVAL;
  return 0;
}

int platform_mmio_mapping(const volatile void *addr, void **start, size_t *len) {
  std::shared_lock<std::shared_mutex> g(g_mu);
  // Width 1 makes this accept any byte inside a mapping, aligned or not.
  const Mapping *m = lookup(reinterpret_cast<uintptr_t>(addr), 1);
  if (!m) return -EINVAL;
  if (start) *start = reinterpret_cast<void *>(m->start);
  if (len) *len = m->len;
  return 0;
}

int platform_mmio_mappings_of(platform_pci_dev *dev) {
  std::shared_lock<std::shared_mutex> g(g_mu);
  int n = 0;
  for (auto &kv : g_maps)
    if (kv.second.dev == dev) n++;
  return n;
}

uint8_t platform_mmio_read8(const volatile void *addr) { return uint8_t(do_read(addr, 1)); }
uint16_t platform_mmio_read16(const volatile void *addr) { return uint16_t(do_read(addr, 2)); }
uint32_t platform_mmio_read32(const volatile void *addr) { return uint32_t(do_read(addr, 4)); }
uint64_t platform_mmio_read64(const volatile void *addr) { return do_read(addr, 8); }
void platform_mmio_write8(uint8_t value, volatile void *addr) { do_write(value, addr, 1); }
void platform_mmio_write16(uint16_t value, volatile void *addr) { do_write(value, addr, 2); }
void platform_mmio_write32(uint32_t value, volatile void *addr) { do_write(value, addr, 4); }
void platform_mmio_write64(uint64_t value, volatile void *addr) { do_write(value, addr, 8); }
