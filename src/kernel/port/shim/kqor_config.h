// The module's parameters and the driver settings that share their storage.
//
// Every module parameter is a plain global named by its key: integers are
// int, texts are arrays of KQOR_PARAM_TEXT_SIZE bytes (at most 4,223
// characters and a NUL). The initial values are the defaults. Settings of
// the configuration table that have no module parameter live here too, so
// the code that reads a setting always reads this one variable, whether the
// module host set it at load or the control protocol changed it later.
// Readers take no lock; a new value is seen at the next read.
//
// kqor_module_params lists the 47 module parameters in declaration order
// (name, kind, variable, description) for the module glue.
#pragma once

#include <cstddef>
#include <cstdint>

#define KQOR_PARAM_TEXT_SIZE 4224

// ---- module parameters that are configuration entries ----
extern int strict_sync;
extern int disable_msix;
extern int bypass_ecc;
extern int groomer_low_water_delta_hpcnt;
extern int disable_scanner;
extern int use_command_timeouts;
extern int background_attach;
extern int use_large_pcie_rx_buffer;
extern int rsort_memory_limit_MiB;
extern int capacity_warning_threshold;
extern int enable_unmap;
extern int qor_dev_wait_timeout_secs;
extern int brellan_load_eb_map;
extern int use_new_io_sched;
extern int groomer_high_water_delta_hpcnt;
extern int preallocate_mb;
extern char exclude_devices[KQOR_PARAM_TEXT_SIZE];
extern int parallel_attach;
extern int enable_ecc;
extern int rmap_memory_limit_MiB;
extern int expected_io_size;
extern int tintr_hw_wait;
extern int brellan_load_midprom;
extern int auto_attach_cache;
extern int use_modules;
extern int groom_harder_threshold;
extern int make_assert_nonfatal;  // defined with the assertion handler
extern int enable_discard;
extern int max_md_blocks_per_device;
extern int force_soft_ecc;
extern int max_requests;
extern int global_slot_power_limit_mw;
extern int read_pipe_depth;
extern int force_minimal_mode;
extern int auto_attach;
extern char external_power_override[KQOR_PARAM_TEXT_SIZE];
extern int compaction_timeout_ms;
extern int disable_groomer;
extern char include_devices[KQOR_PARAM_TEXT_SIZE];
extern char preallocate_memory[KQOR_PARAM_TEXT_SIZE];
extern int qor_dev_optimal_blk_size;
extern int disable_msi;
extern int scsi_queue_depth;

// ---- module parameters outside the configuration table ----
extern int use_workqueue;
extern int numa_node_forced_local;
extern int heap_initial;
extern int heap_max;

// ---- configuration entries without a module parameter ----
extern int port_supports_pci_numa_info;
extern int port_supports_numa_node_override;
extern int force_enable_pcie_device_control_fix;
extern char qor_affinity[KQOR_PARAM_TEXT_SIZE];
extern int port_supports_numa_node_cache_allocations;
extern int log_scan_yield_interval_ms;
extern int port_supports_user_pages;
extern int port_supports_sglist_copy;
extern int enable_pcie_device_control_fix;
extern int port_supports_per_cpu;
extern int brellan_max_ebmap_probe;

enum kqor_param_kind {
  KQOR_PARAM_INT = 0,
  KQOR_PARAM_STRING = 1,
};

struct kqor_module_param {
  const char *name;         // the key
  kqor_param_kind kind;
  void *variable;           // int * or char[KQOR_PARAM_TEXT_SIZE]
  size_t size;              // bytes of the variable
  const char *description;  // NULL: none
};

#define KQOR_MODULE_PARAM_COUNT 47
extern const kqor_module_param kqor_module_params[KQOR_MODULE_PARAM_COUNT];

// Puts every parameter and internal setting back to its default (module
// host restarts and tests).
void kqor_params_reset_defaults(void);
