// Registration of a pipeline's device and its minimal-mode data path; see
// brellan_minimal.h.
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/card/brellan_upgrade_card.h"

#include "kernel/brellan/card/brellan_card_map.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_attach.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/card/brellan_datapipe.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/brellan/board/brellan_board_info.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/brellan/monitor/brellan_throttle.h"
#include "kernel/brellan/card/brellan_card_services.h"
#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/brellan/monitor/brellan_monitor_services.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_miscdev.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

constexpr uint32_t kCoreVoltage = 0x514, kAuxVoltage = 0x518;
constexpr uint32_t kIntrMask = 0x500, kMiscIntrMask = 0x508;

// The usage history of a running pipeline, scanned from the openers on its
// media (a pipeline without a LEB map or a running channel makes a fresh
// record). Older media found at start gives its usage record to the new
// history.
int history_init(norwyn_nand_device *dev) {
  qor_nv_media_ops media;
  const bool scan = brellan_format_nv_media(&dev->pipeline, &media) == 0;
  const int rc = qor_nv_data_init(dev, scan ? &media : nullptr);
  // Runs only once the new record exists. It gives no result, so it cannot fail the start.
  if (rc == 0) brellan_upgrade_install_history(&dev->pipeline);
  return rc;
}

// Only the top ten bits of the 16-bit code count, scaled so that 1024 steps span 3000 mV. Code
// 20754 gives 324, and 324 * 3000 / 1024 is 949 mV after truncation.
int millivolts(uint32_t code) { return int(((code >> 6) * 3000) >> 10); }

}  // namespace

// The initialisers are positional and must follow the field order of brellan_datapath_ops. The
// node and history steps share their signatures, so swapping them would still compile.
brellan_datapath_ops brellan_datapath = {
    brellan_pipeline_init,     brellan_pipeline_start,    brellan_pipeline_stop, brellan_pipeline_teardown,
    brellan_info_nodes_create, brellan_info_nodes_remove, history_init,          qor_nv_data_free,
};

// Compares raw codes, bounds included, so the log can show a value that looks acceptable: core
// code 20753 fails but prints 949 mV, the same as the accepted 20754. In millivolts the ranges are
// about 949 to 1048 for core and 2373 to 2622 for aux. Both are checked before returning so that
// one call logs both faults. A register reading all ones gives 65535 and fails either check.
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
  // Tested first so that a hardware fault keeps its own code instead of being reported as an
  // unsupported operation.
  if (brellan_sysmon_hw_failure(pl)) return BRELLAN_HW_FAILURE;
  // No NAND request path in this build: the channel cannot be brought up.
  return -EOPNOTSUPP;
}

void brellan_minimal_pipeline_stop(brellan_pipeline *pl, norwyn_nand_device *dev) {
  // Set before the window check, so the stop request is recorded even for a pipeline whose
  // registers were never mapped.
  kqor_set_bit(BRELLAN_PF_STOP_WORKER_BIT, &pl->flags);
  if (pl->csr.ctrl == nullptr) return;
  brellan_ctrl_write(&pl->csr, kIntrMask, 0xFFFFFFFFu);
  brellan_ctrl_write(&pl->csr, kMiscIntrMask, 0xFFFFFFFFu);
  kqor_csr_write(1, pl->csr.pcie + 4 * 25);
}

// The release store makes everything written before it visible to a reader that loads the flag
// with acquire order.
void brellan_intr_active_set(norwyn_nand_device *dev) {
  __atomic_store_n(&dev->interrupts_active, 1u, __ATOMIC_RELEASE);
}

void brellan_intr_active_clear(norwyn_nand_device *dev) {
  __atomic_store_n(&dev->interrupts_active, 0u, __ATOMIC_RELEASE);
}

// The flag is read at the time of the call, so it must still describe the way the pipeline was
// brought up.
void brellan_device_stop(norwyn_nand_device *dev) {
  if (dev->flags & BRELLAN_MINIMAL)
    brellan_minimal_pipeline_stop(&dev->pipeline, dev);
  else
    brellan_datapath.pipeline_stop(&dev->pipeline, dev);
}

void brellan_nand_device_create_locks(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  norwyn_nand_device_setup(dev, dev->card_number);
  norwyn_condvar_init(&pl->exit_cv, "qor_exit_cv");
  norwyn_init_spin(&pl->exit_lock, "qor_exit_lk");
  norwyn_init_spin(&pl->nand_stats_lock, "qor_nand_stats");
  norwyn_init_spin(&pl->progress_lock, "qor_progress");
  norwyn_init_spin(&dev->nv_lock, "qor_nv_data");
  brellan_mid_cache_init(dev);
  brellan_pipeline_init_state(pl);
}

// Takes down in reverse what brellan_nand_device_create_locks made. The monitor state and the link
// go first, while the locks and the pipeline state still exist. Nothing may use the device's locks
// after this.
void brellan_nand_device_destroy_locks(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  brellan_monitor_state_free(dev);
  vart_link_close(dev);
  brellan_pipeline_free_state(pl);
  brellan_mid_cache_destroy(dev);
  norwyn_destroy_spin(&dev->nv_lock);
  norwyn_destroy_spin(&pl->progress_lock);
  norwyn_destroy_spin(&pl->nand_stats_lock);
  norwyn_destroy_spin(&pl->exit_lock);
  norwyn_condvar_destroy(&pl->exit_cv);
  norwyn_nand_device_teardown(dev);
}

namespace {

// Undoes what device init made when the registration fails.
void registration_failed(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  if (!(dev->flags & BRELLAN_MINIMAL)) {
    brellan_datapath.pipeline_stop(pl, dev);
    brellan_datapath.pipeline_teardown(pl);
  }
  // The throttle slot is shared through a user count. Only pipeline 0 resets the flush mode, and
  // the test for users above zero keeps the count from dropping below zero.
  if (pl->throttle_slot != nullptr && pl->index == 0)
    pl->throttle_slot->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_UNSET;
  if (pl->throttle_slot != nullptr && pl->throttle_slot->users > 0) pl->throttle_slot->users--;
  brellan_intr_active_clear(dev);
  brellan_nand_device_destroy_locks(dev);
  brellan_device_list_remove(dev);
}

}  // namespace

// Returns 0 or the first nonzero result, and after a failure the device's locks are already
// destroyed. A minimal device skips the data channel, nodes, history and monitor and goes straight
// to registration.
int brellan_nand_device_register(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  // Set before the registration below, because the control plane reaches the card's services
  // through this table.
  dev->card = &brellan_card_ops;
  dev->bus_name = dev->display_name;
  int rc = 0;
  if (!(dev->flags & BRELLAN_MINIMAL)) {
    rc = brellan_datapath.pipeline_start(pl);
    // The branches choose only the message. BRELLAN_CHANNEL_FAILED is negative too, so it has to
    // be tested before the general case. -EAGAIN is not logged but still ends the registration
    // below.
    if (rc == BRELLAN_CHANNEL_FAILED) {
      kqor_err("%s: Channel failure detected during data channel post register\n", dev->display_name);
    } else if (rc < 0 && rc != -EAGAIN) {
      kqor_err("%s: Failed to complete post data channel registration\n", dev->display_name);
    }
    // Each step runs only while rc is 0, so the first error skips the rest and is the one
    // returned.
    if (rc == 0 && (rc = brellan_datapath.proc_setup(dev)) != 0)
      kqor_err("%s: Failed to setup proc\n", dev->display_name);
    if (rc == 0) rc = brellan_datapath.history_init(dev);
    if (rc != 0) {
      registration_failed(dev);
      return rc;
    }
  }
  // Comes after the nodes and the history, so a control request that arrives at once finds them in
  // place.
  rc = norwyn_register_device(dev, dev->card_number);
  if (rc != 0) {
    kqor_err("%s: Failed to register device\n", dev->display_name);
    norwyn_unregister_device(dev);
    if (!(dev->flags & BRELLAN_MINIMAL)) {
      brellan_datapath.history_free(dev);
      brellan_datapath.proc_remove(dev);
    }
    registration_failed(dev);
    return rc;
  }
  // A running master pipeline starts its card monitor: thermal and power
  // control, the alarm setpoints, then the thread.
  if (!(dev->flags & BRELLAN_MINIMAL) && brellan_mid_cache_dev(dev) == dev) {
    brellan_thermal_init(dev);
    brellan_sysmon_init_setpoints(dev);
    brellan_power_monitor_init(dev);
    brellan_smp_monitor_start(dev);
  }
  // Last, when nothing here can fail any more: the attach may still be running after this returns,
  // and a failure path would destroy the locks it uses.
  qor_auto_attach_device(dev);
  return 0;
}

// Calls the pipeline's teardown but not its stop, which is the separate brellan_device_stop. The
// order matters: first the users of the device end, then its control device goes, then the data
// path, and the locks last.
int brellan_nand_device_unregister(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  // Read once so that every later branch takes the same side.
  bool minimal = dev->flags & BRELLAN_MINIMAL;
  // An automatic attach still running holds the device.
  qor_auto_attach_wait();
  if (!minimal) {
    // Done after the wait, so an automatic attach is not overtaken by the state change. The final
    // move to STOPPED happens when the pipeline state is freed.
    qor_transition_state(&pl->client_state, QOR_CLIENT_STOPPING, 0);
    // The card monitor and its nodes belong to the device that keeps the
    // card's monitor state; a further pipeline shares them and must not
    // remove them under the master's running monitor thread.
    if (brellan_mid_cache_dev(dev) == dev) {
      brellan_smp_monitor_stop(dev);
      brellan_smp_info_remove(dev);
    }
    brellan_datapath.proc_remove(dev);
  }
  // Precedes the teardown, so the control device is gone before the pipeline behind it.
  norwyn_unregister_device(dev);
  brellan_device_list_remove(dev);
  if (!minimal) brellan_datapath.pipeline_teardown(pl);
  if (pl->throttle_slot != nullptr) {
    if (pl->index == 0) pl->throttle_slot->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_UNSET;
    if (pl->throttle_slot->users > 0) pl->throttle_slot->users--;
  }
  if (!minimal) brellan_datapath.history_free(dev);
  // Has to be last: it frees the client state changed above and the lock made for the NV data.
  brellan_nand_device_destroy_locks(dev);
  return 0;
}

// ---- services for the control plane ----

namespace {

// Without a PCI device both values are 0, which callers see as an empty BAR.
void card_get_bar(norwyn_nand_device *dev, int bar, uint64_t *start, uint64_t *length) {
  *start = dev->pci_dev ? kqor_pci_resource_start(dev->pci_dev, bar) : 0;
  *length = dev->pci_dev ? kqor_pci_resource_len(dev->pci_dev, bar) : 0;
}

// Without a mapped window the answer is all ones, the same value a PCI read gives when no device
// responds.
uint32_t card_read_register(brellan_pipeline *pl, uint32_t offset) {
  if (pl->csr.ctrl == nullptr) return 0xFFFFFFFFu;
  return brellan_ctrl_read(&pl->csr, offset);
}

// The control plane names a card by its master pipeline, while the board functions take the
// device; this wrapper and the next convert between them.
int card_mid_read_cached(brellan_pipeline *master, const uint8_t key[16], uint8_t *image) {
  return brellan_mid_read_cached(master->dev, key, image);
}

int card_configure_vc(brellan_pipeline *master, int enable, uint16_t argument) {
  return brellan_configure_virtual_controller(master->dev, enable, argument);
}

int card_get_pci_info(norwyn_nand_device *dev, norwyn_ioctl_pci_info_t *rec) { return brellan_get_pci_info(dev, rec); }

}  // namespace

// Writes one register in each pipeline of the card, not just the caller's. The windows are built
// from the card's BAR and the pipeline index, so no pipeline's own device structure is touched.
// Without a PCI device, card data or a mapped BAR it does nothing.
static void card_write_all_pipelines(norwyn_nand_device *dev, uint32_t reg, uint32_t value) {
  if (dev == nullptr || dev->pci_dev == nullptr) return;
  auto *card = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(dev->pci_dev));
  if (card == nullptr || card->bar == nullptr) return;
  // Loaded once with acquire order, so the loop works with one fixed count; the loop also caps it
  // at BRELLAN_MAX_PIPELINES.
  const uint32_t count = __atomic_load_n(&card->pipeline_count, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < count && i < BRELLAN_MAX_PIPELINES; i++) {
    brellan_csr_windows win;
    brellan_csr_windows_setup(&win, card->bar, i, card->csr.indirect);
    brellan_ctrl_write(&win, reg, value);
  }
}

// The power monitor runs only on a pipeline out of minimal mode; a tool's
// device lock switches it off until the lock is released.
static void card_lock_taken(norwyn_nand_device *dev) {
  if (!(dev->flags & BRELLAN_MINIMAL)) brellan_power_monitor_suspend(dev);
}
static void card_lock_released(norwyn_nand_device *dev) {
  if (!(dev->flags & BRELLAN_MINIMAL)) brellan_power_monitor_resume(dev);
}

namespace {

// The pad mask codes: switched-off pads of the pipeline's channel.
void card_get_pad_mask(brellan_pipeline *pl, uint32_t words[15]) {
  uint8_t mask[BRELLAN_NAND_MASK_BYTES];
  brellan_get_pad_disable_mask(&pl->nand, mask);
  // The size has to come from mask: words is a pointer here despite its [15], so its sizeof would
  // be that of a pointer. The mask must fit in the 60 bytes of the caller's array.
  std::memcpy(words, mask, sizeof mask);
}

void card_set_pad_mask(brellan_pipeline *pl, const uint32_t words[15]) {
  uint8_t mask[BRELLAN_NAND_MASK_BYTES];
  std::memcpy(mask, words, sizeof mask);
  char text[BRELLAN_PAD_TEXT_BYTES];
  brellan_set_pad_disable_mask(&pl->nand, mask, text);
  // The text is filled in by the call above; an empty one means no pad is off and is logged as
  // "none".
  kqor_info("%s: pads switched off: %s\n", brellan_dev_name(pl->dev), text[0] ? text : "none");
}

}  // namespace

// Positional like the data-path table: entries follow the field order of qor_card_ops. The null
// entries hold the place of services not offered, and removing one would shift all later entries.
const qor_card_ops brellan_card_ops = {
    card_get_pci_info,
    card_get_bar,
    card_read_register,
    card_mid_read_cached,
    nullptr,  // identity PROM writes join with the PROM update path
    card_configure_vc,
    brellan_midprom_load_all,
    brellan_restart_channel,
    brellan_format_stored_info,
    brellan_svc_nv_get_usage,
    brellan_get_powercut_flush_state,
    brellan_device_status_hook,
    brellan_board_beacon,
    card_write_all_pipelines,
    brellan_card_write_register,
    brellan_pcie_find_capability,
    brellan_card_channel_dump,
    brellan_dev_name,
    brellan_svc_nv_read,
    brellan_svc_nv_set,
    brellan_svc_nv_history,
    brellan_svc_lifetime_get,
    brellan_svc_lifetime_set,
    brellan_svc_get_sensors,
    brellan_svc_get_sensor_table,
    brellan_svc_setpoint,
    brellan_svc_reset_power_peaks,
    brellan_svc_get_led_state,
    brellan_svc_pmp_power,
    card_lock_taken,
    card_lock_released,
    card_get_pad_mask,
    card_set_pad_mask,
    brellan_card_ll_request,
    brellan_card_eb_page_info,
    nullptr,  // equalization values are not cached per EB on this path yet
    brellan_card_lebmap_record,
    brellan_card_lebmap_get_randomizer,
    brellan_card_lebmap_set_randomizer,
    brellan_card_lebmap_copy,
    brellan_card_lebmap_hold,
    brellan_card_lebmap_persist,
    brellan_card_lebmap_clear,
    brellan_card_mel_clear,
    brellan_card_mel_export,
    brellan_card_mel_add_event,
    brellan_card_mel_replace,
    brellan_card_eb_pages,
    brellan_card_page_info,
    brellan_card_translate_address,
    brellan_format_start,
    brellan_format_capacity,
    brellan_format_progress,
};
