// The XSVF player: plays a serial-vector stream held in memory through
// the card's JTAG port.
//
// xsvf_play enables the port, drives TMS high, runs the stream's commands
// until XCOMPLETE or the first error and disables the port again (also
// after an error). It answers an error code of xsvf_errors.def; on an error
// it prints the error's text and the number of the command it stopped at
// on standard output. Every read of the stream is bounded by its length:
// a stream that ends inside a command or before XCOMPLETE is refused with
// kXsvfTruncated and nothing past the last byte is read. Shift lengths
// above kXsvfMaxBytes are refused (kXsvfOverflow) before any data is read.
//
// Progress: the first run-test wait above 9,999,999 microseconds fills 1
// to 30 percent in 30 steps; command progress fills 30 to 100, paced by
// the record's interval.
//
// xsvf_play_on_port brackets the play with the image-done register (0x88):
// 0 before, 1 only after a play without error; it answers 0 or -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

enum xsvf_error : int {
#define XSVF_ERROR(code, name, text) kXsvf_##name = code,
#include "lib/rux/handles/update/xsvf_errors.def"
#undef XSVF_ERROR
};
constexpr int kXsvfTruncated = kXsvf_truncated;
constexpr int kXsvfOverflow = kXsvf_overflow;
constexpr uint32_t kXsvfMaxBytes = 7000;

// The printed text of an error code (codes outside the table: "unknown").
const char *xsvf_error_text(int code);

struct xsvf_options {
  // Sleeps of the run-test waits, in microseconds already rounded to whole
  // milliseconds; null sleeps on the real clock. Tests count them instead.
  void (*sleep_us)(uint64_t us, void *context) = nullptr;
  void *sleep_context = nullptr;
};

int xsvf_play(reg_port &port, const uint8_t *stream, size_t length, const rux_progress_t *progress,
              const xsvf_options &options = {});

int xsvf_play_on_port(reg_port &port, const uint8_t *stream, size_t length, const rux_progress_t *progress,
                      const xsvf_options &options = {});

}  // namespace rux
