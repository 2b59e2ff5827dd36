// A tiny driver module for the module host tests: parameters of every
// kind, a control device whose requests report the caller and change a
// parameter, and an information tree with one node. With hold_init=1 its
// init waits, after the device is up, until <root>/release-init exists, so
// a test sees the device of a start that has not returned yet; its exit
// says whether the host's readiness file was still there.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <thread>

#include "platform/client/rux_root.h"
#include "platform/host/host.h"
#include "platform/klog.h"
#include "platform/miscdev.h"
#include "platform/modparam.h"
#include "platform/procfs.h"
#include "platform/uaccess.h"

namespace {

int count = 3;
int fail_init = 0;
int hold_init = 0;
int leak_device = 0;
int limit = 5;
char label[16] = "none";
int list[4] = {1, 2};
unsigned list_n = 2;

const platform_param params[] = {
    {"count", PLATFORM_PARAM_INT, &count, "How many", 0, nullptr, 0},
    {"fail_init", PLATFORM_PARAM_INT, &fail_init, nullptr, 0, nullptr, 0},
    {"hold_init", PLATFORM_PARAM_INT, &hold_init, nullptr, 0, nullptr, 0},
    {"leak_device", PLATFORM_PARAM_INT, &leak_device, nullptr, 0, nullptr, 0},
    {"limit", PLATFORM_PARAM_INT, &limit, "0 to 10", 0, nullptr, 0644},
    {"label", PLATFORM_PARAM_STRING, label, nullptr, sizeof label, nullptr, 0},
    {"list", PLATFORM_PARAM_INT_ARRAY, list, nullptr, 4, &list_n, 0},
};

void klog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void klog(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  platform_klog_write(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

long dev_ioctl(platform_file *, unsigned cmd, unsigned long arg) {
  switch (cmd & 0xff) {
    case 1:
      return platform_current_pid();
    case 2: {  // set "limit" from a 4-byte record, as a configuration change would
      int v;
      if (platform_copy_from_user(&v, reinterpret_cast<void *>(arg), sizeof v)) return -EFAULT;
      limit = v;
      platform_param_changed("limit");
      return 0;
    }
  }
  return -ENOTTY;
}

platform_file_operations fops = {nullptr, nullptr, dev_ioctl, nullptr, nullptr};
platform_miscdevice misc = {254, "wyc0", &fops, nullptr};

int tree_stat(void *, const char *path, platform_procfs_stat *st) {
  if (!*path) return *st = {1, 0555, 0}, 0;
  if (!strcmp(path, "version")) return *st = {0, 0444, 0}, 0;
  return -ENOENT;
}
int tree_list(void *, const char *path, void (*emit)(void *, const char *), void *cookie) {
  if (*path) return -ENOTDIR;
  emit(cookie, "version");
  return 0;
}
long tree_read(void *, const char *path, char *buf, size_t size) {
  if (strcmp(path, "version")) return -ENOENT;
  return snprintf(buf, size, "test %d\n", count);
}
const platform_procfs_ops tree_ops = {tree_stat, tree_list, tree_read, nullptr};

int check(const char *name, const char *value, char *err, size_t len) {
  if (!strcmp(name, "limit")) {
    long v = strtol(value, nullptr, 0);
    if (v < 0 || v > 10) {
      snprintf(err, len, "must be between 0 and 10");
      return -1;
    }
  }
  return 0;
}

int init() {
  klog("<6>qorinf test module init count=%d label=%s\n", count, label);
  if (fail_init) {
    klog("<3>qorerr test module refuses to start\n");
    return -EIO;
  }
  int rc = platform_misc_register(&misc);
  if (rc) return rc;
  platform_procfs_register("norwyn", &tree_ops, nullptr);
  if (hold_init) {
    std::string gate = rux_root() + "/release-init";
    for (int i = 0; i < 6000 && access(gate.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    klog("<6>qorinf test module init released\n");
  }
  return 0;
}

void exit_module() {
  bool ready_file = access(rux_host_ready_path().c_str(), F_OK) == 0;
  platform_procfs_unregister("norwyn");
  if (!leak_device) platform_misc_deregister(&misc);
  klog("<6>qorinf test module exit, readiness file %s\n", ready_file ? "present" : "gone");
}

const platform_module module = {"halvoria-rux", init, exit_module, params, sizeof params / sizeof params[0], check};

}  // namespace

PLATFORM_MODULE_MAIN(module);
