// Checker for sleeping in atomic context.
//
// Code that must not sleep marks the calling thread while it runs: holding a
// spin lock, running an interrupt or timer handler, running the SCSI
// queuecommand entry, or running with interrupts disabled. Every primitive
// that may sleep calls platform_might_sleep(), which reports a violation when
// the thread is marked. The default reaction prints the report (naming the
// innermost spin lock held) to stderr and aborts; tests install a handler to
// record violations instead. Marks are per thread and nest.
//
// "Interrupts disabled" is a per-thread flag: platform_irq_save() answers a
// flags word (PLATFORM_IRQ_ENABLED_FLAG set when interrupts were enabled) and
// disables; platform_irq_restore() puts the flag back as the word says.
#pragma once

#include <cstdint>

enum platform_atomic_kind {
  PLATFORM_ATOMIC_SPINLOCK = 0,   // holding a spin lock
  PLATFORM_ATOMIC_IRQ = 1,        // running an interrupt handler
  PLATFORM_ATOMIC_TIMER = 2,      // running a timer handler
  PLATFORM_ATOMIC_QUEUECOMMAND = 3,  // inside the SCSI queuecommand entry
  PLATFORM_ATOMIC_KINDS = 4
};

// Marks / unmarks the calling thread. `name` (may be NULL) names the lock or
// handler for reports; it must stay valid while marked. Given to exit, the
// name picks which mark ends (locks may be released out of order); without
// it the newest mark of the kind ends.
void platform_atomic_enter(platform_atomic_kind kind, const char *name);
void platform_atomic_exit(platform_atomic_kind kind, const char *name = nullptr);

// Depth of one kind of mark of the calling thread.
int platform_atomic_depth(platform_atomic_kind kind);
// Nonzero when the calling thread is marked in any way, interrupts disabled
// included.
int platform_in_atomic(void);

// Interrupt flag of the calling thread.
#define PLATFORM_IRQ_ENABLED_FLAG 0x200UL
unsigned long platform_irq_save(void);
void platform_irq_restore(unsigned long flags);
void platform_irq_disable(void);
void platform_irq_enable(void);
int platform_irqs_disabled(void);

// Asserts that the calling thread may sleep; `what` names the primitive.
void platform_might_sleep(const char *what);

// Violation reaction. The handler receives the primitive and a one-line
// description of the marks; it returns and the caller goes on. NULL puts
// back the default (print and abort). Answers the previous handler.
typedef void (*platform_atomic_violation_fn)(const char *what, const char *context);
platform_atomic_violation_fn platform_set_atomic_violation_handler(platform_atomic_violation_fn fn);
// Violations seen since start (also counted when a handler is set).
uint64_t platform_atomic_violations(void);
