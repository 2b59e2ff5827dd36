/*
 * Builds the objects all cards share in one call and tears them down in another. The start sets up
 * locks, throttle, device list and operations table with no check, keeps the configuration table's
 * result aside, and then creates the request caches, whose error stops the load. The information
 * directory comes last and is optional. Every object made here must exist before a card is probed
 * and outlive the last one, since cards use them without checking.
 */
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/board/brellan_peripherals.h"

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_datapipe.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/monitor/brellan_throttle.h"
#include "kernel/core/qor_config.h"
#include "abi/control/control.h"
#include "kernel/port/shim/kqor_log.h"

norwyn_spinlock qor_attach_lk;
norwyn_condvar qor_attach_cv;
kqor_cache brellan_request_cache;
kqor_cache norwyn_ioctx_cache;
kqor_info_node *brellan_info_dir = nullptr;
uint32_t brellan_card_count = 0;

int brellan_hw_start_hook(void) { return 0; }
void brellan_hw_stop_hook(void) {}
void brellan_hw_attach_hook(void) {}
void brellan_hw_detach_hook(void) {}

namespace {

void banner(void) {
  kqor_print(KQOR_INFO_PREFIX "\n");
  kqor_print(KQOR_INFO_PREFIX "Halvoria NAND flash storage driver for the brellan card family.\n");
  kqor_print(KQOR_INFO_PREFIX "Copyright the driver's authors; all rights reserved.\n");
  kqor_print(KQOR_INFO_PREFIX "\n");
  kqor_print(KQOR_INFO_PREFIX "Brellan driver %s loading...\n", NORWYN_VERSION_TEXT);
}

// All or nothing: a failing step destroys the caches made before it and returns its error, so the
// caller has nothing to undo here.
int create_request_caches(void) {
  int rc = __kqor_create_cache(&brellan_request_cache, "brellan_request", BRELLAN_REQUEST_OBJECT_SIZE,
                               BRELLAN_REQUEST_OBJECT_ALIGN);
  if (rc) return rc;
  rc = __kqor_create_cache(&norwyn_ioctx_cache, "norwyn_ioctx", BRELLAN_IOCTX_OBJECT_SIZE,
                           BRELLAN_IOCTX_OBJECT_ALIGN);
  if (rc) {
    kqor_cache_destroy(&brellan_request_cache);
    return rc;
  }
  // The pools of running pipelines take their records from the request
  // engine's caches.
  rc = brellan_request_caches_init();
  if (rc) {
    kqor_cache_destroy(&norwyn_ioctx_cache);
    kqor_cache_destroy(&brellan_request_cache);
    return rc;
  }
  return 0;
}

// Reverse of creation: the request engine's caches go before the two object caches.
void destroy_request_caches(void) {
  brellan_request_caches_destroy();
  kqor_cache_destroy(&norwyn_ioctx_cache);
  kqor_cache_destroy(&brellan_request_cache);
}

}  // namespace

int init_qor_brellan(void) {
  banner();
  norwyn_init_spin(&qor_attach_lk, "qor_attach_lk");
  norwyn_condvar_init(&qor_attach_cv, "qor_attach_cv");
  norwyn_mutex_init(&brellan_i2s_adapter_mutex, "qor_i2s_adapter");
  brellan_throttle_init(&brellan_global_throttle);
  norwyn_init_spin(&brellan_device_list_lock, "brellan_device_list");
  // A circular list whose head points to itself is empty; walking or inserting before this would
  // follow null pointers.
  brellan_device_list.next = brellan_device_list.prev = &brellan_device_list;
  brellan_device_ops_table.shutdown = brellan_device_status_hook;
  brellan_device_ops_table.powercut_flush_control = brellan_powercut_flush_control;
  brellan_device_ops_table.beacon = brellan_board_beacon;
  brellan_datapipe_install_channel_hooks();
  // A failure here does not stop the load. The result is kept so that the error path below frees
  // the table only if it was made.
  int cfg = qor_config_table_init();
  norwyn_init_spin(&indirect_read_spinlock, "qor_indir_read");
  brellan_card_count = 0;
  int rc = create_request_caches();
  if (rc == 0) {
    rc = brellan_hw_start_hook();
    if (rc) destroy_request_caches();
  }
  // Reached with the caches already gone, whether their creation or the start hook failed. The
  // list head and the operations table hold no resources and need no undoing.
  if (rc) {
    brellan_throttle_free(&brellan_global_throttle);
    norwyn_mutex_destroy(&brellan_i2s_adapter_mutex);
    norwyn_destroy_spin(&indirect_read_spinlock);
    if (cfg == 0) qor_config_table_free();
    norwyn_condvar_destroy(&qor_attach_cv);
    norwyn_destroy_spin(&qor_attach_lk);
    return rc;
  }
  brellan_hw_attach_hook();
  brellan_info_dir = nullptr;
  // A missing root or a failed directory is tolerated. The pointer then stays null, which tells
  // the cleanup that there is no node to remove.
  if (kqor_info_node *root = kqor_info_get_root()) {
    if (kqor_info_create_dir(root, "brellan", &brellan_info_dir) != 0) brellan_info_dir = nullptr;
  }
  return 0;
}

void cleanup_qor_brellan(void) {
  kqor_print(KQOR_INFO_PREFIX "Brellan driver unloading...\n");
  if (brellan_info_dir) kqor_info_remove_node(&brellan_info_dir);
  brellan_info_dir = nullptr;
  brellan_throttle_free(&brellan_global_throttle);
  norwyn_mutex_destroy(&brellan_i2s_adapter_mutex);
  norwyn_destroy_spin(&indirect_read_spinlock);
  qor_config_table_free();
  brellan_hw_detach_hook();
  brellan_hw_stop_hook();
  destroy_request_caches();
  norwyn_condvar_destroy(&qor_attach_cv);
  norwyn_destroy_spin(&qor_attach_lk);
  kqor_print(KQOR_INFO_PREFIX "Brellan driver unloaded...\n");
}
