/*
 * Formats a fault report, counts it under its kind, then hands it to the installed handler or
 * prints it and aborts; the handler and the counters are atomics shared by all threads.
 */
#include "platform/bus_fault.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<platform_bus_fault_fn> g_handler{nullptr};
std::atomic<uint64_t> g_counts[PLATFORM_FAULT_KINDS];

const char *kind_name(platform_bus_fault_kind k) {
  static const char *const names[PLATFORM_FAULT_KINDS] = {
      "mmio", "dma-unmapped", "dma-stale", "dma-direction",
      "dma-bounds", "dma-unmap", "dma-master", "irq"};
  return (k >= 0 && k < PLATFORM_FAULT_KINDS) ? names[k] : "?";
}
}  // namespace

void platform_bus_fault(platform_bus_fault_kind kind, const char *fmt, ...) {
  char report[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(report, sizeof report, fmt, ap);
  va_end(ap);
  // A kind outside the enum is still reported but has no counter to raise.
  if (kind >= 0 && kind < PLATFORM_FAULT_KINDS) g_counts[kind].fetch_add(1);
  platform_bus_fault_fn fn = g_handler.load();
  if (fn) {
    // The report lives in this stack frame, so a handler that keeps it must copy it.
    fn(kind, report);
    return;
  }
  fprintf(stderr, "platform bus fault (%s): %s\n", kind_name(kind), report);
  fflush(stderr);
  abort();
}

platform_bus_fault_fn platform_set_bus_fault_handler(platform_bus_fault_fn fn) {
  return g_handler.exchange(fn);
}

uint64_t platform_bus_faults(platform_bus_fault_kind kind) {
  if (kind < 0 || kind >= PLATFORM_FAULT_KINDS) return 0;
  return g_counts[kind].load();
}
