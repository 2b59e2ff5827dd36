// Registration of a pipeline's device and its minimal-mode data path; see
// brellan_minimal.h.
#include "kernel/brellan/brellan_minimal.h"

#include <cerrno>

#include "kernel/brellan/brellan_attach.h"
#include "kernel/brellan/brellan_card.h"
#include "kernel/brellan/brellan_csr.h"
#include "kernel/brellan/brellan_mid.h"
#include "kernel/brellan/brellan_throttle.h"
#include "kernel/port/kqor_csr.h"
#include "kernel/port/kqor_log.h"
#include "kernel/port/kqor_miscdev.h"
#include "kernel/port/kqor_sync.h"

// The control plane's registry (norwyn_control.h).
int norwyn_register_device(norwyn_nand_device *dev, uint32_t number);
int norwyn_unregister_device(norwyn_nand_device *dev);
// Called at the end of brellan_nand_device_create_locks; brellan_pipeline_free_state is its
// counterpart and runs first when the locks are destroyed.
int brellan_pipeline_init_state(brellan_pipeline *pl);
void brellan_pipeline_free_state(brellan_pipeline *pl);

namespace {

constexpr uint32_t kCoreVoltage = 0x514, kAuxVoltage = 0x518;
constexpr uint32_t kIntrMask = 0x500, kMiscIntrMask = 0x508;

int no_step(norwyn_nand_device *) { return 0; }
void no_undo(norwyn_nand_device *) {}
int no_start(brellan_pipeline *) { return 0; }
void no_teardown(brellan_pipeline *) {}

// Keeps the upper 10 bits of a 16-bit reading and scales them so that 1024 steps equal 3000 mV,
// rounding down. Code 20754 gives 324 steps, 324 * 3000 = 972000, and the shift by 10 leaves 949
// mV. The caller masks the code to 16 bits, so the product stays far below the int limit.
int millivolts(uint32_t code) { return int(((code >> 6) * 3000) >> 10); }

}  // namespace

// The entries are positional and must keep the order of the struct's fields. Devices without
// BRELLAN_MINIMAL reach their steps through this table.
brellan_datapath_ops brellan_datapath = {
    brellan_minimal_pipeline_init, no_start, brellan_minimal_pipeline_stop, no_teardown,
    no_step,                       no_undo,  no_step,                       no_undo,
};

// Compares raw codes, not millivolts, with both bounds allowed: core 20754 to 22936 is about 949
// to 1048 mV, aux 51883 to 57343 about 2373 to 2622 mV. A bad core reading does not end the check,
// so one call can log both rails.
bool brellan_sysmon_hw_failure(brellan_pipeline *pl) {
  const char *name = brellan_dev_name(pl->dev);
  uint32_t core = brellan_ctrl_read(&pl->csr, kCoreVoltage) & 0xFFFF;
  uint32_t aux = brellan_ctrl_read(&pl->csr, kAuxVoltage) & 0xFFFF;
  bool bad = false;
  if (core < 20754 || core > 22936) {
    kqor_err("%s: Invalid FPGA core voltage: %dmV\n", name, millivolts(core));
    bad = true;
  }
  if (aux < 51883 || aux > 57343) {
    kqor_err("%s: Invalid FPGA aux voltage: %dmV\n", name, millivolts(aux));
    bad = true;
  }
  return bad;
}

int brellan_minimal_pipeline_init(brellan_pipeline *pl, norwyn_nand_device *dev) {
  // Checked first so that a bad supply voltage is reported as a hardware failure and not as an
  // unsupported operation.
  if (brellan_sysmon_hw_failure(pl)) return BRELLAN_HW_FAILURE;
  // No NAND request path in this build: the channel cannot be brought up.
  return -EOPNOTSUPP;
}

void brellan_minimal_pipeline_stop(brellan_pipeline *pl, norwyn_nand_device *dev) {
  // Set before the register test, so the stop request is recorded even when there is no control
  // window to write to.
  kqor_set_bit(BRELLAN_PF_STOP_WORKER_BIT, &pl->flags);
  if (pl->csr.ctrl == nullptr) return;
  brellan_ctrl_write(&pl->csr, kIntrMask, 0xFFFFFFFFu);
  brellan_ctrl_write(&pl->csr, kMiscIntrMask, 0xFFFFFFFFu);
  kqor_csr_write(1, pl->csr.pcie + 4 * 25);
}

void brellan_intr_active_set(norwyn_nand_device *dev) {
  // Release order: a reader that loads the 1 with acquire also sees what this thread wrote before
  // it.
  __atomic_store_n(&dev->interrupts_active, 1u, __ATOMIC_RELEASE);
}

void brellan_intr_active_clear(norwyn_nand_device *dev) {
  __atomic_store_n(&dev->interrupts_active, 0u, __ATOMIC_RELEASE);
}

void brellan_device_stop(norwyn_nand_device *dev) {
  if (dev->flags & BRELLAN_MINIMAL)
    brellan_minimal_pipeline_stop(&dev->pipeline, dev);
  else
    brellan_datapath.pipeline_stop(&dev->pipeline, dev);
}

void brellan_nand_device_create_locks(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  norwyn_init_spin(&dev->event_lock, "qor_poll");
  norwyn_init_spin(&dev->open_lock, "norwyn_open");
  norwyn_condvar_init(&dev->open_cv, "norwyn_open");
  norwyn_condvar_init(&pl->exit_cv, "qor_exit_cv");
  norwyn_init_spin(&pl->exit_lock, "qor_exit_lk");
  norwyn_init_spin(&pl->nand_stats_lock, "qor_nand_stats");
  norwyn_init_spin(&pl->progress_lock, "qor_progress");
  norwyn_init_spin(&dev->nv_lock, "qor_nv_data");
  kqor_poll_init(&dev->poll_queue);
  brellan_mid_cache_init(dev);
  // Linked to itself, the device is a circular list of one.
  dev->next = dev->prev = dev;
  pl->lock_owner = NORWYN_LOCK_NO_OWNER;
  brellan_pipeline_init_state(pl);
}

// Takes everything down in the exact reverse of brellan_nand_device_create_locks; a lock added
// there needs its place here too.
void brellan_nand_device_destroy_locks(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  brellan_pipeline_free_state(pl);
  brellan_mid_cache_destroy(dev);
  kqor_poll_destroy(&dev->poll_queue);
  norwyn_destroy_spin(&dev->nv_lock);
  norwyn_destroy_spin(&pl->progress_lock);
  norwyn_destroy_spin(&pl->nand_stats_lock);
  norwyn_destroy_spin(&pl->exit_lock);
  norwyn_condvar_destroy(&pl->exit_cv);
  norwyn_condvar_destroy(&dev->open_cv);
  norwyn_destroy_spin(&dev->open_lock);
  norwyn_destroy_spin(&dev->event_lock);
}

namespace {

// Undoes what device init made when the registration fails.
void registration_failed(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  if (!(dev->flags & BRELLAN_MINIMAL)) {
    brellan_datapath.pipeline_stop(pl, dev);
    brellan_datapath.pipeline_teardown(pl);
  }
  // Only pipeline 0 resets the slot's flush mode, whatever the user count; the other pipelines
  // just drop their use of the slot.
  if (pl->throttle_slot != nullptr && pl->index == 0)
    pl->throttle_slot->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_UNSET;
  // The test keeps the count from passing below zero: 2 becomes 1, 0 stays 0.
  if (pl->throttle_slot != nullptr && pl->throttle_slot->users > 0) pl->throttle_slot->users--;
  brellan_intr_active_clear(dev);
  brellan_nand_device_destroy_locks(dev);
  brellan_device_list_remove(dev);
}

}  // namespace

int brellan_nand_device_register(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  dev->bus_name = dev->display_name;
  int rc = 0;
  if (!(dev->flags & BRELLAN_MINIMAL)) {
    rc = brellan_datapath.pipeline_start(pl);
    // Two outcomes get their own treatment in the log: a failed channel has its own message, and
    // -EAGAIN prints none. Both are nonzero and still end the registration below.
    if (rc == BRELLAN_CHANNEL_FAILED) {
      kqor_err("%s: Channel failure detected during data channel post register\n", dev->display_name);
    } else if (rc < 0 && rc != -EAGAIN) {
      kqor_err("%s: Failed to complete post data channel registration\n", dev->display_name);
    }
    // Each step runs only while rc is 0, so the first failure's code is the one returned.
    if (rc == 0 && (rc = brellan_datapath.proc_setup(dev)) != 0)
      kqor_err("%s: Failed to setup proc\n", dev->display_name);
    if (rc == 0) rc = brellan_datapath.history_init(dev);
    if (rc != 0) {
      registration_failed(dev);
      return rc;
    }
  }
  rc = norwyn_register_device(dev, dev->card_number);
  if (rc != 0) {
    kqor_err("%s: Failed to register device\n", dev->display_name);
    norwyn_unregister_device(dev);
    // registration_failed does not cover the history and proc steps, so they are undone here, in
    // reverse order of their setup.
    if (!(dev->flags & BRELLAN_MINIMAL)) {
      brellan_datapath.history_free(dev);
      brellan_datapath.proc_remove(dev);
    }
    registration_failed(dev);
    return rc;
  }
  // Comes last, once the device is registered; its outcome does not change the 0 returned.
  qor_auto_attach_device(dev);
  return 0;
}

// Tears down without calling the pipeline's stop step, which brellan_device_stop provides
// separately. The locks go last, after the device has left the registry and the list and the
// pipeline is torn down.
int brellan_nand_device_unregister(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  bool minimal = dev->flags & BRELLAN_MINIMAL;
  // An automatic attach still running holds the device.
  qor_auto_attach_wait();
  if (!minimal) {
    qor_transition_state(&pl->client_state, QOR_CLIENT_STOPPING, 0);
    brellan_datapath.proc_remove(dev);
  }
  norwyn_unregister_device(dev);
  brellan_device_list_remove(dev);
  if (!minimal) brellan_datapath.pipeline_teardown(pl);
  if (pl->throttle_slot != nullptr) {
    if (pl->index == 0) pl->throttle_slot->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_UNSET;
    if (pl->throttle_slot->users > 0) pl->throttle_slot->users--;
  }
  if (!minimal) brellan_datapath.history_free(dev);
  brellan_nand_device_destroy_locks(dev);
  return 0;
}
