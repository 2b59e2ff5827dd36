// The module's entry and exit. module.cpp registers them with the
// platform's loader under the name "halvoria-rux" when the program starts;
// a program that links the driver's port library statically must refer to
// one of these symbols (or link the library whole) so that registration is
// part of the program.
#pragma once

int init_module(void);
void cleanup_module(void);
int kqor_checkstructs(void);
