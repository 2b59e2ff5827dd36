// Configuration table: lookup, get, set, enumeration, bounded reads of
// names and values, and the module parameters' load-time check.
#include <fstream>
#include <set>

#include "control_fixture.h"
#include "kernel/port/module/module.h"
#include "platform/modparam.h"

namespace {

class ConfigTest : public ControlEnv {};

norwyn_ioctl_config_set_t int_set(const char *name, int32_t v, uint64_t tag = 0) {
  norwyn_ioctl_config_set_t r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, name);
  r.value.int_value = v;
  r.tag = tag;
  return r;
}

norwyn_ioctl_config_param_t get(const char *name, int *rc) {
  norwyn_ioctl_config_param_t r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, name);
  *rc = qorcfg_get(&r);
  return r;
}

TEST_F(ConfigTest, SetsFollowLimitsInternalFlagAndExactNames) {
  struct {
    const char *name;
    int32_t value;
    int rc;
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
    int before = *c.variable;
    norwyn_ioctl_config_set_t r = int_set(c.name, c.value);
    EXPECT_EQ(qorcfg_set(&r), c.rc) << c.name << "=" << c.value;
    EXPECT_EQ(*c.variable, c.rc == 0 ? c.value : before) << c.name << "=" << c.value;
  }
}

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
  EXPECT_STREQ(g.key, "scsi_queue_depth");
  EXPECT_EQ(g.internal, 0u);
  EXPECT_EQ(g.default_value.int_value, 256);
  EXPECT_EQ(g.flags, 1u);
  EXPECT_EQ(g.type, NORWYN_CONFIG_TYPE_INT);
  EXPECT_STREQ(g.description, "The queue depth that is advertised to the OS SCSI interface.");
  EXPECT_EQ(g.min, 1);
  EXPECT_EQ(g.max, 1024);
  EXPECT_EQ(g.value.int_value, 256);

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
  memset(r.value.text, 'a', 4223);
  EXPECT_EQ(qorcfg_set(&r), 0);
  EXPECT_EQ(strlen(qor_affinity), 4223u);

  memset(r.value.text, 'b', 4224);  // no NUL anywhere in the field
  EXPECT_EQ(qorcfg_set(&r), -EACCES);
  EXPECT_EQ(qor_affinity[0], 'a');
}

// The name and value are read only within their record fields: records
// that end where inaccessible memory begins would fault otherwise.
TEST_F(ConfigTest, UnterminatedNamesAndValuesAreNotReadPastTheirField) {
  guarded_bytes name_page(NORWYN_CONFIG_SET_NAME_LEN);
  memset(name_page.data(), 'K', NORWYN_CONFIG_SET_NAME_LEN);
  EXPECT_EQ(qor_config_find(name_page.data(), NORWYN_CONFIG_SET_NAME_LEN), nullptr);

  guarded_bytes rec_page(sizeof(norwyn_ioctl_config_set_t));
  auto *r = reinterpret_cast<norwyn_ioctl_config_set_t *>(rec_page.data());
  memset(r, 'x', sizeof *r);  // the value's text runs into the tag and off the record
  strcpy(r->name, "EXCLUDE_DEVICES");
  EXPECT_EQ(qorcfg_set(r), -EACCES);

  guarded_bytes get_page(sizeof(norwyn_ioctl_config_param_t));
  auto *g = reinterpret_cast<norwyn_ioctl_config_param_t *>(get_page.data());
  memset(g, 'Q', sizeof *g);
  EXPECT_EQ(qorcfg_get(g), -ENOTTY);
}

TEST_F(ConfigTest, EnumerationListsEveryNameOnceInTableOrder) {
  norwyn_ioctl_config_size_t sz;
  ASSERT_EQ(qorcfg_enum_get_size(&sz), 0);
  EXPECT_EQ(sz.count, 54u);
  EXPECT_EQ(sz.buffer_size, 4374u);

  std::vector<char> buf(sz.buffer_size + 1, '\x7f');
  uint32_t used = 0;
  ASSERT_EQ(qorcfg_enumerate(&used, buf.data()), 0);
  std::vector<std::string> names;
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
    for (const kqor_module_param &p : kqor_module_params) params += strcmp(p.name, e->key) == 0;
  }
  EXPECT_EQ(params, 43u);
}

TEST_F(ConfigTest, NoTableAnswersUnknown) {
  qor_config_table_free();
  norwyn_ioctl_config_set_t r = int_set("STRICT_SYNC", 0);
  EXPECT_EQ(qorcfg_set(&r), -ENOTTY);
  norwyn_ioctl_config_size_t sz;
  qorcfg_enum_get_size(&sz);
  EXPECT_EQ(sz.count, 0u);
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
  EXPECT_EQ(platform_param_set(m, "scsi_queue_depth", "1025", err, sizeof err), -EPERM);
  EXPECT_NE(std::string(err).find("scsi_queue_depth"), std::string::npos) << err;
  EXPECT_EQ(scsi_queue_depth, 256);
  EXPECT_EQ(platform_param_set(m, "max_requests", "99", err, sizeof err), -EPERM);
  EXPECT_EQ(platform_param_set(m, "no_such_param", "1", err, sizeof err), -ENOENT);
  EXPECT_EQ(platform_param_set(m, "read_pipe_depth", "many", err, sizeof err), -EINVAL);

  ASSERT_EQ(platform_param_set(m, "scsi_queue_depth", "512", err, sizeof err), 0) << err;
  ASSERT_EQ(platform_param_set(m, "include_devices", "0000:05:00.0", err, sizeof err), 0) << err;
  ASSERT_EQ(platform_param_set(m, "use_workqueue", "7", err, sizeof err), 0) << err;
  int rc = 0;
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
