// Interrupt lines of the platform stand-in.
//
// Every PCI device gets one line with its own interrupt thread ("irq/<n>").
// A model raises the line (platform_irq_raise or platform_pci_raise_irq);
// the raise only marks the line pending and returns, so a model never runs
// driver code inside a register access. The line's thread then calls every
// installed handler in installation order, with the thread marked as running
// an interrupt handler (sleeping there is reported). Raises that come while
// the line is pending are merged into one delivery, as on real hardware.
// A line delivers only while its gate is open (for a PCI device: MSI enabled,
// or legacy interrupts not disabled in the command register); a pending
// raise waits for the gate. A raise with no handler installed is counted as
// lost and dropped.
//
// platform_free_irq removes a handler and returns only when no call of it
// is running or can still start; freeing from inside a handler of the same
// line is a fault (it would wait for itself).
#pragma once

#include <cstdint>

typedef int (*platform_irq_handler_t)(int irq, void *arg);  // nonzero: handled
#define PLATFORM_IRQF_SHARED 0x80UL

// 0; -EINVAL for an unknown line or a NULL handler; -EBUSY when the line
// has a handler and either side did not ask to share, or `arg` is installed
// on the line already.
int platform_request_irq(int irq, platform_irq_handler_t handler, unsigned long flags,
                         const char *name, void *arg);
void platform_free_irq(int irq, void *arg);
// Waits until a running delivery of the line has finished.
void platform_synchronize_irq(int irq);

void platform_irq_raise(int irq);

struct platform_irq_stats {
  uint64_t raised;     // raises, merged or not
  uint64_t delivered;  // deliveries that called handlers
  uint64_t handled;    // deliveries some handler claimed
  uint64_t unhandled;  // deliveries no handler claimed
  uint64_t lost;       // raises dropped for want of a handler
};
// 0, or -EINVAL for an unknown line.
int platform_irq_get_stats(int irq, platform_irq_stats *out);

// Nonzero when the calling thread is an interrupt thread running a handler.
int platform_in_irq_thread(void);

// Lines (the PCI bus creates one per device). The gate (may be NULL: always
// open) is asked before each delivery; whoever opens it calls
// platform_irq_kick so a waiting raise is delivered. Destroying a line stops
// its thread; it must have no handlers left.
int platform_irq_line_create(const char *owner, int (*gate)(void *ctx), void *ctx);
void platform_irq_line_destroy(int irq);
void platform_irq_kick(int irq);
