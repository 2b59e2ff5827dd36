// Start-up page programming; see brellan_pipe_startup.h.
#include "kernel/brellan/pipeline/brellan_pipe_startup.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

// Programs zero-filled pages into one EB until the requested byte count is covered, then polls
// until the flush records are done. The two register changes and the in_progress call bracket both
// phases and are undone on each path that made them; the two early errors return before any of
// them. One buffer, sized for the largest page of the EB, serves all the programs and is freed
// after the wait.
int brellan_startup_program(const brellan_startup_ops *o, const char *name) {
  uint32_t eb = 0;
  // The test comes before the decrement: an eb_count of 4 tries 3, 2, 1, and a count of 0 or 1
  // tries nothing. EB 0 is never tried, so eb == 0 can mean none found.
  for (uint32_t e = o->eb_count; e-- > 1;)
    if (o->eb_usable(o->ctx, e)) {
      eb = e;
      break;
    }
  if (eb == 0) {
    kqor_err("%s: cannot find any mapped EBs\n", name);
    return -EINVAL;
  }
  uint32_t buf_len = 0;
  for (uint32_t p = 0; p < o->pages_per_eb; p++) {
    const uint32_t n = o->page_bytes(o->ctx, eb, p);
    if (n > buf_len) buf_len = n;
  }
  // Keeps the allocation size above zero when each page reports 0 bytes.
  if (buf_len == 0) buf_len = 1;
  auto *buf = static_cast<uint8_t *>(kqor_malloc(buf_len));
  if (buf == nullptr) {
    kqor_err("%s: out of memory (page_buffer).\n", name);
    return -ENOMEM;
  }
  std::memset(buf, 0, buf_len);
  o->reg_write(o->ctx, BRELLAN_REG_STARTUP_ENABLE, 0);
  o->reg_write(o->ctx, BRELLAN_REG_INTR_MASK, o->reg_read(o->ctx, BRELLAN_REG_INTR_MASK) | BRELLAN_STARTUP_INTR_BIT);
  if (o->in_progress) o->in_progress(o->ctx, true);
  int rc = 0;
  uint32_t left = o->bytes;
  for (uint32_t page = 0; left > 0 && rc == 0; page++) {
    if (page >= o->pages_per_eb) {
      rc = -EINVAL;  // more than one EB of data: not a flush
      break;
    }
    const uint32_t len = o->page_bytes(o->ctx, eb, page);
    if (len == 0) {
      rc = -EINVAL;
      break;
    }
    if (o->program(o->ctx, eb, page, buf, len) != 0) rc = -EAGAIN;
    // The last page may hold more than is left: 100 left and a 4096-byte page give 0, where a
    // plain subtraction would wrap.
    left = len >= left ? 0 : left - len;
  }
  // Every path waits for the flush records, with a limit.
  uint32_t waited = 0;
  while (!o->flushes_done(o->ctx)) {
    if (o->channel_bad(o->ctx)) {
      kqor_err("%s: channel failed during start-up programming\n", name);
      // An error from the programming loop came first and is kept.
      if (rc == 0) rc = -EIO;
      break;
    }
    if (waited >= o->flush_wait_ms) {
      kqor_err("%s: flush records did not complete at start\n", name);
      if (rc == 0) rc = -EIO;
      break;
    }
    o->sleep_ms(o->ctx, 1);
    waited++;
  }
  o->reg_write(o->ctx, BRELLAN_REG_STARTUP_ENABLE, 0xFFFFFFFFu);
  o->reg_write(o->ctx, BRELLAN_REG_INTR_MASK, o->reg_read(o->ctx, BRELLAN_REG_INTR_MASK) & ~BRELLAN_STARTUP_INTR_BIT);
  if (o->in_progress) o->in_progress(o->ctx, false);
  kqor_free(buf, buf_len);
  return rc;
}
