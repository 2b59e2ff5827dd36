// The host's end of the board microcontroller link; see board_link.h.
#include "lib/rux/handles/update/board_link.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace rux {

namespace {

// Exchanges framed requests and replies with board nodes through two polled registers. A request
// passes from send_request to tx_frame, which encodes it into wire_, and tx_pending writes it out
// as the transmitter has room. wait_result then drives both directions until deliver or management
// sets result_ or time runs out. There is one outgoing frame and one set of result fields, so each
// request needs its wait before the next is sent. Until own_ holds an address, requests can reach
// only the neighbour.
constexpr size_t kRxTurn = kLinkFrameMax;  // bytes taken from the link per turn
constexpr uint8_t kOwnId = 255;

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Equal routes count as prefixes, and an empty `p` matches every route, which is why route_send
// checks own_.len first.
bool prefix_of(const link_route &p, const link_route &r) {
  if (p.len > r.len) return false;
  for (uint8_t i = 0; i < p.len; i++)
    if (p.id[i] != r.id[i]) return false;
  return true;
}

}  // namespace

std::unique_ptr<board_link> board_link::open(reg_port &port, bool discover, const link_options &options) {
  std::unique_ptr<board_link> link(new board_link(port, options));
  link->drain();
  if (!discover) return link;
  const uint8_t header[3] = {0x00, kLinkPortManagement, kLinkPortManagement};
  uint8_t payload[kLinkRequestHeader] = {kLinkCmdAddress, 0, 64, 0};
  for (uint32_t i = 0; i < options.address_tries; i++) {
    if (link->tx_frame(link_neighbour(), link_neighbour(), header, payload, sizeof payload) != 0) continue;
    if (link->wait_result() == kAddressAssigned) return link;
  }
  return nullptr;
}

// Each data read takes one byte off the link. The receiver is reset as well, so a half-received
// frame can't join onto new bytes.
void board_link::drain() {
  while (!(port_.read32(kLinkStatusRegister) & kLinkStatusRxEmpty)) (void)port_.read32(kLinkDataRegister);
  rx_.reset();
}

// An answer of 0 means the frame was accepted, not that it has left; the rest may go out during
// wait_result.
int board_link::tx_frame(const link_route &dst, const link_route &src, const uint8_t header[3], const uint8_t *payload,
                         size_t length) {
  std::vector<uint8_t> frame;
  // The pending check comes first because a new frame would overwrite wire_ while the old one is
  // partly sent.
  int refusal = pending_ ? 1 : encode_link_frame(dst, src, header, payload, length, frame);
  if (refusal != 0) {
    tx_.refused++;
    return refusal;
  }
  wire_ = link_stuff(frame);
  wire_pos_ = 0;
  pending_ = true;
  tx_pending();
  return 0;
}

// Sends from the send position until the transmitter is full (false) or
// the frame is out (true).
bool board_link::tx_pending() {
  while (wire_pos_ < wire_.size()) {
    if (port_.read32(kLinkStatusRegister) & kLinkStatusTxFull) return false;
    port_.write32(kLinkDataRegister, wire_[wire_pos_++]);
  }
  // The flag makes each frame count once, since this also runs when nothing is waiting.
  if (pending_) {
    pending_ = false;
    tx_.frames_sent++;
  }
  return true;
}

// The host has no children: a destination below it has no link to take,
// and everything else goes to the neighbour.
int board_link::route_send(const link_route &dst, const uint8_t header[3], const uint8_t *payload, size_t length) {
  // With own address {4,2}, destination {4,2,9} lies below the host and is refused, while {4} is
  // sent. The neighbour route is refused too, as send_request handles it before coming here.
  if (dst.len < 1 || dst.len > kLinkRouteMax || dst == link_neighbour() || dst == own_ ||
      (own_.len && prefix_of(own_, dst))) {
    tx_.refused++;
    return 2;
  }
  return tx_frame(dst, own_.len ? own_ : link_neighbour(), header, payload, length);
}

int board_link::send_request(const link_route &route, const uint8_t header[3], const uint8_t *payload, size_t length) {
  // Stored before sending so that deliver can tell this request's data reply from a late one. The
  // payload must hold at least one byte.
  last_command_ = payload[0];
  // Without an address the given route is ignored and the neighbour route serves as both
  // destination and source.
  if (own_.len == 0) return tx_frame(link_neighbour(), link_neighbour(), header, payload, length);
  if (route == link_neighbour()) return tx_frame(route, own_, header, payload, length);
  return route_send(route, header, payload, length);
}

void board_link::receive() {
  // The bound ends the turn even if bytes keep arriving, so wait_result gets back to sending and
  // to its deadline.
  for (size_t n = 0; n < kRxTurn && !(port_.read32(kLinkStatusRegister) & kLinkStatusRxEmpty); n++) {
    if (rx_.push(uint8_t(port_.read32(kLinkDataRegister)))) {
      // A frame is handled as soon as it is complete, so bytes that follow
      // it in the same turn are not lost.
      link_frame f = rx_.frame();
      rx_.reset();
      deliver(f);
    }
  }
}

// Frames for the host (the neighbour route or its own address) go to their
// port; the host forwards nothing, and never back onto the link a frame
// came from.
void board_link::deliver(const link_frame &f) {
  if (!(f.dst == link_neighbour()) && !(own_.len && f.dst == own_)) return;
  const uint8_t *p = f.payload;
  switch (f.header[2]) {
    case kLinkPortEcho: {
      // The two port bytes change places so the echo returns to the port it came from. If another
      // frame is still pending, tx_frame refuses the echo and it is dropped.
      const uint8_t header[3] = {f.header[0], f.header[2], f.header[1]};
      tx_frame(f.src, own_.len ? own_ : link_neighbour(), header, f.payload, f.length);
      return;
    }
    case kLinkPortManagement:
      management(f);
      return;
    case kLinkPortData:
      if (f.length < kLinkRequestHeader) return;
      // Byte 2 states the data length after the 8-byte header: a value of 31 needs 39 bytes. A
      // shorter payload ends the wait as malformed, whereas one without a full header is ignored
      // and the wait goes on.
      if (f.length < size_t(p[2]) + kLinkRequestHeader) {
        result_ = kMalformed;
        return;
      }
      if (p[0] != last_command_) return;  // a late answer to an earlier request
      memcpy(reply_, p, f.length);
      reply_len_ = f.length;
      result_ = kReplyStored;
      return;
    case kLinkPortAck:
      if (f.length < kLinkRequestHeader) return;
      if (f.length < size_t(p[2]) + kLinkRequestHeader) {
        result_ = kMalformed;
        return;
      }
      // An acknowledgement for an earlier block carries another sequence byte and is ignored.
      if ((f.header[0] & kLinkFlagReply) && p[3] == sequence_) result_ = kWriteAcked;
      return;
    default:
      return;
  }
}

void board_link::management(const link_frame &f) {
  const uint8_t *p = f.payload;
  if (f.length < kLinkRequestHeader) return;
  bool reply = p[1] & 1;
  // Only replies must carry the length they state; a request may not, as the host's own requests
  // state 64 with no data.
  if (reply && f.length < size_t(p[2]) + kLinkRequestHeader) return;
  const link_route src = own_.len ? own_ : link_neighbour();
  uint8_t header[3] = {f.header[0], f.header[2], f.header[1]};
  uint8_t out[kLinkRequestHeader + 2 * kLinkRouteMax + 2] = {};
  memcpy(out, p, kLinkRequestHeader);
  out[1] |= 1;
  switch (p[0]) {
    case kLinkCmdAddress:
      if (reply) {
        if (f.header[0] & kLinkFlagNoAddress) return;
        uint8_t n = p[kLinkRequestHeader];
        // The data is a count byte followed by that many ids, so a 3-hop address must state length
        // 4. Checking `n` before the copy keeps it within own_.id.
        if (p[2] != uint8_t(n + 1) || n < 1 || n > kLinkRouteMax) return;
        own_.len = n;
        memcpy(own_.id, p + kLinkRequestHeader + 1, n);
        result_ = kAddressAssigned;
        return;
      }
      header[0] |= kLinkFlagReply;
      // A child's address is the host's plus one hop, so none can be given while the host has no
      // address or already uses the longest route.
      if (own_.len == 0 || own_.len >= kLinkRouteMax) {
        header[0] |= kLinkFlagNoAddress;
        out[2] = 0;
        tx_frame(f.src, src, header, out, kLinkRequestHeader);
        return;
      }
      // For own address {4,2} the data is 3, 4, 2, 255: a count of three hops, the host's ids and
      // the new one, with a stated length of 4.
      out[2] = uint8_t(own_.len + 2);
      out[kLinkRequestHeader] = uint8_t(own_.len + 1);
      memcpy(out + kLinkRequestHeader + 1, own_.id, own_.len);
      out[kLinkRequestHeader + 1 + own_.len] = kOwnId;
      tx_frame(f.src, src, header, out, kLinkRequestHeader + own_.len + 2u);
      return;
    case kLinkCmdLinks:
      if (reply) return;
      header[0] |= kLinkFlagReply;
      out[2] = 0;  // the host has no child links
      tx_frame(f.src, src, header, out, kLinkRequestHeader);
      return;
    default:
      return;
  }
}

// Clearing the old result here can't lose an answer, because after open bytes are taken from the
// link only inside this loop.
int board_link::wait_result() {
  using clock = std::chrono::steady_clock;
  result_ = kNone;
  reply_len_ = 0;
  const auto deadline = clock::now() + std::chrono::milliseconds(options_.wait_ms);
  for (;;) {
    if (result_ != kNone) return result_;
    uint32_t status = port_.read32(kLinkStatusRegister);
    bool got = !(status & kLinkStatusRxEmpty);
    bool can_send = pending_ && !(status & kLinkStatusTxFull);
    if (got) receive();
    if (can_send) tx_pending();
    // Tested after the link has been served, so a result that arrives in the last turn still wins
    // over the timeout.
    if (result_ == kNone && clock::now() > deadline) return kTimeout;
  }
}

// `reply_port` goes in as the source port, which is where the node sends its answer. Call
// read_reply next to collect it.
int board_link::request(const link_route &route, uint8_t command, uint8_t parameter, uint8_t reply_port,
                        uint32_t address) {
  const uint8_t header[3] = {0x00, reply_port, kLinkPortManagement};
  uint8_t payload[kLinkRequestHeader] = {command, 0, 64, parameter};
  put32(payload + 4, address);
  return send_request(route, header, payload, sizeof payload);
}

// The count includes the 8-byte header, and a reply longer than `size` is cut to fit.
int board_link::read_reply(uint8_t *buffer, size_t size) {
  rx_.reset();
  if (wait_result() != kReplyStored) return -1;
  size_t n = std::min(size, reply_len_);
  memcpy(buffer, reply_, n);
  rx_.reset();
  return int(n);
}

int board_link::request_write(const link_route &route, uint8_t command, uint32_t address, const uint8_t *bytes,
                              size_t count, uint8_t flags) {
  // Raised once per block and not per try, so a late acknowledgement of an earlier try still
  // confirms the same block. It wraps from 255 to 0.
  sequence_++;
  size_t n = std::min(count, kLinkWriteMax);
  uint8_t payload[kLinkRequestHeader + kLinkWriteMax] = {command, uint8_t(flags | 1), uint8_t(n), sequence_};
  put32(payload + 4, address);
  if (n) memcpy(payload + kLinkRequestHeader, bytes, n);
  const uint8_t header[3] = {0x00, kLinkPortAck, kLinkPortManagement};
  for (uint32_t i = 0; i < options_.write_tries; i++) {
    // A refused send ends the call at once; only a missing acknowledgement leads to another try.
    if (send_request(route, header, payload, kLinkRequestHeader + n) != 0) return -1;
    if (wait_result() == kWriteAcked) return int(n);
  }
  return -1;
}

// Sends blocks of up to 64 bytes in order, so 150 bytes go as 64, 64 and 22. It stops at the first
// block that fails, so the result is an unbroken run from the start and a caller must compare it
// with `count`.
size_t board_link::write(const link_route &route, uint8_t command, uint32_t address, const uint8_t *bytes, size_t count,
                         uint8_t flags) {
  size_t done = 0;
  while (done < count) {
    int n = request_write(route, command, address + uint32_t(done), bytes + done, count - done, flags);
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

int board_link::node_info(const link_route &route, uint8_t info[kLinkNodeInfoBytes], int tries) {
  uint8_t reply[kLinkRequestHeader + kLinkNodeInfoBytes];
  for (int t = 0; t < tries; t++) {
    if (request(route, kLinkCmdNodeInfo, 0, kLinkPortData, 0) != 0) continue;
    // Needs the full 39 bytes, header and information; a shorter reply uses up a try. `info` is
    // written only on success.
    if (read_reply(reply, sizeof reply) >= int(sizeof reply)) {
      memcpy(info, reply + kLinkRequestHeader, kLinkNodeInfoBytes);
      return 0;
    }
  }
  return -1;
}

int board_link::find_node(link_route &route, uint8_t info[kLinkNodeInfoBytes], uint8_t kind) {
  if (own_.len == 0) return -1;
  // Shortens the host's own address one hop at a time: {4,2,7} asks {4,2} and then {4}. An address
  // of one hop has no shorter route to try, so the result is -1.
  for (int len = own_.len - 1; len >= 1; len--) {
    link_route prefix = own_;
    prefix.len = uint8_t(len);
    uint8_t got[kLinkNodeInfoBytes];
    if (node_info(prefix, got, 2) == 0 && got[1] == kind) {
      route = prefix;
      memcpy(info, got, kLinkNodeInfoBytes);
      return 0;
    }
  }
  return -1;
}

int board_link::node_reset(const link_route &route, int tries) {
  uint8_t reply[kLinkPayloadMax];
  for (int t = 0; t < tries; t++) {
    if (request(route, kLinkCmdReset, 1, kLinkPortData, 0) != 0) continue;
    // The request carries parameter 1 in byte 3, and the reset counts as confirmed only when the
    // reply has 1 there too.
    if (read_reply(reply, sizeof reply) >= int(kLinkRequestHeader) && reply[3] == 1) return 0;
  }
  return -1;
}

// Goes from the far end towards the host: for {4,2,7,1} it resets {4}, {4,2} and then the
// neighbour. The neighbour comes last because frames to the others leave through it. Results are
// ignored and the answer is 0 even if a node never confirms; with the default pause this example
// sleeps 9 seconds in total.
int board_link::reset_path() {
  for (int len = 1; len <= int(own_.len) - 2; len++) {
    link_route prefix = own_;
    prefix.len = uint8_t(len);
    node_reset(prefix, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.reset_settle_ms));
  }
  node_reset(link_neighbour(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.reset_settle_ms));
  return 0;
}

}  // namespace rux
