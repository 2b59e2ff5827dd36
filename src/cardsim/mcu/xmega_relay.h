// The board microcontroller's PDI relay onto the adapter's XMEGA, and the
// node requests of the board link that the memory service does not cover.
//
// The node next to the card (the controller board's microcontroller, the
// `pmp` component's own route) relays PDI programming to the adapter's
// XMEGA; it answers, on port 3, with an acknowledgement to the sender's
// port (payload {command, flags | 1, 0, sequence, address}):
//   18  write (flags bit 0): program the data bytes at the PDI address
//       (application, boot or user signature; erased cells take the bits)
//   19  write of {operation, value} at an address: 0 write the fuse at the
//       address, 2 enter programming, 1 erase the chip, 3 end programming,
//       4 run the NVM command `value` (0x18 at 0x8E0400 erases the user
//       signature row)
// A relayed write starts programming when none runs; an address or
// operation it cannot carry out is not acknowledged, so the sender's
// retries run out. Other nodes relay nothing and ignore 18 and 19.
//
// Every node answers a reset request (command 5, not a write) with an
// 8-byte reply whose byte 3 is 1 and counts it; a reset of the node next to
// the card also ends a relayed programming run.
//
// Tests reach the adapter's chip through adapter() (under lock()) and make
// the next `drop_acks` acknowledgements go missing (the operation is done,
// only its answer is lost).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/mcu/xmega.h"
#include "cardsim/monitor/pmp_node.h"

namespace cardsim {

class XmegaRelay : public Component {
 public:
  // `path`: where the adapter chip's memories are kept (empty: not kept).
  XmegaRelay(PmpNode &node, const std::string &path = std::string());
  void stop() override;

  Xmega &adapter() { return chip_; }
  std::mutex &lock() { return mu_; }
  bool programming() const { return programming_; }
  uint32_t resets(const PmpNode::Route &node) const;

  uint32_t drop_acks = 0;
  uint32_t relayed_writes = 0;
  uint32_t relayed_operations = 0;
  uint32_t programming_runs = 0;

 private:
  bool handle(const PmpNode::Route &node, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply);
  bool relay(uint8_t command, uint32_t address, const uint8_t *data, size_t n);
  void begin();

  PmpNode &pmp_;
  std::string path_;
  mutable std::mutex mu_;
  Xmega chip_;
  bool programming_ = false;
  // Keyed by the route's bytes (a vector key trips a false overread
  // warning of the optimiser).
  std::map<std::string, uint32_t> resets_;
};

}  // namespace cardsim
