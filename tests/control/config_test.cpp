// Configuration table: lookup, get, set, enumeration, bounded reads of
// names and values, and the module parameters' load-time check.
#include <fstream>
#include <set>

#include "control_fixture.h"
#include "kernel/port/module/module.h"
#include "platform/modparam.h"

namespace {

// The class adds nothing to the fixture but a suite name. The cases change the driver's global
// setting variables in place, and later ones count on defaults again: the first case leaves the
// queue depth at 1024, the field-by-field read expects 256. Each case therefore needs the
// variables reset before it starts.
class ConfigTest : public ControlEnv {};

// Builds the record for a set of an integer setting. The record is zeroed first, so the rest of
// the name and value fields is NUL and no stack bytes reach the driver. The name must fit its
// field with a NUL, as strcpy does not check.
norwyn_ioctl_config_set_t int_set(const char *name, int32_t v, uint64_t tag = 0) {
  norwyn_ioctl_config_set_t r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, name);
  r.value.int_value = v;
  r.tag = tag;
  return r;
}

// Looks a setting up by its NAME and hands back the whole record, with the status in rc. The
// record comes back on failure too, so its fields mean something only once rc is known to be 0.
norwyn_ioctl_config_param_t get(const char *name, int *rc) {
  norwyn_ioctl_config_param_t r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, name);
  *rc = qorcfg_get(&r);
  return r;
}

// Three outcomes are told apart: 0 for a value within the limits, -EACCES for one outside them or
// for an internal setting whatever the value, -ENOTTY for a name that matches no NAME. Names
// compare with case, and the lower-case key is no substitute for the NAME. Both ends of a range
// are tried: with limits 1 to 1024, 1025 and 0 are refused and 1024 is taken.
TEST_F(ConfigTest, SetsFollowLimitsInternalFlagAndExactNames) {
  struct {
    const char *name;
    int32_t value;
    int rc;
    // The variable that must follow an accepted set and stay put on a refused one. The rows with
    // unknown names point at the setting they nearly spell, to show that it was not touched.
    int *variable;
  } const cases[] = {
      {"KQOR_SCSI_QUEUE_DEPTH", 1025, -EACCES, &scsi_queue_depth},
      {"KQOR_SCSI_QUEUE_DEPTH", 1024, 0, &scsi_queue_depth},
      {"KQOR_SCSI_QUEUE_DEPTH", 0, -EACCES, &scsi_queue_depth},
      {"STRICT_SYNC", -1, 0, &strict_sync},
      {"STRICT_SYNC", -2, -EACCES, &strict_sync},
      {"USE_MODULES", 3, 0, &use_modules},
      {"MAX_MD_BLOCKS_PER_DEVICE", 2, -EACCES, &max_md_blocks_per_device},
      {"MAX_MD_BLOCKS_PER_DEVICE", 1, 0, &max_md_blocks_per_device},
      {"BRELLAN_NUM_REQUEST_STRUCTURES", 1023, -EACCES, &max_requests},
      {"PORT_SUPPORTS_PCI_NUMA_INFO", 1, -EACCES, &port_supports_pci_numa_info},
      {"PORT_SUPPORTS_PER_CPU", 0, -EACCES, &port_supports_per_cpu},
      {"LOG_SCAN_YIELD_INTERVAL_MSECS", 5, -EACCES, &log_scan_yield_interval_ms},
      {"scsi_queue_depth", 512, -ENOTTY, &scsi_queue_depth},
      {"KQOR_SCSI_QUEUE_DEPTh", 512, -ENOTTY, &scsi_queue_depth},
  };
  for (const auto &c : cases) {
    // Taken afresh for each row because rows build on one another: the queue depth is 1024 after
    // the second row, so the refused 0 in the third must leave 1024, not the default.
    int before = *c.variable;
    norwyn_ioctl_config_set_t r = int_set(c.name, c.value);
    EXPECT_EQ(qorcfg_set(&r), c.rc) << c.name << "=" << c.value;
    EXPECT_EQ(*c.variable, c.rc == 0 ? c.value : before) << c.name << "=" << c.value;
  }
}

// The setting is internal and 1 lies within its limits of 0 to 1, so the refusal comes from the
// internal flag alone. The tag must be stored all the same, while the value stays at its default
// of 0.
TEST_F(ConfigTest, TagIsKeptEvenWhenTheSetIsRefused) {
  norwyn_ioctl_config_set_t r = int_set("PORT_SUPPORTS_USER_PAGES", 1, 0x1122334455667788ull);
  EXPECT_EQ(qorcfg_set(&r), -EACCES);
  int rc = 0;
  norwyn_ioctl_config_param_t g = get("PORT_SUPPORTS_USER_PAGES", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g.tag, 0x1122334455667788ull);
  EXPECT_EQ(g.internal, 1u);
  EXPECT_EQ(g.value.int_value, 0);
}

TEST_F(ConfigTest, GetReportsEveryField) {
  int rc = 0;
  norwyn_ioctl_config_param_t g = get("KQOR_SCSI_QUEUE_DEPTH", &rc);
  ASSERT_EQ(rc, 0);
  // The lookup goes by NAME; the key in the answer is the lower-case name that the module
  // parameter uses.
  EXPECT_STREQ(g.key, "scsi_queue_depth");
  EXPECT_EQ(g.internal, 0u);
  EXPECT_EQ(g.default_value.int_value, 256);
  EXPECT_EQ(g.flags, 1u);
  EXPECT_EQ(g.type, NORWYN_CONFIG_TYPE_INT);
  EXPECT_STREQ(g.description, "The queue depth that is advertised to the OS SCSI interface.");
  EXPECT_EQ(g.min, 1);
  EXPECT_EQ(g.max, 1024);
  EXPECT_EQ(g.value.int_value, 256);

  // Written straight into the variable, past the set call, so the get must read the live variable
  // and not a copy held by the table. The default must stay empty.
  strcpy(exclude_devices, "0000:05:00.0");
  g = get("EXCLUDE_DEVICES", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(g.type, NORWYN_CONFIG_TYPE_TEXT);
  EXPECT_STREQ(g.value.text, "0000:05:00.0");
  EXPECT_EQ(g.default_value.text[0], '\0');

  // A description longer than the field ends with a NUL at the last byte.
  g = get("AUTO_ATTACH", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(strlen(g.description), 255u);

  get("NO_SUCH_NAME", &rc);
  EXPECT_EQ(rc, -ENOTTY);
}

TEST_F(ConfigTest, TextValuesFitTheirFieldWithRoomForTheNul) {
  norwyn_ioctl_config_set_t r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, "QOR_AFFINITY");
  // The text field holds 4224 bytes, so 4223 characters and the NUL left by the memset are the
  // longest text that fits.
  memset(r.value.text, 'a', 4223);
  EXPECT_EQ(qorcfg_set(&r), 0);
  EXPECT_EQ(strlen(qor_affinity), 4223u);

  memset(r.value.text, 'b', 4224);  // no NUL anywhere in the field
  EXPECT_EQ(qorcfg_set(&r), -EACCES);
  // A refused text must not be copied even in part: the first byte is still from the earlier
  // value.
  EXPECT_EQ(qor_affinity[0], 'a');
}

// The name and value are read only within their record fields: records
// that end where inaccessible memory begins would fault otherwise.
TEST_F(ConfigTest, UnterminatedNamesAndValuesAreNotReadPastTheirField) {
  guarded_bytes name_page(NORWYN_CONFIG_SET_NAME_LEN);
  memset(name_page.data(), 'K', NORWYN_CONFIG_SET_NAME_LEN);
  // With no NUL in the name, the length argument is the only thing that ends the comparison.
  EXPECT_EQ(qor_config_find(name_page.data(), NORWYN_CONFIG_SET_NAME_LEN), nullptr);

  guarded_bytes rec_page(sizeof(norwyn_ioctl_config_set_t));
  auto *r = reinterpret_cast<norwyn_ioctl_config_set_t *>(rec_page.data());
  memset(r, 'x', sizeof *r);  // the value's text runs into the tag and off the record
  // Gives the name a proper end, so the lookup succeeds and the refusal can only come from the
  // unterminated value.
  strcpy(r->name, "EXCLUDE_DEVICES");
  EXPECT_EQ(qorcfg_set(r), -EACCES);

  guarded_bytes get_page(sizeof(norwyn_ioctl_config_param_t));
  auto *g = reinterpret_cast<norwyn_ioctl_config_param_t *>(get_page.data());
  // Here the name itself has no NUL. It must answer like an unknown name, not fault on the page
  // behind the record.
  memset(g, 'Q', sizeof *g);
  EXPECT_EQ(qorcfg_get(g), -ENOTTY);
}

TEST_F(ConfigTest, EnumerationListsEveryNameOnceInTableOrder) {
  norwyn_ioctl_config_size_t sz;
  ASSERT_EQ(qorcfg_enum_get_size(&sz), 0);
  EXPECT_EQ(sz.count, 54u);
  // The size is a worst case, not the bytes really used: 54 names of up to 81 bytes each give
  // 4374.
  EXPECT_EQ(sz.buffer_size, 4374u);

  // One byte more than asked for, so that buf[used] is in bounds even with a full buffer. The 0x7f
  // fill makes the later check for a NUL there prove that the call wrote it.
  std::vector<char> buf(sz.buffer_size + 1, '\x7f');
  uint32_t used = 0;
  ASSERT_EQ(qorcfg_enumerate(&used, buf.data()), 0);
  std::vector<std::string> names;
  // Names lie end to end, each with its NUL, so the step is the length plus one: STRICT_SYNC has
  // 11 characters and the next name starts at 12. The closing NUL after the last name is not
  // counted in used.
  for (size_t at = 0; at < used; at += names.back().size() + 1) names.emplace_back(&buf[at]);
  ASSERT_EQ(names.size(), 54u);
  EXPECT_EQ(names.front(), "STRICT_SYNC");
  EXPECT_EQ(names[33], "BRELLAN_MAKE_ASSERT_NONFATAL");
  EXPECT_EQ(names.back(), "KQOR_SCSI_QUEUE_DEPTH");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 54u);
  EXPECT_EQ(buf[used], '\0');
  EXPECT_EQ(qorcfg_enumerate(&used, nullptr), -ENOMEM);

  // Every NAME resolves, and the 43 module-parameter keys are parameters.
  size_t params = 0;
  for (const std::string &n : names) {
    const qor_config_entry *e = qor_config_find(n.c_str(), 81);
    ASSERT_NE(e, nullptr) << n;
    // Adds one for each parameter whose name equals the entry's key. Of the 47 parameters, 43
    // match; use_workqueue, numa_node_forced_local, heap_initial and heap_max have no entry.
    for (const kqor_module_param &p : kqor_module_params) params += strcmp(p.name, e->key) == 0;
  }
  EXPECT_EQ(params, 43u);
}

TEST_F(ConfigTest, NoTableAnswersUnknown) {
  qor_config_table_free();
  // The value 0 is within the setting's limits, so the error can only come from the absent table.
  norwyn_ioctl_config_set_t r = int_set("STRICT_SYNC", 0);
  EXPECT_EQ(qorcfg_set(&r), -ENOTTY);
  norwyn_ioctl_config_size_t sz;
  qorcfg_enum_get_size(&sz);
  EXPECT_EQ(sz.count, 0u);
  // The table is built again so that the case ends with one in place, as it began.
  ASSERT_EQ(qor_config_table_init(), 0);
}

// Load-time parameters go through the module's check: values outside a
// setting's limits are refused with a message, others land in the
// variable, its file and the table.
TEST_F(ConfigTest, ModuleParametersAreCheckedAndPublished) {
  const platform_module *m = platform_module_find("halvoria-rux");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->init, &init_module);
  EXPECT_EQ(m->nparams, 47u);

  char err[256] = "";
  // A refused parameter must name itself in the message and leave the variable at its default.
  EXPECT_EQ(platform_param_set(m, "scsi_queue_depth", "1025", err, sizeof err), -EPERM);
  EXPECT_NE(std::string(err).find("scsi_queue_depth"), std::string::npos) << err;
  EXPECT_EQ(scsi_queue_depth, 256);
  EXPECT_EQ(platform_param_set(m, "max_requests", "99", err, sizeof err), -EPERM);
  EXPECT_EQ(platform_param_set(m, "no_such_param", "1", err, sizeof err), -ENOENT);
  EXPECT_EQ(platform_param_set(m, "read_pipe_depth", "many", err, sizeof err), -EINVAL);
  // Heap sizes have no entry but must be positive; other parameters without
  // an entry, and texts, take any value.
  struct {
    // A null message marks a row that must be accepted, with a return of 0 and err left empty.
    // "999" passes for external_power_override although its entry says 0 to 2, because limits are
    // not applied to texts.
    const char *name, *value, *message;
  } const checks[] = {
      {"heap_initial", "0", "heap_initial must be positive"},
      {"heap_max", "-5", "heap_max must be positive"},
      {"strict_sync", "2", "value 2 is outside the limits of strict_sync"},
      {"groomer_low_water_delta_hpcnt", "0",
       "value 0 is outside the limits of groomer_low_water_delta_hpcnt"},
      {"heap_max", "1", nullptr},
      {"numa_node_forced_local", "-7", nullptr},
      {"external_power_override", "999", nullptr},
      {"use_modules", "-1", nullptr},
  };
  for (const auto &c : checks) {
    // Cleared for each row, or the message of an earlier refusal would still be there when an
    // accepted row expects an empty one.
    err[0] = '\0';
    EXPECT_EQ(kqor_config_check_param(c.name, c.value, err, sizeof err), c.message ? 1 : 0)
        << c.name << "=" << c.value;
    EXPECT_STREQ(err, c.message ? c.message : "") << c.name << "=" << c.value;
  }

  ASSERT_EQ(platform_param_set(m, "scsi_queue_depth", "512", err, sizeof err), 0) << err;
  ASSERT_EQ(platform_param_set(m, "include_devices", "0000:05:00.0", err, sizeof err), 0) << err;
  ASSERT_EQ(platform_param_set(m, "use_workqueue", "7", err, sizeof err), 0) << err;
  int rc = 0;
  // Set by parameter name and read back by NAME: the two agree because both reach the same
  // variable.
  EXPECT_EQ(get("KQOR_SCSI_QUEUE_DEPTH", &rc).value.int_value, 512);
  EXPECT_STREQ(get("INCLUDE_DEVICES", &rc).value.text, "0000:05:00.0");

  ASSERT_EQ(platform_sysfs_publish(m), 0);
  auto file = [&](const char *p) {
    std::ifstream f(root_ + "/sys/module/halvoria-rux/parameters/" + p);
    std::string s;
    std::getline(f, s);
    return s;
  };
  EXPECT_EQ(file("scsi_queue_depth"), "512");
  EXPECT_EQ(file("include_devices"), "0000:05:00.0");
  platform_sysfs_unpublish(m);
}

}  // namespace

namespace {

// FNV-1a over a text, a null text hashing as one 0xFF byte.
uint64_t text_hash(uint64_t h, const char *s) {
  // A null text must not hash like an empty one, which adds only the closing zero byte.
  if (s == nullptr) return (h ^ 0xFFu) * 0x100000001b3ull;
  for (; *s != '\0'; ++s) h = (h ^ uint8_t(*s)) * 0x100000001b3ull;
  // The closing zero byte marks where a text ends. Without it "ab" then "c" would hash like "a"
  // then "bc", and text moved from one description to the next would go unnoticed.
  return (h ^ 0u) * 0x100000001b3ull;
}

// The table's entries (NAME key type internal default min max) and the
// module parameters (name kind size) in order, with a hash over every
// description, as the driver has always published them.
TEST_F(ConfigTest, SettingsKeepTheirEntriesParametersAndOrder) {
  // In the last row, for example, type 0 is an integer, 0 means not internal, 256 is the default
  // and 1 to 1024 are the limits. Type 2 is a text; its limits are listed but not applied.
  static const char *const entries[] = {
      "STRICT_SYNC strict_sync 0 0 -1 -1 1",
      "PORT_SUPPORTS_PCI_NUMA_INFO port_supports_pci_numa_info 0 1 1 0 1",
      "DISABLE_MSIX disable_msix 0 0 0 0 1",
      "BYPASS_ECC bypass_ecc 0 0 0 0 1",
      "PORT_SUPPORTS_NUMA_NODE_OVERRIDE port_supports_numa_node_override 0 1 1 0 1",
      "GROOMER_LOW_WATER_DELTA_HPCNT groomer_low_water_delta_hpcnt 0 0 1 1 10000",
      "DISABLE_SCANNER disable_scanner 0 0 0 0 1",
      "BRELLAN_USE_COMMAND_TIMEOUTS use_command_timeouts 0 0 1 0 1",
      "BACKGROUND_ATTACH background_attach 0 0 1 0 1",
      "USE_LARGE_PCIE_RX_BUFFER use_large_pcie_rx_buffer 0 0 0 0 1",
      "FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX force_enable_pcie_device_control_fix 0 0 0 0 1",
      "RSORT_MEMORY_LIMIT_MiB rsort_memory_limit_MiB 0 0 0 0 100000",
      "QOR_AFFINITY qor_affinity 2 0 0 0 100000",
      "BRELLAN_THROTTLE_CAPACITY_WARNING_THRESHOLD capacity_warning_threshold 0 0 1000 0 9900",
      "QOR_SCSI_UNMAP_SUPPORTED enable_unmap 0 0 1 0 1",
      "PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS port_supports_numa_node_cache_allocations 0 0 1 0 1",
      "LOG_SCAN_YIELD_INTERVAL_MSECS log_scan_yield_interval_ms 0 1 2000 0 2147483647",
      "QOR_DEV_WAIT_TIMEOUT_SECS qor_dev_wait_timeout_secs 0 0 30 0 2147483647",
      "BRELLAN_LOAD_EB_MAP brellan_load_eb_map 0 0 1 0 1",
      "USE_NEW_IO_SCHED use_new_io_sched 0 0 1 0 1",
      "GROOMER_HIGH_WATER_DELTA_HPCNT groomer_high_water_delta_hpcnt 0 0 160 1 10000",
      "PREALLOCATE_MB preallocate_mb 0 0 0 0 2147483647",
      "EXCLUDE_DEVICES exclude_devices 2 0 0 0 2147483647",
      "PORT_SUPPORTS_USER_PAGES port_supports_user_pages 0 1 0 0 1",
      "PARALLEL_ATTACH parallel_attach 0 0 1 0 1",
      "ENABLE_ECC enable_ecc 0 0 1 0 1",
      "RMAP_MEMORY_LIMIT_MiB rmap_memory_limit_MiB 0 0 3100 0 100000",
      "EXPECTED_IO_SIZE expected_io_size 0 0 0 0 2147483647",
      "BRELLAN_TINTR_HW_WAIT tintr_hw_wait 0 0 0 0 255",
      "BRELLAN_LOAD_MIDPROM brellan_load_midprom 0 0 1 0 1",
      "AUTO_ATTACH_CACHE auto_attach_cache 0 0 1 0 1",
      "USE_MODULES use_modules 0 0 -1 -1 3",
      "QOR_GROOM_HARDER_THRESHOLD groom_harder_threshold 0 0 5 0 98",
      "BRELLAN_MAKE_ASSERT_NONFATAL make_assert_nonfatal 0 0 0 0 1",
      "PORT_SUPPORTS_SGLIST_COPY port_supports_sglist_copy 0 1 0 0 1",
      "ENABLE_DISCARD enable_discard 0 0 1 0 1",
      "MAX_MD_BLOCKS_PER_DEVICE max_md_blocks_per_device 0 0 0 0 1",
      "ENABLE_PCIE_DEVICE_CONTROL_FIX enable_pcie_device_control_fix 0 0 1 0 1",
      "QOR_FORCE_SOFT_ECC force_soft_ecc 0 0 0 0 1",
      "PORT_SUPPORTS_PER_CPU port_supports_per_cpu 0 1 0 0 1",
      "BRELLAN_NUM_REQUEST_STRUCTURES max_requests 0 0 5000 1024 16384",
      "PCIe_GLOBAL_SLOT_POWER_LIMIT global_slot_power_limit_mw 0 0 24750 10000 99999",
      "READ_PIPE_DEPTH read_pipe_depth 0 0 32 16 128",
      "FORCE_MINIMAL_MODE force_minimal_mode 0 0 0 0 1",
      "AUTO_ATTACH auto_attach 0 0 1 0 2",
      "QOR_EXTERNAL_POWER_OVERRIDE external_power_override 2 0 0 0 2",
      "COMPACTION_TIMEOUT_MS compaction_timeout_ms 0 0 600000 0 2147483647",
      "GROOMER_DISABLE disable_groomer 0 0 0 0 1",
      "INCLUDE_DEVICES include_devices 2 0 0 0 1",
      "QOR_PREALLOCATE_MEMORY preallocate_memory 2 0 0 0 1",
      "QOR_DEV_BLK_OPTIMAL_BLK_SIZE qor_dev_optimal_blk_size 0 0 32768 0 2147483647",
      "BRELLAN_MAX_EBMAP_PROBE brellan_max_ebmap_probe 0 1 100 0 2147483647",
      "DISABLE_MSI disable_msi 0 0 0 0 1",
      "KQOR_SCSI_QUEUE_DEPTH scsi_queue_depth 0 0 256 1 1024",
  };
  // Kind 0 is a 4-byte integer, kind 1 a text buffer of 4224 bytes. The first 43 rows keep the
  // table's order, and the four without an entry come last.
  static const char *const params[] = {
      "strict_sync 0 4",
      "disable_msix 0 4",
      "bypass_ecc 0 4",
      "groomer_low_water_delta_hpcnt 0 4",
      "disable_scanner 0 4",
      "use_command_timeouts 0 4",
      "background_attach 0 4",
      "use_large_pcie_rx_buffer 0 4",
      "rsort_memory_limit_MiB 0 4",
      "capacity_warning_threshold 0 4",
      "enable_unmap 0 4",
      "qor_dev_wait_timeout_secs 0 4",
      "brellan_load_eb_map 0 4",
      "use_new_io_sched 0 4",
      "groomer_high_water_delta_hpcnt 0 4",
      "preallocate_mb 0 4",
      "exclude_devices 1 4224",
      "parallel_attach 0 4",
      "enable_ecc 0 4",
      "rmap_memory_limit_MiB 0 4",
      "expected_io_size 0 4",
      "tintr_hw_wait 0 4",
      "brellan_load_midprom 0 4",
      "auto_attach_cache 0 4",
      "use_modules 0 4",
      "groom_harder_threshold 0 4",
      "make_assert_nonfatal 0 4",
      "enable_discard 0 4",
      "max_md_blocks_per_device 0 4",
      "force_soft_ecc 0 4",
      "max_requests 0 4",
      "global_slot_power_limit_mw 0 4",
      "read_pipe_depth 0 4",
      "force_minimal_mode 0 4",
      "auto_attach 0 4",
      "external_power_override 1 4224",
      "compaction_timeout_ms 0 4",
      "disable_groomer 0 4",
      "include_devices 1 4224",
      "preallocate_memory 1 4224",
      "qor_dev_optimal_blk_size 0 4",
      "disable_msi 0 4",
      "scsi_queue_depth 0 4",
      "use_workqueue 0 4",
      "numa_node_forced_local 0 4",
      "heap_initial 0 4",
      "heap_max 0 4",
  };
  // An assertion that stops the case, since the loop below indexes entries by the table's count.
  ASSERT_EQ(config_table_count, std::size(entries));
  // Both sums start from the FNV-1a offset basis and run on from text to text, so the order of the
  // descriptions counts as well as their wording.
  uint64_t entry_desc = 0xcbf29ce484222325ull, param_desc = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < config_table_count; ++i) {
    const qor_config_entry &e = config_table[i];
    char line[256];
    snprintf(line, sizeof line, "%s %s %u %u %d %d %d", e.NAME, e.key, e.type, e.internal,
             e.default_value.int_value, e.min, e.max);
    EXPECT_STREQ(line, entries[i]) << "entry " << i;
    EXPECT_EQ(e.flags, 1u) << e.NAME;
    entry_desc = text_hash(entry_desc, e.description);
  }
  ASSERT_EQ(std::size(kqor_module_params), std::size(params));
  for (size_t i = 0; i < std::size(params); ++i) {
    const kqor_module_param &p = kqor_module_params[i];
    char line[256];
    snprintf(line, sizeof line, "%s %d %zu", p.name, int(p.kind), p.size);
    EXPECT_STREQ(line, params[i]) << "parameter " << i;
    param_desc = text_hash(param_desc, p.description);
    // A parameter and its table entry share one variable.
    const qor_config_entry *e = qor_config_find_key(p.name);
    // Parameters without an entry are passed over. For the others, two separate variables would
    // let a load-time value go unseen by the configuration calls.
    if (e != nullptr) {
      EXPECT_EQ(e->variable, p.variable) << p.name;
    }
  }
  // After the reset every variable holds its entry's default.
  for (uint32_t i = 0; i < config_table_count; ++i) {
    const qor_config_entry &e = config_table[i];
    // The entry's type decides how the untyped variable pointer may be read: as characters for a
    // text, as an int otherwise.
    if (e.type == NORWYN_CONFIG_TYPE_TEXT) {
      EXPECT_STREQ(static_cast<const char *>(e.variable), "") << e.NAME;
    } else {
      EXPECT_EQ(*static_cast<const int *>(e.variable), e.default_value.int_value) << e.NAME;
    }
  }
  // These four have no table entry, so the loop above does not reach them and their defaults are
  // checked by hand.
  EXPECT_EQ(use_workqueue, 3);
  EXPECT_EQ(numa_node_forced_local, 0);
  EXPECT_EQ(heap_initial, 102400);
  EXPECT_EQ(heap_max, 536870912);
  // The rows above leave the descriptions out, so these two sums alone guard them. Changing,
  // adding or reordering a description changes the sum, and the expected value must then be
  // updated with it.
  EXPECT_EQ(entry_desc, 0x2354de3f4633382aull);
  EXPECT_EQ(param_desc, 0x37b4638000292268ull);
}

}  // namespace
