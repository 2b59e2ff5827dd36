// Channel failure and restart, the power-cut control registers and the
// small channel queries used across the driver.
//
// brellan_fail_channel may run in interrupt context and on any thread.
// While the data channel is still starting (init_flags bit 0) it only
// queues the failure (bit 1, with bit 2 when a dump is wanted), in one
// atomic step against the start's own atomic hand-over
// (brellan_channel_start_finish), so a failure is never lost between the
// two; otherwise it moves the channel to BAD once, reports and kicks the
// worker. brellan_restart_channel quiesces, resets and reconfigures the
// NAND channel through brellan_channel_reset and answers its result;
// the channel is RUNNING after a successful reset and BAD after a failed
// one.
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct norwyn_nand_device;
struct norwyn_ioctl_pci_info;

#define BRELLAN_REG_POWER_MONITOR 0xC00u

void brellan_fail_channel(brellan_pipeline *pl, bool dump);
int brellan_fail_channel_quiet(brellan_pipeline *pl);
int brellan_restart_channel(brellan_pipeline *pl);
// Marks the data channel start as begun.
void brellan_channel_start_begin(brellan_pipeline *pl);
// Ends the start and takes a queued failure: the init flags as they were
// (bit 1 set: a failure was queued; bit 2: with a dump).
uint32_t brellan_channel_start_finish(brellan_pipeline *pl);

// Hooks of the request pipeline: quiesce, NAND channel reset and
// configuration, the worker kick, the full state dump. Absent: quiesce and
// kick do nothing, the reset answers -ENODEV, the dump prints its reason.
extern int (*brellan_channel_quiesce)(brellan_pipeline *pl);
extern int (*brellan_channel_reset)(brellan_pipeline *pl);
extern void (*brellan_channel_kick)(brellan_pipeline *pl);
extern void (*brellan_channel_dump)(brellan_pipeline *pl, const char *reason);

void brellan_get_powercut_flush_state(brellan_pipeline *pl, uint8_t *supported, uint8_t *enabled);
void brellan_power_monitor_disarm(brellan_pipeline *pl);
void brellan_powercut_arm(brellan_pipeline *pl);
void brellan_simulate_power_cut(brellan_pipeline *pl);
int brellan_get_pci_info(norwyn_nand_device *dev, norwyn_ioctl_pci_info *rec);
