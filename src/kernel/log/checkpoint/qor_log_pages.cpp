// Pages of the log read through the channel; see qor_log_pages.h.
#include "kernel/log/checkpoint/qor_log_pages.h"

#include <cerrno>

#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/qor_log.h"

namespace {

int start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *cookie, int result),
               void *cookie) {
  struct qor_log *log = static_cast<struct qor_log *>(ctx);
  const uint32_t bytes = log->channel.geo.page_bytes;
  done(cookie, log->channel.ops->read_eb(log->channel.pipe, eb, page * bytes, buffer, bytes));
  return 0;
}

// A run of pages is one read of the channel: the pages lie back to back in
// the EB's logical bytes.
int read_pages(void *ctx, uint16_t eb, uint32_t first_page, uint32_t count, void *buffer) {
  struct qor_log *log = static_cast<struct qor_log *>(ctx);
  const uint32_t bytes = log->channel.geo.page_bytes;
  return log->channel.ops->read_eb(log->channel.pipe, eb, first_page * bytes, buffer, count * bytes);
}

uint32_t pages_in_eb(void *ctx, uint16_t) {
  struct qor_log *log = static_cast<struct qor_log *>(ctx);
  return log->channel.geo.eb_bytes / log->channel.geo.page_bytes;
}

}  // namespace

int qor_log_channel_pages(struct qor_log *log, struct qor_log_page_source *src) {
  if (!log->channel.ops || !log->channel.ops->read_eb || !log->channel.geo.page_bytes) return -ENODEV;
  src->start_read = start_read;
  src->pages_in_eb = pages_in_eb;
  src->ctx = log;
  src->page_bytes = log->channel.geo.page_bytes;
  src->read_pages = read_pages;
  return 0;
}
