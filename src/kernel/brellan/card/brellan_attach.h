// Attach and detach of a card's pipelines, the card's interrupt entry and
// the automatic attach of storage devices.
//
// brellan_pci_attach_pipeline allocates pipeline i's device, installs the
// card's one interrupt with pipeline 0, reads the firmware identity
// through the pipeline's windows, initialises the device (minimal mode on
// any trouble, brellan_devinit.h) and registers it; a stuck flush at start
// (-EAGAIN from the registration) is retried up to three times on a fresh
// device. A failed pipeline leaves its slot empty and its card number used.
//
// brellan_pci_detach stops the pipelines from the last to the master,
// clears their interrupts-active flags, switches the PCIe interface off and
// frees the interrupt, which returns only once no call of the interrupt
// entry is still running; only then are the devices unregistered and
// freed, the master last. The interrupt entry serves a device only while
// its interrupts-active flag is set.
//
// Automatic attach: qor_auto_attach_device counts a pending attach under
// "qor_attach_lk" and runs it on a thread "%s-attach" (parallel_attach) or
// inline. A thread that cannot be created gives its count back and the
// attach runs inline instead. qor_auto_attach_wait returns once nothing is
// pending; qor_auto_attach_quiesce also refuses new automatic attaches
// until qor_auto_attach_allow (module stop uses it before tearing layers
// down).
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

struct brellan_pci_control;
struct brellan_pipeline;
struct norwyn_nand_device;

#define BRELLAN_REG_INTR_STATUS 0x504u
#define BRELLAN_ATTACH_RETRIES 3u

int brellan_pci_attach_pipeline(kqor_pci_dev *pdev, brellan_pci_control *card, uint32_t index,
                                uint32_t card_number, int numa_node);
void brellan_pci_detach(kqor_pci_dev *pdev);
int brellan_intr_fast(int irq, brellan_pci_control *card);
void brellan_set_display_name(norwyn_nand_device *dev);

// The pipeline's interrupt service (the completion ring's); until the data
// path exists it acknowledges the pipeline's status bits and answers 1
// when any was set.
extern int (*brellan_intr_fast_pipeline)(brellan_pipeline *pl);

// The storage attach run by an automatic attach: 0, -EAGAIN (silent) or an
// error. Until the storage layer exists a device whose attach is not
// disabled answers -ENODEV.
extern int (*qor_auto_attach_body)(norwyn_nand_device *dev);

int qor_auto_attach_device(norwyn_nand_device *dev);
void qor_auto_attach_wait(void);
uint32_t qor_auto_attach_pending(void);
void qor_auto_attach_quiesce(void);
void qor_auto_attach_allow(void);
