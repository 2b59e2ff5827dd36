// The nand device and pipeline as the control plane sees them.
//
// Card management creates one norwyn_nand_device per pipeline of a card
// (the types are card management's, brellan_card.h), with its channel-0
// brellan_pipeline embedded, fills the identity and geometry fields, points
// `card` at its table of services below and registers the device
// (norwyn_register_device, norwyn_control.h). The control plane reads the
// fields of the "control-plane state" group and the identity, geometry and
// statistics fields, and calls these services; it never looks further into
// the card. A service slot left NULL answers as a card without that
// feature: an error for requests that need it, zeros for readings.
#pragma once

#include <cstdint>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_sync_ll.h"
#include "kernel/core/kqor_info.h"
#include "abi/control/control.h"
#include "kernel/port/shim/kqor_miscdev.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/port/shim/kqor_sync.h"

#define NORWYN_DEVICE_FLAG_MINIMAL 0x1u  // flags bit 0; bits 1-13 the reasons

#define QOR_CLIENT_KIND_NONE 0u
#define QOR_CLIENT_KIND_DEVICE 1u
#define QOR_CLIENT_KIND_FORMAT 2u

// Stored format record of the card's NV data.
struct qor_nv_format_info {
  uint16_t version;  // 0: none (and the query answers -1)
  uint8_t reserved2[6];
  uint64_t sectors;
  uint32_t sector_size;
  uint8_t uuid[16];
  uint8_t endurance_meter_reset;
  uint8_t nv_scan_skipped;
  uint8_t flag_bit0;
  uint8_t flag_bit2;
  uint8_t format_byte;
  uint8_t format_bit0;
  uint8_t format_bit1;
  uint8_t reserved43[5];
};
static_assert(sizeof(qor_nv_format_info) == 48, "format record");
static_assert(__builtin_offsetof(qor_nv_format_info, uuid) == 20, "format record uuid");
static_assert(__builtin_offsetof(qor_nv_format_info, endurance_meter_reset) == 36, "format flags");

// Services of card management used by the control plane.
struct qor_card_ops {
  // PCI identity: bus, device, function, slot, ids, domain (24-byte record).
  int (*get_pci_info)(norwyn_nand_device *dev, norwyn_ioctl_pci_info_t *rec);
  // A BAR's start and length.
  void (*get_bar)(norwyn_nand_device *dev, int bar, uint64_t *start, uint64_t *length);
  // A card register through the register window.
  uint32_t (*read_register)(brellan_pipeline *pl, uint32_t offset);
  // Identity PROM image by location key; -EINVAL (lock mode), -EFAULT.
  int (*mid_read_cached)(brellan_pipeline *master, const uint8_t key[16], uint8_t *image);
  int (*mid_write)(brellan_pipeline *master, const norwyn_ioctl_mid_request_t *req, uint8_t *work);
  int (*configure_virtual_controller)(brellan_pipeline *master, int enable, uint16_t argument);
  int (*midprom_load_all)(brellan_pipeline *pl, norwyn_nand_device *dev);
  int (*restart_channel)(brellan_pipeline *pl);
  // NV data: 0, or -1 when missing or not intact.
  int (*nv_get_format_info)(norwyn_nand_device *dev, qor_nv_format_info *out);
  int (*nv_get_usage)(norwyn_nand_device *dev, uint64_t out[8]);
  void (*get_powercut_flush_state)(brellan_pipeline *pl, uint8_t *supported, uint8_t *enabled);
  // Board operations: slot 0 shutdown, slot 1 beacon.
  int (*board_shutdown)(norwyn_nand_device *dev);
  int (*board_beacon)(norwyn_nand_device *dev, uint32_t *request);
  // Writes a controller register of every pipeline of the card, through the
  // card's own mapping (which outlives every pipeline's control device).
  void (*write_all_pipelines)(norwyn_nand_device *dev, uint32_t reg, uint32_t value);
  // A card register through the pipeline's register window.
  void (*write_register)(brellan_pipeline *pl, uint32_t offset, uint32_t value);
  // Configuration-space offset of a function's PCI Express capability (the
  // card's or a port above it): 0, or nonzero when it has none.
  int (*pcie_find_capability)(kqor_pci_dev *pdev, uint8_t *cap);
  // Logs the channel's state with the reason.
  void (*channel_dump)(brellan_pipeline *pl, const char *reason);
  // The name card management gives the device in its messages.
  const char *(*device_name)(const norwyn_nand_device *dev);
  // Usage history: the whole record (0, or -2 when missing), its
  // replacement (0 or a negative errno) and the range reader, which copies
  // the entries to the caller's memory itself.
  int (*nv_read)(norwyn_nand_device *dev, uint8_t *record);
  int (*nv_set)(norwyn_nand_device *dev, const uint8_t *record);
  int (*nv_history)(norwyn_nand_device *dev, norwyn_ioctl_nv_history_t *rec, void *user_entries);
  // Lifetime extension: the record, and enable/disable with a target time
  // (every permission checked before anything changes; -EINVAL refused).
  int (*lifetime_get)(norwyn_nand_device *dev, norwyn_ioctl_lifetime_ext_t *rec);
  int (*lifetime_set)(norwyn_nand_device *dev, uint32_t enable, uint64_t target);
  // Sensors, alerts, indicators and board power.
  int (*get_sensors)(norwyn_nand_device *dev, norwyn_ioctl_sensors_t *rec);
  int (*get_sensor_table)(norwyn_nand_device *dev, norwyn_ioctl_sensor_table_t *rec);
  // Sets and reads an alert setpoint, injects alerts or reads the alert
  // status; *copy_out tells whether the record goes back to the caller.
  int (*setpoint)(norwyn_nand_device *dev, norwyn_ioctl_setpoint_t *rec, bool *copy_out);
  int (*reset_power_peaks)(norwyn_nand_device *dev, uint32_t mask);
  int (*get_led_state)(norwyn_nand_device *dev, norwyn_ioctl_led_state_t *rec);
  int (*pmp_power)(norwyn_nand_device *dev, uint32_t *power_mw);
  // A tool took or released the device lock.
  void (*lock_taken)(norwyn_nand_device *dev);
  void (*lock_released)(norwyn_nand_device *dev);
  // The pipeline's pad mask: 15 words, one bit per switched-off pad. Set
  // switches off the pads set in the mask and every other pad on.
  void (*get_pad_mask)(brellan_pipeline *pl, uint32_t words[15]);
  void (*set_pad_mask)(brellan_pipeline *pl, const uint32_t words[15]);

  // ---- media access, EB geometry, LEB map and event log ----
  // The device request of a low-level user request, run synchronously on
  // the pipeline (brellan_sync_ll_request over its request engine).
  int (*ll_request)(brellan_pipeline *pl, brellan_ll_call *call);
  // One page's row of the EB information table: fills every out field of
  // the record for a valid (eb, page) (both checked by the caller).
  int (*eb_page_info)(brellan_pipeline *pl, norwyn_ioctl_eb_info_t *rec);
  // Forgets the EB's cached read-equalization values (its erase count was
  // rewritten); optional.
  void (*reset_eq_values)(brellan_pipeline *pl, uint16_t eb);
  // The LEB map's record of an EB (296 bytes) and its randomizer: -EINVAL
  // without a map or for an EB it does not hold.
  int (*lebmap_record)(brellan_pipeline *pl, uint16_t eb, uint8_t record[296]);
  int (*lebmap_get_randomizer)(brellan_pipeline *pl, uint16_t eb, uint16_t *seed);
  int (*lebmap_set_randomizer)(brellan_pipeline *pl, uint16_t eb, uint16_t mode);
  // Erase block and page of map copy `index` (0 primary, 1 shadow);
  // -ENOENT without a map.
  int (*lebmap_copy)(brellan_pipeline *pl, uint32_t index, uint16_t *eb, uint16_t *page);
  // Holds (nonzero) or releases persisting; persists now; marks the map
  // absent; resets it to an all-good map with an empty event log. Called
  // only while no log or client is attached to the pipeline.
  int (*lebmap_hold)(brellan_pipeline *pl, uint32_t hold);
  int (*lebmap_persist)(brellan_pipeline *pl);
  int (*lebmap_clear)(brellan_pipeline *pl);
  int (*mel_clear)(brellan_pipeline *pl);
  // The event log's export into the caller's memory (the u32 at offset 0
  // is the buffer's size), an injected event, and the replacement of the
  // 32 KiB image of both copies.
  int (*mel_export)(brellan_pipeline *pl, void *user);
  int (*mel_add_event)(brellan_pipeline *pl, const norwyn_ioctl_mel_event_t *event);
  int (*mel_replace)(brellan_pipeline *pl, const uint8_t *image);
  // An EB's usable pages, packet bytes and raw bytes (-EINVAL for an EB
  // not below the count); the die and page group of a byte of the EB's
  // packet space (all ones when out of range, answer 0); a media address
  // converted into the forms the flags ask for (-EINVAL for an unknown
  // source kind, or the conversion's error).
  int (*eb_pages)(brellan_pipeline *pl, norwyn_ioctl_eb_pages_t *rec);
  int (*page_info)(brellan_pipeline *pl, norwyn_ioctl_page_info_t *rec);
  int (*translate_address)(brellan_pipeline *pl, norwyn_ioctl_addr_xlate_t *rec);

  // ---- low-level format ----
  // Starts the pipeline's format with the caller's request (the registry
  // number written back): 0, or the refusal (nothing erased then).
  int (*format_start)(brellan_pipeline *pl, norwyn_ioctl_format_t *req);
  // The capacity query: default and largest format size.
  int (*format_capacity)(brellan_pipeline *pl, norwyn_ioctl_capacity_t *q);
  // The pipeline client's progress in percent (a running format's), -1
  // when the client reports none.
  int (*client_progress)(brellan_pipeline *pl);
};

// Prepares the fields the control plane owns (locks, poll queue, list
// link, channel table) and the pipeline's back pointers; card management
// calls it before filling the rest.
void norwyn_nand_device_setup(norwyn_nand_device *dev, uint32_t devnum);
void norwyn_nand_device_teardown(norwyn_nand_device *dev);
