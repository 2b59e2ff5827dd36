/*
 * Keeps a registry of model PCI functions on numbered buses, binds drivers to them by id table,
 * and turns driver calls into reads and writes of each model's configuration space and BARs.
 * Adding a device reads its identity, assigns BAR addresses, inserts it in bus order and offers it
 * to the registered drivers; removing it runs the same path backwards, unbinding first and
 * detaching the model last. g_probe_mu is held across whole probe, remove and bus changes, while
 * g_mu is taken inside it for short looks at the shared lists and bindings, and is dropped before
 * driver callbacks run. Each access to an attached model holds that device's model_mu, so removal
 * waits for accesses in flight before the model is let go.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/bus_fault.h"
#include "platform/irq.h"
#include "platform/pci.h"
#include "platform/pci_internal.h"
#include "platform/pci_model.h"

// A root bus has number 0 and neither parent nor self. A secondary bus points at its bridge
// through self until that bridge is removed; the record itself is not freed then.
struct platform_pci_bus {
  int domain = 0;
  int number = 0;
  platform_pci_bus *parent = nullptr;
  platform_pci_dev *self = nullptr;
};

// Identity, name and BAR ranges are filled in before the device enters g_devices and stay fixed
// afterwards, so they are read without a lock. The atomics are flags and counts that interrupt and
// driver paths read without g_mu.
struct platform_pci_dev {
  platform_pci_bus *bus = nullptr;
  unsigned devfn = 0;
  int slot_number = 0;
  char name[16] = {};
  uint16_t vendor = 0, device = 0, subvendor = 0, subdevice = 0;
  // A start of 0 marks an absent BAR, which works because addresses are handed out from g_next_bar
  // and so are not 0. The end is inclusive.
  uint64_t bar_start[PLATFORM_PCI_NUM_BARS] = {};
  uint64_t bar_end[PLATFORM_PCI_NUM_BARS] = {};
  platform_pci_bus *secondary = nullptr;  // bridges only
  int irq = -1;
  uint64_t order = 0;  // position in bus order

  // The model; null once the device left its bus. Accesses hold model_mu shared.
  std::shared_mutex model_mu;
  platform::PciFunction *model = nullptr;

  std::atomic<int> refs{1};  // the bus holds one
  std::atomic<bool> present{true};
  // Software copies of model state: msi follows the enable bit of the MSI capability, and
  // intx_disabled follows bit 0x400 of the command register. gate() reads these instead of going
  // to the model.
  std::atomic<bool> msi{false};
  std::atomic<bool> intx_disabled{false};
  std::atomic<bool> master{false};
  // Count of enables not yet undone, not a flag: the decode bit changes only on the steps from 0
  // to 1 and from 1 to 0.
  std::atomic<int> enabled{0};
  std::atomic<uint64_t> dma_mask{0xFFFFFFFFull};
  std::atomic<bool> disconnected{false};

  // Guarded by g_mu.
  std::string regions_owner;
  bool regions_claimed = false;
  bool no_probe = false;  // unbound on purpose: not probed again
  void *drvdata = nullptr;
  platform_pci_driver *driver = nullptr;
  // Value of g_bind_seq at binding time; a higher number means bound later, which gives
  // unregistering its order.
  uint64_t bind_seq = 0;
};

namespace {

std::mutex g_mu;        // topology, drivers, bindings
// Taken before g_mu wherever both are needed; the reverse order could deadlock.
std::mutex g_probe_mu;  // serialises probe, remove and bus changes
std::vector<platform_pci_dev *> g_devices;  // live devices in bus order
std::vector<platform_pci_driver *> g_drivers;
// Never destroyed: buses stay reachable until the process ends.
std::map<int, platform_pci_bus *> &g_roots = *new std::map<int, platform_pci_bus *>;
// Every bus ever created: a bus may be referenced after its bridge left.
std::vector<platform_pci_bus *> &g_all_buses = *new std::vector<platform_pci_bus *>;
std::map<int, int> g_next_bus;  // per domain
// Next free bus address. It only moves up, so the ranges of removed devices and the gaps left by
// alignment are not handed out again.
uint64_t g_next_bar = 0xC0000000ull;
uint64_t g_bind_seq = 0;

void dev_free(platform_pci_dev *dev) { delete dev; }

// The wanted ids are 32 bits wide and the device's 16, so the ANY value cannot collide with a real
// id: a table entry of 0xFFFF matches only a device reading 0xFFFF.
bool id_matches(const platform_pci_device_id &id, platform_pci_dev *d) {
  auto m = [](uint32_t want, uint16_t have) { return want == PLATFORM_PCI_ANY_ID || want == have; };
  return m(id.vendor, d->vendor) && m(id.device, d->device) && m(id.subvendor, d->subvendor) &&
         m(id.subdevice, d->subdevice);
}

// Answers the first matching entry, so specific entries belong before wildcard ones. Only an entry
// with all four ids zero ends the table; without it the walk runs past the array.
const platform_pci_device_id *match(platform_pci_driver *drv, platform_pci_dev *d) {
  for (const platform_pci_device_id *id = drv->id_table; id; id++) {
    if (!id->vendor && !id->device && !id->subvendor && !id->subdevice) break;
    if (id_matches(*id, d)) return id;
  }
  return nullptr;
}

// Probes `dev` with `drv`; g_probe_mu held, g_mu not held.
void try_probe(platform_pci_driver *drv, platform_pci_dev *dev) {
  const platform_pci_device_id *id = match(drv, dev);
  if (!id) return;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (dev->driver || !dev->present || dev->no_probe) return;
  }
  // Called without g_mu because probe may use functions such as platform_pci_set_drvdata, which
  // lock it and would deadlock. The binding cannot change meanwhile, since g_probe_mu is held.
  int rc = drv->probe(dev, id);
  std::lock_guard<std::mutex> g(g_mu);
  if (rc == 0) {
    dev->driver = drv;
    dev->bind_seq = ++g_bind_seq;
  } else {
    // A failed probe may have stored its data already; clearing it keeps the next driver from
    // seeing a stale pointer.
    dev->drvdata = nullptr;
  }
}

// Calls remove of the bound driver; g_probe_mu held.
void unbind(platform_pci_dev *dev) {
  platform_pci_driver *drv;
  {
    std::lock_guard<std::mutex> g(g_mu);
    drv = dev->driver;
  }
  if (!drv) return;
  // The binding and drvdata are cleared only after remove returns, so the driver can still fetch
  // its data while tearing down.
  if (drv->remove) drv->remove(dev);
  std::lock_guard<std::mutex> g(g_mu);
  dev->driver = nullptr;
  dev->drvdata = nullptr;
}

// Answers all ones with ok false once the model is gone, as a read from an absent PCI function
// does. The flag is needed because all ones can also be a genuine value.
uint32_t model_config_read(platform_pci_dev *dev, uint32_t off, unsigned w, bool *ok) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  if (!dev->model) {
    *ok = false;
    return 0xFFFFFFFFu;
  }
  *ok = true;
  return dev->model->config_read(off, w);
}

// Tells the interrupt line whether the device may deliver. The INTx disable bit does not apply to
// MSI, so with MSI on a present device passes even when intx_disabled is set.
int gate(void *ctx) {
  auto *dev = static_cast<platform_pci_dev *>(ctx);
  return dev->present && (dev->msi || !dev->intx_disabled);
}

bool config_access_ok(platform_pci_dev *dev, uint32_t offset, unsigned width) {
  if (width != 1 && width != 2 && width != 4) return false;
  if (offset % width) return false;
  uint32_t size;
  {
    std::shared_lock<std::shared_mutex> g(dev->model_mu);
    if (!dev->model) return false;
    size = dev->model->config_size();
  }
  // Comparing with size - offset avoids an overflow of offset + width. With a size of 256, offset
  // 252 and width 4 pass (4 <= 4), while offset 256 already fails the first test.
  return offset < size && width <= size - offset;
}

// Reloads intx_disabled from the command register at offset 4. If the model is gone the old value
// stays.
void refresh_command(platform_pci_dev *dev) {
  bool ok;
  uint32_t cmd = model_config_read(dev, 4, 2, &ok);
  if (ok) dev->intx_disabled = (cmd & 0x400) != 0;
}

void set_command_bits(platform_pci_dev *dev, uint16_t set, uint16_t clear) {
  // Exclusive, unlike plain accesses, because the read and the write must be one step: a
  // configuration write between them would be lost. The callers change only memory decode (2) and
  // bus mastering (4), so intx_disabled needs no refresh here.
  std::unique_lock<std::shared_mutex> g(dev->model_mu);
  if (!dev->model) return;
  uint32_t cmd = dev->model->config_read(4, 2);
  dev->model->config_write(4, 2, (cmd | set) & ~uint32_t(clear));
}

// Finds the offset of the MSI capability, or 0. Status bit 0x10 says whether a capability list
// exists at all; the list starts at the pointer in 0x34, and each entry holds its id followed by
// the offset of the next.
uint32_t msi_cap(platform_pci_dev *dev) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  if (!dev->model) return 0;
  if (!(dev->model->config_read(6, 2) & 0x10)) return 0;
  uint32_t p = dev->model->config_read(0x34, 1) & 0xFC;
  // Capabilities lie above the 64-byte header, so a pointer below 0x40 ends the list. The step
  // limit stops a list that loops: 192 bytes hold at most 48 four-byte entries.
  for (int steps = 0; p >= 0x40 && steps < 48; steps++) {
    if ((dev->model->config_read(p, 1) & 0xFF) == 0x05) return p;
    p = dev->model->config_read(p + 1, 1) & 0xFC;
  }
  return 0;
}

// Builds a device without publishing it; the caller inserts it afterwards. Answers null for bad
// arguments or when the bus already has a device at this devfn. The caller holds g_probe_mu, so no
// other add can take the position between this check and the insertion.
platform_pci_dev *add_common(platform_pci_bus *bus, unsigned devfn, platform::PciFunction *model,
                             int slot_number) {
  if (!bus || !model || devfn > 0xFF) return nullptr;
  auto *dev = new platform_pci_dev;
  dev->bus = bus;
  dev->devfn = devfn;
  dev->model = model;
  // Slot numbers must fit the one-byte field of the routing table, so anything outside 1..255
  // becomes 0, meaning no slot.
  dev->slot_number = (slot_number > 0 && slot_number < 256) ? slot_number : 0;
  dev->vendor = uint16_t(model->config_read(0, 2));
  dev->device = uint16_t(model->config_read(2, 2));
  // The mask drops the multi-function flag. Only header type 0 keeps subsystem ids at 0x2C and
  // 0x2E; for bridges those bytes mean something else, so their subsystem ids stay 0.
  uint8_t header = uint8_t(model->config_read(0x0E, 1)) & 0x7F;
  if (header == 0) {
    dev->subvendor = uint16_t(model->config_read(0x2C, 2));
    dev->subdevice = uint16_t(model->config_read(0x2E, 2));
  }
  snprintf(dev->name, sizeof dev->name, "%04x:%02x:%02x.%x", unsigned(bus->domain) & 0xFFFF,
           unsigned(bus->number) & 0xFF, devfn >> 3, devfn & 7);
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (platform_pci_dev *o : g_devices)
      if (o->bus == bus && o->devfn == devfn) {
        delete dev;
        return nullptr;
      }
    for (int b = 0; b < PLATFORM_PCI_NUM_BARS; b++) {
      uint64_t sz = model->bar_size(b);
      if (!sz) continue;
      if (sz < 4096 || (sz & (sz - 1))) {
        fprintf(stderr, "platform pci: %s BAR %d size %#llx is not a power of two >= 4 KiB\n",
                dev->name, b, (unsigned long long)sz);
        abort();
      }
      // Rounds up to a multiple of the size, which the mask can do only for powers of two. With
      // g_next_bar at 0xC0001000 and a size of 0x4000 the start is 0xC0004000, the end 0xC0007FFF
      // and the next free address 0xC0008000.
      uint64_t start = (g_next_bar + sz - 1) & ~(sz - 1);
      if (start + sz > 0x100000000ull) {
        fprintf(stderr, "platform pci: out of 32-bit memory space for BARs\n");
        abort();
      }
      g_next_bar = start + sz;
      dev->bar_start[b] = start;
      dev->bar_end[b] = start + sz - 1;
    }
  }
  for (int b = 0; b < PLATFORM_PCI_NUM_BARS; b++)
    if (dev->bar_start[b]) model->set_bar_address(b, dev->bar_start[b]);
  // Done before the line is created because gate() depends on intx_disabled.
  refresh_command(dev);
  dev->irq = platform_irq_line_create(dev->name, gate, dev);
  return dev;
}

void insert_device(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  // Domain, bus and devfn packed so that comparing numbers gives bus order: domain 1, bus 2, devfn
  // 0x18 becomes 0x10218. The list must stay sorted by this key for the binary search here and the
  // iteration in platform_pci_get_device.
  dev->order = (uint64_t(dev->bus->domain & 0xFFFF) << 16) | (uint64_t(dev->bus->number) << 8) |
               dev->devfn;
  auto pos = std::upper_bound(g_devices.begin(), g_devices.end(), dev,
                              [](platform_pci_dev *a, platform_pci_dev *b) { return a->order < b->order; });
  g_devices.insert(pos, dev);
}

// Offers the device to the drivers in registration order until one binds. It works on a copy of
// the list so that g_mu is free during probe; g_probe_mu keeps drivers from leaving meanwhile.
void probe_new(platform_pci_dev *dev) {
  std::vector<platform_pci_driver *> drivers;
  {
    std::lock_guard<std::mutex> g(g_mu);
    drivers = g_drivers;
  }
  for (platform_pci_driver *drv : drivers) {
    try_probe(drv, dev);
    std::lock_guard<std::mutex> g(g_mu);
    if (dev->driver) break;
  }
}

// Takes a device off its bus, with g_probe_mu held. Devices behind a bridge go first, last in bus
// order first, while the bridge above them is still attached. The driver's remove runs before the
// model is detached, so it can still reach the hardware.
void remove_locked(platform_pci_dev *dev) {
  if (dev->secondary) {
    std::vector<platform_pci_dev *> behind;
    {
      std::lock_guard<std::mutex> g(g_mu);
      for (platform_pci_dev *o : g_devices)
        if (o->bus == dev->secondary) behind.push_back(o);
    }
    for (auto it = behind.rbegin(); it != behind.rend(); ++it) remove_locked(*it);
  }
  unbind(dev);
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), dev), g_devices.end());
    dev->present = false;
  }
  {
    // The exclusive lock waits for accesses in flight; later ones find a null model. It is
    // released before detached() so that the callback does not run under model_mu.
    std::unique_lock<std::shared_mutex> g(dev->model_mu);
    platform::PciFunction *m = dev->model;
    dev->model = nullptr;
    g.unlock();
    if (m) m->detached();
  }
  platform_irq_line_destroy(dev->irq);
  int left = platform_dma_forget_device(dev);
  if (left)
    platform_bus_fault(PLATFORM_FAULT_DMA_UNMAP, "%s left its bus with %d DMA mapping(s) still live",
                       dev->name, left);
  if (dev->secondary) {
    // The bus record stays allocated: devices behind it may still be referenced.
    dev->secondary->self = nullptr;
  }
  // Drops the reference the bus held, which frees the device unless someone else holds one; dev
  // must not be used after this.
  platform_pci_dev_put(dev);
}

}  // namespace

// ---- internal ----
namespace platform_pci_internal {

// The shared lock is held through the model call, so the model cannot be detached halfway. Answers
// false, leaving value alone, when the device has left.
bool model_mmio_read(platform_pci_dev *dev, int bar, uint64_t offset, unsigned width, uint64_t *value) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  if (!dev->model) return false;
  *value = dev->model->mmio_read(bar, offset, width);
  return true;
}

bool model_mmio_write(platform_pci_dev *dev, int bar, uint64_t offset, unsigned width, uint64_t value) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  if (!dev->model) return false;
  dev->model->mmio_write(bar, offset, width, value);
  return true;
}

int bar_of_range(platform_pci_dev *dev, uint64_t start, uint64_t len) {
  for (int b = 0; b < PLATFORM_PCI_NUM_BARS; b++) {
    if (!dev->bar_start[b]) continue;
    // The whole range must lie inside one BAR. For a BAR at 0xC0000000..0xC0000FFF, start
    // 0xC0000FFC fits with length 4 but not with 8. The last test refuses lengths that wrap around
    // 64 bits and would otherwise seem to end early.
    if (start >= dev->bar_start[b] && len && start + len - 1 <= dev->bar_end[b] && start + len > start)
      return b;
  }
  return -1;
}

// Takes a reference on the device it answers, under g_mu so that removal cannot free it first; the
// caller must drop it. bar is written only on success.
platform_pci_dev *device_of_range(uint64_t start, uint64_t len, int *bar) {
  std::lock_guard<std::mutex> g(g_mu);
  for (platform_pci_dev *d : g_devices) {
    int b = bar_of_range(d, start, len);
    if (b >= 0) {
      d->refs++;
      *bar = b;
      return d;
    }
  }
  return nullptr;
}

bool device_present(platform_pci_dev *dev) { return dev->present; }

}  // namespace platform_pci_internal

// ---- model side ----
platform_pci_bus *platform_pci_root_bus(int domain) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_roots.find(domain);
  if (it != g_roots.end()) return it->second;
  auto *b = new platform_pci_bus;
  b->domain = domain;
  b->number = 0;
  g_roots[domain] = b;
  g_all_buses.push_back(b);
  g_next_bus[domain] = 1;
  return b;
}

platform_pci_dev *platform_pci_add_device(platform_pci_bus *bus, unsigned devfn,
                                          platform::PciFunction *model, int slot_number) {
  std::lock_guard<std::mutex> p(g_probe_mu);
  platform_pci_dev *dev = add_common(bus, devfn, model, slot_number);
  if (!dev) return nullptr;
  // The device is in the list and its model told of it before any driver is probed, so a probe
  // finds a complete device. The pointer returned carries no reference of its own.
  insert_device(dev);
  model->attached(dev);
  probe_new(dev);
  return dev;
}

void platform_pci_unbind_device(platform_pci_dev *dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> p(g_probe_mu);
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Set before unbinding and not cleared again here, so drivers registered later pass this
    // device over too.
    dev->no_probe = true;
  }
  unbind(dev);
}

platform_pci_bus *platform_pci_add_bridge(platform_pci_bus *bus, unsigned devfn,
                                          platform::PciFunction *model, int slot_number) {
  std::lock_guard<std::mutex> p(g_probe_mu);
  platform_pci_dev *dev = add_common(bus, devfn, model, slot_number);
  if (!dev) return nullptr;
  auto *sec = new platform_pci_bus;
  sec->domain = bus->domain;
  sec->parent = bus;
  sec->self = dev;
  {
    std::lock_guard<std::mutex> g(g_mu);
    int &next = g_next_bus[bus->domain];
    if (next < 1) next = 1;
    sec->number = next++ & 0xFF;
    g_all_buses.push_back(sec);
  }
  dev->secondary = sec;
  // Bridge register 0x18 holds the primary, secondary and subordinate bus numbers from the low
  // byte up. A bridge on bus 0 with secondary bus 1 gets 0x00010100. It is written before probing
  // so that drivers see the numbers.
  model->config_write(0x18, 4, uint32_t(bus->number & 0xFF) | (uint32_t(sec->number) << 8) |
                                   (uint32_t(sec->number) << 16));
  insert_device(dev);
  model->attached(dev);
  probe_new(dev);
  return sec;
}

void platform_pci_remove_device(platform_pci_dev *dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> p(g_probe_mu);
  // Checked under g_probe_mu, so of two concurrent removals only one does the work. The second
  // caller needs a reference of its own for dev to be valid here.
  if (!dev->present) return;
  remove_locked(dev);
}

platform::PciFunction *platform_pci_model(platform_pci_dev *dev) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  return dev->model;
}

void platform_pci_raise_irq(platform_pci_dev *dev) {
  if (dev && dev->present) platform_irq_raise(dev->irq);
}

// ---- drivers ----
int platform_pci_register_driver(platform_pci_driver *drv) {
  if (!drv || !drv->name || !drv->id_table || !drv->probe) return -EINVAL;
  std::lock_guard<std::mutex> p(g_probe_mu);
  std::vector<platform_pci_dev *> devs;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (std::find(g_drivers.begin(), g_drivers.end(), drv) != g_drivers.end()) return -EBUSY;
    g_drivers.push_back(drv);
    devs = g_devices;
  }
  for (platform_pci_dev *d : devs) try_probe(drv, d);
  return 0;
}

void platform_pci_unregister_driver(platform_pci_driver *drv) {
  std::lock_guard<std::mutex> p(g_probe_mu);
  std::vector<platform_pci_dev *> bound;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = std::find(g_drivers.begin(), g_drivers.end(), drv);
    if (it == g_drivers.end()) return;
    g_drivers.erase(it);
    for (platform_pci_dev *d : g_devices)
      if (d->driver == drv) bound.push_back(d);
  }
  // Latest binding first: bindings numbered 3, 7 and 5 are undone as 7, 5, 3.
  std::sort(bound.begin(), bound.end(),
            [](platform_pci_dev *a, platform_pci_dev *b) { return a->bind_seq > b->bind_seq; });
  for (platform_pci_dev *d : bound) unbind(d);
}

platform_pci_driver *platform_pci_bound_driver(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  return dev->driver;
}

// Goes through the bound devices in bus order and leaves them bound; only the driver's shutdown
// callback runs.
void platform_pci_shutdown_all(void) {
  std::lock_guard<std::mutex> p(g_probe_mu);
  std::vector<std::pair<platform_pci_dev *, platform_pci_driver *>> bound;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (platform_pci_dev *d : g_devices)
      if (d->driver) bound.push_back({d, d->driver});
  }
  for (auto &b : bound)
    if (b.second->shutdown) b.second->shutdown(b.first);
}

namespace {
// Shared path of the three error events. g_probe_mu is held during the handler so that the driver
// cannot be unbound under it, while g_mu is free for the handler's own calls. A disconnect verdict
// is sticky: later events do not clear the flag.
template <typename F>
int report(platform_pci_dev *dev, F &&call) {
  std::lock_guard<std::mutex> p(g_probe_mu);
  platform_pci_driver *drv;
  {
    std::lock_guard<std::mutex> g(g_mu);
    drv = dev->driver;
  }
  if (!drv || !drv->err_handler) return PLATFORM_PCI_ERS_RESULT_NONE;
  int verdict = call(drv->err_handler);
  if (verdict == PLATFORM_PCI_ERS_RESULT_DISCONNECT) dev->disconnected = true;
  return verdict;
}
}  // namespace

int platform_pci_report_error(platform_pci_dev *dev, int state) {
  return report(dev, [&](const platform_pci_error_handlers *h) {
    return h->error_detected ? h->error_detected(dev, state) : PLATFORM_PCI_ERS_RESULT_NONE;
  });
}
int platform_pci_report_link_reset(platform_pci_dev *dev) {
  return report(dev, [&](const platform_pci_error_handlers *h) {
    return h->link_reset ? h->link_reset(dev) : PLATFORM_PCI_ERS_RESULT_NONE;
  });
}
int platform_pci_report_slot_reset(platform_pci_dev *dev) {
  return report(dev, [&](const platform_pci_error_handlers *h) {
    return h->slot_reset ? h->slot_reset(dev) : PLATFORM_PCI_ERS_RESULT_NONE;
  });
}
int platform_pci_is_disconnected(platform_pci_dev *dev) { return dev->disconnected; }

// ---- device state ----
int platform_pci_enable_device(platform_pci_dev *dev) {
  if (!dev->present) return -ENODEV;
  // The old count decides, so only the first enable writes the register. After two enables, one
  // disable leaves decode on.
  if (dev->enabled++ == 0) set_command_bits(dev, 0x0002, 0);
  return 0;
}

void platform_pci_disable_device(platform_pci_dev *dev) {
  int was = dev->enabled.load();
  // Lowers the count but not below 0, so surplus disables do nothing. A failed exchange reloads
  // was, which ends up as the count before this call's decrement; only a 1 there switches the
  // device off.
  while (was > 0 && !dev->enabled.compare_exchange_weak(was, was - 1)) {
  }
  if (was == 1) {
    set_command_bits(dev, 0, 0x0006);
    dev->master = false;
  }
}

int platform_pci_is_enabled(platform_pci_dev *dev) { return dev->enabled > 0; }

void platform_pci_set_master(platform_pci_dev *dev) {
  set_command_bits(dev, 0x0004, 0);
  dev->master = true;
}
void platform_pci_clear_master(platform_pci_dev *dev) {
  set_command_bits(dev, 0, 0x0004);
  dev->master = false;
}
int platform_pci_is_master(platform_pci_dev *dev) { return dev->master; }

int platform_pci_set_dma_mask(platform_pci_dev *dev, uint64_t mask) {
  // A plain numeric comparison: 0x7FFFFFFF is refused and the previous mask stays, while
  // 0xFFFFFFFF and larger values are taken.
  if (mask < 0xFFFFFFFFull) return -EIO;
  dev->dma_mask = mask;
  return 0;
}
uint64_t platform_pci_dma_mask(platform_pci_dev *dev) { return dev->dma_mask; }

// One claim covers the whole device, not single BARs. The owner's name is copied, so the caller's
// string need not live on.
int platform_pci_request_regions(platform_pci_dev *dev, const char *owner) {
  std::lock_guard<std::mutex> g(g_mu);
  if (dev->regions_claimed) return -EBUSY;
  dev->regions_claimed = true;
  dev->regions_owner = owner ? owner : "";
  return 0;
}
void platform_pci_release_regions(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  dev->regions_claimed = false;
  dev->regions_owner.clear();
}
// The string belongs to the device and is good only until the regions are released.
const char *platform_pci_regions_owner(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  return dev->regions_claimed ? dev->regions_owner.c_str() : nullptr;
}

// ---- configuration space ----
int platform_pci_read_config(platform_pci_dev *dev, uint32_t offset, unsigned width, uint32_t *value) {
  if (!dev || !value) return -EINVAL;
  if (!config_access_ok(dev, offset, width)) return -EINVAL;
  bool ok;
  // A device that has already left fails the check above with -EINVAL; -ENODEV is for one that
  // leaves between the check and this read.
  uint32_t v = model_config_read(dev, offset, width, &ok);
  if (!ok) return -ENODEV;
  *value = width == 4 ? v : (v & ((1u << (8 * width)) - 1));
  return 0;
}

int platform_pci_write_config(platform_pci_dev *dev, uint32_t offset, unsigned width, uint32_t value) {
  if (!dev) return -EINVAL;
  if (!config_access_ok(dev, offset, width)) return -EINVAL;
  {
    std::shared_lock<std::shared_mutex> g(dev->model_mu);
    if (!dev->model) return -ENODEV;
    dev->model->config_write(offset, width, value);
  }
  // True when the write touches byte 4 or 5, the command register. Offset 5 with width 1 counts (6
  // > 4); offset 0 with width 4 does not (4 > 4 fails).
  if (offset < 6 && offset + width > 4) {
    bool was = dev->intx_disabled;
    refresh_command(dev);
    // Clearing the disable bit can open the gate, so the line is kicked on that change only.
    if (was && !dev->intx_disabled) platform_irq_kick(dev->irq);
  }
  return 0;
}

uint32_t platform_pci_config_size(platform_pci_dev *dev) {
  std::shared_lock<std::shared_mutex> g(dev->model_mu);
  return dev->model ? dev->model->config_size() : 0;
}

// ---- BARs, identity ----
uint64_t platform_pci_resource_start(platform_pci_dev *dev, int bar) {
  return (bar >= 0 && bar < PLATFORM_PCI_NUM_BARS) ? dev->bar_start[bar] : 0;
}
uint64_t platform_pci_resource_end(platform_pci_dev *dev, int bar) {
  return (bar >= 0 && bar < PLATFORM_PCI_NUM_BARS) ? dev->bar_end[bar] : 0;
}
uint16_t platform_pci_vendor(platform_pci_dev *dev) { return dev->vendor; }
uint16_t platform_pci_device(platform_pci_dev *dev) { return dev->device; }
uint16_t platform_pci_subsystem_vendor(platform_pci_dev *dev) { return dev->subvendor; }
uint16_t platform_pci_subsystem_device(platform_pci_dev *dev) { return dev->subdevice; }
int platform_pci_domain(platform_pci_dev *dev) { return dev->bus->domain; }
unsigned platform_pci_devfn(platform_pci_dev *dev) { return dev->devfn; }
const char *platform_pci_name(platform_pci_dev *dev) { return dev->name; }
platform_pci_bus *platform_pci_dev_bus(platform_pci_dev *dev) { return dev->bus; }
void *platform_pci_get_drvdata(platform_pci_dev *dev) {
  std::lock_guard<std::mutex> g(g_mu);
  return dev->drvdata;
}
void platform_pci_set_drvdata(platform_pci_dev *dev, void *data) {
  std::lock_guard<std::mutex> g(g_mu);
  dev->drvdata = data;
}
int platform_pci_irq(platform_pci_dev *dev) { return dev->irq; }

// ---- buses ----
platform_pci_bus *platform_pci_bus_parent(platform_pci_bus *bus) { return bus ? bus->parent : nullptr; }
platform_pci_dev *platform_pci_bus_self(platform_pci_bus *bus) {
  if (!bus) return nullptr;
  std::lock_guard<std::mutex> g(g_mu);
  return bus->self;
}
int platform_pci_bus_number(platform_pci_bus *bus) { return bus ? bus->number : -1; }

platform_pci_dev *platform_pci_get_device(uint32_t vendor, uint32_t device, platform_pci_dev *from) {
  platform_pci_dev *found = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    uint64_t after = from ? from->order : 0;
    // Needed because the very first position, domain 0, bus 0, devfn 0, has order 0 and a plain
    // comparison with after would skip it.
    bool first = !from;
    for (platform_pci_dev *d : g_devices) {
      // Continues by position rather than by finding from in the list, so the walk goes on even if
      // from was removed meanwhile.
      if (!first && d->order <= after) continue;
      if ((vendor == PLATFORM_PCI_ANY_ID || vendor == d->vendor) &&
          (device == PLATFORM_PCI_ANY_ID || device == d->device)) {
        found = d;
        d->refs++;
        break;
      }
    }
  }
  // Done after g_mu is released, and also when nothing was found, so a loop that runs until null
  // leaves no reference behind.
  if (from) platform_pci_dev_put(from);
  return found;
}

void platform_pci_dev_get(platform_pci_dev *dev) {
  if (dev) dev->refs++;
}

// The bus's own reference keeps a present device alive, so the last put can come only once it has
// been removed.
void platform_pci_dev_put(platform_pci_dev *dev) {
  if (dev && --dev->refs == 0) dev_free(dev);
}

// ---- MSI ----
int platform_pci_enable_msi(platform_pci_dev *dev) {
  uint32_t cap = msi_cap(dev);
  if (!cap) return -EINVAL;
  {
    std::shared_lock<std::shared_mutex> g(dev->model_mu);
    if (!dev->model) return -ENODEV;
    uint32_t ctl = dev->model->config_read(cap + 2, 2);
    // The control word sits 2 bytes into the capability and its bit 0 enables MSI; the other bits
    // are written back as read.
    dev->model->config_write(cap + 2, 2, ctl | 1);
  }
  dev->msi = true;
  // With msi set the gate no longer depends on intx_disabled, so the line may just have opened.
  platform_irq_kick(dev->irq);
  return 0;
}

void platform_pci_disable_msi(platform_pci_dev *dev) {
  uint32_t cap = msi_cap(dev);
  if (cap) {
    std::shared_lock<std::shared_mutex> g(dev->model_mu);
    if (dev->model) {
      uint32_t ctl = dev->model->config_read(cap + 2, 2);
      dev->model->config_write(cap + 2, 2, ctl & ~1u);
    }
  }
  // Cleared even without a capability or model, so gate() falls back to the INTx rule in every
  // case.
  dev->msi = false;
}

int platform_pci_msi_enabled(platform_pci_dev *dev) { return dev->msi; }

// ---- firmware area ----
namespace {
constexpr uint64_t kBiosBase = 0xE0000, kBiosSize = 0x20000, kPirOffset = 0x10000;
std::mutex g_bios_mu;
std::set<const void *> g_bios_maps;
}  // namespace

// Builds the area afresh on each call and hands out a heap copy, so a mapping shows the devices of
// that moment and does not follow later changes. platform_bios_unmap must give it back.
const void *platform_bios_map(uint64_t phys, size_t len) {
  // Subtracting on both sides avoids overflow in phys + len. For phys 0xF0000, length 0x10000 just
  // fits, while 0x10001 compares 0x10000 with 0xFFFF and is refused.
  if (phys < kBiosBase || len == 0 || len > kBiosSize || phys - kBiosBase > kBiosSize - len) return nullptr;
  std::vector<uint8_t> image(kBiosSize, 0);
  {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<platform_pci_dev *> slotted;
    for (platform_pci_dev *d : g_devices)
      if (d->slot_number) slotted.push_back(d);
    if (!slotted.empty()) {
      uint8_t *t = &image[kPirOffset];
      // A 32-byte header plus 16 bytes per slotted device: three devices give 80, stored low byte
      // first. Entry bytes not set below stay zero.
      size_t size = 32 + 16 * slotted.size();
      memcpy(t, "$PIR", 4);
      t[4] = 0x00;  // version 1.0, little-endian
      t[5] = 0x01;
      t[6] = uint8_t(size);
      t[7] = uint8_t(size >> 8);
      for (size_t i = 0; i < slotted.size(); i++) {
        uint8_t *e = t + 32 + 16 * i;
        e[0] = uint8_t(slotted[i]->bus->number);
        e[1] = uint8_t(slotted[i]->devfn);
        e[14] = uint8_t(slotted[i]->slot_number);
      }
      uint8_t sum = 0;
      for (size_t i = 0; i < size; i++) sum = uint8_t(sum + t[i]);
      // Makes all bytes of the table add up to 0 modulo 256. The checksum byte is still zero while
      // summing; a sum of 0x3A stores 0xC6.
      t[31] = uint8_t(-sum);
    }
  }
  auto *area = static_cast<uint8_t *>(malloc(len));
  if (!area) return nullptr;
  memcpy(area, &image[phys - kBiosBase], len);
  std::lock_guard<std::mutex> g(g_bios_mu);
  g_bios_maps.insert(area);
  return area;
}

void platform_bios_unmap(const void *area) {
  if (!area) return;
  {
    std::lock_guard<std::mutex> g(g_bios_mu);
    // Only addresses recorded by platform_bios_map are freed; any other pointer is ignored.
    if (!g_bios_maps.erase(area)) return;
  }
  free(const_cast<void *>(area));
}
