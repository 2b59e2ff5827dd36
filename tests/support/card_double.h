// In-process model cards for the handle tests.
//
// Wraps the library's driver double (fake_driver.h: handshake, beacon,
// lock, parameters, event log) and answers, per card, the records that the
// device groups read: canned answer bytes per request code (setpoint per
// selector), erase counts with the number of blocks the card reports, LEB
// information per LEB, identity images by PROM key, and storage-unit
// lookups. Requests without an answer fall through to the driver double.
// Every request is counted per card and code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "lib/tlv/tlv.h"

namespace card {

struct leb_info {
  uint32_t state = 0;
  uint32_t retired = 0;
  uint32_t pad_words[16] = {};
};

struct model {
  std::map<uint32_t, std::vector<uint8_t>> answers;   // code -> answer bytes
  std::map<uint32_t, std::vector<uint8_t>> setpoints;  // selector -> answer bytes
  std::vector<uint32_t> erase_counts;
  uint32_t reported_blocks = 0;                        // the header's block count
  std::map<uint32_t, leb_info> lebs;
  std::map<std::string, tlv_image> images;             // 16-byte key -> image
  std::vector<uint32_t> vsu_ids;                       // lookup answers in order
  int vsu_lookup_errno = 0;                            // non-zero: lookups fail with it
};

class double_driver {
 public:
  explicit double_driver(unsigned cards = 1);
  ~double_driver();
  double_driver(const double_driver &) = delete;
  double_driver &operator=(const double_driver &) = delete;

  fake::driver &drv() { return drv_; }
  model &card(unsigned n) { return cards_[n]; }
  unsigned count(unsigned n, uint32_t code) const;
  void clear_counts() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    counts_.clear();
  }

  template <class T>
  void answer(unsigned n, uint32_t code, const T &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    cards_[n].answers[code].assign(p, p + sizeof record);
  }
  void setpoint(unsigned n, uint32_t selector, uint16_t low, uint16_t high, uint8_t byte0 = 0,
                uint16_t value = 0);

  // The seam.
  int open(const char *path);
  int close(int fd);
  int ioctl(int fd, uint32_t code, void *arg);

 private:
  fake::driver drv_;
  std::map<unsigned, model> cards_;
  std::map<int, unsigned> fds_;
  std::map<std::pair<unsigned, uint32_t>, unsigned> counts_;
  // Requests come from operation worker threads too.
  mutable std::recursive_mutex lock_;
};

// A detached card with a small geometry and an identity image: every group
// of the device registry has something to load.
// `adapter_serial` names the board (cards of one board share it); empty:
// "A" followed by the card's serial number.
void fill_default_card(double_driver &d, unsigned n, const std::string &serial,
                       const std::string &adapter_serial = "");

std::string key_of(const uint8_t *bytes);  // the 16 bytes as a map key

}  // namespace card
