// Named fault points; see kqor_fault.h.
#include "kernel/port/shim/kqor_fault.h"

#include "platform/fault_point.h"

int kqor_fault_check(const char *name) { return platform_fault_check(name); }
