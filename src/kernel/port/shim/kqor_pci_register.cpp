// Registration of driver tables with the platform; see kqor_pci_register.h.
#include <cerrno>
#include <mutex>

#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_pci_register.h"
#include "kernel/port/shim/kqor_log.h"
#include "platform/pci.h"

namespace {

// Equals the number of cases in wire_slot; with a larger value the extra slots would miss their
// own callbacks, since each one needs its own template instance.
constexpr int kSlots = 4;
constexpr int kMaxIds = 64;

// Holds what the platform is given for one table. pdrv points at ids and perr of the same slot, so
// a slot must stay in place while registered. A null drv marks it free, and ids has one extra
// element for the all-zero terminator.
struct Slot {
  const kqor_pci_driver *drv;
  platform_pci_driver pdrv;
  platform_pci_error_handlers perr;
  platform_pci_device_id ids[kMaxIds + 1];
};

Slot g_slots[kSlots];
std::mutex g_mu;

// The platform's callbacks carry only the device, so the slot index is compiled into each function
// as N. probe needs no null test because registration refuses a table without one; the other calls
// are optional.
template <int N>
int probe_n(platform_pci_dev *dev, const platform_pci_device_id *) {
  return g_slots[N].drv->probe(dev);
}
template <int N>
void remove_n(platform_pci_dev *dev) {
  if (g_slots[N].drv->remove) g_slots[N].drv->remove(dev);
}
template <int N>
void shutdown_n(platform_pci_dev *dev) {
  if (g_slots[N].drv->shutdown) g_slots[N].drv->shutdown(dev);
}
template <int N>
int error_n(platform_pci_dev *dev, int state) {
  const kqor_pci_error_handlers *h = g_slots[N].drv->err_handler;
  return h && h->error_detected ? h->error_detected(dev, state) : PLATFORM_PCI_ERS_RESULT_NONE;
}
template <int N>
int link_n(platform_pci_dev *dev) {
  const kqor_pci_error_handlers *h = g_slots[N].drv->err_handler;
  return h && h->link_reset ? h->link_reset(dev) : PLATFORM_PCI_ERS_RESULT_NONE;
}
template <int N>
int slot_n(platform_pci_dev *dev) {
  const kqor_pci_error_handlers *h = g_slots[N].drv->err_handler;
  return h && h->slot_reset ? h->slot_reset(dev) : PLATFORM_PCI_ERS_RESULT_NONE;
}

template <int N>
void wire(Slot &s) {
  s.pdrv.probe = probe_n<N>;
  s.pdrv.remove = remove_n<N>;
  s.pdrv.shutdown = shutdown_n<N>;
  s.perr.error_detected = error_n<N>;
  s.perr.link_reset = link_n<N>;
  s.perr.slot_reset = slot_n<N>;
}

void wire_slot(int i) {
  switch (i) {
    case 0: wire<0>(g_slots[0]); break;
    case 1: wire<1>(g_slots[1]); break;
    case 2: wire<2>(g_slots[2]); break;
    default: wire<3>(g_slots[3]); break;
  }
}

}  // namespace

int kqor_pci_register(const kqor_pci_driver *drv) {
  if (!drv || !drv->name || !drv->id_table || !drv->probe) return -EINVAL;
  int i;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // The full pass for duplicates comes before the search for a free slot: with slot 0 free and
    // drv in slot 1, a single pass would take slot 0 and register the table twice.
    for (i = 0; i < kSlots; i++)
      if (g_slots[i].drv == drv) return -EBUSY;
    for (i = 0; i < kSlots && g_slots[i].drv; i++) {
    }
    if (i == kSlots) return -EBUSY;
    Slot &s = g_slots[i];
    s = Slot{};
    // Claims the slot under the lock and before the platform call, since probe_n reads drv.
    s.drv = drv;
    int n = 0;
    for (const kqor_pci_device_id *id = drv->id_table;
         n < kMaxIds && (id->vendor || id->device || id->subvendor || id->subdevice); id++, n++)
      s.ids[n] = platform_pci_device_id{id->vendor, id->device, id->subvendor, id->subdevice};
    s.ids[n] = platform_pci_device_id{0, 0, 0, 0};
    wire_slot(i);
    s.pdrv.name = drv->name;
    s.pdrv.id_table = s.ids;
    s.pdrv.err_handler = drv->err_handler ? &s.perr : nullptr;
  }
  // Cards may allocate coherent DMA memory as soon as they are probed.
  kqor_dma_install_coherent_ops();
  // g_mu is released by now because probes run inside this call; a probe that registered another
  // table would otherwise block on the lock.
  int rc = platform_pci_register_driver(&g_slots[i].pdrv);
  if (rc < 0) {
    std::lock_guard<std::mutex> g(g_mu);
    g_slots[i].drv = nullptr;
    return rc;
  }
  return 1;
}

void kqor_pci_unregister(const kqor_pci_driver *drv) {
  int i;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (i = 0; i < kSlots && g_slots[i].drv != drv; i++) {
    }
    // A null drv matches a free slot in the loop above, hence the second test.
    if (i == kSlots || !drv) return;
  }
  // drv stays set during this call because remove_n reads it; it also keeps the slot from being
  // claimed by another table until the removals are done.
  platform_pci_unregister_driver(&g_slots[i].pdrv);
  std::lock_guard<std::mutex> g(g_mu);
  g_slots[i].drv = nullptr;
}

int brellan_pci_error_detected(kqor_pci_dev *dev, int state) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCI Error detected: %d\n", kqor_pci_name(dev), state);
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

int brellan_pci_link_reset(kqor_pci_dev *dev) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCIe link reset\n", kqor_pci_name(dev));
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

int brellan_pci_slot_reset(kqor_pci_dev *dev) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCI slot reset\n", kqor_pci_name(dev));
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

// Filled by position: link_reset and slot_reset have the same type, so swapping them would still
// compile.
const kqor_pci_error_handlers brellan_pci_error_handlers = {
    brellan_pci_error_detected,
    brellan_pci_link_reset,
    brellan_pci_slot_reset,
};

