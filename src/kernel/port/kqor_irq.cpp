// Interrupt glue; see kqor_irq.h.
#include "kernel/port/kqor_irq.h"

#include <cerrno>

#include "platform/irq.h"
#include "platform/pci.h"

// Ties the card's interrupt to card management: the number is looked up from the PCI device on
// each call, and the card pointer given at request time comes back as the handler's argument.
int kqor_get_irq_number(kqor_pci_dev *dev, int *irq) {
  if (!dev || !irq) return -EINVAL;
  *irq = platform_pci_irq(dev);
  return 0;
}

int kqor_handle_irq_wrapper(int irq, void *card) {
  return brellan_intr_fast(irq, static_cast<struct brellan_pci_control *>(card));
}

int kqor_request_irq(kqor_pci_dev *dev, const char *name, struct brellan_pci_control *card) {
  if (!dev) return -EINVAL;
  return platform_request_irq(platform_pci_irq(dev), kqor_handle_irq_wrapper, PLATFORM_IRQF_SHARED, name, card);
}

// Needs the same card pointer as the request.
void kqor_free_irq(kqor_pci_dev *dev, struct brellan_pci_control *card) {
  if (dev) platform_free_irq(platform_pci_irq(dev), card);
}
