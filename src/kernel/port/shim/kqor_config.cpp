// Module parameter variables, their defaults and the list the module glue
// registers.
#include "kernel/port/shim/kqor_config.h"

#include <cstring>

// Integer settings with their defaults, in one list so that the variables
// and the reset to defaults cannot drift apart. make_assert_nonfatal lives
// with the assertion handler and is reset here too.
#define KQOR_INT_SETTINGS(X)                      \
  X(strict_sync, -1)                              \
  X(disable_msix, 0)                              \
  X(bypass_ecc, 0)                                \
  X(groomer_low_water_delta_hpcnt, 1)             \
  X(disable_scanner, 0)                           \
  X(use_command_timeouts, 1)                      \
  X(background_attach, 1)                         \
  X(use_large_pcie_rx_buffer, 0)                  \
  X(rsort_memory_limit_MiB, 0)                    \
  X(capacity_warning_threshold, 1000)             \
  X(enable_unmap, 1)                              \
  X(qor_dev_wait_timeout_secs, 30)                \
  X(brellan_load_eb_map, 1)                       \
  X(use_new_io_sched, 1)                          \
  X(groomer_high_water_delta_hpcnt, 160)          \
  X(preallocate_mb, 0)                            \
  X(parallel_attach, 1)                           \
  X(enable_ecc, 1)                                \
  X(rmap_memory_limit_MiB, 3100)                  \
  X(expected_io_size, 0)                          \
  X(tintr_hw_wait, 0)                             \
  X(brellan_load_midprom, 1)                      \
  X(auto_attach_cache, 1)                         \
  X(use_modules, -1)                              \
  X(groom_harder_threshold, 5)                    \
  X(enable_discard, 1)                            \
  X(max_md_blocks_per_device, 0)                  \
  X(force_soft_ecc, 0)                            \
  X(max_requests, 5000)                           \
  X(global_slot_power_limit_mw, 24750)            \
  X(read_pipe_depth, 32)                          \
  X(force_minimal_mode, 0)                        \
  X(auto_attach, 1)                               \
  X(compaction_timeout_ms, 600000)                \
  X(disable_groomer, 0)                           \
  X(qor_dev_optimal_blk_size, 32768)              \
  X(disable_msi, 0)                               \
  X(scsi_queue_depth, 256)                        \
  X(use_workqueue, 3)                             \
  X(numa_node_forced_local, 0)                    \
  X(heap_initial, 102400)                         \
  X(heap_max, 536870912)                          \
  X(port_supports_pci_numa_info, 1)               \
  X(port_supports_numa_node_override, 1)          \
  X(force_enable_pcie_device_control_fix, 0)      \
  X(port_supports_numa_node_cache_allocations, 1) \
  X(log_scan_yield_interval_ms, 2000)             \
  X(port_supports_user_pages, 0)                  \
  X(port_supports_sglist_copy, 0)                 \
  X(enable_pcie_device_control_fix, 1)            \
  X(port_supports_per_cpu, 0)                     \
  X(brellan_max_ebmap_probe, 100)

#define KQOR_DEFINE_INT(name, def) int name = def;
KQOR_INT_SETTINGS(KQOR_DEFINE_INT)
#undef KQOR_DEFINE_INT

char exclude_devices[KQOR_PARAM_TEXT_SIZE];
char external_power_override[KQOR_PARAM_TEXT_SIZE];
char include_devices[KQOR_PARAM_TEXT_SIZE];
char preallocate_memory[KQOR_PARAM_TEXT_SIZE];
char qor_affinity[KQOR_PARAM_TEXT_SIZE];

void kqor_params_reset_defaults(void) {
#define KQOR_RESET_INT(name, def) name = def;
  KQOR_INT_SETTINGS(KQOR_RESET_INT)
#undef KQOR_RESET_INT
  make_assert_nonfatal = 0;
  memset(exclude_devices, 0, sizeof exclude_devices);
  memset(external_power_override, 0, sizeof external_power_override);
  memset(include_devices, 0, sizeof include_devices);
  memset(preallocate_memory, 0, sizeof preallocate_memory);
  memset(qor_affinity, 0, sizeof qor_affinity);
}

#define KQOR_DESC_SUPPORT "For use only under the direction of Customer Support."

#define KQOR_INT_PARAM(name, desc) {#name, KQOR_PARAM_INT, &name, sizeof(int), desc}
#define KQOR_STR_PARAM(name, desc) {#name, KQOR_PARAM_STRING, name, KQOR_PARAM_TEXT_SIZE, desc}

const kqor_module_param kqor_module_params[KQOR_MODULE_PARAM_COUNT] = {
    KQOR_INT_PARAM(strict_sync,
                   "Force strict write flushing on early non-powercut safe cards. (1=enable, "
                   "0=disable, -1=auto) Do not change for newer cards."),
    KQOR_INT_PARAM(disable_msix, "N/A"),
    KQOR_INT_PARAM(bypass_ecc, "N/A"),
    KQOR_INT_PARAM(groomer_low_water_delta_hpcnt,
                   "The proportion of logical space free over the runway that represents 'the "
                   "wall'"),
    KQOR_INT_PARAM(disable_scanner, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(use_command_timeouts, "Use the command timeout registers"),
    KQOR_INT_PARAM(background_attach, "Disable auto-attach wait; VMware hypervisor OS's only"),
    KQOR_INT_PARAM(use_large_pcie_rx_buffer,
                   "If true, use 1024 byte PCIe rx buffer. This improves performance but causes "
                   "NMIs on some specific hardware."),
    KQOR_INT_PARAM(rsort_memory_limit_MiB, "Memory limit in MiBytes for rsort rescan."),
    KQOR_INT_PARAM(capacity_warning_threshold,
                   "If the reserve space is below this threshold (in hundredths of percent), "
                   "warnings will be issued."),
    KQOR_INT_PARAM(enable_unmap, "Enable UNMAP support."),
    KQOR_INT_PARAM(qor_dev_wait_timeout_secs,
                   "Number of seconds to wait for device file creation before continuing."),
    KQOR_INT_PARAM(brellan_load_eb_map, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(use_new_io_sched, "N/A"),
    KQOR_INT_PARAM(groomer_high_water_delta_hpcnt,
                   "The proportion of logical space over the low watermark where grooming starts "
                   "(in ten-thousandths)"),
    KQOR_INT_PARAM(preallocate_mb,
                   "The megabyte limit for QOR_PREALLOCATE_MEMORY. This will prevent the driver "
                   "from potentially using all of the system's non-paged memory."),
    KQOR_STR_PARAM(exclude_devices,
                   "List of cards to exclude from driver initialization (comma separated list of "
                   "<domain>:<bus>:<slot>.<func>)"),
    KQOR_INT_PARAM(parallel_attach, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(enable_ecc, "N/A"),
    KQOR_INT_PARAM(rmap_memory_limit_MiB, "Memory limit in MiBytes for rmap rescan."),
    KQOR_INT_PARAM(expected_io_size, "Timeout for data log compaction while shutting down."),
    KQOR_INT_PARAM(tintr_hw_wait, "N/A"),
    KQOR_INT_PARAM(brellan_load_midprom, "Load the midprom"),
    KQOR_INT_PARAM(auto_attach_cache,
                   "Controls Ambryl behavior after an unclean shutdown: 0 = disable (cache is "
                   "discarded and manual rebinding is necessary), 1 = enable (default)."),
    KQOR_INT_PARAM(use_modules, "Number of NAND modules to use"),
    KQOR_INT_PARAM(groom_harder_threshold, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(make_assert_nonfatal, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(enable_discard, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(max_md_blocks_per_device, KQOR_DESC_SUPPORT),
    KQOR_INT_PARAM(force_soft_ecc, "Forces software ECC in all cases"),
    KQOR_INT_PARAM(max_requests, "How many requests pending in brellan"),
    KQOR_INT_PARAM(global_slot_power_limit_mw,
                   "Global PCIe slot power limit in milliwatts. Performance will be throttled to "
                   "not exceed this limit in any PCIe slot."),
    KQOR_INT_PARAM(read_pipe_depth, "Max number of read requests outstanding in hardware."),
    KQOR_INT_PARAM(force_minimal_mode, "N/A"),
    KQOR_INT_PARAM(auto_attach,
                   "Automatically attach drive during driver initialization: 0 = disable attach, "
                   "1 = enable attach (default). Note for Windows only: The driver will only "
                   "attach if there was a clean shutdown, otherwise the qorchkdrv utility will "
                   "perform the full scan attach, 2 = Windows only: Forces the driver to do a "
                   "full rescan (if needed)."),
    KQOR_STR_PARAM(external_power_override,
                   "Override external power requirement on boards that normally require it. "
                   "(comma-separated list of adapter serial numbers)"),
    KQOR_INT_PARAM(compaction_timeout_ms,
                   "Timeout in ms for data log compaction while shutting down."),
    KQOR_INT_PARAM(disable_groomer, KQOR_DESC_SUPPORT),
    KQOR_STR_PARAM(include_devices,
                   "Whitelist of cards to include in driver initialization (comma separated list "
                   "of <domain>:<bus>:<slot>.<func>)"),
    KQOR_STR_PARAM(preallocate_memory, "Causes the driver to pre-allocate the RAM it needs"),
    KQOR_INT_PARAM(qor_dev_optimal_blk_size, "Optimal block size hint for the linux block layer."),
    KQOR_INT_PARAM(disable_msi, "N/A"),
    KQOR_INT_PARAM(scsi_queue_depth, "The queue depth that is advertised to the OS SCSI interface."),
    KQOR_INT_PARAM(use_workqueue, nullptr),
    KQOR_INT_PARAM(numa_node_forced_local,
                   "Only schedule qor-wq completion threads for use on NUMA node local to "
                   "wyc-worker"),
    KQOR_INT_PARAM(heap_initial, "Initial heap size allocated for the driver."),
    KQOR_INT_PARAM(heap_max, "Maximum attainable heap size for the driver."),
};
