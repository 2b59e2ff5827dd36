// Named fault points: the one way tests make a platform or port-layer call
// fail on purpose.
//
// A call site that can be made to fail asks platform_fault_check("name")
// once per attempt and fails with the answer when it is not 0. A test arms a
// point by name: the first `skip` checks pass, the next `times` checks answer
// `err` (a negative errno), or every further check does with
// PLATFORM_FAULT_FOREVER; then the point passes again. Arming a point again
// replaces its rule and restarts its count; disarming passes every check.
//
// Points in use:
//   thread.create         platform_thread_create (the error is returned)
//   pages.alloc           platform_pages_alloc (answers NULL)
//   pages.reserve         platform_vm_reserve (answers NULL)
//   module.start.<step>   the driver's module start, after the step
//                         succeeded: memory, dev, brellan, obj, pci,
//                         debug_flags (the start fails with the error)
//
// Every call is thread-safe. A check while no point is armed reads one
// atomic counter and takes no lock, so checks may sit on hot paths; a check
// never sleeps, so it may run in atomic context.
#pragma once

#include <cstdint>

#define PLATFORM_FAULT_FOREVER (-1)

// Answers 0, or the armed error when this check is one the rule fails.
int platform_fault_check(const char *name);

// Arms `name`: skip `skip` checks, then fail `times` checks (or
// PLATFORM_FAULT_FOREVER) with `err`. Answers 0, or -EINVAL for an empty
// name, a negative skip, times 0 or below -1, or an error that is not a
// negative errno (-4095..-1).
int platform_fault_arm(const char *name, int skip, int times, int err);
void platform_fault_disarm(const char *name);
void platform_fault_disarm_all(void);

// Checks of `name` that failed since it was last armed (0 when not armed).
uint64_t platform_fault_fired(const char *name);
// Number of points armed now.
int platform_fault_armed(void);
