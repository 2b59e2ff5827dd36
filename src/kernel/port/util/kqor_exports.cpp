// Table of the symbols exported to other modules.
#include "kernel/port/util/kqor_exports.h"

#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

// Pairs each exported function's name with its address in one constant table, which
// kqor_export_lookup scans from the front so that a caller holding only a name string can obtain
// the function's address.
#define KQOR_EXPORT(sym) {#sym, reinterpret_cast<void *>(&sym)}

// KQOR_EXPORT_COUNT must match the number of rows: an extra row fails to compile, while a missing
// one leaves a zeroed entry whose null name would reach strcmp in kqor_export_lookup.
const kqor_export kqor_exports[KQOR_EXPORT_COUNT] = {
    // condition variables and scheduling
    KQOR_EXPORT(norwyn_cond_resched),
    KQOR_EXPORT(norwyn_condvar_timedwait_noload_elapsed),
    KQOR_EXPORT(norwyn_condvar_timedwait_noload),
    KQOR_EXPORT(norwyn_condvar_timedwait),
    KQOR_EXPORT(norwyn_condvar_wait),
    KQOR_EXPORT(norwyn_condvar_broadcast),
    KQOR_EXPORT(norwyn_condvar_signal),
    KQOR_EXPORT(norwyn_condvar_destroy),
    KQOR_EXPORT(norwyn_condvar_init),
    KQOR_EXPORT(norwyn_schedule_yield),
    // timers
    KQOR_EXPORT(norwyn_del_timer),
    KQOR_EXPORT(norwyn_set_relative_timer),
    KQOR_EXPORT(norwyn_set_timer_data),
    KQOR_EXPORT(norwyn_set_timer_function),
    KQOR_EXPORT(norwyn_init_timer),
    // time and delays
    KQOR_EXPORT(norwyn_usectohz),
    KQOR_EXPORT(norwyn_getmicrotime),
    KQOR_EXPORT(norwyn_get_lbolt),
    KQOR_EXPORT(kqor_msleep_noload),
    KQOR_EXPORT(kqor_msleep),
    KQOR_EXPORT(kqor_udelay),
    // assertions
    KQOR_EXPORT(__kassert_fail),
    // work items
    KQOR_EXPORT(norwyn_might_sleep),
    KQOR_EXPORT(norwyn_destroy_delayed_work),
    KQOR_EXPORT(norwyn_init_delayed_work),
    KQOR_EXPORT(norwyn_schedule_work),
    KQOR_EXPORT(norwyn_destroy_work),
    KQOR_EXPORT(norwyn_init_work),
};

// The table carries no signatures, so the caller must cast the result back to the function's exact
// type before calling it.
void *kqor_export_lookup(const char *name) {
  if (!name) return nullptr;
  for (const kqor_export &e : kqor_exports)
    if (strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}
