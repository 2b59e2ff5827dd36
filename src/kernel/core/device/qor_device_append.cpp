// Packet appends over the device's pipeline; see qor_device_append.h.
#include "kernel/core/device/qor_device_append.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"

namespace {

// Holds the caller's callback while a request is outstanding. Prepare allocates it, and either the
// completion or a cancel frees it, never both.
struct unit_append {
  void (*done)(void *cookie, int status, uint16_t eb, uint32_t offset);
  void *cookie;
};

// Completion hook: folds the chain status into 0 or a negative error and reports where the head
// request landed.
void unit_append_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *c = static_cast<unit_append *>(head->cb_context);
  auto done = c->done;
  void *cookie = c->cookie;
  const int status = head->chain_status;
  const uint64_t addr = head->addr;
  // Everything `done` needs was copied to locals above, because the context is gone before the
  // callback runs.
  kqor_free(c, sizeof(*c));
  // Negative statuses pass through and positive ones become -EIO, so 3 arrives as -EIO. The
  // address is handed over on failure too, so the callee must look at status first.
  done(cookie, status < 0 ? status : (status ? -EIO : 0), brellan_addr_eb(addr), brellan_addr_offset(addr));
}

}  // namespace

int qor_device_append_prepare_segments(void *ctx, uint8_t opcode, uint64_t lba, uint32_t count,
                                     const qor_append_segment *pieces, uint32_t npieces,
                                     void (*done)(void *, int, uint16_t, uint32_t), void *cookie, void **handle) {
  qor_device *d = static_cast<qor_device *>(ctx);
  if (!d->engine || count == 0 || !pieces || npieces == 0) return -EINVAL;
  const qor_log_layout *ly = &d->log.lebs.layout;
  const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
  // Summed in 64 bits so that many large pieces cannot wrap into a false match. With 512-byte
  // sectors, count 8 needs exactly 4096 bytes, for example 1024 + 3072.
  uint64_t total = 0;
  for (uint32_t i = 0; i < npieces; i++) {
    if (!pieces[i].data || pieces[i].bytes == 0) return -EINVAL;
    total += pieces[i].bytes;
  }
  if (total != uint64_t(count) * ss) return -EINVAL;
  // All argument checks come before this first allocation, so their returns have nothing to undo.
  auto *c = static_cast<unit_append *>(kqor_malloc(sizeof(unit_append)));
  if (!c) return -ENOMEM;
  norwyn_ioctx *io = brellan_alloc_request(d->engine, 1);
  if (!io) {
    kqor_free(c, sizeof(*c));
    return -ENOMEM;
  }
  brellan_request *r = io->request;
  brellan_request_init_append(r, BRELLAN_SYNC_CLASS_NONE);
  brellan_packet_format fmt{ly->opener_area, ly->footer_area, ss, ly->unit_size};
  brellan_request_set_packets(r, &fmt, opcode, count, lba);
  // The packetizer takes the sectors from the list in order and builds
  // each packet's header for its new place.
  int rc = r->sgl ? 0 : -EFAULT;
  for (uint32_t i = 0; i < npieces && rc == 0; i++)
    if (kqor_sgl_map_bytes(r->sgl, pieces[i].data, pieces[i].bytes) != 0) rc = -EFAULT;
  // The callback is not installed yet, so `done` stays silent here, and *handle is left unwritten.
  if (rc) {
    brellan_free_request(r);
    kqor_free(c, sizeof(*c));
    return rc;
  }
  // From here on the request carries the context, and the caller must end it with submit or
  // cancel.
  c->done = done;
  c->cookie = cookie;
  r->callback = unit_append_done;
  r->cb_context = c;
  r->cb_arg = 0;
  *handle = r;
  return 0;
}

int qor_device_append_prepare(void *ctx, uint8_t opcode, uint64_t lba, uint32_t count, const void *payload,
                              void (*done)(void *, int, uint16_t, uint32_t), void *cookie, void **handle) {
  const qor_device *d = static_cast<const qor_device *>(ctx);
  const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
  if (count == 0) return -EINVAL;
  // The product is 32-bit: 2^23 sectors of 512 bytes wrap to 0, which the call below refuses with
  // -EINVAL.
  const qor_append_segment one{payload, count * ss};
  return qor_device_append_prepare_segments(ctx, opcode, lba, count, &one, 1, done, cookie, handle);
}

// The handle must not be used or cancelled afterwards, since the completion may already have freed
// its context.
void qor_device_append_submit(void *, void *handle) {
  (void)brellan_submit_or_hold_request(static_cast<brellan_request *>(handle));  // a refused one still completes
}

void qor_device_append_cancel(void *, void *handle) {
  brellan_request *r = static_cast<brellan_request *>(handle);
  // The context is reachable only through the request, so it goes first.
  kqor_free(r->cb_context, sizeof(unit_append));
  brellan_free_request(r);
}
