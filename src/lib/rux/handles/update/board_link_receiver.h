// The receiver of the board microcontroller link.
//
// link_receiver takes wire bytes one at a time, undoes the 0x43 doubling
// and checks each field as it arrives: the start "C!", version 1, route
// lengths 1-8, a payload length of 1-72 and the checksum. Any frame the
// format allows is accepted, up to the largest (99 bytes: two 8-hop routes
// and 72 payload bytes). A bad field drops the frame being received and
// counts it; the receiver then waits for the next start.
//
// A single 0x43 inside a frame (one not doubled) ends that frame: the 0x43
// and the byte after it are taken as the start of a new frame, so a frame
// that follows a broken one is not lost.
//
// push() answers true when the byte completed a frame; frame() holds it
// until reset() (further bytes are dropped meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/board_link_frame.h"

namespace rux {

struct link_rx_counters {
  uint32_t frames = 0;
  uint32_t start_errors = 0;
  uint32_t version_errors = 0;
  uint32_t length_errors = 0;
  uint32_t checksum_errors = 0;
  uint32_t dropped_while_kept = 0;
};

class link_receiver {
 public:
  bool push(uint8_t wire_byte);
  const link_frame &frame() const { return frame_; }
  bool has_frame() const { return state_ == kComplete; }
  void reset();
  const link_rx_counters &counters() const { return counters_; }

 private:
  enum : uint8_t { kStart, kVersion, kDstLen, kDst, kSrcLen, kSrc, kHeader, kLen, kPayload, kSum, kComplete };
  bool take(uint8_t byte);
  void fail(uint32_t &counter);

  uint8_t state_ = kStart;
  bool pending_magic_ = false;
  size_t stored_ = 0;
  size_t remaining_ = 0;
  uint8_t buf_[kLinkFrameMax] = {};
  link_frame frame_;
  link_rx_counters counters_;
};

}  // namespace rux
