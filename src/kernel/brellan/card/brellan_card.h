// The card, pipeline and device objects of the driver.
//
// brellan_pci_control: one per PCI function (the PCI driver data), with the
// register mapping, the interrupt mode and at most two devices.
// norwyn_nand_device: one per pipeline; "the device" for the rest of the
// driver (names, control device, info nodes, minimal mode, identity, power
// settings, usage history). It embeds its brellan_pipeline, the hardware
// side of the pipeline (channel state, windows, geometry, rings, queues,
// LEB map, worker). Every device is on brellan_device_list from the start
// of its init to its teardown.
//
// Ownership: probe allocates the control object, each pipeline attach its
// device (zeroed, on the card's node); detach frees them. Fields are
// grouped by the code that owns them; a group's owner adds its fields to
// its group and nothing else. The control object is written only during
// probe, attach and detach (serialised by the PCI layer); the interrupt
// entry reads devices[], pipeline_count and each device's interrupts-active
// flag without a lock.
//
// Channel states (NORWYN_CHANNEL_*, kqor_state.h): INITIALIZING 1,
// MINIMAL_MODE 2, RUNNING 3, BAD 4; every transition broadcasts; nothing
// leaves BAD except a successful channel restart.
#pragma once

#include <cstdint>

#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/nand/brellan_nand.h"
#include "kernel/brellan/board/brellan_fp.h"
#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/brellan/card/brellan_upgrade.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/brellan/monitor/brellan_info_nodes.h"
#include "kernel/brellan/monitor/brellan_throttle.h"
#include "kernel/core/kqor_info.h"
#include "abi/control/control.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_miscdev.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/port/shim/kqor_sync.h"

struct norwyn_nand_device;
struct brellan_pipeline;
struct brellan_lebmap;
struct brellan_card_map;
struct brellan_datapipe;
struct brellan_eq;
struct qor_device;
struct qor_log;
struct qor_card_ops;  // the control plane's table of card services
struct brellan_request;
struct brellan_vart;     // the power management processor link (board/brellan_vart.h)
struct brellan_smp;      // the card monitor (monitor/brellan_smp.h)

#define BRELLAN_MAX_PIPELINES 2u
#define BRELLAN_NAME_LEN 256u
#define BRELLAN_DEV_NAME_LEN 33u
#define BRELLAN_SERIAL_TEXT_LEN 129u
#define BRELLAN_IRQ_NAME_LEN 31u
#define BRELLAN_NO_NAME "wyc??"

// ---- pipeline flags word (atomic bit operations on `flags`) ----
#define BRELLAN_PF_STOP_WORKER_BIT 16
#define BRELLAN_PF_WORKER_EXITED_BIT 17
#define BRELLAN_PF_WORK_QUEUED_BIT 18
#define BRELLAN_PF_FLUSH_PAD_WANTED_BIT 19
#define BRELLAN_PF_APPEND_CHAIN_ISSUING_BIT 20
#define BRELLAN_PF_COMPLETIONS_PENDING_BIT 21
#define BRELLAN_PF_FAVOUR_ORDERED_BIT 22
#define BRELLAN_PF_CAPTURE_CMD_FAILURES_BIT 23
#define BRELLAN_PF_FLUSH_DEADLINE_ARMED_BIT 24
#define BRELLAN_PF_POOL_WAITERS_BIT 25
#define BRELLAN_PF_SMP_RUNNING_BIT 26
#define BRELLAN_PF_REPLAY_DEFERRED_BIT 27
#define BRELLAN_PF_INTERRUPTS_ARMED_BIT 28
#define BRELLAN_PF_WORKER_AWAKE_BIT 29
#define BRELLAN_PF_LL_BUFFER_BUSY_BIT 30  // a low-level user request owns ll_buffer
#define BRELLAN_PF_SMP_RUNNING (1u << BRELLAN_PF_SMP_RUNNING_BIT)

// ---- pipeline init_flags (atomic) ----
#define BRELLAN_INIT_START_IN_PROGRESS_BIT 0
#define BRELLAN_INIT_FAILURE_QUEUED_BIT 1
#define BRELLAN_INIT_FAILURE_DUMP_BIT 2

// ---- minimal_mode_flags: bit 0 with the reason's own bit ----
#define BRELLAN_MINIMAL 0x1u
#define BRELLAN_MINIMAL_FIRMWARE 0x2u
#define BRELLAN_MINIMAL_DUAL_PLANE 0x4u
#define BRELLAN_MINIMAL_POWER 0x8u
#define BRELLAN_MINIMAL_FORCED 0x10u
#define BRELLAN_MINIMAL_NO_LEBMAP 0x20u
#define BRELLAN_MINIMAL_SMP_NOT_RUNNING 0x100u
#define BRELLAN_MINIMAL_MID_NOT_LOADED 0x200u
#define BRELLAN_MINIMAL_NAND 0x400u
#define BRELLAN_MINIMAL_DRIVER_TOO_OLD 0x800u
#define BRELLAN_MINIMAL_HW_FAILURE 0x1000u
#define BRELLAN_MINIMAL_CHANNEL_INIT 0x2000u

// Peripheral keys of the master pipeline (identity PROM locations):
// 1-3 adapter and main board PROMs, 4-6 alternatives tried in order.
#define BRELLAN_PERIPHERAL_KEYS 10u

// Module-wide table of device operations. The device operations of the
// card layer and those the control plane calls are one table with a named
// slot each: the shutdown (status) hook, the power-cut flush control and
// the beacon. (The storage layer calls slot "shutdown" and "beacon"; card
// management installs the power-cut flush control; the order of the slots
// carries no meaning.)
struct brellan_device_ops {
  int (*shutdown)(norwyn_nand_device *dev);                         // answers 0
  int (*powercut_flush_control)(norwyn_nand_device *dev, uint32_t *code);
  int (*beacon)(norwyn_nand_device *dev, uint32_t *request);        // set by the board peripherals
};

extern brellan_device_ops brellan_device_ops_table;

int brellan_device_status_hook(norwyn_nand_device *dev);
// *code: 2 asks (answers 1 enabled / 0 in the same word), 1 enables, any
// other value disables; then re-applies the activity indicator unless the
// master pipeline's monitor thread runs.
int brellan_powercut_flush_control(norwyn_nand_device *dev, uint32_t *code);

// Doubly linked list links.
struct brellan_list_link {
  brellan_list_link *next;
  brellan_list_link *prev;
};

// Pipeline geometry (read from the NAND and the board).
struct brellan_geometry {
  uint32_t eb_count;
  uint32_t planes;
  uint32_t banks;
  uint32_t data_pads;
  uint32_t total_pads;
  uint32_t header_pads;
  uint32_t parity_pads;  // parity width W
  uint32_t pads_per_bank_plane;
  uint32_t chips_per_plane_row;
  uint32_t pad_raw_page_bytes;
  uint32_t block_pages;  // pages per EB
  uint32_t reduced_pages;
  uint32_t reserved_tail_pages;
  uint32_t page_size;  // physical page bytes
  uint64_t geom_block_max_bytes;
  uint32_t geom_page_max_bytes;
  uint64_t eb_data_bytes;
  uint32_t max_request_pages;
  uint32_t page_buffer_size;
  uint32_t page_byte_alignment;
  uint32_t packet_header_bytes;  // 8
  uint32_t default_sector_size;
  uint32_t ecc_chunk_size;
  uint32_t ecc_chunk_size_raw;
  uint32_t ecc_chunk_data;
  uint32_t ecc_correctable;
  uint32_t ecc_expected_bits;
  uint32_t ecc_hw_correction;
  uint32_t data_unit_size;
  uint32_t min_good_pads_per_bank;
  uint32_t split_mode;
  uint32_t ecc_bypass;
};

#define BRELLAN_REQ_TYPES 10
#define BRELLAN_REQ_COUNTERS 7
#define BRELLAN_EB_INFO_WORDS 167
#define BRELLAN_EB_INFO_ERASE_COUNT 151  // word of a row: the EB's erase count
#define BRELLAN_EB_INFO_TIME_STAMP 161   // word of a row: when the EB was written (wall-clock seconds)

struct brellan_lifetime {
  uint32_t lifespan_days;
  uint32_t endurance_gb;  // 10^9 bytes
  uint8_t switches[4];    // enabled by the board, disable allowed, enable allowed, target configurable
  brellan_fp_slope slope;
  brellan_fp_average average;  // 480 samples, 15 fraction bits
  uint8_t active;
  uint8_t run;
  uint64_t last_time;
  uint64_t last_written;
  int64_t start_date;
  int64_t target_date;
  uint32_t applied_request;
};

struct brellan_pipeline {
  // Channel state (NORWYN_CHANNEL_*).
  qor_state channel_state;

  // Geometry and configuration.
  brellan_geometry geom;
  uint8_t nand_id[8];
  uint32_t clock;
  uint32_t virtual_controllers;  // current number of virtual controllers (V)

  // Back pointers.
  norwyn_nand_device *dev;
  brellan_pipeline *master;  // pipeline 0 of the card (itself on pipeline 0)
  brellan_pipeline *next;    // pipeline 0 links to pipeline 1
  uint32_t index;            // on its card
  const char *name;          // the storage device's name while attached

  // Values set at device init.
  uint32_t sector_size;  // 512
  uint32_t space_figures[4];  // hundredths of a percent: 300, warning threshold, 100, 200
  uint32_t firmware_revision;
  uint8_t bus_enumerated;

  // Flags words.
  uint32_t flags;       // BRELLAN_PF_*
  uint32_t init_flags;  // BRELLAN_INIT_*

  // Locks of device init; those of the pipeline init are added there.
  norwyn_spinlock progress_lock;    // "qor_progress"
  norwyn_spinlock nand_stats_lock;  // "qor_nand_stats"
  norwyn_condvar exit_cv;           // "qor_exit_cv"
  norwyn_spinlock exit_lock;        // "qor_exit_lk"

  // 7-8. Software queues, rings, pools, resources and flush records: the
  // request engine's per-pipeline state.
  brellan_req_engine reqs;
  // The data path of a pipeline out of minimal mode (brellan_datapipe.h):
  // rings, completion ring, worker, issue state; none in minimal mode.
  brellan_datapipe *data;

  // Append point, LEB map, upgrade flags.
  brellan_lebmap *lebmap;
  // The event log beside the map and the EB geometry over both
  // (brellan_card_map.h); none in minimal mode.
  brellan_card_map *map;
  // Read equalization (brellan_card_eq.h): made at bring-up; none in
  // minimal mode.
  brellan_eq *eq;
  uint8_t lebmap_absent;
  uint8_t upgrade_pending;
  // What the start salvaged from media of the older format
  // (brellan_upgrade_card.h); written into the LEB map at format.
  brellan_upgrade upgrade;
  uint8_t vc_conversion;
  uint16_t marked_eb;  // 0xFFFF none

  // Register windows.
  brellan_csr_windows csr;

  // The NAND channel (brellan/nand): geometry, timing and per-bank command
  // state of the channel; its register access is the controller window.
  brellan_nand nand;

  // Statistics.
  uint64_t stats[BRELLAN_REQ_TYPES][BRELLAN_REQ_COUNTERS];
  uint64_t interval_stats[BRELLAN_REQ_TYPES][BRELLAN_REQ_COUNTERS];
  norwyn_spinlock stats_lock;
  uint64_t interrupt_count;

  // Two-wire bus (board peripherals).
  uint32_t slot_master;        // 1 for the master of its PCI slot
  norwyn_mutex *i2s_adapter;   // the module-wide "qor_i2s_adapter"
  uint32_t *i2s_owner;         // the slot's owner word in the throttle object; may be null
  brellan_throttle_slot *throttle_slot;
  uint8_t peripheral_keys[BRELLAN_PERIPHERAL_KEYS][16];  // identity PROM locations, keys 0..9
  uint8_t peripheral_key_valid[BRELLAN_PERIPHERAL_KEYS];
  uint8_t pmp_address[9];  // power management processor link address: length, route
  uint32_t nand_present_mask;  // from the PMP's record for the controller; 0 unknown
  void (*indicator_refresh)(brellan_pipeline *pl);  // re-applies the activity indicator

  // Identity (board identity PROMs).
  brellan_identity identity;
  char serial_number[BRELLAN_SERIAL_TEXT_LEN];
  char identity_text[BRELLAN_SERIAL_TEXT_LEN];
  uint8_t smp_versions[18];

  // Control-plane state.
  int32_t lock_count;   // device lock (lock mode while nonzero)
  uint32_t lock_owner;  // NORWYN_LOCK_NO_OWNER when free
  qor_state client_state;  // QOR_CLIENT_*
  uint32_t client_kind;
  uint32_t client_magic[2];
  uint32_t client_number;
  int32_t client_result;
  const char *client_name;
  const void *client_ops;
  norwyn_spinlock client_lock;
  void *log;
  void *client_device;
  const uint8_t *client_uuid;
  qor_device *device;  // the attached storage device
  norwyn_mutex coarse_lock;  // pipeline mutex
  uint32_t channel_lock_count;
  uint32_t channel_lock_refusal;
  uint32_t attach_count;
  uint32_t format_mark;
  uint32_t claim_count;  // atomic; 0 at device init
  uint32_t claim_owner;  // 0xFFFFFFFF none
  uint8_t held;
  uint8_t invalid_format;
  uint8_t unsupported_format;
  norwyn_spinlock ecc_count_lock;
  norwyn_spinlock req_lock;
  norwyn_condvar req_cv;

  // Thresholds (basis points) and limits.
  uint32_t reduced_write_threshold_percent;
  uint32_t reserve_warning_threshold_percent;
  uint32_t readonly_threshold_percent;
  uint32_t warning_share;
  uint32_t health_reserve;
  uint32_t wear_limit;
  uint32_t correction_threshold;
  uint32_t die_error_limit;
  uint32_t retention_error_limit;
  uint32_t scrub_expected_error_limit;
  uint32_t scan_error_rate[2];

  // Values handed over by a log or format.
  uint32_t layout[4];
  uint32_t fast_rescan_level;
  uint32_t eb_rounding[4];

  // Tables and counters.
  uint32_t *eb_info;  // BRELLAN_EB_INFO_WORDS per erase block
  uint32_t eb_info_count;  // rows of eb_info
  uint8_t *die_errors;
  uint8_t pad_counters[8][30];
  uint32_t upset_counts[3];
  uint64_t bytes_written;
  uint8_t equalization_supported;
  uint32_t seed_state;
  uint8_t *ll_buffer;
  uint32_t ll_buffer_size;
  uint8_t state_ready;

  // Card flags and values.
  uint32_t saved_timer_registers[4];
  uint32_t interrupt_timer;
  uint32_t powercut_flush_support;
  uint8_t powercut_flush_enabled;
  uint8_t strict_sync;
  uint8_t sgl_mapping_flag;
  uint8_t lifetime_ext_capable[4];
  uint8_t governor_off;
  uint32_t format_info_word0;
  uint32_t preallocate;
  uint32_t preallocate_mb;
  uint32_t expected_io_size;
  uint64_t default_format_size_mb;  // millions of bytes, 0 none
  uint64_t max_format_size_mb;
  uint32_t nand_part_flag;
  uint32_t identity_class;
  uint32_t alternate_sizing;
  uint8_t controller_kind_2;  // CSR 0x1200 low 7 bits were 2 at channel bring-up
};

struct norwyn_nand_device {
  // Header.
  norwyn_nand_device *next;  // the control plane's registry, newest first
  norwyn_nand_device *prev;
  brellan_list_link list;    // brellan_device_list
  char display_name[BRELLAN_NAME_LEN];
  const char *bus_name;      // the display name once set; null: "wyc??"
  char dev_name[BRELLAN_DEV_NAME_LEN];  // "wyc%d"
  kqor_pci_dev *pci_dev;
  uint32_t blkdev_major;
  uint32_t card_number;
  uint32_t devnum;
  uint32_t channel_count;  // 1
  brellan_pipeline *channels[1];
  const brellan_device_ops *ops;
  const qor_card_ops *card;  // services the control plane calls
  norwyn_nand_device *owner;  // itself
  uint8_t slot_number;
  norwyn_spinlock event_lock;  // "qor_poll"
  uint32_t event_flag;
  norwyn_ioctl_setpoint_t alert_status;  // the 25-byte event record
  kqor_poll_queue poll_queue;
  kqor_miscdevice miscdev;
  uint32_t attach_disabled;
  int32_t last_attach_result;
  uint32_t numa_node;
  brellan_csr_windows csr;
  kqor_info_node *info_dir;
  kqor_info_node *channels_dir;
  kqor_info_node *power_monitor_node;
  kqor_info_node *mem_stats_node;
  uint32_t flags;  // minimal_mode_flags: BRELLAN_MINIMAL_*
  uint32_t ecc_level;
  uint64_t attach_time_base;
  qor_memstat memstat;
  qor_log *data_log;
  uint8_t identity_block[2][160];
  uint32_t controller_count;

  // Open control-device files (the control plane).
  norwyn_spinlock open_lock;
  norwyn_condvar open_cv;
  uint32_t open_files;
  uint8_t registered;

  // The embedded pipeline (channel 0).
  brellan_pipeline pipeline;

  // Identity and settings.
  uint64_t serial;
  char serial_text[BRELLAN_SERIAL_TEXT_LEN];
  char product_name[BRELLAN_ID_TEXT_MAX + 1];
  uint64_t adapter_serial;
  char adapter_serial_text[BRELLAN_SERIAL_TEXT_LEN];
  uint32_t mezzanine_mid_present;
  uint32_t board_kind;
  uint32_t power_class;
  bool adapter_identity_known;
  bool external_power_override;
  bool external_power_connected;
  bool power_monitor_present;
  uint32_t slot_power_limit_mw;
  bool pcie_power_monitoring;
  bool thermal_monitoring;
  uint32_t preallocate;
  uint32_t preallocate_mb;
  uint32_t expected_io_size;
  uint32_t pipeline_index;
  char irq_name[BRELLAN_IRQ_NAME_LEN];
  uint32_t interrupts_active;
  brellan_lifetime lifetime;
  void *nv_data;  // the usage-history record
  norwyn_spinlock nv_lock;
  // The card's identity PROM cache: kept by the master device; every
  // device of the card points to the master's.
  brellan_mid_cache mid_cache;
  norwyn_nand_device *mid_cache_owner;
  // Card monitoring: the PMP link (every pipeline) and the monitor state
  // (kept by the cache-owning device).
  brellan_vart *vart;
  brellan_smp *smp;
  // Board indicators (cache-owning device): the last applied states, the
  // beacon state (1 normal, 2 beacon) and the PMP route when the indicators
  // sit behind the power management processor (length 0: LED driver).
  uint8_t led_states[4];
  uint8_t led_states_valid;
  uint32_t led_beacon;
  uint32_t controller_kind;  // low 7 bits of CSR 0x1200 (2 or 3)
  uint32_t remembered_power_limit_mw;  // set through the setpoint code
  brellan_card_counters counters;      // information nodes and PCIe snapshots
  uint8_t led_route[9];
};

struct brellan_pci_control {
  kqor_pci_dev *pdev;
  volatile uint8_t *bar;
  void *handle;
  uint64_t bar_len;
  brellan_csr_windows csr;  // pipeline 0's windows, before any device exists
  norwyn_nand_device *devices[BRELLAN_MAX_PIPELINES];
  bool msi;
  bool irq_installed;
  uint8_t pipeline_count;
  char name[BRELLAN_NAME_LEN];  // "Brellan " and the PCI name
};

// The module-wide list of every device (head in module data).
extern brellan_list_link brellan_device_list;
extern norwyn_spinlock brellan_device_list_lock;
void brellan_device_list_add(norwyn_nand_device *dev);
void brellan_device_list_remove(norwyn_nand_device *dev);
norwyn_nand_device *brellan_device_of_link(brellan_list_link *link);

// The device's display name, "wyc??" while it has none.
const char *brellan_dev_name(const norwyn_nand_device *dev);
// True while a tool holds the device lock of the pipeline's device.
bool brellan_device_locked(const norwyn_nand_device *dev);
// The device that keeps the card's identity PROM cache.
norwyn_nand_device *brellan_mid_cache_dev(norwyn_nand_device *dev);

// Minimal pipeline wiring for code that runs before (or without) the full
// pipeline init: back pointers, windows, the adapter mutex and the slot's
// owner word. `slot` may be null.
void brellan_pipeline_wire(brellan_pipeline *pl, norwyn_nand_device *dev, uint32_t index, brellan_pipeline *master,
                           volatile uint8_t *bar, bool indirect, brellan_throttle_slot *slot);
