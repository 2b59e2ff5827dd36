// One asynchronous I/O waited for; see qor_io_wait.h.
#include "kernel/log/iowait/qor_io_wait.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {
// The longest single sleep in qor_io_wait_until, and so the longest a stop request goes unnoticed.
constexpr uint64_t kPollUsec = 20000;

// The results are stored before done and under the same lock, so a waiter that sees done also sees
// them. The put comes last and outside the lock: it takes that lock itself and may free the wait.
void complete(qor_io_wait *w, int status, uint16_t eb, uint32_t offset) {
  norwyn_spin_lock_irqsave(&w->lock);
  w->status = status;
  w->eb = eb;
  w->offset = offset;
  w->done = 1;
  norwyn_condvar_broadcast(&w->cv);
  norwyn_spin_unlock_irqrestore(&w->lock);
  qor_io_wait_put(w);
}
}  // namespace

struct qor_io_wait *qor_io_wait_new(uint32_t payload_bytes, const char *name) {
  auto *w = static_cast<qor_io_wait *>(kqor_malloc(sizeof(qor_io_wait)));
  if (!w) return nullptr;
  std::memset(static_cast<void *>(w), 0, sizeof *w);
  w->payload = static_cast<uint8_t *>(kqor_vmalloc(payload_bytes ? payload_bytes : 1));
  if (!w->payload) {
    kqor_free(w, sizeof(*w));
    return nullptr;
  }
  std::memset(w->payload, 0, payload_bytes ? payload_bytes : 1);
  // The rounded-up size is kept because the free must be given the size that was allocated; a wait
  // made for 0 bytes reports 1.
  w->payload_bytes = payload_bytes ? payload_bytes : 1;
  w->refs = 2;
  norwyn_init_spin(&w->lock, name);
  norwyn_condvar_init(&w->cv, name);
  return w;
}

void qor_io_wait_put(struct qor_io_wait *w) {
  norwyn_spin_lock_irqsave(&w->lock);
  // The count is changed under the lock, so exactly one caller sees it reach zero and tears the
  // wait down.
  const bool last = --w->refs == 0;
  norwyn_spin_unlock_irqrestore(&w->lock);
  if (!last) return;
  norwyn_condvar_destroy(&w->cv);
  norwyn_destroy_spin(&w->lock);
  kqor_vfree(w->payload, w->payload_bytes);
  kqor_free(w, sizeof(*w));
}

void qor_io_wait_append_done(void *cookie, int status, uint16_t eb, uint32_t byte_offset) {
  complete(static_cast<qor_io_wait *>(cookie), status, eb, byte_offset);
}

void qor_io_wait_read_done(void *cookie, int status) { complete(static_cast<qor_io_wait *>(cookie), status, 0, 0); }

int qor_io_wait_until(struct qor_io_wait *w, uint64_t limit_usec, bool (*stopping)(void *arg), void *arg) {
  // Zero means the limit is not running yet. Without a stopping callback it starts now, which also
  // keeps the null callback from being called below.
  uint64_t since = stopping ? 0 : norwyn_getmicrotime();
  norwyn_spin_lock_irqsave(&w->lock);
  // Completion is tested before the time, so an I/O that is already done answers 0 even when the
  // limit has passed.
  while (!w->done) {
    const uint64_t now = norwyn_getmicrotime();
    // The callback runs with the wait's spin lock held, so it must not sleep or call
    // qor_io_wait_done or qor_io_wait_put on this wait.
    if (!since && stopping(arg)) since = now;
    if (since) {
      if (now - since >= limit_usec) {
        norwyn_spin_unlock_irqrestore(&w->lock);
        return -ETIMEDOUT;
      }
      const uint64_t left = limit_usec - (now - since);
      // With a limit of 50000 and 45000 already gone, this sleeps 5000 rather than the full poll
      // interval, so the timeout is not overshot by a whole poll.
      norwyn_condvar_timedwait(&w->cv, &w->lock, left < kPollUsec ? left : kPollUsec);
    } else {
      // Short waits: a stop asked for meanwhile is seen soon.
      norwyn_condvar_timedwait(&w->cv, &w->lock, kPollUsec);
    }
  }
  norwyn_spin_unlock_irqrestore(&w->lock);
  return 0;
}

bool qor_io_wait_done(struct qor_io_wait *w) {
  norwyn_spin_lock_irqsave(&w->lock);
  const bool done = w->done != 0;
  norwyn_spin_unlock_irqrestore(&w->lock);
  return done;
}
