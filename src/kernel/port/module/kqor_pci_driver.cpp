// The driver's PCI driver; see kqor_pci_driver.h.
#include "kernel/port/module/kqor_pci_driver.h"

#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_pci_ids.h"

static_assert(BRELLAN_PCI_ID_COUNT == KQOR_PCI_CARD_DEVICE_COUNT + 1, "one row per card id and the end entry");

namespace {
struct id_table {
  kqor_pci_device_id rows[BRELLAN_PCI_ID_COUNT];
};
constexpr id_table make_ids() {
  id_table t{};
  for (int i = 0; i < KQOR_PCI_CARD_DEVICE_COUNT; i++)
    t.rows[i] = {KQOR_PCI_VENDOR_ID, kqor_pci_card_device_ids[i], KQOR_PCI_ANY_ID, KQOR_PCI_ANY_ID};
  return t;
}
constexpr id_table kIds = make_ids();
}  // namespace

const kqor_pci_device_id (&brellan_ids)[BRELLAN_PCI_ID_COUNT] = kIds.rows;

void brellan_pci_on_shutdown(kqor_pci_dev *dev) { norwyn_do_shutdown(); }

const kqor_pci_driver brellan_pci_driver = {
    "brellan", brellan_ids, brellan_pci_probe, brellan_pci_remove, brellan_pci_on_shutdown,
    &brellan_pci_error_handlers,
};

int kqor_pci_register_driver(void) { return kqor_pci_register(&brellan_pci_driver); }

void kqor_pci_unregister_driver(void) { kqor_pci_unregister(&brellan_pci_driver); }
