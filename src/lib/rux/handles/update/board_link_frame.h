// Frames of the board microcontroller link.
//
// A frame is "C!", version 1, the destination route (length 1-8 and the
// node ids), the source route (likewise), three header bytes {flags,
// source port, destination port}, the payload length (0-72 when sending,
// 1-72 when receiving), the payload and a 16-bit checksum stored low byte
// first. On the wire every 0x43 after the first byte is sent twice; the
// checksum covers the unstuffed frame. The largest frame is 99 bytes.
//
// link_checksum is the ones' complement of the end-around-carry sum of the
// bytes taken as little-endian 16-bit words (byte 0 low). encode_link_frame
// builds the unstuffed frame and answers 0, or 2 for a route length outside
// 1-8, 3 for a payload over 72 bytes; link_stuff doubles the 0x43s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rux {

constexpr uint8_t kLinkMagic = 0x43, kLinkStart2 = 0x21, kLinkVersion = 1;
constexpr size_t kLinkRouteMax = 8, kLinkPayloadMax = 72;
constexpr size_t kLinkFrameMax = 2 + 1 + 1 + kLinkRouteMax + 1 + kLinkRouteMax + 3 + 1 + kLinkPayloadMax + 2;

// Header flags.
constexpr uint8_t kLinkFlagReply = 0x01, kLinkFlagNoAddress = 0x02;

struct link_route {
  uint8_t len = 0;
  uint8_t id[kLinkRouteMax] = {};
  static link_route of(std::initializer_list<uint8_t> ids) {
    link_route r;
    for (uint8_t b : ids)
      if (r.len < kLinkRouteMax) r.id[r.len++] = b;
    return r;
  }
  bool operator==(const link_route &o) const {
    if (len != o.len) return false;
    for (uint8_t i = 0; i < len; i++)
      if (id[i] != o.id[i]) return false;
    return true;
  }
};

// The route of the neighbour, and the source of a node without address.
inline link_route link_neighbour() { return link_route::of({0}); }

struct link_frame {
  link_route dst, src;
  uint8_t header[3] = {};  // flags, source port, destination port
  uint8_t length = 0;
  uint8_t payload[kLinkPayloadMax] = {};
};

uint16_t link_checksum(const uint8_t *bytes, size_t count);
int encode_link_frame(const link_route &dst, const link_route &src, const uint8_t header[3], const uint8_t *payload,
                      size_t length, std::vector<uint8_t> &out);
std::vector<uint8_t> link_stuff(const std::vector<uint8_t> &frame);

}  // namespace rux
