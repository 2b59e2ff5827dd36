// The XSVF player (see xsvf_player.h).
#include "lib/rux/handles/update/xsvf_player.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "lib/rux/handles/update/jtag_port.h"

namespace rux {

// The cases are generated from the error table. A code outside it leaves the switch and is looked
// up again as kXsvf_unknown; that name comes from the same table, so the second call finds a case
// and the recursion ends.
const char *xsvf_error_text(int code) {
  switch (code) {
#define XSVF_ERROR(c, name, text) \
  case c:                         \
    return text;
#include "lib/rux/handles/update/xsvf_errors.def"
#undef XSVF_ERROR
  }
  return xsvf_error_text(kXsvf_unknown);
}

namespace {

// TAP states, numbered as the stream numbers them.
enum tap : uint8_t {
  // The numeric order matters beyond the stream: go_to tells the IR column from the DR column by
  // target >= kIrSelect, and shift gets from a shift state to its exit-1 state by adding one.
  kReset = 0, kIdle = 1, kDrSelect = 2, kDrCapture = 3, kDrShift = 4, kDrExit1 = 5, kDrPause = 6,
  kDrExit2 = 7, kDrUpdate = 8, kIrSelect = 9, kIrCapture = 10, kIrShift = 11, kIrExit1 = 12,
  kIrPause = 13, kIrExit2 = 14, kIrUpdate = 15,
};

enum command : uint8_t {
  // The values are the stream's command bytes, so the order is fixed and the reserved entries must
  // keep their places. kCommandCount comes out as 24, the first byte past the table.
  kXComplete = 0, kXTdoMask, kXSir, kXSdr, kXRunTest, kReserved5, kReserved6, kXRepeat, kXSdrSize,
  kXSdrTdo, kXSetSdrMasks, kXSdrInc, kXSdrB, kXSdrC, kXSdrE, kXSdrTdoB, kXSdrTdoC, kXSdrTdoE,
  kXState, kXEndIr, kXEndDr, kXSir2, kXComment, kXWait, kCommandCount,
};

constexpr uint64_t kLongWaitUs = 9999999;
constexpr int kLongWaitSteps = 30;

// A value of the stream: a big-endian byte string of the shift length.
struct value {
  uint8_t bytes[kXsvfMaxBytes];
  uint16_t length = 0;
};

// Plays one stream: run fetches a command byte, handle reads its operands and acts on them through
// go_to, shift_compare and wait. Failures are recorded in error_, which run checks before the next
// command, so a step that gives up must set it.
class player {
 public:
  player(reg_port &port, const uint8_t *stream, size_t length, const rux_progress_t *progress,
         const xsvf_options &options)
      : jtag_(port), stream_(stream), length_(length), progress_(progress), options_(options) {}

  int run();

 private:
  // Bounded stream reads: false (and error 7) when fewer bytes remain.
  bool read_bytes(uint8_t *out, size_t n);
  bool read_u8(uint8_t *v) { return read_bytes(v, 1); }
  bool read_u16(uint16_t *v);
  bool read_u32(uint32_t *v);
  bool read_value(value &v, uint32_t bytes);

  void go_to(uint8_t target);
  void shift(uint32_t bits, const value &tdi, value *captured, bool exit_shift);
  // The shift with compare and retries; `expected`/`mask` may be null.
  void shift_compare(uint8_t shift_state, uint8_t end_state, uint32_t bits, const value &tdi,
                     const value *expected, const value *mask, uint32_t run_test, uint8_t retries);
  void wait(uint64_t us);
  void sleep_us(uint64_t us);
  void report_progress();

  int handle(uint8_t code);
  int xsdr_inc();

  jtag_port jtag_;
  const uint8_t *stream_;
  size_t length_;
  size_t pos_ = 0;
  const rux_progress_t *progress_;
  xsvf_options options_;

  bool complete_ = false;
  long commands_ = 0;
  int error_ = 0;
  // Mirrors the state the device's TAP is in. It has to change with each TMS transition, because
  // go_to picks its path from it and nothing reads the real state back.
  uint8_t state_ = kReset;
  uint8_t end_ir_ = kIdle, end_dr_ = kIdle;
  uint8_t retries_ = 0;
  uint32_t run_test_ = 0;
  // The bit count and its byte count, rounded up, are set together by XSDRSIZE and give the
  // operand size of the later data register commands.
  uint32_t sdr_bits_ = 0;
  uint16_t sdr_bytes_ = 0;
  bool long_wait_reported_ = false;
  clock_t last_report_ = 0;

  value tdi_, tdo_expected_, tdo_captured_, tdo_mask_, address_mask_, data_mask_, next_data_;
};

bool player::read_bytes(uint8_t *out, size_t n) {
  // pos_ stays at or below length_, so the subtraction cannot wrap, and comparing this way avoids
  // an overflow of pos_ + n. A failed read moves to the end of the stream and keeps an error that
  // was already set.
  if (n > length_ - pos_) {
    pos_ = length_;
    if (error_ == 0) error_ = kXsvfTruncated;
    return false;
  }
  memcpy(out, stream_ + pos_, n);
  pos_ += n;
  return true;
}

bool player::read_u16(uint16_t *v) {
  uint8_t b[2];
  if (!read_bytes(b, 2)) return false;
  *v = uint16_t(b[0] << 8 | b[1]);
  return true;
}

bool player::read_u32(uint32_t *v) {
  uint8_t b[4];
  if (!read_bytes(b, 4)) return false;
  *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return true;
}

bool player::read_value(value &v, uint32_t bytes) {
  // The limit is checked before the copy because the buffer has a fixed size; the length is
  // updated after a complete read.
  if (bytes > kXsvfMaxBytes) {
    error_ = kXsvfOverflow;
    return false;
  }
  if (!read_bytes(v.bytes, bytes)) return false;
  v.length = uint16_t(bytes);
  return true;
}

// Walks the TAP one TMS step at a time until state_ equals the target. From kIdle to kIrShift the
// steps are TMS 1, 1, 0, 0, by way of kDrSelect, kIrSelect and kIrCapture.
void player::go_to(uint8_t target) {
  if (target > kIrUpdate) {
    error_ = kXsvf_illegal_state;
    return;
  }
  if (target == kReset) {
    // Five clocks with TMS high bring a TAP to reset from whatever state it is in, so this path
    // does not depend on state_ being right.
    jtag_.tms_transition(1);
    for (int i = 0; i < 5; i++) jtag_.pulse();
    state_ = kReset;
    return;
  }
  if (target == state_) {
    // A pause state is left and entered again through its exit-2 state.
    if (state_ == kDrPause) {
      jtag_.tms_transition(1);
      state_ = kDrExit2;
    } else if (state_ == kIrPause) {
      jtag_.tms_transition(1);
      state_ = kIrExit2;
    } else {
      return;
    }
  }
  // The exit-2 states can be entered from their pause state alone. From elsewhere the loop below
  // would circle through capture, exit-1 and update without ever reaching the target.
  if ((target == kDrExit2 && state_ != kDrPause) || (target == kIrExit2 && state_ != kIrPause)) {
    error_ = kXsvf_illegal_state;
    return;
  }
  while (state_ != target) {
    auto step = [&](int tms, uint8_t next) {
      jtag_.tms_transition(tms);
      state_ = next;
    };
    switch (state_) {
      case kReset: step(0, kIdle); break;
      case kIdle: step(1, kDrSelect); break;
      case kDrSelect: target >= kIrSelect ? step(1, kIrSelect) : step(0, kDrCapture); break;
      case kDrCapture: target == kDrShift ? step(0, kDrShift) : step(1, kDrExit1); break;
      case kDrShift: step(1, kDrExit1); break;
      case kDrExit1: target == kDrPause ? step(0, kDrPause) : step(1, kDrUpdate); break;
      case kDrPause: step(1, kDrExit2); break;
      case kDrExit2: target == kDrShift ? step(0, kDrShift) : step(1, kDrUpdate); break;
      case kDrUpdate:
      case kIrUpdate: target == kIdle ? step(0, kIdle) : step(1, kDrSelect); break;
      case kIrSelect: step(0, kIrCapture); break;
      case kIrCapture: target == kIrShift ? step(0, kIrShift) : step(1, kIrExit1); break;
      case kIrShift: step(1, kIrExit1); break;
      case kIrExit1: target == kIrPause ? step(0, kIrPause) : step(1, kIrUpdate); break;
      case kIrPause: step(1, kIrExit2); break;
      case kIrExit2: target == kIrShift ? step(0, kIrShift) : step(1, kIrUpdate); break;
      default:
        error_ = kXsvf_illegal_state;
        state_ = target;
        return;
    }
  }
}

// Bits leave from the value's last byte towards its first, each byte
// lowest bit first; a captured bit lands in the same position.
void player::shift(uint32_t bits, const value &tdi, value *captured, bool exit_shift) {
  uint32_t bytes = (bits + 7) / 8;
  if (captured) {
    memset(captured->bytes, 0, bytes);
    captured->length = uint16_t(bytes);
  }
  for (uint32_t i = 0; i < bits; i++) {
    // For 10 bits there are two bytes: bits 0 to 7 come from bytes[1], bits 8 and 9 from the two
    // lowest bits of bytes[0].
    uint32_t byte = bytes - 1 - i / 8;
    uint8_t mask = uint8_t(1u << (i % 8));
    // TMS goes high before the last bit's clock, so that one clock both shifts the bit and moves
    // the TAP to exit-1.
    if (exit_shift && i + 1 == bits) jtag_.tms(1);
    jtag_.tdi((tdi.bytes[byte] & mask) != 0);
    jtag_.tck(0);
    if (captured && jtag_.tdo()) captured->bytes[byte] |= mask;
    jtag_.tck(1);
  }
  // With zero bits no clock was given and the TAP has not moved, so state_ must stay as it is.
  if (exit_shift && bits > 0) state_ = uint8_t(state_ + 1);  // the exit-1 state
}

void player::shift_compare(uint8_t shift_state, uint8_t end_state, uint32_t bits, const value &tdi,
                           const value *expected, const value *mask, uint32_t run_test, uint8_t retries) {
  uint32_t bytes = (bits + 7) / 8;
  // Shifts once and then up to `retries` times more while the captured bits differ from the
  // expected ones. It leaves by a match, by an error from go_to, or with a mismatch error once the
  // retries are used up.
  for (uint32_t attempt = 0;; attempt++) {
    go_to(shift_state);
    if (error_) return;
    // Equal shift and end states mean the TAP stays in the shift state, so the next command can go
    // on with the same register.
    bool exit_shift = end_state != shift_state;
    shift(bits, tdi, expected ? &tdo_captured_ : nullptr, exit_shift);
    bool differ = false;
    if (expected)
      for (uint32_t b = 0; b < bytes; b++) {
        uint8_t m = mask ? mask->bytes[b] : 0xFF;
        if ((tdo_captured_.bytes[b] & m) != (expected->bytes[b] & m)) differ = true;
      }
    if (exit_shift) {
      // A mismatch with a run test goes through pause back to shift, then on to idle, and waits a
      // quarter longer each time: 1000 becomes 1250 after the first mismatch and 1562 after the
      // second. Without a run test the retry goes by way of the end state.
      if (differ && run_test != 0 && attempt < retries) {
        go_to(kDrPause);
        go_to(kDrShift);
        run_test += run_test / 4;
      } else {
        go_to(end_state);
      }
      if (run_test != 0) {
        // The run test is spent in idle, so with a nonzero time the TAP finishes there even when
        // the end state is a pause state; the next go_to starts from idle.
        go_to(kIdle);
        wait(run_test);
      }
    }
    if (error_) return;
    if (!differ) return;
    if (attempt < retries) continue;
    error_ = retries ? kXsvf_max_retries : kXsvf_tdo_mismatch;
    return;
  }
}

void player::sleep_us(uint64_t us) {
  if (options_.sleep_us) {
    options_.sleep_us(us, options_.sleep_context);
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void player::wait(uint64_t us) {
  // Short waits are made of clock pulses, one per microsecond asked for; longer ones hold TCK low
  // and sleep.
  if (us < 50) {
    for (uint64_t i = 0; i < us; i++) jtag_.pulse();
    return;
  }
  jtag_.tck(0);
  if (progress_ && progress_->notify && !long_wait_reported_ && us > kLongWaitUs) {
    uint64_t step = (us + 999) / kLongWaitSteps;
    for (int i = 1; i <= kLongWaitSteps; i++) {
      sleep_us(step / 1000 * 1000);
      progress_->notify(progress_->a, progress_->b, uint16_t(i), progress_->context);
    }
    long_wait_reported_ = true;
    return;
  }
  // Rounds up to whole milliseconds, so 50 sleeps 1000 microseconds and 1001 sleeps 2000.
  sleep_us((us + 999) / 1000 * 1000);
}

void player::report_progress() {
  // An empty stream is turned away here because the length is the divisor below. Halfway through
  // the stream the percentage is 30 + 35 = 65.
  if (progress_ == nullptr || length_ == 0) return;
  clock_t now = clock();
  if (int64_t(now - last_report_) <= int64_t(progress_->interval)) return;
  last_report_ = now;
  rux_progress_notify(progress_, uint32_t(30 + uint64_t(pos_) * 70 / length_));
}

// Shifts a full TDI value once, then `count` more values that are each derived from the one
// before: the address mask is added and the bits selected by the data mask are replaced from the
// stream.
int player::xsdr_inc() {
  if (!read_value(tdi_, sdr_bytes_)) return error_;
  uint8_t count;
  if (!read_u8(&count)) return error_;
  shift_compare(kDrShift, end_dr_, sdr_bits_, tdi_, &tdo_expected_, &tdo_mask_, run_test_, retries_);
  // The stream carries just the bits selected by the data mask, packed together. A mask of 00 FF
  // selects 8 bits, so each further value takes one byte.
  uint32_t ones = 0;
  for (uint32_t b = 0; b < sdr_bytes_; b++) ones += uint32_t(__builtin_popcount(data_mask_.bytes[b]));
  for (uint32_t n = 0; n < count && error_ == 0; n++) {
    if (!read_value(next_data_, (ones + 7) / 8)) break;
    // TDI += address mask, as big-endian numbers of the shift length.
    unsigned carry = 0;
    // Adds from the last byte up with a carry: 01 FF plus 00 01 gives 00 with carry 1, then 02, so
    // 02 00. A carry out of the first byte is dropped.
    for (int b = int(sdr_bytes_) - 1; b >= 0; b--) {
      unsigned sum = unsigned(tdi_.bytes[b]) + address_mask_.bytes[b] + carry;
      tdi_.bytes[b] = uint8_t(sum);
      carry = sum >> 8;
    }
    // The data bits, lowest first, replace TDI where the data mask is one.
    uint32_t data_bit = 0;
    uint32_t data_bytes = next_data_.length;
    for (uint32_t i = 0; i < uint32_t(sdr_bytes_) * 8; i++) {
      uint32_t byte = sdr_bytes_ - 1 - i / 8;
      uint8_t m = uint8_t(1u << (i % 8));
      if (!(data_mask_.bytes[byte] & m)) continue;
      // With a data mask of F0 and a packed byte of 05, packed bits 0 to 3 go to TDI bits 4 to 7,
      // so bits 4 and 6 are set and 5 and 7 cleared.
      bool bit = next_data_.bytes[data_bytes - 1 - data_bit / 8] & (1u << (data_bit % 8));
      tdi_.bytes[byte] = uint8_t(bit ? tdi_.bytes[byte] | m : tdi_.bytes[byte] & ~m);
      data_bit++;
    }
    shift_compare(kDrShift, end_dr_, sdr_bits_, tdi_, &tdo_expected_, &tdo_mask_, run_test_, retries_);
  }
  return error_;
}

// A failed read has already set error_, so the cases just break out and leave the reporting to
// run.
int player::handle(uint8_t code) {
  uint8_t b8;
  uint16_t b16;
  uint32_t b32;
  switch (code) {
    case kXComplete:
      complete_ = true;
      break;
    case kXTdoMask:
      read_value(tdo_mask_, sdr_bytes_);
      break;
    case kXSir:
    case kXSir2: {
      uint32_t bits;
      if (code == kXSir) {
        if (!read_u8(&b8)) break;
        bits = b8;
      } else {
        if (!read_u16(&b16)) break;
        bits = b16;
      }
      if (!read_value(tdi_, (bits + 7) / 8)) break;
      shift_compare(kIrShift, end_ir_, bits, tdi_, nullptr, nullptr, run_test_, 0);
      break;
    }
    case kXSdr:
    case kXSdrTdo:
      if (!read_value(tdi_, sdr_bytes_)) break;
      if (code == kXSdrTdo && !read_value(tdo_expected_, sdr_bytes_)) break;
      // XSDR carries no expected value and is compared with the one left by the last command that
      // read it.
      shift_compare(kDrShift, end_dr_, sdr_bits_, tdi_, &tdo_expected_, &tdo_mask_, run_test_, retries_);
      break;
    case kXRunTest:
      if (read_u32(&b32)) run_test_ = b32;
      break;
    case kXRepeat:
      if (read_u8(&b8)) retries_ = b8;
      break;
    case kXSdrSize:
      if (!read_u32(&b32)) break;
      // Widened to 64 bits because b32 + 7 would wrap for sizes near the top of the range and pass
      // as a tiny one. The limit of 7000 bytes also keeps sdr_bytes_ within 16 bits.
      if ((uint64_t(b32) + 7) / 8 > kXsvfMaxBytes) {
        error_ = kXsvfOverflow;
        break;
      }
      sdr_bits_ = b32;
      sdr_bytes_ = uint16_t((b32 + 7) / 8);
      break;
    case kXSetSdrMasks:
      if (read_value(address_mask_, sdr_bytes_)) read_value(data_mask_, sdr_bytes_);
      break;
    case kXSdrInc:
      xsdr_inc();
      break;
    case kXSdrB:
    case kXSdrC:
    case kXSdrE:
      if (!read_value(tdi_, sdr_bytes_)) break;
      // The B and C forms stay in the shift state so that a long register can be sent in pieces;
      // the E form ends the shift.
      shift_compare(kDrShift, code == kXSdrE ? end_dr_ : uint8_t(kDrShift), sdr_bits_, tdi_, nullptr, nullptr, 0, 0);
      break;
    case kXSdrTdoB:
    case kXSdrTdoC:
    case kXSdrTdoE:
      if (!read_value(tdi_, sdr_bytes_) || !read_value(tdo_expected_, sdr_bytes_)) break;
      // A null mask compares whole bytes. The captured value has zeros in the unused high bits of
      // its first byte, so the expected value needs zeros there too.
      shift_compare(kDrShift, code == kXSdrTdoE ? end_dr_ : uint8_t(kDrShift), sdr_bits_, tdi_, &tdo_expected_,
                    nullptr, 0, 0);
      break;
    case kXState:
      if (read_u8(&b8)) go_to(b8);
      break;
    case kXEndIr:
    case kXEndDr:
      if (!read_u8(&b8)) break;
      if (b8 > 1) {
        error_ = kXsvf_illegal_state;
        break;
      }
      if (code == kXEndIr)
        end_ir_ = b8 ? kIrPause : kIdle;
      else
        end_dr_ = b8 ? kDrPause : kIdle;
      break;
    case kXComment:
      // Text up to and including a zero byte; a stream that ends first is
      // truncated.
      do {
        if (!read_u8(&b8)) break;
      } while (b8 != 0);
      break;
    case kXWait: {
      uint8_t wait_state, end_state;
      if (!read_u8(&wait_state) || !read_u8(&end_state) || !read_u32(&b32)) break;
      // The comparison is not redundant: go_to with the current pause state would leave that state
      // and enter it again.
      if (wait_state != state_) go_to(wait_state);
      if (error_) break;
      wait(b32);
      if (end_state != state_) go_to(end_state);
      break;
    }
    default:  // the reserved codes and codes past the table
      error_ = kXsvf_unsupported;
      break;
  }
  return error_;
}

int player::run() {
  // Puts the device into the state that state_ starts with, before the stream's first command
  // relies on it.
  go_to(kReset);
  last_report_ = clock();
  for (;;) {
    if (error_) {
      printf("%s\n", xsvf_error_text(error_));
      printf("ERROR at or near XSVF command #%ld.  See line #%ld in the XSVF ASCII file.\n", commands_, commands_);
      return error_;
    }
    if (complete_) return 0;
    uint8_t code;
    // The failed read has set error_, so the next pass reports it and returns. A stream without
    // XCOMPLETE ends this way.
    if (!read_u8(&code)) continue;
    commands_++;
    if (code >= kCommandCount)
      error_ = kXsvf_unsupported;
    else
      handle(code);
    report_progress();
  }
}

}  // namespace

int xsvf_play(reg_port &port, const uint8_t *stream, size_t length, const rux_progress_t *progress,
              const xsvf_options &options) {
  jtag_port jtag(port);
  jtag.enable(true);
  jtag.tms(1);
  // The seven value buffers take 49 KB: on the heap, for one run.
  auto p = std::make_unique<player>(port, stream, length, progress, options);
  int rc = p->run();
  jtag.enable(false);
  return rc;
}

int xsvf_play_on_port(reg_port &port, const uint8_t *stream, size_t length, const rux_progress_t *progress,
                      const xsvf_options &options) {
  port.write32(kImageDoneRegister, 0);
  if (xsvf_play(port, stream, length, progress, options) != 0) return -1;
  port.write32(kImageDoneRegister, 1);
  return 0;
}

}  // namespace rux
