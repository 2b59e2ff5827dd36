// The module's entry and exit. module.cpp registers them with the
// platform's loader under the name "halvoria-rux" when the program starts;
// a program that links the driver's port library statically must refer to
// one of these symbols (or link the library whole) so that registration is
// part of the program.
//
// init_module starts memory, the storage layer, then qor_do_init (hardware
// layer, object layer, PCI driver registration); a failure stops what was
// started, in reverse, and fails the load with the error. cleanup_module
// stops only the layers that started.
#pragma once

int init_module(void);
void cleanup_module(void);
int kqor_checkstructs(void);
int qor_do_init(void);

// After each start step succeeded the fault point "module.start.<step>"
// (platform/fault_point.h) is checked, and an armed error fails that step:
// memory, dev, brellan, obj, pci, debug_flags.
