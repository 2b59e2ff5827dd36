// The module's entry and exit, registered with the platform's loader as
// "halvoria-rux" with its parameters and their range check.
//
// init_module brings the layers up in a fixed order: the driver's memory
// (module heap and page pool), the storage layer (init_qor_dev), then
// qor_do_init: the hardware layer (init_qor_brellan), the object layer
// (init_qor_obj), the block layer (init_qor_blk) and last the PCI driver
// registration, during which every
// card is probed. With background_attach 0 it then waits for the automatic
// attaches. A failing step fails the load with its error after the layers
// already started are stopped again, in reverse order.
//
// cleanup_module stops the layers in the module's stop order (block layer, object
// layer, PCI driver, hardware layer, storage layer, memory), first
// refusing new automatic attaches and waiting for those still pending;
// a layer that never started is skipped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/brellan/card/brellan_attach.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/diag/brellan_dump.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/kqor_info_fs.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/qor_config.h"
#include "kernel/log/qor_obj.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_modparam.h"
#include "kernel/port/module/kqor_irq_trampoline.h"
#include "kernel/port/module/kqor_pci_driver.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/module/module.h"
#include "kernel/port/shim/kqor_fault.h"

#define QOR_MODULE_NAME "halvoria-rux"

namespace {

bool heap_up, memory_up, dev_up, brellan_up, obj_up, blk_up, pci_up;
kqor_info_node *debug_flags_dir = nullptr;

// Refuses a value outside an integer setting's limits before it is stored.
int check_param(const char *name, const char *value, char *errbuf, size_t errlen) {
  return kqor_config_check_param(name, value, errbuf, errlen);
}

const kqor_module_desc qor_module = {QOR_MODULE_NAME, init_module, cleanup_module, check_param};

struct registrar {
  registrar() { kqor_module_register(&qor_module); }
} qor_module_registrar;

// A start step's result, or the failure armed at that step's fault point.
int step(const char *point, int rc) {
  if (rc == 0) return kqor_fault_check(point);
  return rc;
}

void failed(int rc) {
  kqor_err("Failed to load %s error %d: %s\n", QOR_MODULE_NAME, rc, iqor_strerror(rc));
}

}  // namespace

int kqor_checkstructs(void) { return 0; }

int qor_do_init(void) {
  int rc = init_qor_brellan();
  if (rc == 0) {
    brellan_up = true;
    brellan_dump_install();
    rc = step("module.start.brellan", 0);
  }
  if (rc == 0) {
    rc = init_qor_obj();
    if (rc == 0) {
      obj_up = true;
      rc = step("module.start.obj", 0);
    }
  }
  if (rc == 0) {
    rc = init_qor_blk();
    if (rc == 0) blk_up = true;
  }
  if (rc != 0) {
    failed(rc);
    return rc < 0 ? rc : -rc;
  }
  kqor_irq_set_handler(kqor_handle_irq_wrapper);
  rc = kqor_pci_register_driver();
  if (rc == 1) rc = step("module.start.pci", 0);
  if (rc != 0) {
    kqor_pci_unregister_driver();
    kqor_irq_set_handler(nullptr);
    return -ENODEV;
  }
  pci_up = true;
  return 0;
}

int init_module(void) {
  if (use_workqueue == 3) kqor_info("Using Linux I/O Scheduler\n");
  if (brellan_load_eb_map == 0) auto_attach = 0;

  int rc = kqor_module_heap_create(uint64_t(heap_initial), uint64_t(heap_max));
  if (rc == 0) {
    heap_up = true;
    rc = iqor_init_memory();
    if (rc == 0) {
      memory_up = true;
      rc = step("module.start.memory", 0);
    }
  }
  if (rc != 0) {
    // The memory set-up reports a failure as -1: it ran out of memory.
    if (rc == -1 || rc > 0) rc = -ENOMEM;
    failed(rc);
    cleanup_module();
    return rc;
  }
  kqor_checkstructs();
  rc = init_qor_dev();
  if (rc == 0) {
    dev_up = true;
    // The tree's file view; the driver runs on without it.
    int fs = kqor_info_fs_register();
    if (fs != 0) kqor_err("Failed to publish the information tree: %d\n", fs);
    rc = step("module.start.dev", 0);
  }
  if (rc != 0) {
    rc = rc < 0 ? rc : -rc;
    failed(rc);
    cleanup_module();
    return rc;
  }
  rc = qor_do_init();
  if (rc != 0) {
    cleanup_module();
    return rc;
  }
  if (background_attach == 0) {
    kqor_info("Background-attach disabled; waiting for all devices...\n");
    qor_auto_attach_wait();
  }
  rc = dbgs_create_flags_dir(kqor_info_get_root());
  if (rc == 0) rc = step("module.start.debug_flags", 0);
  if (rc != 0) {
    kqor_err("Failed to create debug flags directory %d: %s\n", rc, iqor_strerror(rc));
    cleanup_module();
    return rc;
  }
  return 0;
}

void cleanup_module(void) {
  // No automatic attach may start or still run once the layers go.
  if (brellan_up) qor_auto_attach_quiesce();
  dbgs_delete_flags_dir(&debug_flags_dir);
  // Every storage device detaches while its pipeline still runs.
  if (blk_up) cleanup_qor_blk();
  blk_up = false;
  if (obj_up) cleanup_qor_obj();
  obj_up = false;
  if (pci_up) {
    kqor_pci_unregister_driver();
    kqor_irq_set_handler(nullptr);
  }
  pci_up = false;
  if (brellan_up) {
    qor_auto_attach_allow();
    cleanup_qor_brellan();
  }
  brellan_up = false;
  if (dev_up) cleanup_qor_dev();
  dev_up = false;
  if (memory_up) iqor_cleanup_memory();
  memory_up = false;
  if (heap_up) kqor_module_heap_destroy();
  heap_up = false;
}
