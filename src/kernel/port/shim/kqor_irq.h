// Interrupt glue: the card's one interrupt.
//
// The porting layer does not know who services the card: the module installs
// the driver's interrupt entry once with kqor_irq_set_handler() before any
// card is probed. kqor_request_irq installs that entry as a shared handler on
// the device's interrupt with the given argument (the card's control
// structure); the entry answers nonzero when the interrupt was the card's.
// It runs on the device's interrupt thread in interrupt context (no
// sleeping), never inside a register access. Without an installed entry
// kqor_request_irq answers -ENODEV. kqor_free_irq removes the handler and
// returns once no call of it can still be running; it must not be called
// from the handler itself. kqor_synchronize_irq returns once no call of the
// handler that started before it can still be running (a handler that starts
// later sees whatever the caller cleared first); not from the handler either.
#pragma once

#include "kernel/port/shim/kqor_pci.h"

typedef int (*kqor_irq_handler_fn)(int irq, void *arg);

// Installs (or, with NULL, removes) the driver's interrupt entry.
void kqor_irq_set_handler(kqor_irq_handler_fn fn);

// 0 and the device's interrupt number.
int kqor_get_irq_number(kqor_pci_dev *dev, int *irq);
// 0 or the platform's negative errno.
int kqor_request_irq(kqor_pci_dev *dev, const char *name, void *arg);
void kqor_free_irq(kqor_pci_dev *dev, void *arg);
void kqor_synchronize_irq(kqor_pci_dev *dev);
