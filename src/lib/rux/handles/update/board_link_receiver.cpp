// The board-link receiver; see board_link_receiver.h.
#include "lib/rux/handles/update/board_link_receiver.h"

#include <string.h>

namespace rux {

// Turns wire bytes into a frame in two layers: push undoes the doubling, and take runs a
// field-by-field state machine over the bytes that come through. state_, stored_ and remaining_
// describe one position in the frame, so reset clears them together, while the counters outlive
// it. frame_ is filled only once the checksum matches, and push then refuses bytes until the
// caller resets.
void link_receiver::reset() {
  state_ = kStart;
  pending_magic_ = false;
  stored_ = 0;
  remaining_ = 0;
}

void link_receiver::fail(uint32_t &counter) {
  counter++;
  reset();
}

bool link_receiver::push(uint8_t b) {
  if (state_ == kComplete) {
    counters_.dropped_while_kept++;
    return false;
  }
  if (pending_magic_) {
    pending_magic_ = false;
    if (b == kLinkMagic) return take(kLinkMagic);
    // A lone 0x43: the frame ends here and a new one starts with it.
    reset();
    // The result can be ignored because a first byte cannot complete a frame. b is known not to be
    // 0x43 here, so it needs no pairing check, and take rejects it unless it is the second start
    // byte.
    take(kLinkMagic);
    return take(b);
  }
  // The first byte of a frame is sent single, so only a later 0x43 waits for its twin. A frame
  // whose last checksum byte is 0x43 therefore completes on the second copy.
  if (b == kLinkMagic && stored_ > 0) {
    pending_magic_ = true;
    return false;
  }
  return take(b);
}

bool link_receiver::take(uint8_t b) {
  // The field lengths bound a frame to kLinkFrameMax bytes, so this only
  // guards the buffer.
  if (stored_ >= kLinkFrameMax) {
    fail(counters_.length_errors);
    return false;
  }
  buf_[stored_++] = b;
  switch (state_) {
    case kStart:
      if ((stored_ == 1 && b != kLinkMagic) || (stored_ == 2 && b != kLinkStart2)) {
        fail(counters_.start_errors);
        return false;
      }
      if (stored_ == 2) state_ = kVersion;
      return false;
    case kVersion:
      if (b != kLinkVersion) {
        fail(counters_.version_errors);
        return false;
      }
      state_ = kDstLen;
      return false;
    case kDstLen:
    case kSrcLen:
      if (b < 1 || b > kLinkRouteMax) {
        fail(counters_.length_errors);
        return false;
      }
      // The range check above keeps this at 1 or more, so the pre-decrement in the following state
      // cannot wrap below zero.
      remaining_ = b;
      state_ = state_ == kDstLen ? kDst : kSrc;
      return false;
    case kDst:
      if (--remaining_ == 0) state_ = kSrcLen;
      return false;
    case kSrc:
      if (--remaining_ == 0) {
        state_ = kHeader;
        remaining_ = 3;
      }
      return false;
    case kHeader:
      if (--remaining_ == 0) state_ = kLen;
      return false;
    case kLen:
      if (b < 1 || b > kLinkPayloadMax) {
        fail(counters_.length_errors);
        return false;
      }
      remaining_ = b;
      state_ = kPayload;
      return false;
    case kPayload:
      if (--remaining_ == 0) {
        state_ = kSum;
        remaining_ = 2;
      }
      return false;
    case kSum: {
      if (--remaining_ != 0) return false;
      // The checksum arrives low byte first and covers everything stored before its own two bytes.
      uint16_t got = uint16_t(buf_[stored_ - 2] | buf_[stored_ - 1] << 8);
      if (got != link_checksum(buf_, stored_ - 2)) {
        fail(counters_.checksum_errors);
        return false;
      }
      // Unpack: start 2, version 1, then the routes.
      size_t at = 3;
      // With two one-hop routes the lengths sit at offsets 3 and 5, the header at 7 to 9, the
      // payload length at 10 and the payload from 11. Each length was range-checked on arrival, so
      // the copies fit their arrays. Bytes past a length keep what an earlier frame left there.
      frame_.dst.len = buf_[at++];
      memcpy(frame_.dst.id, buf_ + at, frame_.dst.len);
      at += frame_.dst.len;
      frame_.src.len = buf_[at++];
      memcpy(frame_.src.id, buf_ + at, frame_.src.len);
      at += frame_.src.len;
      memcpy(frame_.header, buf_ + at, 3);
      at += 3;
      frame_.length = buf_[at++];
      memcpy(frame_.payload, buf_ + at, frame_.length);
      counters_.frames++;
      state_ = kComplete;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace rux
