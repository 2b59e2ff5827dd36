// Per-thread atomic-context marks and the sleeping check.
#include "platform/atomic_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Names of the newest marks of each kind (older ones beyond the stack are
// counted only).
constexpr int kNameStack = 16;

// One instance exists per thread, so no lock guards it. Names are kept as pointers, and slot 0
// holds the oldest mark of a kind.
struct thread_marks {
  int depth[PLATFORM_ATOMIC_KINDS];
  const char *names[PLATFORM_ATOMIC_KINDS][kNameStack];
  bool irq_off;
};

thread_local thread_marks t_marks;

std::atomic<platform_atomic_violation_fn> g_handler{nullptr};
std::atomic<uint64_t> g_violations{0};

const char *const kind_names[PLATFORM_ATOMIC_KINDS] = {"spin lock", "interrupt handler", "timer handler",
                                                       "queuecommand"};

}  // namespace

void platform_atomic_enter(platform_atomic_kind kind, const char *name) {
  if (kind < 0 || kind >= PLATFORM_ATOMIC_KINDS) return;
  // The depth before this mark is also its name slot. From the seventeenth nested mark on, only
  // the depth grows.
  int d = t_marks.depth[kind]++;
  if (d < kNameStack) t_marks.names[kind][d] = name;
}

void platform_atomic_exit(platform_atomic_kind kind, const char *name) {
  if (kind < 0 || kind >= PLATFORM_ATOMIC_KINDS) return;
  int d = t_marks.depth[kind];
  if (d <= 0) return;
  int top = (d < kNameStack ? d : kNameStack) - 1;
  int pick = top;
  // Names are compared by address, not by text, so exit needs the very pointer given to enter.
  // Without a match the newest mark ends.
  if (name && d <= kNameStack) {
    for (int i = top; i >= 0; i--)
      if (t_marks.names[kind][i] == name) {
        pick = i;
        break;
      }
  }
  // Closes the gap so the order of the remaining names holds: with A, B and C marked, ending A
  // leaves B, C and depth 2.
  for (int i = pick; i < top; i++) t_marks.names[kind][i] = t_marks.names[kind][i + 1];
  t_marks.depth[kind] = d - 1;
}

int platform_atomic_depth(platform_atomic_kind kind) {
  if (kind < 0 || kind >= PLATFORM_ATOMIC_KINDS) return 0;
  return t_marks.depth[kind];
}

int platform_in_atomic(void) {
  if (t_marks.irq_off) return 1;
  for (int k = 0; k < PLATFORM_ATOMIC_KINDS; k++)
    if (t_marks.depth[k] > 0) return 1;
  return 0;
}

unsigned long platform_irq_save(void) {
  // Nested saves work because the inner one answers 0: restoring 0 keeps interrupts off, and the
  // outer word, 0x200, turns them on again.
  unsigned long flags = t_marks.irq_off ? 0 : PLATFORM_IRQ_ENABLED_FLAG;
  t_marks.irq_off = true;
  return flags;
}

void platform_irq_restore(unsigned long flags) { t_marks.irq_off = (flags & PLATFORM_IRQ_ENABLED_FLAG) == 0; }

void platform_irq_disable(void) { t_marks.irq_off = true; }
void platform_irq_enable(void) { t_marks.irq_off = false; }
int platform_irqs_disabled(void) { return t_marks.irq_off ? 1 : 0; }

void platform_might_sleep(const char *what) {
  if (!platform_in_atomic()) return;
  char context[256];
  size_t used = 0;
  context[0] = '\0';
  for (int k = 0; k < PLATFORM_ATOMIC_KINDS; k++) {
    if (t_marks.depth[k] == 0) continue;
    int d = t_marks.depth[k];
    const char *newest = t_marks.names[k][(d < kNameStack ? d : kNameStack) - 1];
    int n = snprintf(context + used, sizeof(context) - used, "%s%s \"%s\" (depth %d)", used ? ", " : "",
                     kind_names[k], newest ? newest : "?", d);
    // snprintf answers the length it wanted, not the length it wrote. The clamp holds used at 255
    // or less, so the remaining size cannot underflow.
    if (n > 0) used += (size_t)n < sizeof(context) - used ? (size_t)n : sizeof(context) - used - 1;
  }
  if (t_marks.irq_off)
    snprintf(context + used, sizeof(context) - used, "%sinterrupts disabled", used ? ", " : "");
  // Counted before the handler runs, so a handler that reads the count finds this violation
  // included.
  g_violations.fetch_add(1, std::memory_order_relaxed);
  // Loaded once, so another thread clearing the handler between the test and the call cannot cause
  // a call through null.
  platform_atomic_violation_fn fn = g_handler.load();
  if (fn) {
    fn(what ? what : "?", context);
    return;
  }
  fprintf(stderr, "BUG: sleeping function %s called from atomic context: %s\n", what ? what : "?", context);
  fflush(stderr);
  abort();
}

platform_atomic_violation_fn platform_set_atomic_violation_handler(platform_atomic_violation_fn fn) {
  return g_handler.exchange(fn);
}

uint64_t platform_atomic_violations(void) { return g_violations.load(); }
