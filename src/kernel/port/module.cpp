// The module's entry and exit, registered with the platform's loader as
// "halvoria-rux" with its parameters and their range check.
//
// init_module brings up, in order: the module heap (heap_initial,
// heap_max), the driver's memory, the storage layer (init_qor_dev) with the
// file view of its information tree, and the configuration table. A failing step undoes the steps before it and fails
// the load with its error; cleanup_module stops the started layers in
// reverse order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/core/kqor_info_fs.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/qor_config.h"
#include "kernel/port/kqor_config.h"
#include "kernel/port/kqor_log.h"
#include "kernel/port/kqor_mem.h"
#include "kernel/port/kqor_modparam.h"
#include "kernel/port/module.h"

#define QOR_MODULE_NAME "halvoria-rux"

namespace {

bool heap_up, memory_up, dev_up, config_up;

// Refuses a value outside an integer setting's limits before it is stored.
int check_param(const char *name, const char *value, char *errbuf, size_t errlen) {
  if (value == nullptr) return 0;
  const kqor_module_param *p = nullptr;
  for (const kqor_module_param &q : kqor_module_params) {
    if (strcmp(q.name, name) == 0) p = &q;
  }
  if (p == nullptr || p->kind != KQOR_PARAM_INT) return 0;
  char *end = nullptr;
  long long v = strtoll(value, &end, 0);
  if (qor_config_check_param(name, v) != 0) {
    if (errbuf != nullptr && errlen != 0)
      snprintf(errbuf, errlen, "value %s is outside the limits of %s", value, name);
    return 1;
  }
  if ((strcmp(name, "heap_initial") == 0 || strcmp(name, "heap_max") == 0) && v <= 0) {
    if (errbuf != nullptr && errlen != 0)
      snprintf(errbuf, errlen, "%s must be positive", name);
    return 1;
  }
  return 0;
}

const kqor_module_desc qor_module = {QOR_MODULE_NAME, init_module, cleanup_module, check_param};

struct registrar {
  registrar() { kqor_module_register(&qor_module); }
} qor_module_registrar;

}  // namespace

int kqor_checkstructs(void) { return 0; }

int init_module(void) {
  if (use_workqueue == 3) kqor_info("Using Linux I/O Scheduler\n");
  if (brellan_load_eb_map == 0) auto_attach = 0;

  int rc = kqor_module_heap_create(uint64_t(heap_initial), uint64_t(heap_max));
  if (rc != 0) {
    kqor_err("Failed to load %s error %d: %s\n", QOR_MODULE_NAME, rc, iqor_strerror(rc));
    return rc;
  }
  heap_up = true;
  rc = iqor_init_memory();
  if (rc != 0) {
    rc = rc < 0 ? rc : -ENOMEM;
    cleanup_module();
    return rc;
  }
  memory_up = true;
  kqor_checkstructs();
  rc = init_qor_dev();
  if (rc != 0) {
    cleanup_module();
    return rc;
  }
  dev_up = true;
  // The tree's file view; the driver runs on without it.
  rc = kqor_info_fs_register();
  if (rc != 0) kqor_err("Failed to publish the information tree: %d\n", rc);
  if (qor_config_table_init() != 0) {
    kqor_err("Failed to load %s error %d: %s\n", QOR_MODULE_NAME, -ENOMEM, iqor_strerror(-ENOMEM));
    cleanup_module();
    return -ENOMEM;
  }
  config_up = true;
  return 0;
}

void cleanup_module(void) {
  if (config_up) qor_config_table_free();
  config_up = false;
  if (dev_up) cleanup_qor_dev();
  dev_up = false;
  if (memory_up) iqor_cleanup_memory();
  memory_up = false;
  if (heap_up) kqor_module_heap_destroy();
  heap_up = false;
}
