// The power management processor (PMP) behind the controller's serial link,
// and the tree of PMPs above the card.
//
// Registers (controller window of pipeline 0; other pipelines have no link:
// their status reads "nothing to receive", their data writes are dropped):
//   0x1018  data: a write sends one byte to the PMP; a read takes the next
//           byte of its answers (0 when none)
//   0x1020  status: bit 0 nothing to receive, bit 3 transmitter full (never)
//
// The PMP next to the card has the address `pmp.address` (route bytes,
// "1" by default) and hands the card the address of its port `pmp.port` [2]
// below it; every shorter prefix of its address is a PMP further up. Each
// node keeps numbered memory spaces; the model answers the memory service
// (service 3) for every node and the address service. Reads answer at most
// 64 bytes and no more than the space holds from the address asked, so a
// record space answers sized to its records.
//
// Tests (and the profile) shape it: `refuse_address` address requests are
// refused, `silent_until_resets` reset pulses (0x08000000 written to 0x84)
// pass before it answers at all, and answers can be dropped or damaged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cardsim/core/card.h"

namespace cardsim {

class PmpNode : public Component {
 public:
  explicit PmpNode(Card &card);

  // Route of a node ({} is not a node); the one next to the card is
  // own_route(), the card's address own_route() + port.
  using Route = std::vector<uint8_t>;
  Route own_route() const;
  Route card_address() const;

  // Memory of a node's space (created empty on first use).
  std::vector<uint8_t> &space(const Route &node, uint8_t space);
  // Sets (or adds) a 5-byte record {key, u32} in a record space.
  void set_record(const Route &node, uint8_t space, uint8_t key, uint32_t value);
  uint32_t record(const Route &node, uint8_t space, uint8_t key) const;

  // Register handlers (controller-window offsets).
  uint32_t read(int pipeline, uint32_t reg);
  void write(int pipeline, uint32_t reg, uint32_t value);

  // Raw bytes the driver's receiver will read next (a test's own frames).
  void inject(const std::vector<uint8_t> &wire);
  // Frames a test builds: stuffing applied, checksum computed here.
  static std::vector<uint8_t> encode(const Route &dst, const Route &src, const uint8_t cmd[3],
                                     const std::vector<uint8_t> &payload);
  static uint16_t checksum(const std::vector<uint8_t> &bytes);

  // Requests a node answers besides the memory service (the board
  // microcontrollers of cardsim/mcu): called with the node and the request
  // payload before the memory service; true means handled, and a non-empty
  // `reply` payload is answered to the sender.
  using RequestHook =
      std::function<bool(const Route &node, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)>;
  void set_request_hook(RequestHook hook) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    hook_ = std::move(hook);
  }

  // Behaviour knobs (thread-safe to set between transactions).
  uint32_t refuse_address = 0;
  uint32_t silent_until_resets = 0;
  uint32_t drop_answers = 0;     // the next N answers are not sent
  uint32_t truncate_reads = 0;   // nonzero: read answers carry at most this many bytes

  // What happened.
  uint32_t frames_received = 0;
  uint32_t bad_frames = 0;
  uint32_t address_requests = 0;
  uint32_t reads = 0;
  uint32_t writes = 0;
  std::map<uint8_t, uint32_t> reads_by_space;

 private:
  void on_byte(uint8_t byte);
  void on_frame(const std::vector<uint8_t> &frame);
  void answer(const Route &dst, const Route &src, uint8_t flags, uint8_t from_service, uint8_t to_service,
              const std::vector<uint8_t> &payload);
  bool is_node(const Route &r) const;
  uint32_t resets_seen() const;
  void apply_ramps();

  Card &card_;
  mutable std::recursive_mutex mu_;
  Route own_;
  uint8_t port_;
  // Routes ordered by length, then bytes (an explicit order: the library's
  // vector comparison trips a false overread warning of the optimiser).
  struct RouteLess {
    bool operator()(const Route &a, const Route &b) const {
      if (a.size() != b.size()) return a.size() < b.size();
      for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) return a[i] < b[i];
      return false;
    }
  };
  std::map<Route, std::map<uint8_t, std::vector<uint8_t>>, RouteLess> spaces_;
  std::deque<uint8_t> rx_;  // towards the driver
  RequestHook hook_;
  std::vector<uint8_t> frame_;
  bool escape_ = false;
  int64_t nand_base_ = 0, nand_ramp_ = 0;  // tenths, tenths per second
  uint64_t start_us_ = 0;
};

}  // namespace cardsim
