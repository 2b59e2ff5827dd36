// Interrupt glue; see kqor_irq.h.
#include "kernel/port/shim/kqor_irq.h"

#include <cerrno>

#include "platform/irq.h"
#include "platform/pci.h"

namespace {
// Passes the driver's interrupt calls on to the platform, with the interrupt number looked up from
// the PCI device in each call. The pointer here is shared by all devices, and kqor_request_irq
// needs it set beforehand.
kqor_irq_handler_fn g_handler = nullptr;
}

void kqor_irq_set_handler(kqor_irq_handler_fn fn) { __atomic_store_n(&g_handler, fn, __ATOMIC_RELEASE); }

int kqor_get_irq_number(kqor_pci_dev *dev, int *irq) {
  if (!dev || !irq) return -EINVAL;
  *irq = platform_pci_irq(dev);
  return 0;
}

int kqor_request_irq(kqor_pci_dev *dev, const char *name, void *arg) {
  if (!dev) return -EINVAL;
  // Pairs with the release store in kqor_irq_set_handler. One read means the pointer tested is
  // also the one registered.
  kqor_irq_handler_fn fn = __atomic_load_n(&g_handler, __ATOMIC_ACQUIRE);
  if (fn == nullptr) return -ENODEV;
  return platform_request_irq(platform_pci_irq(dev), fn, PLATFORM_IRQF_SHARED, name, arg);
}

void kqor_free_irq(kqor_pci_dev *dev, void *arg) {
  if (dev) platform_free_irq(platform_pci_irq(dev), arg);
}

void kqor_synchronize_irq(kqor_pci_dev *dev) {
  if (dev) platform_synchronize_irq(platform_pci_irq(dev));
}
