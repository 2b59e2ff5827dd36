// The interrupt trampoline: the entry the module installs in the porting
// layer's interrupt glue (kqor_irq_set_handler) before the PCI driver is
// registered. It hands the card's interrupt to card management,
// brellan_intr_fast(irq, card), and answers its result (nonzero: the
// interrupt was the card's).
#pragma once

int kqor_handle_irq_wrapper(int irq, void *card);
