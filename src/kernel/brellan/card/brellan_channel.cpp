// Channel failure and restart, power-cut controls; see brellan_channel.h.
#include "kernel/brellan/card/brellan_channel.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "abi/control/control.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

constexpr uint32_t kStart = 1u << BRELLAN_INIT_START_IN_PROGRESS_BIT;
constexpr uint32_t kQueued = 1u << BRELLAN_INIT_FAILURE_QUEUED_BIT;
constexpr uint32_t kDump = 1u << BRELLAN_INIT_FAILURE_DUMP_BIT;

int no_quiesce(brellan_pipeline *) { return 0; }
// With this default a restart cannot succeed: brellan_restart_channel gets -ENODEV and takes its
// failure path.
int no_reset(brellan_pipeline *) { return -ENODEV; }
void no_kick(brellan_pipeline *) {}
void reason_only_dump(brellan_pipeline *pl, const char *reason) {
  kqor_err("%s: %s\n", brellan_dev_name(pl->dev), reason);
}

}  // namespace

// The functions below call these hooks without a null check, so a replacement must be a real
// function; the defaults keep calls valid before the data path installs its own.
int (*brellan_channel_quiesce)(brellan_pipeline *pl) = no_quiesce;
int (*brellan_channel_reset)(brellan_pipeline *pl) = no_reset;
void (*brellan_channel_kick)(brellan_pipeline *pl) = no_kick;
void (*brellan_channel_dump)(brellan_pipeline *pl, const char *reason) = reason_only_dump;

void brellan_channel_start_begin(brellan_pipeline *pl) {
  __atomic_fetch_or(&pl->init_flags, kStart, __ATOMIC_ACQ_REL);
}

// Reading and clearing happen in one atomic step. With all three bits set the caller gets them
// back and they are left clear; a failure arriving afterwards finds no start in progress and fails
// the channel directly.
uint32_t brellan_channel_start_finish(brellan_pipeline *pl) {
  return __atomic_fetch_and(&pl->init_flags, ~(kStart | kQueued | kDump), __ATOMIC_ACQ_REL);
}

void brellan_fail_channel(brellan_pipeline *pl, bool dump) {
  // Queue the failure only while the start is in progress, in the same
  // atomic step that sees the start flag.
  uint32_t old = __atomic_load_n(&pl->init_flags, __ATOMIC_ACQUIRE);
  // A failed exchange reloads old, so the loop ends either with the failure queued or with the
  // start seen as finished, and then the direct path below runs.
  while (old & kStart) {
    // The bits are only added, so a later failure without a dump keeps the dump an earlier one
    // asked for.
    uint32_t want = old | kQueued | (dump ? kDump : 0);
    if (__atomic_compare_exchange_n(&pl->init_flags, &old, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      kqor_err("%s: queueing channel failure.\n", brellan_dev_name(pl->dev));
      return;
    }
  }
  // When several threads report a failure, only the caller whose transition succeeds goes on to
  // log and kick the worker.
  if (!qor_transition_state(&pl->channel_state, NORWYN_CHANNEL_BAD, 0)) return;
  if (dump)
    brellan_channel_dump(pl, "Failing channel.");
  else
    kqor_err("%s: Failing channel.\n", brellan_dev_name(pl->dev));
  brellan_channel_kick(pl);
}

int brellan_fail_channel_quiet(brellan_pipeline *pl) {
  brellan_fail_channel(pl, false);
  return 0;
}

int brellan_restart_channel(brellan_pipeline *pl) {
  // A channel that is already BAD goes straight to the reset, without waiting for its requests to
  // drain.
  if (qor_state_value(&pl->channel_state) != NORWYN_CHANNEL_BAD) brellan_channel_quiesce(pl);
  pl->marked_eb = 0xFFFF;
  int rc = brellan_channel_reset(pl);
  if (rc == 0) {
    qor_transition_state(&pl->channel_state, NORWYN_CHANNEL_RUNNING, 0);
  } else {
    brellan_fail_channel(pl, true);
  }
  return rc;
}

// Enabled is reported only together with support: an enabled setting on a pipeline without support
// reads as 0 and 0.
void brellan_get_powercut_flush_state(brellan_pipeline *pl, uint8_t *supported, uint8_t *enabled) {
  *supported = pl->powercut_flush_support ? 1 : 0;
  *enabled = *supported && pl->powercut_flush_enabled ? 1 : 0;
}

// Clears both registers that brellan_powercut_arm sets, whether or not the flush is enabled.
void brellan_power_monitor_disarm(brellan_pipeline *pl) {
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_POWER_MONITOR, 0);
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_POWERCUT, 0);
}

void brellan_powercut_arm(brellan_pipeline *pl) {
  if (!pl->powercut_flush_enabled) return;
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_POWER_MONITOR, 0xFFFFFFFFu);
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_POWERCUT, 1);
}

void brellan_simulate_power_cut(brellan_pipeline *pl) {
  kqor_info("%s: *** SIMULATING POWER CUT ***\n", brellan_dev_name(pl->dev));
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_RESET_FLUSH, 1);
}

int brellan_get_pci_info(norwyn_nand_device *dev, norwyn_ioctl_pci_info *rec) {
  // Cleared before the device check, so without a PCI device the caller gets an all-zero record,
  // slot included, and still a result of 0.
  kqor_memset(rec, 0, sizeof *rec);
  kqor_pci_dev *p = dev->pci_dev;
  if (p == nullptr) return 0;
  rec->bus = uint8_t(kqor_pci_get_bus(p));
  rec->device = uint8_t(kqor_pci_get_devicenum(p));
  rec->function = uint8_t(kqor_pci_get_function(p));
  rec->slot = dev->slot_number;
  rec->vendor_id = kqor_pci_get_vendor(p);
  rec->device_id = kqor_pci_get_devnum(p);
  rec->subsystem_vendor_id = uint16_t(kqor_pci_get_subsystem_vendor(p));
  rec->subsystem_device_id = uint16_t(kqor_pci_get_subsystem_device(p));
  rec->domain = uint16_t(kqor_pci_get_domain(p));
  return 0;
}
