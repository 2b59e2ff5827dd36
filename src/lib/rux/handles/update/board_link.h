// The host's end of the board microcontroller link.
//
// board_link speaks the framed link behind the data register 0x1018 and
// the status register 0x1020 (bit 0: nothing received, bit 3: transmitter
// full) to the card's power management processor and, over routes of up to
// 8 hops, to the board microcontrollers above it. It is the host node: it
// learns its address from the neighbour (management port 3, command 0),
// answers echo (port 1) and the management commands 0 and 3, and keeps the
// request and reply layer: requests to port 3 of a node, data replies on
// port 6, write acknowledgements on port 7 matched by a sequence byte.
//
// Requests carry the payload {command, flags, data length, sequence or
// parameter, u32 address, data}. Every wait polls the status register
// without sleeping until a result arrives or `wait_ms` (250 ms) passes on
// the monotonic clock. A full transmitter never blocks: the rest of a frame
// goes out from the wait loop.
//
// Results: open answers a link or null; request answers 0 or the sender's
// refusal (1 frame pending, 2 bad route, 3 payload too long); request_write
// answers the data bytes acknowledged or -1 after 12 attempts; write the
// total acknowledged; node_info, node_reset and find_node 0 or -1.
//
// A link is used by one thread at a time; callers serialise programming
// runs themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/rux/handles/update/board_link_frame.h"
#include "lib/rux/handles/update/board_link_receiver.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

constexpr uint32_t kLinkDataRegister = 0x1018, kLinkStatusRegister = 0x1020;
constexpr uint32_t kLinkStatusRxEmpty = 0x1, kLinkStatusTxFull = 0x8;

// Ports and commands.
constexpr uint8_t kLinkPortEcho = 1, kLinkPortManagement = 3, kLinkPortData = 6, kLinkPortAck = 7;
constexpr uint8_t kLinkCmdAddress = 0, kLinkCmdNodeInfo = 1, kLinkCmdLinks = 3, kLinkCmdReset = 5;
constexpr uint8_t kLinkCmdPdiData = 18, kLinkCmdPdiControl = 19;
constexpr size_t kLinkRequestHeader = 8, kLinkWriteMax = 64, kLinkNodeInfoBytes = 31;
// Node kinds in byte 1 of the node information.
constexpr uint8_t kLinkKindController = 0, kLinkKindAdapter = 2;

struct link_options {
  uint32_t wait_ms = 250;
  uint32_t address_tries = 12;
  uint32_t write_tries = 12;
  uint32_t reset_settle_ms = 3000;  // after each node reset of reset_path
};

struct link_tx_counters {
  uint32_t frames_sent = 0;
  uint32_t refused = 0;
};

class board_link {
 public:
  // Wait results.
  enum : int { kNone = 0, kAddressAssigned = 1, kWriteAcked = 2, kReplyStored = 3, kMalformed = -1, kTimeout = -2 };

  // Drains the receiver; with `discover`, asks the neighbour for an address
  // up to `address_tries` times (null when none comes).
  static std::unique_ptr<board_link> open(reg_port &port, bool discover, const link_options &options = {});

  int request(const link_route &route, uint8_t command, uint8_t parameter, uint8_t reply_port, uint32_t address);
  // The stored reply payload of the next data reply (up to `size` bytes), or -1.
  int read_reply(uint8_t *buffer, size_t size);
  int request_write(const link_route &route, uint8_t command, uint32_t address, const uint8_t *bytes, size_t count,
                    uint8_t flags);
  size_t write(const link_route &route, uint8_t command, uint32_t address, const uint8_t *bytes, size_t count,
               uint8_t flags);
  int node_info(const link_route &route, uint8_t info[kLinkNodeInfoBytes], int tries);
  // The nearest node above the host whose kind (information byte 1) is `kind`.
  int find_node(link_route &route, uint8_t info[kLinkNodeInfoBytes], uint8_t kind);
  // The host's address once assigned, else null.
  const link_route *node_address() const { return own_.len ? &own_ : nullptr; }
  int node_reset(const link_route &route, int tries);
  // Resets the nodes on the host's path, the neighbour last.
  int reset_path();
  int wait_result();

  const link_rx_counters &rx_counters() const { return rx_.counters(); }
  const link_tx_counters &tx_counters() const { return tx_; }
  uint8_t sequence() const { return sequence_; }

 private:
  board_link(reg_port &port, const link_options &options) : port_(port), options_(options) {}
  void drain();
  int tx_frame(const link_route &dst, const link_route &src, const uint8_t header[3], const uint8_t *payload,
               size_t length);
  int route_send(const link_route &dst, const uint8_t header[3], const uint8_t *payload, size_t length);
  bool tx_pending();
  void receive();
  void deliver(const link_frame &f);
  void management(const link_frame &f);
  int send_request(const link_route &route, const uint8_t header[3], const uint8_t *payload, size_t length);

  reg_port &port_;
  link_options options_;
  link_route own_;
  link_receiver rx_;
  link_tx_counters tx_;
  std::vector<uint8_t> wire_;
  size_t wire_pos_ = 0;
  bool pending_ = false;
  int result_ = kNone;
  uint8_t reply_[kLinkPayloadMax] = {};
  size_t reply_len_ = 0;
  uint8_t last_command_ = 0;
  uint8_t sequence_ = 0;
};

}  // namespace rux
