// The footer road's reads over a log's channel; see qor_stream_channel.h.
#include "kernel/log/logscan/qor_stream_channel.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Reads of whole pages: a channel may read nothing but (the footer and
// the index chunks lie anywhere in their pages).
int read_bytes(struct qor_log *log, uint16_t eb, uint32_t offset, void *buf, uint32_t len) {
  const uint32_t page = log->channel.geo.page_bytes;
  if (!page || (offset % page == 0 && len % page == 0))
    return log->channel.ops->read_eb(log->channel.pipe, eb, offset, buf, len);
  const uint32_t first = offset / page * page;
  const uint32_t span = (offset + len - first + page - 1) / page * page;
  uint8_t *pages = (uint8_t *)kqor_malloc(span);
  if (!pages) return -ENOMEM;
  int rc = log->channel.ops->read_eb(log->channel.pipe, eb, first, pages, span);
  if (!rc) memcpy(buf, pages + (offset - first), len);
  kqor_free(pages, span);
  return rc;
}

int channel_read(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len, uint32_t) {
  return read_bytes(static_cast<struct qor_log *>(ctx), eb, offset, buf, len);
}

// The units' packet headers against the expected opcode and addresses.
int check_headers(const uint8_t *raw, uint32_t units, uint32_t unit, uint64_t addr, uint8_t opcode) {
  for (uint32_t u = 0; u < units; u++) {
    const uint8_t *h = raw + (size_t)u * unit;
    const uint64_t a = (uint64_t)h[1] << 48 | (uint64_t)(h[2] | h[3] << 8) << 32 |
                       ((uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16 | (uint32_t)h[7] << 24);
    if (h[0] != opcode || a != ((addr + u) & 0x00FFFFFFFFFFFFFFull)) return -EINVAL;
  }
  return 0;
}

// One chunk read: the units as read, and what its completion checks and
// where it puts the sectors.
struct packet_read {
  uint8_t *raw;
  uint32_t units, unit, sector;
  uint64_t addr;
  uint8_t opcode;
  void *buf;
  void (*done)(void *cookie, int result);
  void *cookie;
};

struct packet_read *packet_read_new(struct qor_log *log, uint32_t units, uint64_t addr, uint8_t opcode, void *buf,
                                    void (*done)(void *, int), void *cookie) {
  const uint32_t unit = log->lebs.layout.unit_size;
  if (!units) return nullptr;
  auto *pr = (struct packet_read *)kqor_malloc(sizeof(struct packet_read));
  if (!pr) return nullptr;
  pr->raw = (uint8_t *)kqor_malloc(units * unit);
  if (!pr->raw) {
    kqor_free(pr, sizeof(*pr));
    return nullptr;
  }
  pr->units = units;
  pr->unit = unit;
  pr->sector = log->lebs.layout.sector_size;
  pr->addr = addr;
  pr->opcode = opcode;
  pr->buf = buf;
  pr->done = done;
  pr->cookie = cookie;
  return pr;
}

void packet_read_free(struct packet_read *pr) {
  kqor_free(pr->raw, pr->units * pr->unit);
  kqor_free(pr, sizeof(*pr));
}

// The read's end, in whatever context it completed: the headers checked,
// the sectors put in place, the reader told.
void packet_read_finish(void *cookie, int rc) {
  auto *pr = static_cast<struct packet_read *>(cookie);
  if (!rc) rc = check_headers(pr->raw, pr->units, pr->unit, pr->addr, pr->opcode);
  if (!rc)
    for (uint32_t u = 0; u < pr->units; u++)
      memcpy((uint8_t *)pr->buf + (size_t)u * pr->sector, pr->raw + (size_t)u * pr->unit + (pr->unit - pr->sector),
             pr->sector);
  void (*done)(void *, int) = pr->done;
  void *c = pr->cookie;
  packet_read_free(pr);
  done(c, rc);
}

int channel_read_packets(void *ctx, uint16_t eb, uint32_t offset, uint32_t units, uint64_t addr, uint8_t opcode,
                         void *buf, void (*done)(void *cookie, int result), void *cookie) {
  struct qor_log *log = static_cast<struct qor_log *>(ctx);
  struct packet_read *pr = packet_read_new(log, units, addr, opcode, buf, done, cookie);
  if (!pr) {
    done(cookie, -ENOMEM);
    return 0;
  }
  const uint32_t bytes = units * pr->unit;
  const struct qor_log_pipe_ops *ops = log->channel.ops;
  if (ops->read_eb_async) {
    // Never waits for a request: the next chunk of a chain is issued from
    // the completion of the one before it.
    const int rc = ops->read_eb_async(log->channel.pipe, eb, offset, pr->raw, bytes, 0, packet_read_finish, pr);
    if (rc) packet_read_free(pr);
    return rc;
  }
  packet_read_finish(pr, read_bytes(log, eb, offset, pr->raw, bytes));
  return 0;
}

}  // namespace

int qor_stream_channel_init(struct qor_log *log, struct qor_stream_source *src) {
  memset(src, 0, sizeof(*src));
  if (!log->channel.ops || !log->channel.ops->read_eb) return -ENODEV;
  src->read = channel_read;
  src->read_packets = channel_read_packets;
  src->ctx = log;
  return 0;
}
