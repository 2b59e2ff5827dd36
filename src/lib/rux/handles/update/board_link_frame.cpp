// Frames of the board microcontroller link; see board_link_frame.h.
#include "lib/rux/handles/update/board_link_frame.h"

namespace rux {

// Builds outgoing link frames in two steps: encode_link_frame lays out the fields and appends the
// checksum, then link_stuff doubles the magic bytes for the wire. The order matters because the
// checksum covers the undoubled bytes. The receiver runs the same link_checksum over its own
// unstuffed buffer, so a change here must suit both directions.
uint16_t link_checksum(const uint8_t *bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; i++) {
    sum += (i & 1) ? uint32_t(bytes[i]) << 8 : bytes[i];
    // The carry is folded back at each step, so sum stays within 16 bits however long the input.
    // Bytes FF FF 01 give 0x00FF, 0xFFFF, then 0x10000 folded to 0x0001, and the result is 0xFFFE.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return uint16_t(~sum);
}

int encode_link_frame(const link_route &dst, const link_route &src, const uint8_t header[3], const uint8_t *payload,
                      size_t length, std::vector<uint8_t> &out) {
  if (dst.len < 1 || dst.len > kLinkRouteMax || src.len < 1 || src.len > kLinkRouteMax) return 2;
  if (length > kLinkPayloadMax) return 3;
  out.clear();
  out.reserve(kLinkFrameMax);
  out.push_back(kLinkMagic);
  out.push_back(kLinkStart2);
  out.push_back(kLinkVersion);
  out.push_back(dst.len);
  out.insert(out.end(), dst.id, dst.id + dst.len);
  out.push_back(src.len);
  out.insert(out.end(), src.id, src.id + src.len);
  out.insert(out.end(), header, header + 3);
  out.push_back(uint8_t(length));
  if (length) out.insert(out.end(), payload, payload + length);
  uint16_t sum = link_checksum(out.data(), out.size());
  out.push_back(uint8_t(sum));
  out.push_back(uint8_t(sum >> 8));
  return 0;
}

std::vector<uint8_t> link_stuff(const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> wire;
  wire.reserve(frame.size() * 2);
  for (size_t i = 0; i < frame.size(); i++) {
    wire.push_back(frame[i]);
    // The first byte stays single because a lone 0x43 is what tells the receiver that a new frame
    // begins.
    if (i > 0 && frame[i] == kLinkMagic) wire.push_back(kLinkMagic);
  }
  return wire;
}

}  // namespace rux
