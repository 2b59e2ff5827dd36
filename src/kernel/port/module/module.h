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

// Steps of the module start at which a test can make the start fail.
enum kqor_start_step {
  KQOR_START_MEMORY = 1,
  KQOR_START_DEV,
  KQOR_START_BRELLAN,
  KQOR_START_OBJ,
  KQOR_START_PCI,
  KQOR_START_DEBUG_FLAGS,
};
// Called after each step succeeded: a nonzero answer fails that step with
// it. NULL (the default) injects nothing.
extern int (*kqor_module_start_fault)(int step);
