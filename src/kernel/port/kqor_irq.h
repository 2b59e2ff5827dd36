// Interrupt glue: the card's one interrupt and its trampoline.
//
// kqor_request_irq installs kqor_handle_irq_wrapper as a shared handler on
// the device's interrupt with the card's control structure as argument; the
// trampoline calls brellan_intr_fast(irq, card) (card management) and
// returns its result (nonzero: the interrupt was the card's). The handler
// runs on the device's interrupt thread in interrupt context (no sleeping),
// never inside a register access. kqor_free_irq removes it and returns once
// no call of it can still be running; it must not be called from the
// handler itself.
#pragma once

#include "kernel/port/kqor_pci.h"

struct brellan_pci_control;

// 0 and the device's interrupt number.
int kqor_get_irq_number(kqor_pci_dev *dev, int *irq);
// 0 or the platform's negative errno.
int kqor_request_irq(kqor_pci_dev *dev, const char *name, struct brellan_pci_control *card);
void kqor_free_irq(kqor_pci_dev *dev, struct brellan_pci_control *card);
int kqor_handle_irq_wrapper(int irq, void *card);

// Provided by card management.
int brellan_intr_fast(int irq, struct brellan_pci_control *card);
