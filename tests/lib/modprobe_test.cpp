// Driver parameter persistence into the module options file.
#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/qor/qor_modprobe.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib_fixture.h"

namespace {

// Checks how driver parameters are saved to the module options file. A set request with
// UWYC_CONFIG_PERSIST validates the value, changes the driver and then rewrites the file from the
// driver's parameters; uwyc_write_modprobe_options does the rewrite alone. The file holds the
// parameters that differ from their defaults, without the internal ones. The fixture gives a fake
// device four parameters, and the tests compare the file's exact text after each step.
class modprobe : public lib_fixture {
 protected:
  void SetUp() override {
    lib_fixture::SetUp();
    fake::device &d = drv().add(0);
    fake::param p;
    p.name = "auto_attach", p.value = 1, p.def = 1;
    // Tests reach parameters by position, 0 for auto_attach and 1 for include_devices, so new ones
    // belong at the end.
    d.params.push_back(p);
    // A fresh record keeps the settings of one parameter from carrying over to the next.
    p = {};
    p.name = "include_devices", p.type = NORWYN_CONFIG_TYPE_TEXT, p.text = "", p.def_text = "";
    d.params.push_back(p);
    p = {};
    p.name = "numa_list", p.type = NORWYN_CONFIG_TYPE_LIST, p.list = {1, 2}, p.def_list = {1, 2};
    d.params.push_back(p);
    p = {};
    // The value 5 differs from the default 0, so the internal flag is what keeps it out of the
    // file.
    p.name = "debug_secret", p.internal = 1, p.value = 5, p.def = 0;
    d.params.push_back(p);
    dev_ = uwyc_open_control_device_by_number(0, nullptr);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    uwyc_close_control_device(dev_, nullptr);
    lib_fixture::TearDown();
  }
  std::string file() {
    std::ifstream f(root_ + QOR_MODPROBE_FILE);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int set_int(const char *name, int v) {
    norwyn_ioctl_config_set_t req = {};
    snprintf(req.name, sizeof req.name, "%s", name);
    req.form = NORWYN_CONFIG_TYPE_INT;
    req.value.int_value = v;
    return uwyc_config_set(dev_->fd, &req, UWYC_CONFIG_PERSIST);
  }
  int set_text(const char *name, const char *v) {
    norwyn_ioctl_config_set_t req = {};
    snprintf(req.name, sizeof req.name, "%s", name);
    req.form = NORWYN_CONFIG_TYPE_TEXT;
    snprintf(req.value.text, sizeof req.value.text, "%s", v);
    return uwyc_config_set(dev_->fd, &req, UWYC_CONFIG_PERSIST);
  }
  // v must fit the request's value array, as the copy has no bound of its own.
  int set_list(const char *name, std::vector<uint32_t> v) {
    norwyn_ioctl_config_set_t req = {};
    snprintf(req.name, sizeof req.name, "%s", name);
    req.form = NORWYN_CONFIG_TYPE_LIST;
    req.value.list.count = (uint32_t)v.size();
    for (size_t i = 0; i < v.size(); ++i) req.value.list.values[i] = v[i];
    return uwyc_config_set(dev_->fd, &req, UWYC_CONFIG_PERSIST);
  }
  uwyc_control_device *dev_ = nullptr;
};

TEST_F(modprobe, DefaultsWriteTheBareLineAndInternalsNeverPersist) {
  EXPECT_EQ(uwyc_write_modprobe_options(dev_->fd), 0);
  // A space follows each item, the module name included, so even the bare line ends in one.
  EXPECT_EQ(file(), "options halvoria-rux \n");
  struct stat st;
  ASSERT_EQ(stat((root_ + QOR_MODPROBE_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Setting an internal parameter persists nothing of it.
  EXPECT_EQ(set_int("debug_secret", 9), 0);
  EXPECT_EQ(file(), "options halvoria-rux \n");
}

TEST_F(modprobe, ChangesAreWrittenReReadAndDroppedAgain) {
  EXPECT_EQ(set_int("auto_attach", 0), 0);
  EXPECT_EQ(file(), "options halvoria-rux auto_attach=0 \n");
  EXPECT_EQ(set_text("include_devices", "0000:03:00.0,0000:04:00.0"), 0);
  std::string items;
  ASSERT_TRUE(qor_read_modprobe_options(&items));
  // The reader returns the items alone, without the options prefix and the trailing space.
  EXPECT_EQ(items, "auto_attach=0 include_devices=0000:03:00.0,0000:04:00.0");
  // Back to the default: gone from the file on the next persist.
  EXPECT_EQ(set_int("auto_attach", 1), 0);
  EXPECT_EQ(file(), "options halvoria-rux include_devices=0000:03:00.0,0000:04:00.0 \n");
}

TEST_F(modprobe, ArraysPersistWhenTheirCountOrAnyValueChanged) {
  struct Case {
    std::vector<uint32_t> value;
    const char *line;
  } cases[] = {
      {{7, 2, 3}, "options halvoria-rux numa_list=7,2,3 \n"},
      {{1, 9}, "options halvoria-rux numa_list=1,9 \n"},  // same count, new value
      {{1, 2, 5}, "options halvoria-rux numa_list=1,2,5 \n"},  // extended
      {{1, 2}, "options halvoria-rux \n"},
  };
  // The rows run in sequence on one device whose default is {1, 2}. {1, 9} has the same count but
  // another value and is written; {1, 2} matches fully, so the parameter disappears.
  for (const Case &c : cases) {
    EXPECT_EQ(set_list("numa_list", c.value), 0);
    EXPECT_EQ(file(), c.line);
  }
}

TEST_F(modprobe, UnsafeTextsAreRefusedAndTheFileStaysIntact) {
  EXPECT_EQ(set_int("auto_attach", 0), 0);
  const std::string before = file();
  // These would break the one-line format or its quoting: a space starts another item and a
  // newline another directive. Quotes, backslashes and control characters are refused as well.
  const char *bad[] = {"a b", "x\ninstall halvoria-rux /bin/sh", "q\"uote", "it's", "tab\there", "back\\slash",
                       "bell\a"};
  for (const char *v : bad) {
    errno = 0;
    EXPECT_EQ(set_text("include_devices", v), -1) << v;
    EXPECT_EQ(errno, EINVAL) << v;
    EXPECT_EQ(drv().dev(0).params[1].text, "") << "the driver must not be changed: " << v;
    EXPECT_EQ(file(), before) << v;
  }
  // A value that reached the driver some other way is left out of the file.
  drv().dev(0).params[1].text = "evil value";
  // Skipping a value is not an error: the write still returns 0 and names the parameter on stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(uwyc_write_modprobe_options(dev_->fd), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("include_devices"), std::string::npos);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(qor_modprobe_value_safe("0000:03:00.0,wyc1"));
}

TEST_F(modprobe, AFailedWriteKeepsTheOldFile) {
  EXPECT_EQ(set_int("auto_attach", 0), 0);
  const std::string before = file();
  // A file-size limit makes the write fail even for the superuser.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // Ten bytes are fewer than the line needs. Just the soft limit is lowered, which lets the old
  // one be restored.
  small.rlim_cur = 10;
  // Exceeding the limit raises SIGXFSZ, which would end the test process; when it is ignored, the
  // write fails instead.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Differs from the 0 in the file, so a write that got through would show.
  drv().dev(0).params[0].value = 7;
  int r = uwyc_write_modprobe_options(dev_->fd);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(file(), before);
  // Reading the parameters fails: nothing is touched.
  drv().dev(0).fail[NORWYN_IOCTL_CONFIG_ENUM_SIZE] = EIO;
  EXPECT_EQ(uwyc_write_modprobe_options(dev_->fd), 1);
  EXPECT_EQ(file(), before);
  // No leftover temporary files.
  int entries = 0;
  for (auto &e : std::filesystem::directory_iterator(root_ + "/etc/modprobe.d")) entries += e.is_regular_file();
  // The single entry is the options file itself.
  EXPECT_EQ(entries, 1);
}

}  // namespace
