// Configuration table: entries, enumeration, get and set.
#include "kernel/core/qor_config.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/vmalloc_esx.h"

qor_config_entry *config_table;
uint32_t config_table_count;

namespace {

struct qor_config_row {
  const char *NAME;
  const char *key;
  uint32_t type;
  uint32_t internal;
  int32_t def;
  int32_t min;
  int32_t max;
  void *variable;
  const char *description;
};

#define T_INT NORWYN_CONFIG_TYPE_INT
#define T_TEXT NORWYN_CONFIG_TYPE_TEXT
#define IMAX 2147483647
#define D_NA "N/A"
#define D_INTERNAL "Internal"
#define D_SUPPORT "For use only under the direction of Customer Support."

const qor_config_row qor_config_rows[QOR_CONFIG_ENTRY_COUNT] = {
    {"STRICT_SYNC", "strict_sync", T_INT, 0, -1, -1, 1, &strict_sync,
     "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, "
     "-1=auto) Do not change for newer cards."},
    {"PORT_SUPPORTS_PCI_NUMA_INFO", "port_supports_pci_numa_info", T_INT, 1, 1, 0, 1,
     &port_supports_pci_numa_info, D_INTERNAL},
    {"DISABLE_MSIX", "disable_msix", T_INT, 0, 0, 0, 1, &disable_msix, D_NA},
    {"BYPASS_ECC", "bypass_ecc", T_INT, 0, 0, 0, 1, &bypass_ecc, D_NA},
    {"PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "port_supports_numa_node_override", T_INT, 1, 1, 0, 1,
     &port_supports_numa_node_override, D_INTERNAL},
    {"GROOMER_LOW_WATER_DELTA_HPCNT", "groomer_low_water_delta_hpcnt", T_INT, 0, 1, 1, 10000,
     &groomer_low_water_delta_hpcnt,
     "The proportion of logical space free over the runway that represents 'the wall'"},
    {"DISABLE_SCANNER", "disable_scanner", T_INT, 0, 0, 0, 1, &disable_scanner, D_SUPPORT},
    {"BRELLAN_USE_COMMAND_TIMEOUTS", "use_command_timeouts", T_INT, 0, 1, 0, 1,
     &use_command_timeouts, "Use the command timeout registers"},
    {"BACKGROUND_ATTACH", "background_attach", T_INT, 0, 1, 0, 1, &background_attach,
     "Disable auto-attach wait; VMware hypervisor OS's only"},
    {"USE_LARGE_PCIE_RX_BUFFER", "use_large_pcie_rx_buffer", T_INT, 0, 0, 0, 1,
     &use_large_pcie_rx_buffer,
     "If true, use 1024 byte PCIe rx buffer. This improves performance but causes NMIs on some "
     "specific hardware."},
    {"FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX", "force_enable_pcie_device_control_fix", T_INT, 0, 0,
     0, 1, &force_enable_pcie_device_control_fix,
     "Force setting PCIe device control register bits to prevent hang on device disable."},
    {"RSORT_MEMORY_LIMIT_MiB", "rsort_memory_limit_MiB", T_INT, 0, 0, 0, 100000,
     &rsort_memory_limit_MiB, "Memory limit in MiBytes for rsort rescan."},
    {"QOR_AFFINITY", "qor_affinity", T_TEXT, 0, 0, 0, 100000, qor_affinity,
     "Set up affinity options"},
    {"BRELLAN_THROTTLE_CAPACITY_WARNING_THRESHOLD", "capacity_warning_threshold", T_INT, 0, 1000,
     0, 9900, &capacity_warning_threshold,
     "If the reserve space is below this threshold (in hundredths of percent), warnings will be "
     "issued."},
    {"QOR_SCSI_UNMAP_SUPPORTED", "enable_unmap", T_INT, 0, 1, 0, 1, &enable_unmap,
     "Enable UNMAP support."},
    {"PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS", "port_supports_numa_node_cache_allocations",
     T_INT, 0, 1, 0, 1, &port_supports_numa_node_cache_allocations,
     "Allows allocation of NUMA node cache memory for requests."},
    {"LOG_SCAN_YIELD_INTERVAL_MSECS", "log_scan_yield_interval_ms", T_INT, 1, 2000, 0, IMAX,
     &log_scan_yield_interval_ms,
     "Yield CPU at least once every specified interval while scanning the log."},
    {"QOR_DEV_WAIT_TIMEOUT_SECS", "qor_dev_wait_timeout_secs", T_INT, 0, 30, 0, IMAX,
     &qor_dev_wait_timeout_secs,
     "Number of seconds to wait for device file creation before continuing."},
    {"BRELLAN_LOAD_EB_MAP", "brellan_load_eb_map", T_INT, 0, 1, 0, 1, &brellan_load_eb_map,
     D_SUPPORT},
    {"USE_NEW_IO_SCHED", "use_new_io_sched", T_INT, 0, 1, 0, 1, &use_new_io_sched, D_NA},
    {"GROOMER_HIGH_WATER_DELTA_HPCNT", "groomer_high_water_delta_hpcnt", T_INT, 0, 160, 1, 10000,
     &groomer_high_water_delta_hpcnt,
     "The proportion of logical space over the low watermark where grooming starts (in "
     "ten-thousandths)"},
    {"PREALLOCATE_MB", "preallocate_mb", T_INT, 0, 0, 0, IMAX, &preallocate_mb,
     "The megabyte limit for QOR_PREALLOCATE_MEMORY. This will prevent the driver from "
     "potentially using all of the system's non-paged memory."},
    {"EXCLUDE_DEVICES", "exclude_devices", T_TEXT, 0, 0, 0, IMAX, exclude_devices,
     "List of cards to exclude from driver initialization (comma separated list of "
     "<domain>:<bus>:<slot>.<func>)"},
    {"PORT_SUPPORTS_USER_PAGES", "port_supports_user_pages", T_INT, 1, 0, 0, 1,
     &port_supports_user_pages, D_INTERNAL},
    {"PARALLEL_ATTACH", "parallel_attach", T_INT, 0, 1, 0, 1, &parallel_attach, D_SUPPORT},
    {"ENABLE_ECC", "enable_ecc", T_INT, 0, 1, 0, 1, &enable_ecc, D_NA},
    {"RMAP_MEMORY_LIMIT_MiB", "rmap_memory_limit_MiB", T_INT, 0, 3100, 0, 100000,
     &rmap_memory_limit_MiB, "Memory limit in MiBytes for rmap rescan."},
    {"EXPECTED_IO_SIZE", "expected_io_size", T_INT, 0, 0, 0, IMAX, &expected_io_size,
     "Timeout for data log compaction while shutting down."},
    {"BRELLAN_TINTR_HW_WAIT", "tintr_hw_wait", T_INT, 0, 0, 0, 255, &tintr_hw_wait, D_NA},
    {"BRELLAN_LOAD_MIDPROM", "brellan_load_midprom", T_INT, 0, 1, 0, 1, &brellan_load_midprom,
     "Load the midprom"},
    {"AUTO_ATTACH_CACHE", "auto_attach_cache", T_INT, 0, 1, 0, 1, &auto_attach_cache,
     "Controls Ambryl behavior after an unclean shutdown: 0 = disable (cache is discarded and "
     "manual rebinding is necessary), 1 = enable (default)."},
    {"USE_MODULES", "use_modules", T_INT, 0, -1, -1, 3, &use_modules,
     "Number of NAND modules to use"},
    {"QOR_GROOM_HARDER_THRESHOLD", "groom_harder_threshold", T_INT, 0, 5, 0, 98,
     &groom_harder_threshold, D_SUPPORT},
    {"BRELLAN_MAKE_ASSERT_NONFATAL", "make_assert_nonfatal", T_INT, 0, 0, 0, 1,
     &make_assert_nonfatal, D_SUPPORT},
    {"PORT_SUPPORTS_SGLIST_COPY", "port_supports_sglist_copy", T_INT, 1, 0, 0, 1,
     &port_supports_sglist_copy, D_INTERNAL},
    {"ENABLE_DISCARD", "enable_discard", T_INT, 0, 1, 0, 1, &enable_discard, D_SUPPORT},
    {"MAX_MD_BLOCKS_PER_DEVICE", "max_md_blocks_per_device", T_INT, 0, 0, 0, 1,
     &max_md_blocks_per_device, D_SUPPORT},
    {"ENABLE_PCIE_DEVICE_CONTROL_FIX", "enable_pcie_device_control_fix", T_INT, 0, 1, 0, 1,
     &enable_pcie_device_control_fix,
     "Sets PCIe device control register bits to prevent hang on device disable non-Windows "
     "7/2008 OS's."},
    {"QOR_FORCE_SOFT_ECC", "force_soft_ecc", T_INT, 0, 0, 0, 1, &force_soft_ecc,
     "Forces software ECC in all cases"},
    {"PORT_SUPPORTS_PER_CPU", "port_supports_per_cpu", T_INT, 1, 0, 0, 1, &port_supports_per_cpu,
     D_INTERNAL},
    {"BRELLAN_NUM_REQUEST_STRUCTURES", "max_requests", T_INT, 0, 5000, 1024, 16384, &max_requests,
     "How many requests pending in brellan"},
    {"PCIe_GLOBAL_SLOT_POWER_LIMIT", "global_slot_power_limit_mw", T_INT, 0, 24750, 10000, 99999,
     &global_slot_power_limit_mw,
     "Global PCIe slot power limit in milliwatts. Performance will be throttled to not exceed "
     "this limit in any PCIe slot."},
    {"READ_PIPE_DEPTH", "read_pipe_depth", T_INT, 0, 32, 16, 128, &read_pipe_depth,
     "Max number of read requests outstanding in hardware."},
    {"FORCE_MINIMAL_MODE", "force_minimal_mode", T_INT, 0, 0, 0, 1, &force_minimal_mode, D_NA},
    {"AUTO_ATTACH", "auto_attach", T_INT, 0, 1, 0, 2, &auto_attach,
     "Automatically attach drive during driver initialization: 0 = disable attach, 1 = enable "
     "attach (default). Note for Windows only: The driver will only attach if there was a clean "
     "shutdown, otherwise the qorchkdrv utility will perform the full scan attach, 2 = Windows "
     "only: Forces the driver to do a full rescan (if needed)."},
    {"QOR_EXTERNAL_POWER_OVERRIDE", "external_power_override", T_TEXT, 0, 0, 0, 2,
     external_power_override,
     "Override external power requirement on boards that normally require it. (comma-separated "
     "list of adapter serial numbers)"},
    {"COMPACTION_TIMEOUT_MS", "compaction_timeout_ms", T_INT, 0, 600000, 0, IMAX,
     &compaction_timeout_ms, "Timeout in ms for data log compaction while shutting down."},
    {"GROOMER_DISABLE", "disable_groomer", T_INT, 0, 0, 0, 1, &disable_groomer, D_SUPPORT},
    {"INCLUDE_DEVICES", "include_devices", T_TEXT, 0, 0, 0, 1, include_devices,
     "Whitelist of cards to include in driver initialization (comma separated list of "
     "<domain>:<bus>:<slot>.<func>)"},
    {"QOR_PREALLOCATE_MEMORY", "preallocate_memory", T_TEXT, 0, 0, 0, 1, preallocate_memory,
     "Causes the driver to pre-allocate the RAM it needs"},
    {"QOR_DEV_BLK_OPTIMAL_BLK_SIZE", "qor_dev_optimal_blk_size", T_INT, 0, 32768, 0, IMAX,
     &qor_dev_optimal_blk_size, "Optimal block size hint for the linux block layer."},
    {"BRELLAN_MAX_EBMAP_PROBE", "brellan_max_ebmap_probe", T_INT, 1, 100, 0, IMAX,
     &brellan_max_ebmap_probe, "Maximum number of erase blocks to search for the LEB map."},
    {"DISABLE_MSI", "disable_msi", T_INT, 0, 0, 0, 1, &disable_msi, D_NA},
    {"KQOR_SCSI_QUEUE_DEPTH", "scsi_queue_depth", T_INT, 0, 256, 1, 1024, &scsi_queue_depth,
     "The queue depth that is advertised to the OS SCSI interface."},
};

bool is_int_type(uint32_t type) {
  return type == NORWYN_CONFIG_TYPE_INT || type == NORWYN_CONFIG_TYPE_INT_ALT;
}

// Copies a text into a fixed field: at most field - 1 characters, the rest
// of the field cleared, the last byte a NUL.
void copy_text_field(char *dst, const char *src, size_t field) {
  size_t n = strnlen(src, field - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, field - n);
}

// Reads a comma-separated list of unsigned decimal values (none 0, at most
// 256) into `out`; false when the text is malformed.
bool parse_int_list(const char *text, norwyn_ioctl_config_list_t *out) {
  memset(out, 0, sizeof *out);
  if (text[0] == '\0') return false;
  const char *p = text;
  for (;;) {
    uint64_t v = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFull) return false;
      digits = true;
      ++p;
    }
    if (!digits || v == 0) return false;
    if (out->count >= NORWYN_CONFIG_LIST_MAX) return false;
    out->values[out->count++] = uint32_t(v);
    if (*p == '\0') return true;
    if (*p != ',') return false;
    ++p;
  }
}

}  // namespace

int qor_config_table_init(void) {
  if (config_table == nullptr) {
    config_table = static_cast<qor_config_entry *>(
        kqor_vmalloc(sizeof(qor_config_entry) * QOR_CONFIG_ENTRY_COUNT));
    if (config_table == nullptr) {
      config_table_count = 0;
      return -1;
    }
  }
  for (uint32_t i = 0; i < QOR_CONFIG_ENTRY_COUNT; ++i) {
    const qor_config_row &r = qor_config_rows[i];
    qor_config_entry &e = config_table[i];
    memset(&e, 0, sizeof e);
    e.NAME = r.NAME;
    e.key = r.key;
    if (is_int_type(r.type)) e.default_value.int_value = r.def;
    e.internal = r.internal;
    e.flags = 1;
    e.type = r.type;
    e.variable = r.variable;
    e.min = r.min;
    e.max = r.max;
    e.description = r.description;
    e.tag = 0;
  }
  config_table_count = QOR_CONFIG_ENTRY_COUNT;
  return 0;
}

void qor_config_table_free(void) {
  if (config_table != nullptr) {
    kqor_vfree(config_table, sizeof(qor_config_entry) * QOR_CONFIG_ENTRY_COUNT);
    config_table = nullptr;
  }
  config_table_count = 0;
}

qor_config_entry *qor_config_find(const char *name, uint32_t field) {
  if (config_table == nullptr || config_table_count == 0) return nullptr;
  if (strnlen(name, field) >= field) return nullptr;  // unterminated: names nothing
  for (uint32_t i = 0; i < config_table_count; ++i) {
    if (strcmp(config_table[i].NAME, name) == 0) return &config_table[i];
  }
  return nullptr;
}

const qor_config_entry *qor_config_find_key(const char *key) {
  if (config_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < config_table_count; ++i) {
    if (config_table[i].key != nullptr && strcmp(config_table[i].key, key) == 0)
      return &config_table[i];
  }
  return nullptr;
}

int qor_config_check_param(const char *key, int64_t value) {
  for (const qor_config_row &r : qor_config_rows) {
    if (strcmp(r.key, key) != 0) continue;
    if (!is_int_type(r.type)) return 0;
    return (value < r.min || value > r.max) ? -EACCES : 0;
  }
  return 0;
}

int qorcfg_enum_get_size(norwyn_ioctl_config_size_t *out) {
  out->count = config_table_count;
  out->buffer_size = config_table_count * QOR_CONFIG_ENUM_BYTES_PER_NAME;
  return 0;
}

int qorcfg_enumerate(uint32_t *used, char *buffer) {
  if (buffer == nullptr) return -ENOMEM;
  memset(buffer, 0, size_t(config_table_count) * QOR_CONFIG_ENUM_BYTES_PER_NAME);
  uint32_t at = 0;
  for (uint32_t i = 0; i < config_table_count; ++i) {
    size_t n = strlen(config_table[i].NAME);
    memcpy(buffer + at, config_table[i].NAME, n + 1);
    at += uint32_t(n + 1);
  }
  buffer[at] = '\0';
  *used = at;
  return 0;
}

int qorcfg_get(norwyn_ioctl_config_param_t *rec) {
  qor_config_entry *e = qor_config_find(rec->name, NORWYN_CONFIG_NAME_LEN);
  if (e == nullptr) return -ENOTTY;
  if (e->type > NORWYN_CONFIG_TYPE_LIST) return -EACCES;

  if (e->key != nullptr) copy_text_field(rec->key, e->key, NORWYN_CONFIG_NAME_LEN);
  rec->internal = e->internal;
  const bool is_int = is_int_type(e->type);
  const bool is_text = e->type == NORWYN_CONFIG_TYPE_TEXT;
  if (is_int)
    rec->default_value.int_value = e->default_value.int_value;
  else if (is_text)
    memcpy(rec->default_value.text, e->default_value.text, NORWYN_CONFIG_VALUE_SIZE);
  rec->flags = e->flags;
  rec->type = e->type;
  if (e->description != nullptr)
    copy_text_field(rec->description, e->description, NORWYN_CONFIG_DESC_LEN);
  rec->min = e->min;
  rec->max = e->max;
  const void *src = e->variable != nullptr ? e->variable : &e->default_value;
  if (is_int)
    memcpy(&rec->value.int_value, src, sizeof(int32_t));
  else if (is_text)
    memcpy(rec->value.text, src, NORWYN_CONFIG_VALUE_SIZE);
  else
    memcpy(&rec->value.list, src, sizeof(norwyn_ioctl_config_list_t));
  rec->tag = e->tag;
  return 0;
}

int qorcfg_set(const norwyn_ioctl_config_set_t *rec) {
  qor_config_entry *e = qor_config_find(rec->name, NORWYN_CONFIG_SET_NAME_LEN);
  if (e == nullptr) return -ENOTTY;
  e->tag = rec->tag;
  if (e->internal || e->variable == nullptr) return -EACCES;

  if (e->type == NORWYN_CONFIG_TYPE_TEXT) {
    size_t n = strnlen(rec->value.text, NORWYN_CONFIG_VALUE_SIZE);
    if (n >= NORWYN_CONFIG_VALUE_SIZE) return -EACCES;  // no room for its NUL
    char *var = static_cast<char *>(e->variable);
    memset(var, 0, NORWYN_CONFIG_VALUE_SIZE);
    memcpy(var, rec->value.text, n);
    return 0;
  }
  if (is_int_type(e->type)) {
    int32_t v = rec->value.int_value;
    if (v < e->min || v > e->max) return -EACCES;
    *static_cast<int32_t *>(e->variable) = v;
    return 0;
  }
  if (e->type == NORWYN_CONFIG_TYPE_LIST) {
    norwyn_ioctl_config_list_t list;
    if (rec->form == NORWYN_CONFIG_TYPE_TEXT) {
      if (strnlen(rec->value.text, NORWYN_CONFIG_VALUE_SIZE) >= NORWYN_CONFIG_VALUE_SIZE)
        return -EACCES;
      if (!parse_int_list(rec->value.text, &list)) return -EACCES;
    } else if (rec->form == NORWYN_CONFIG_TYPE_LIST) {
      memcpy(&list, &rec->value.list, sizeof list);
      if (list.count > NORWYN_CONFIG_LIST_MAX) return -EACCES;
    } else {
      return -EACCES;
    }
    // The variable changes only once the whole value has been accepted.
    memcpy(e->variable, &list, sizeof list);
    return 0;
  }
  return -EACCES;
}
