// The interrupt trampoline; see kqor_irq_trampoline.h.
#include "kernel/port/module/kqor_irq_trampoline.h"

#include "kernel/brellan/card/brellan_attach.h"

// Casts the untyped handler argument back to the card and forwards the interrupt.
int kqor_handle_irq_wrapper(int irq, void *card) {
  return brellan_intr_fast(irq, static_cast<brellan_pci_control *>(card));
}
