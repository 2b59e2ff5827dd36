// The nand device and pipeline as the control plane sees them.
//
// Card management creates one norwyn_nand_device per pipeline of a card,
// with its channel-0 brellan_pipeline embedded, fills the identity and
// geometry fields below, points `card` at its table of services and
// registers the device (norwyn_register_device, norwyn_control.h). The
// control device, its dispatcher and the information nodes read these
// fields and call these services; they never look further into the card.
// A service slot left NULL answers as a card without that feature: an
// error for requests that need it, zeros for readings.
#pragma once

#include <cstdint>

#include "kernel/core/kqor_info.h"
#include "kernel/core/qor_ioctl.h"
#include "kernel/port/kqor_miscdev.h"
#include "kernel/port/kqor_pci.h"
#include "kernel/port/kqor_state.h"
#include "kernel/port/kqor_sync.h"

struct norwyn_nand_device;
struct brellan_pipeline;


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
};

// Pipeline geometry read by the information nodes and handlers.
struct brellan_geometry {
  uint32_t eb_count;
  uint32_t planes;
  uint32_t banks;
  uint32_t data_pads;
  uint32_t total_pads;
  uint32_t block_pages;
  uint32_t page_size;
  uint32_t ecc_correctable;
  uint32_t ecc_chunk_size;
  uint32_t ecc_chunk_size_raw;
  uint32_t ecc_expected_bits;
  uint32_t ecc_hw_correction;
};

#define BRELLAN_REQ_TYPES 10
#define BRELLAN_REQ_COUNTERS 7
#define BRELLAN_EB_INFO_WORDS 167
#define BRELLAN_LL_BUFFER_BYTES (1024u * 1024u)

struct brellan_pipeline {
  norwyn_nand_device *dev;
  brellan_pipeline *master;  // the card's master pipeline (itself on it)
  uint32_t index;            // on its card
  uint8_t nand_id[8];
  char serial_number[129];
  char identity_text[129];  // the identity text that follows the serial number
  uint8_t board_info[128];  // eight fields as the card keeps them
  uint8_t smp_versions[18]; // two bytes, four 4-byte fields
  uint8_t lebmap_absent;
  uint8_t upgrade_pending;
  uint8_t vc_conversion;

  // Device lock (lock mode while the count is nonzero).
  int32_t lock_count;
  uint32_t lock_owner;  // NORWYN_LOCK_NO_OWNER when free

  qor_state channel_state;  // NORWYN_CHANNEL_*
  qor_state client_state;   // QOR_CLIENT_*
  uint32_t client_kind;
  uint32_t client_magic[2];
  uint32_t client_number;
  const char *client_name;  // NULL while no client
  const void *client_ops;
  void *log;
  void *client_device;
  const uint8_t *client_uuid;  // uuid of the attached storage device, or NULL

  norwyn_mutex coarse_lock;  // "qor_coarse_rwlock"
  uint32_t channel_lock_count;
  uint32_t channel_lock_refusal;
  norwyn_spinlock ecc_count_lock;
  norwyn_spinlock req_lock;
  norwyn_condvar req_cv;

  brellan_geometry geom;
  uint64_t stats[BRELLAN_REQ_TYPES][BRELLAN_REQ_COUNTERS];
  uint64_t interval_stats[BRELLAN_REQ_TYPES][BRELLAN_REQ_COUNTERS];
  norwyn_spinlock stats_lock;
  uint32_t *eb_info;  // BRELLAN_EB_INFO_WORDS per erase block
  uint8_t *ll_buffer;
  uint32_t ll_buffer_size;
  uint8_t state_ready;  // set by brellan_pipeline_init_state
};

struct norwyn_nand_device {
  norwyn_nand_device *next;  // registered list, newest first
  norwyn_nand_device *prev;
  const char *bus_name;
  char dev_name[NORWYN_DEVICE_NAME_LEN];
  kqor_pci_dev *pci_dev;
  kqor_info_node *info_dir;
  kqor_info_node *channels_dir;
  kqor_miscdevice miscdev;
  uint32_t devnum;
  uint32_t channel_count;  // 1
  brellan_pipeline *channels[1];
  const qor_card_ops *card;
  norwyn_nand_device *owner;
  norwyn_spinlock event_lock;
  uint32_t event_flag;
  norwyn_ioctl_setpoint_t alert_status;
  kqor_poll_queue poll_queue;
  uint32_t flags;
  uint32_t attach_disabled;
  int32_t last_attach_result;
  uint8_t identity_block[2][160];
  uint32_t controller_count;

  // Open control-device files (guarded by open_lock); unregistration waits
  // until every one of them is released.
  norwyn_spinlock open_lock;
  norwyn_condvar open_cv;
  uint32_t open_files;
  uint8_t registered;

  brellan_pipeline pipeline;  // channel 0
};

// Prepares the fields the control plane owns (locks, poll queue, list
// link, channel table) and the pipeline's back pointers; card management
// calls it before filling the rest.
void norwyn_nand_device_setup(norwyn_nand_device *dev, uint32_t devnum);
void norwyn_nand_device_teardown(norwyn_nand_device *dev);

// Pipeline software state: states, locks, the low-level buffer and the
// erase-block information table. 0 or -ENOMEM.
int brellan_pipeline_init_state(brellan_pipeline *pl);
void brellan_pipeline_free_state(brellan_pipeline *pl);
