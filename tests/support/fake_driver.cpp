// In-process double of the driver's control devices.
#include "fake_driver.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lib/qor/qor_port.h"

namespace fake {

namespace {

// Answers the library's device opens, closes and requests from a table of in-memory devices. The
// constructor installs the object as the port's operations; open hands out a descriptor tied to a
// device number, and ioctl logs the request, applies removal and injected failures, and passes the
// rest to serve. serve answers by request code and leaves information nodes and parameters to
// serve_info and serve_config. Misuse of the protocol is collected in violations_ for the test to
// inspect. One lock guards the table, the descriptors and the logs, and serve and its helpers run
// with it held.
driver *g_current = nullptr;

// The integer argument is dropped, so it has no effect on how a device opens.
int p_open(void *ctx, const char *path, int) { return static_cast<driver *>(ctx)->open(path); }
int p_close(void *ctx, int fd) { return static_cast<driver *>(ctx)->close(fd); }
int p_ioctl(void *ctx, int fd, uint32_t code, void *arg) { return static_cast<driver *>(ctx)->ioctl(fd, code, arg); }
// Must be the real process id: the lock request below compares the owner it receives with
// getpid().
pid_t p_pid(void *) { return getpid(); }

int fail(int e) {
  errno = e;
  return -1;
}

// Joins the paths with a zero byte after each, the last included, and leaves out nodes of type 1.
// The default tree has eight nodes, of which six are listed, in 118 bytes.
std::string list_of_keys(const device &d) {
  std::string s;
  for (const info_node &n : d.info)
    if (n.type != 1) {
      s += n.path;
      s.push_back('\0');
    }
  return s;
}

// Built once, on first use. Both macros expand to the request code, so the two kinds of entry in
// the .def file land in one set; the codes after it are added by hand. A code with its own case in
// serve never gets as far as this set.
const std::set<uint32_t> &plain_codes() {
  static const std::set<uint32_t> codes = {
#define UWYC_PLAIN(name, c) NORWYN_IOCTL_##c,
#define UWYC_NODATA(name, c) NORWYN_IOCTL_##c,
#include "lib/qor/uwyc_plain.def"
#undef UWYC_PLAIN
#undef UWYC_NODATA
      NORWYN_IOCTL_GET_LEB_ERASE_COUNT, NORWYN_IOCTL_GET_CHANNEL_COUNT, NORWYN_IOCTL_GET_DEVICE_INFO,
      NORWYN_IOCTL_GET_STATE, NORWYN_IOCTL_GET_LEB_INFO, NORWYN_IOCTL_LEBMAP_HOLD, NORWYN_IOCTL_MEL_CLEAR,
      NORWYN_IOCTL_CHANNEL_LOCK, NORWYN_IOCTL_CHANNEL_UNLOCK, NORWYN_IOCTL_SET_ECC_LEVEL,
      NORWYN_IOCTL_SET_ALARM_ENABLES, NORWYN_IOCTL_PCIE_COUNTERS_DUMP, NORWYN_IOCTL_RELOAD_MID,
      NORWYN_IOCTL_MID_SET, NORWYN_IOCTL_GET_WRITE_GOVERNOR, NORWYN_IOCTL_MEL_ADD_EVENT,
  };
  return codes;
}

}  // namespace

// Holds at least one node of each type from 1 to 6, with both read-only and writable ones, and one
// whose text is empty.
std::vector<info_node> default_info_tree() {
  return {
      {".norwyn", 1, NORWYN_INFO_FLAG_READ, 0, ""},
      {".norwyn.version", 6, NORWYN_INFO_FLAG_READ, 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n"},
      {".norwyn.wyc0", 1, NORWYN_INFO_FLAG_READ, 0, ""},
      {".norwyn.wyc0.debug_level", 2, NORWYN_INFO_FLAG_READ | NORWYN_INFO_FLAG_WRITE, 3, ""},
      {".norwyn.wyc0.serial", 5, NORWYN_INFO_FLAG_READ, 0, "SN0001"},
      {".norwyn.wyc0.flags", 3, NORWYN_INFO_FLAG_READ, 0xbeef, ""},
      {".norwyn.wyc0.bytes", 4, NORWYN_INFO_FLAG_READ | NORWYN_INFO_FLAG_WRITE, 1, ""},
      {".norwyn.wyc0.empty", 6, NORWYN_INFO_FLAG_READ, 0, ""},
  };
}

// Replaces whatever operations were installed before, so requests go to the object that installed
// last. Operations not assigned here stay null.
driver::driver() {
  qor_port_ops_t ops = {};
  ops.ctx = this;
  ops.dev_open = p_open;
  ops.dev_close = p_close;
  ops.dev_ioctl = p_ioctl;
  ops.get_pid = p_pid;
  qor_port_install(&ops);
  g_current = this;
}

// Removes the installed operations whoever installed them last, so a wrapper that owns this object
// and installed its own needs no clean-up.
driver::~driver() {
  qor_port_install(nullptr);
  g_current = nullptr;
}

// Adding a number that already exists returns the existing device with its settings kept.
device &driver::add(unsigned n) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return devices_[n];
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on sending
// requests.
std::vector<call> driver::calls() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return calls_;
}

void driver::clear_calls() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  calls_.clear();
}

std::vector<std::string> driver::violations() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return violations_;
}

int driver::open_descriptors() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return (int)fds_.size();
}

// Keeps the order of sending and includes requests that failed, since ioctl logs a call before it
// looks for failures. Requests on an unknown descriptor are not in the log.
std::vector<uint32_t> driver::codes_for(unsigned n) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<uint32_t> out;
  for (const call &c : calls_)
    if (c.device == n) out.push_back(c.code);
  return out;
}

int driver::open(const char *path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string p = path;
  std::string root = qor_root();
  // Matches only at position 0, so this tests whether the path begins with the root. A path
  // outside it is noted, yet the open carries on.
  if (p.rfind(root, 0) != 0) violations_.push_back("open of a path outside the root: " + p);
  size_t pos = p.rfind("/dev/wyc");
  if (pos == std::string::npos) return fail(ENOENT);
  const char *num = p.c_str() + pos + 8;
  // Without this check a bare "/dev/wyc" would parse as 0 and open device 0.
  if (!*num) return fail(ENOENT);
  char *end = nullptr;
  unsigned long n = strtoul(num, &end, 10);
  // Refuses anything after the digits, such as "wyc0x".
  if (*end) return fail(ENOENT);
  auto it = devices_.find((unsigned)n);
  if (it == devices_.end()) return fail(ENOENT);
  if (it->second.open_errno) return fail(it->second.open_errno);
  // Numbers only go up and are not handed out again, so a request on a closed descriptor is caught
  // instead of reaching a device opened later.
  int fd = next_fd_++;
  fds_[fd] = (unsigned)n;
  return fd;
}

int driver::close(int fd) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Erasing nothing means the descriptor was never opened or was already closed, so a double close
  // shows up as a violation.
  if (!fds_.erase(fd)) {
    violations_.push_back("close of an unknown descriptor");
    return fail(EBADF);
  }
  return 0;
}

int driver::ioctl(int fd, uint32_t code, void *arg) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto f = fds_.find(fd);
  if (f == fds_.end()) {
    violations_.push_back("request on a closed descriptor");
    return fail(EBADF);
  }
  unsigned n = f->second;
  // The record size is encoded in the request code itself.
  size_t size = NORWYN_IOC_SIZE(code);
  call c{n, code, {}};
  if (size && !arg) {
    char buf[96];
    snprintf(buf, sizeof buf, "request 0x%08x without its %zu-byte record", code, size);
    violations_.push_back(buf);
  } else if (size) {
    // Copied before serve runs, because serve writes its answer into the same record; the log
    // keeps what the caller sent.
    c.record.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + size);
  }
  calls_.push_back(c);
  auto d = devices_.find(n);
  if (d == devices_.end()) return fail(ENODEV);  // removed while open
  // Takes precedence over the failures injected per code.
  if (d->second.enotty_all) return fail(ENOTTY);
  // The entry is not consumed: the code goes on failing with this errno until the test removes it.
  auto inj = d->second.fail.find(code);
  if (inj != d->second.fail.end()) return fail(inj->second);
  return serve(d->second, n, code, arg);
}

// Called with the lock held and with arg pointing to the record that belongs to the code. Answers
// that don't clear the record leave its other fields as the caller sent them.
int driver::serve(device &d, unsigned n, uint32_t code, void *arg) {
  switch (code) {
    case NORWYN_IOCTL_GET_API_VERSION: {
      auto *r = static_cast<norwyn_ioctl_api_version_t *>(arg);
      r->major = d.api_major;
      r->minor = d.api_minor;
      return 0;
    }
    case NORWYN_IOCTL_GET_DRIVER_INFO: {
      auto *r = static_cast<norwyn_ioctl_driver_info_t *>(arg);
      memset(r, 0, sizeof *r);
      r->mode = 1;
      r->api_major = d.api_major;
      r->api_minor = d.api_minor;
      r->release_major = d.release[0];
      r->release_minor = d.release[1];
      r->release_micro = d.release[2];
      r->release_build = d.build;
      snprintf(r->version_text, sizeof r->version_text, "%s", d.version.c_str());
      return 0;
    }
    case NORWYN_IOCTL_GET_VERSION_STRING: {
      auto *r = static_cast<norwyn_ioctl_version_string_t *>(arg);
      memset(r, 0, sizeof *r);
      snprintf(r->text, sizeof r->text, "%s", d.version.c_str());
      return 0;
    }
    case NORWYN_IOCTL_GET_DEVICE_TYPE: {
      auto *r = static_cast<norwyn_ioctl_device_type_t *>(arg);
      r->kind = d.kind;
      snprintf(r->device_name, sizeof r->device_name, "wyc%u", n);
      r->api_major = d.api_major;
      r->api_minor = d.api_minor;
      return 0;
    }
    case NORWYN_IOCTL_GET_PCI_INFO:
      *static_cast<norwyn_ioctl_pci_info_t *>(arg) = d.pci;
      return 0;
    case NORWYN_IOCTL_PCI_CONFIG_READ:
    case NORWYN_IOCTL_PCI_CONFIG_WRITE: {
      // Dword-aligned accesses of any width, as the driver's platform does.
      auto *r = static_cast<norwyn_ioctl_reg_t *>(arg);
      // The caller must send status 1. It stays 1 on success and becomes 0 when the width is
      // refused.
      if (r->status != 1) return fail(EINVAL);
      const unsigned widths[] = {1, 2, 4};
      if (r->width > 2) {
        r->status = 0;
        return fail(EINVAL);
      }
      // Width codes 0, 1 and 2 mean 1, 2 and 4 bytes. Offset 6 with width code 1 gives shift 16
      // and mask 0xFFFF0000 on the dword at offset 4. The mask is computed in 64 bits because a
      // four-byte access shifts by 32; bytes that would fall beyond the dword are dropped.
      const unsigned shift = 8 * (r->offset & 3);
      const uint64_t mask = ((uint64_t(1) << (8 * widths[r->width])) - 1) << shift;
      uint32_t &dword = d.config[r->offset & ~3u];
      if (code == NORWYN_IOCTL_PCI_CONFIG_READ) r->value = (dword & mask) >> shift;
      else dword = uint32_t((dword & ~mask) | ((r->value << shift) & mask));
      return 0;
    }
    case NORWYN_IOCTL_BEACON: {
      auto *r = static_cast<norwyn_ioctl_beacon_t *>(arg);
      // One field serves both ways: 2 asks and is overwritten with the current state, 0 and 1 set
      // it, and anything higher is refused.
      if (r->request == 2) r->request = d.beacon;
      else if (r->request <= 1) d.beacon = r->request;
      else return fail(EINVAL);
      return 0;
    }
    case NORWYN_IOCTL_LOCK: {
      auto *r = static_cast<norwyn_ioctl_lock_t *>(arg);
      // Noted as a violation only; the take below still goes ahead with the owner it was given.
      if ((r->operation == NORWYN_LOCK_TAKE) && r->owner != (uint32_t)getpid())
        violations_.push_back("lock request without the caller's process id");
      switch (r->operation) {
        case NORWYN_LOCK_TAKE:
          // A held lock refuses everyone, its current holder included, and the record tells the
          // caller who holds it.
          if (d.lock_owner != NORWYN_LOCK_NO_OWNER) {
            r->owner = d.lock_owner;
            return fail(EBUSY);
          }
          d.lock_owner = r->owner;
          return 0;
        case NORWYN_LOCK_QUERY:
          r->owner = d.lock_owner;
          // A held lock is reported as the error EBUSY with the owner filled in; success means the
          // lock is free.
          return d.lock_owner != NORWYN_LOCK_NO_OWNER ? fail(EBUSY) : 0;
        case NORWYN_LOCK_RELEASE:
          // Releasing a free lock is an error, whereas the forced release below succeeds either
          // way. Neither compares the caller with the owner.
          if (d.lock_owner == NORWYN_LOCK_NO_OWNER) return fail(EINVAL);
          d.lock_owner = NORWYN_LOCK_NO_OWNER;
          r->owner = d.lock_owner;
          return 0;
        case NORWYN_LOCK_FORCE_RELEASE:
          d.lock_owner = NORWYN_LOCK_NO_OWNER;
          r->owner = d.lock_owner;
          return 0;
        default: return fail(EINVAL);
      }
    }
    case NORWYN_IOCTL_CHANNEL_HAS_EBMAP: {
      auto *r = static_cast<norwyn_ioctl_channel_query_t *>(arg);
      r->answer = d.has_ebmap;
      return 0;
    }
    case NORWYN_IOCTL_GET_CHANNEL_GEOMETRY: {
      auto *r = static_cast<norwyn_ioctl_channel_geometry_t *>(arg);
      // Channel 0 is the only one that exists.
      if (r->channel != 0) return fail(EINVAL);
      r->geom.eb_count = 1024;
      r->geom.banks = 4;
      return 0;
    }
    case NORWYN_IOCTL_GET_LEB_STATE: {
      auto *r = static_cast<norwyn_ioctl_leb_state_t *>(arg);
      // One less than the count when there is more than one: 8 gives 7, while 1 and 0 come back
      // unchanged.
      r->usable = r->count > 1 ? r->count - 1 : r->count;
      return 0;
    }
    case NORWYN_IOCTL_QUERY_MEL: {
      auto *buf = static_cast<uint8_t *>(arg);
      uint32_t have;
      // The first four bytes of the buffer hold its length on the way in.
      memcpy(&have, buf, 4);
      uint32_t needed = (uint32_t)d.mel.size();
      // For a 165-byte log, a 64-byte buffer gets ENOSPC with 165 written back, and a retry with
      // 165 bytes gets the log. A non-zero override makes every query fail with that figure,
      // however large the buffer is.
      if (have < needed || d.mel_needed_override) {
        uint32_t answer = d.mel_needed_override ? d.mel_needed_override : needed;
        memcpy(buf, &answer, 4);
        return fail(ENOSPC);
      }
      if (needed != 0) memcpy(buf, d.mel.data(), needed);  // writes past the 8-byte record
      return 0;
    }
    case NORWYN_IOCTL_INFO_NODE: return serve_info(d, static_cast<norwyn_ioctl_info_request_t *>(arg));
    case NORWYN_IOCTL_CONFIG_ENUM_SIZE:
    case NORWYN_IOCTL_CONFIG_ENUMERATE:
    case NORWYN_IOCTL_CONFIG_GET:
    case NORWYN_IOCTL_CONFIG_SET: return serve_config(d, code, arg);
    default:
      // Requests answered with their record as sent.
      if (plain_codes().count(code)) return 0;
      return fail(ENOTTY);
  }
}

// Works in two steps: a request with size 0 returns type, flags and size, and a second one with
// those filled in moves the data. An empty path asks for the list of keys instead of a node.
int driver::serve_info(device &d, norwyn_ioctl_info_request_t *req) {
  // The extra byte guarantees a terminator even when the caller's path fills the whole field,
  // which is noted as a violation just below.
  char path[NORWYN_INFO_PATH_LEN + 1];
  memcpy(path, req->path, NORWYN_INFO_PATH_LEN);
  path[NORWYN_INFO_PATH_LEN] = '\0';
  if (strnlen(req->path, NORWYN_INFO_PATH_LEN) == NORWYN_INFO_PATH_LEN)
    violations_.push_back("information-node path without its terminator");
  char *data = reinterpret_cast<char *>(req + 1);  // the buffer after the header
  if (path[0] == '\0') {
    std::string keys = list_of_keys(d);
    if (req->size == 0) {
      req->size = (uint32_t)keys.size();
      req->type = 5;
      req->flags = NORWYN_INFO_FLAG_READ;
      return 0;
    }
    if (req->size < keys.size()) return fail(ENOMEM);
    memcpy(data, keys.data(), keys.size());
    return 0;
  }
  // The leading dot is optional in a request: "norwyn.version" and ".norwyn.version" find the same
  // node.
  std::string key = path[0] == '.' ? path : std::string(".") + path;
  auto it = std::find_if(d.info.begin(), d.info.end(), [&](const info_node &n) { return n.path == key; });
  if (it == d.info.end()) return fail(ENOENT);
  info_node &node = *it;
  if (req->size == 0) {
    req->type = node.type;
    req->flags = node.mode;
    // Four bytes for types 2 and 3, eight for type 4, otherwise the text length without a
    // terminator. A node with empty text therefore reports size 0.
    req->size = node.type == 2 || node.type == 3 ? 4 : node.type == 4 ? 8 : (uint32_t)node.text.size();
    return 0;
  }
  // The data step must repeat the node's exact type and name at least one flag, as the size step
  // returned them.
  if (req->type == 0 || req->flags == 0 || req->type != node.type) return fail(EINVAL);
  // Refuses flags the node doesn't grant, for example a write to a node that is only readable.
  if ((req->flags & ~node.mode) != 0) return fail(EACCES);
  // When both flags are set the request counts as a write, and no value is read back.
  bool write = (req->flags & NORWYN_INFO_FLAG_WRITE) != 0;
  switch (node.type) {
    case 2:
    case 3:
      if (write) node.value = (uint32_t)req->value;
      else req->value = (uint32_t)node.value;
      return 0;
    case 4:
      if (write) node.value = req->value;
      else req->value = node.value;
      return 0;
    case 5:
    case 6:
    case 7:
      if (write) return fail(EACCES);
      // A smaller buffer receives only the beginning of the text; no terminator is added in either
      // case.
      memcpy(data, node.text.data(), std::min<size_t>(req->size, node.text.size()));
      return 0;
    default: return fail(EIO);
  }
}

int driver::serve_config(device &d, uint32_t code, void *arg) {
  switch (code) {
    case NORWYN_IOCTL_CONFIG_ENUM_SIZE: {
      auto *r = static_cast<norwyn_ioctl_config_size_t *>(arg);
      r->count = (uint32_t)d.params.size();
      // An upper bound that allows a full-length name for each parameter. The enumeration expects
      // exactly this figure, so adding a parameter between the two requests makes the second fail
      // with EINVAL.
      r->buffer_size = NORWYN_CONFIG_NAME_LEN * r->count;
      return 0;
    }
    case NORWYN_IOCTL_CONFIG_ENUMERATE: {
      auto *r = static_cast<norwyn_ioctl_config_names_t *>(arg);
      if (r->buffer_size != NORWYN_CONFIG_NAME_LEN * d.params.size()) return fail(EINVAL);
      char *names = reinterpret_cast<char *>(r + 1);  // written after the header
      memset(names, 0, r->buffer_size);
      size_t off = 0;
      for (const param &p : d.params) {
        // The names are packed one after another, each with its terminator, and the rest of the
        // buffer stays zero. A name must be shorter than NORWYN_CONFIG_NAME_LEN for the total to
        // fit.
        memcpy(names + off, p.name.c_str(), p.name.size() + 1);
        off += p.name.size() + 1;
      }
      return 0;
    }
    case NORWYN_IOCTL_CONFIG_GET: {
      auto *r = static_cast<norwyn_ioctl_config_param_t *>(arg);
      if (strnlen(r->name, NORWYN_CONFIG_NAME_LEN) == NORWYN_CONFIG_NAME_LEN)
        violations_.push_back("parameter name without its terminator");
      for (const param &p : d.params) {
        // The first parameter with the name answers, so a later duplicate is never seen.
        if (p.name != r->name) continue;
        snprintf(r->key, sizeof r->key, "%s", p.name.c_str());
        r->internal = p.internal;
        r->type = p.type;
        // Both values are cleared in full first, because the branch below fills only the member
        // that fits the type.
        memset(&r->default_value, 0, sizeof r->default_value);
        memset(&r->value, 0, sizeof r->value);
        if (p.type == NORWYN_CONFIG_TYPE_TEXT) {
          snprintf(r->default_value.text, sizeof r->default_value.text, "%s", p.def_text.c_str());
          snprintf(r->value.text, sizeof r->value.text, "%s", p.text.c_str());
        } else if (p.type == NORWYN_CONFIG_TYPE_LIST) {
          r->default_value.list.count = (uint32_t)p.def_list.size();
          std::copy(p.def_list.begin(), p.def_list.end(), r->default_value.list.values);
          r->value.list.count = (uint32_t)p.list.size();
          std::copy(p.list.begin(), p.list.end(), r->value.list.values);
        } else {
          r->default_value.int_value = p.def;
          r->value.int_value = p.value;
        }
        return 0;
      }
      return fail(ENOENT);
    }
    case NORWYN_IOCTL_CONFIG_SET: {
      auto *r = static_cast<norwyn_ioctl_config_set_t *>(arg);
      for (param &p : d.params) {
        if (p.name != r->name) continue;
        // The stored parameter's type decides which member of the value is read. Only the current
        // value changes; the default keeps its setting.
        if (p.type == NORWYN_CONFIG_TYPE_TEXT) p.text = r->value.text;
        else if (p.type == NORWYN_CONFIG_TYPE_LIST)
          p.list.assign(r->value.list.values, r->value.list.values + r->value.list.count);
        else p.value = r->value.int_value;
        return 0;
      }
      return fail(ENOENT);
    }
  }
  return fail(ENOTTY);
}

}  // namespace fake
