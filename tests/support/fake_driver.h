// In-process double of the driver's control devices for library tests.
//
// Installs itself as the library's portability seam: control devices
// /dev/wyc<N> exist as configured, every request is logged with the bytes of
// its declared record, and the double answers the handshake, beacon, lock,
// parameter, event-log, channel and information-node requests from its own
// state, in the records of the shared interface (abi/control), and serves a
// PCI identity and configuration space. Requests it does not
// know answer ENOTTY, like the driver. Misuse by the library (a null record,
// a lock record without the caller's pid, a request on a closed descriptor)
// is collected in violations().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "abi/control/control.h"

namespace fake {

struct param {
  std::string name;
  uint32_t type = NORWYN_CONFIG_TYPE_INT;
  uint32_t internal = 0;
  int32_t value = 0, def = 0;
  std::string text, def_text;
  std::vector<uint32_t> list, def_list;
};

struct info_node {
  std::string path;  // dotted with a leading '.', as the driver answers
  uint32_t type;     // 1 dir, 2 s32, 3 u32, 4 u64, 5 string, 6 text, 7 seq
  uint32_t mode;     // NORWYN_INFO_FLAG_READ | NORWYN_INFO_FLAG_WRITE
  uint64_t value = 0;
  std::string text;
};

struct device {
  int open_errno = 0;  // non-zero: open fails with it
  uint32_t api_major = 63, api_minor = 5;
  uint32_t release[3] = {3, 2, 11};
  uint32_t build = 1581;
  std::string version = "3.2.11.1581 thornwall@c4965ee1f0b2";
  bool enotty_all = false;       // another driver behind the path
  uint32_t kind = 2;
  uint32_t beacon = 0;
  uint32_t lock_owner = NORWYN_LOCK_NO_OWNER;
  uint32_t has_ebmap = 1;
  std::map<uint32_t, int> fail;  // request code -> errno answered
  std::vector<uint8_t> mel;      // the export the event-log query answers
  uint32_t mel_needed_override = 0;  // answer this needed size on failure
  std::vector<param> params;
  std::vector<info_node> info;
  norwyn_ioctl_pci_info_t pci{};         // the identity query's answer
  std::map<uint32_t, uint32_t> config;   // configuration dwords by offset
};

struct call {
  unsigned device;
  uint32_t code;
  std::vector<uint8_t> record;  // the declared-size bytes as sent
};

class driver {
 public:
  driver();
  ~driver();
  driver(const driver &) = delete;
  driver &operator=(const driver &) = delete;

  device &add(unsigned n);  // creates device N with the defaults
  device &dev(unsigned n) { return devices_.at(n); }
  void remove(unsigned n) { devices_.erase(n); }

  std::vector<call> calls() const;
  void clear_calls();
  std::vector<std::string> violations() const;
  int open_descriptors() const;
  std::vector<uint32_t> codes_for(unsigned n) const;

  // The seam entry points.
  int open(const char *path);
  int close(int fd);
  int ioctl(int fd, uint32_t code, void *arg);

 private:
  int serve(device &d, unsigned n, uint32_t code, void *arg);
  int serve_info(device &d, norwyn_ioctl_info_request_t *req);
  int serve_config(device &d, uint32_t code, void *arg);

  mutable std::recursive_mutex lock_;
  std::map<unsigned, device> devices_;
  std::map<int, unsigned> fds_;
  int next_fd_ = 5000;
  std::vector<call> calls_;
  std::vector<std::string> violations_;
};

// The default information tree of a card: norwyn/version and a few keys.
std::vector<info_node> default_info_tree();

}  // namespace fake
