// The symbols the module offers to other kernel modules: condition
// variables and scheduling, timers, time and delays, assertions and work
// items, 28 in all, in the module's own name space. Other modules (the
// caching product's client in the tests) look them up by name here.
#pragma once

#include <cstddef>

struct kqor_export {
  const char *name;
  void *address;
};

#define KQOR_EXPORT_COUNT 28
// The name space the module provides, and the two it requires.
#define KQOR_EXPORT_NAMESPACE "com.halvoria.rux#9.2.2.0"
#define KQOR_REQUIRED_KPI_NAMESPACE "kpi#2.2.0.0"
#define KQOR_REQUIRED_COMPAT_NAMESPACE "compat#9.2.2.0"

extern const kqor_export kqor_exports[KQOR_EXPORT_COUNT];
// The address exported under `name`, or NULL.
void *kqor_export_lookup(const char *name);
