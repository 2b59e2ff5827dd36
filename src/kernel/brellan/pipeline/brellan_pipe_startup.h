// Start-up page programming: the controller reports (register 0x1524, read
// at channel configuration) how many bytes must be programmed at start to
// push out an unfinished flush; they are programmed page after page from
// page 0 of the last usable EB.
//
// brellan_startup_program finds the last usable EB (EB count - 1 down to
// EB 1; none: "%s: cannot find any mapped EBs", -EINVAL), writes 0 to
// register 0x1038 and sets bit 22 of the interrupt mask 0x500, programs the
// pages (a failed program: -EAGAIN, the attach is retried), and in every
// case then waits for the flush records to complete, restores 0x1038 to
// all ones and clears bit 22 again. The wait sleeps 1 ms at a time for at
// most `flush_wait_ms`, and stops at once when the channel goes BAD:
// "%s: flush records did not complete at start" or "%s: channel failed
// during start-up programming", -EIO (when the programs had not already
// failed).
#pragma once

#include <cstdint>

#define BRELLAN_STARTUP_FLUSH_WAIT_MS 5000u
#define BRELLAN_REG_STARTUP_ENABLE 0x1038u
#define BRELLAN_REG_INTR_MASK 0x500u
#define BRELLAN_STARTUP_INTR_BIT 0x400000u

struct brellan_startup_ops {
  void *ctx;
  uint32_t bytes;  // what the controller asked for
  uint32_t eb_count;
  uint32_t pages_per_eb;
  uint32_t flush_wait_ms;
  bool (*eb_usable)(void *ctx, uint32_t eb);
  uint32_t (*page_bytes)(void *ctx, uint32_t eb, uint32_t page);
  int (*program)(void *ctx, uint32_t eb, uint32_t page, const void *buf, uint32_t len);
  bool (*flushes_done)(void *ctx);
  bool (*channel_bad)(void *ctx);
  uint32_t (*reg_read)(void *ctx, uint32_t reg);
  void (*reg_write)(void *ctx, uint32_t reg, uint32_t value);
  void (*sleep_ms)(void *ctx, uint32_t ms);
  void (*in_progress)(void *ctx, bool on);
};

int brellan_startup_program(const brellan_startup_ops *o, const char *dev_name);
