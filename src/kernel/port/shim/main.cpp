// The porting layer's assertion handler.
#include "kernel/port/shim/kqor_log.h"
#include "platform/klog.h"

// Logs a failed assertion, then either dumps the stack and returns, when make_assert_nonfatal is
// nonzero, or stops the system through the platform's fatal calls.
int make_assert_nonfatal = 0;

// Identifier the system is stopped with.
static const char kqor_module_id[] = "halvoria-rux";

void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good,
                    int bad) {
  kqor_print(KQOR_ERR_PREFIX "brellan: assertion failed %s:%d:%s: %s", file ? file : "?", line,
             func ? func : "?", expr ? expr : "?");
  // Returning here lets the code after the failed assertion go on running.
  if (__atomic_load_n(&make_assert_nonfatal, __ATOMIC_RELAXED)) {
    kqor_print(KQOR_ERR_PREFIX "ASSERT STATISTICS: %d bad, %d good\n", bad, good);
    kqor_dump_stack();
    return;
  }
  platform_fatal_failure(__FILE__, __LINE__);
  platform_panic(kqor_module_id, "assertion failed");
}
