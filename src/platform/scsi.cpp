// SCSI mid-layer stand-in: hosts, devices, the dispatcher and its error
// handling (see scsi.h).
#include "platform/scsi.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/atomic_check.h"
#include "platform/clock.h"
#include "platform/scsi_internal.h"

namespace {

// Number of ended commands a host keeps allocated, so that a repeated done for one of them still
// finds a live object to count against.
constexpr size_t kQuarantine = 4096;
constexpr uint64_t kBusyBackoffNs = 1000000;  // 1 ms
constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr int kDefaultRetries = 5;

// Guards the host list, the host numbering and the listener. Where both locks are needed it is
// taken before a host's mu, as in platform_scsi_find_and_hold.
std::mutex g_mu;
std::vector<platform_scsi_host_state *> g_hosts;
unsigned g_next_host_no = 0;
// Atomic because each host's dispatcher thread draws numbers from it without a common lock.
std::atomic<uint64_t> g_serial{0};
const platform_scsi_listener *g_listener = nullptr;
void *g_listener_arg = nullptr;

platform_scsi_host_state *state_of(platform_scsi_host *h) { return h ? h->state : nullptr; }

// Drops one reference; each device holds one on its host. The retired and orphaned commands go
// with the last, since a driver may call done on them for as long as the host exists.
void host_state_put(platform_scsi_host_state *h) {
  if (h->refs.fetch_sub(1) != 1) return;
  for (auto *c : h->retired) delete c;
  for (auto *c : h->orphans) delete c;
  free(h->priv);
  delete h;
}

uint64_t now_ns() { return platform_clock_now_ns(); }

uint32_t timeout_ns_of(const platform_scsi_request *r) {
  // The value is in milliseconds; callers multiply it by 1000000 to get nanoseconds. Zero in the
  // request selects the default.
  return r->timeout_ms ? r->timeout_ms : kDefaultTimeoutMs;
}

// A negative count selects the default, while 0 really means no retry.
int retries_of(const platform_scsi_request *r) { return r->retries < 0 ? kDefaultRetries : r->retries; }

int dma_dir(int data_dir) {
  return data_dir == PLATFORM_SCSI_DATA_TO_DEVICE ? PLATFORM_DMA_TO_DEVICE : PLATFORM_DMA_FROM_DEVICE;
}

// Cuts [data, data + len) into pieces as the request asks.
uint32_t make_pieces(platform_scsi_cmnd_state *c, const platform_scsi_request *r, unsigned max_pieces) {
  uint32_t len = r->data_len;
  if (!len || !r->data) return 0;
  char *base = static_cast<char *>(r->data);
  unsigned limit = std::min<unsigned>(max_pieces ? max_pieces : 1, PLATFORM_SCSI_MAX_SG);
  if (!r->pieces) {
    uint32_t n = 0, off = 0;
    while (off < len && n < limit) {
      uintptr_t a = reinterpret_cast<uintptr_t>(base + off);
      // Each piece ends at a 4096-byte boundary. A buffer of 5000 bytes starting 3840 bytes into a
      // page is cut into 256, 4096 and 648 bytes.
      uint32_t take = static_cast<uint32_t>(4096 - a % 4096);
      if (take > len - off) take = len - off;
      c->sg[n++] = platform_sg_entry{base + off, take, 0, 0};
      off += take;
    }
    if (off == len) return n;
    // More pages than pieces: equal pieces instead.
  }
  uint32_t n = r->pieces ? std::min<uint32_t>(r->pieces, limit) : limit;
  // No more pieces than bytes, so none is empty. This also guarantees that the n - 1 distinct cuts
  // wanted below exist.
  if (n > len) n = len;
  std::vector<uint32_t> cuts;
  if (r->split_seed && n > 1) {
    uint32_t s = r->split_seed;
    std::set<uint32_t> uniq;
    // The cuts are pseudo-random but repeatable for a seed. They lie between 1 and len - 1, and
    // the set both drops duplicates and sorts them. A zero seed never gets here; it would stay
    // zero under these shifts.
    while (uniq.size() < n - 1) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      uint32_t p = 1 + s % (len - 1);
      uniq.insert(p);
    }
    cuts.assign(uniq.begin(), uniq.end());
  } else {
    // Even cuts, computed in 64 bits so that the product cannot overflow: 10 bytes in 4 pieces are
    // cut at 2, 5 and 7, giving 2, 3, 2 and 3 bytes.
    for (uint32_t i = 1; i < n; i++) cuts.push_back(static_cast<uint32_t>(uint64_t(len) * i / n));
  }
  cuts.push_back(len);
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; i++) {
    c->sg[i] = platform_sg_entry{base + prev, cuts[i] - prev, 0, 0};
    prev = cuts[i];
  }
  return n;
}

void unmap_cmd(platform_scsi_host_state *h, platform_scsi_cmnd_state *c) {
  // The flag makes a second call harmless, and covers commands without data or on a host without a
  // PCI device.
  if (!c->mapped) return;
  platform_dma_unmap_sg(h->pci, c->sg, static_cast<int>(c->sg_n), dma_dir(c->cmd.data_dir));
  c->mapped = false;
}

void retire(platform_scsi_host_state *h, platform_scsi_cmnd_state *c) {
  // The newest command goes to the back and the oldest are deleted from the front, so a caller may
  // go on using the one it has just retired.
  h->retired.push_back(c);
  while (h->retired.size() > kQuarantine) {
    delete h->retired.front();
    h->retired.pop_front();
  }
}

void mid_done(platform_scsi_cmnd *cmd);

// A fresh command for the request's next attempt; NULL when the data could
// not be mapped (the attempt waits).
platform_scsi_cmnd_state *build_cmd(platform_scsi_host_state *h, platform_scsi_req_state *rs) {
  // Each attempt gets its own command, so a late done for an earlier attempt cannot be taken for
  // the end of the current one.
  auto *c = new platform_scsi_cmnd_state;
  platform_scsi_request *r = rs->req;
  c->host = h;
  c->req = rs;
  c->cmd.state = c;
  c->cmd.device = &rs->dev->dev;
  memcpy(c->cmd.cmnd, r->cdb, sizeof c->cmd.cmnd);
  c->cmd.cmd_len = r->cdb_len;
  c->cmd.request_bufflen = r->data_len;
  c->cmd.data_dir = r->data_len ? r->data_dir : PLATFORM_SCSI_DATA_NONE;
  c->cmd.serial_number = ++g_serial;
  c->sg_n = make_pieces(c, r, h->host.sg_tablesize);
  if (c->sg_n) {
    if (h->pci) {
      // A mapping answer of 0 is treated as a shortage that may pass: the request stays pending
      // and dispatch tries again after a pause.
      if (platform_dma_map_sg(h->pci, c->sg, static_cast<int>(c->sg_n), dma_dir(c->cmd.data_dir)) == 0) {
        delete c;
        return nullptr;
      }
      c->mapped = true;
    }
    c->cmd.sg = c->sg;
    c->cmd.sg_count = c->sg_n;
  }
  return c;
}

void take_out_of_driver(platform_scsi_host_state *h, platform_scsi_cmnd_state *c) {
  // Does nothing on a second call, so the counters drop once per command. It reaches the device
  // through c->req and must therefore run before finalize deletes that state.
  if (!c->in_driver) return;
  c->in_driver = false;
  h->in_driver.erase(c);
  if (h->stats.outstanding) h->stats.outstanding--;
  if (c->req && c->req->dev->outstanding) c->req->dev->outstanding--;
}

// Ends a request: outputs filled, complete called without the lock.
void finalize(platform_scsi_host_state *h, platform_scsi_req_state *rs, uint32_t result, const uint8_t *sense,
              int32_t resid, int error, std::unique_lock<std::mutex> &lk) {
  platform_scsi_request *r = rs->req;
  r->result = result;
  r->status = static_cast<uint8_t>(PLATFORM_SCSI_RESULT_STATUS(result));
  r->host_byte = static_cast<uint8_t>(PLATFORM_SCSI_RESULT_HOST(result));
  r->driver_byte = static_cast<uint8_t>(PLATFORM_SCSI_RESULT_DRIVER(result));
  if (sense)
    memcpy(r->sense, sense, sizeof r->sense);
  else
    memset(r->sense, 0, sizeof r->sense);
  r->resid = resid;
  r->error = error;
  // From here on run_job no longer finds an attempt for this request.
  r->internal = nullptr;
  platform_scsi_device_state *d = rs->dev;
  delete rs;
  // complete runs unlocked so that it may queue another request. The host's lists can change
  // meanwhile, so callers must not keep iterators across this call. The request is not touched
  // after complete, which may free it.
  lk.unlock();
  if (r->complete) r->complete(r, r->ctx);
  // Drops the reference that platform_scsi_queue_request took. The host itself stays, because
  // platform_scsi_host_put joins the dispatcher before it gives up its own reference.
  platform_scsi_device_state_put(d);
  lk.lock();
}

// final ends the request, retry is limited by the number of attempts, and busy is limited by
// elapsed time.
enum class verdict { final, retry, busy };

// Looks at the host byte first; status and sense count only when the host byte is PLATFORM_DID_OK.
// A check with no sense data ends the request.
verdict judge(uint32_t result, const uint8_t *sense) {
  uint32_t host = PLATFORM_SCSI_RESULT_HOST(result);
  if (host == PLATFORM_DID_TIME_OUT || host == PLATFORM_DID_RESET || host == PLATFORM_DID_BUS_BUSY ||
      host == PLATFORM_DID_REQUEUE)
    return verdict::retry;
  if (host != PLATFORM_DID_OK) return verdict::final;
  uint32_t status = PLATFORM_SCSI_RESULT_STATUS(result);
  if (status == 0x08 || status == 0x28) return verdict::busy;
  if (status == 0x02 && sense) {
    uint8_t key = 0, asc = 0, ascq = 0;
    platform_scsi_sense_decode(sense, PLATFORM_SCSI_SENSE_SIZE, &key, &asc, &ascq);
    if (key == 0x06 || key == 0x0B) return verdict::retry;
  }
  return verdict::final;
}

// Settles an attempt that ended (by done or by the error handler) with
// `result`: retry it or end the request.
void settle(platform_scsi_host_state *h, platform_scsi_req_state *rs, uint32_t result, const uint8_t *sense,
            int32_t resid, std::unique_lock<std::mutex> &lk) {
  platform_scsi_request *r = rs->req;
  rs->cur = nullptr;
  platform_scsi_device_state *d = rs->dev;
  // No retry for a device that is gone or offline, whatever the result says.
  if (d->removed || d->offline) {
    finalize(h, rs, result, sense, resid, 0, lk);
    return;
  }
  verdict v = judge(result, sense);
  uint64_t now = now_ns();
  bool again = false;
  // attempts already includes the one that just ended. With 5 retries, attempts 1 to 5 may be
  // followed by another and the sixth is the last.
  if (v == verdict::retry && static_cast<int>(r->attempts) <= retries_of(r)) again = true;
  if (v == verdict::busy) {
    // Time allowed for busy answers, counted from when the request was queued. The defaults give
    // 30000 ms * (5 + 1) = 180 seconds.
    uint64_t budget = uint64_t(timeout_ns_of(r)) * 1000000ull * uint64_t(retries_of(r) + 1);
    if (now - rs->first_ns < budget) {
      again = true;
      d->busy_until_ns = now + kBusyBackoffNs;
    }
  }
  if (again) {
    h->stats.retries++;
    // Goes to the front so that a retried request keeps its place before newer ones.
    h->pending.push_front(rs);
    return;
  }
  finalize(h, rs, result, sense, resid, 0, lk);
}

void handle_completion(platform_scsi_host_state *h, platform_scsi_cmnd_state *c, std::unique_lock<std::mutex> &lk) {
  take_out_of_driver(h, c);
  // The data is unmapped before settle can call complete, because the request's owner may use or
  // free the buffer from then on.
  unmap_cmd(h, c);
  platform_scsi_req_state *rs = c->req;
  retire(h, c);
  if (!rs) return;
  // Still valid after retire, which never deletes the command just added. finalize copies the
  // sense bytes before it drops the lock.
  settle(h, rs, c->cmd.result, c->cmd.sense_buffer, c->cmd.resid, lk);
}

// The error handler finished a command that saw no done.
void finish_by_eh(platform_scsi_host_state *h, platform_scsi_cmnd_state *c, uint32_t host_byte,
                  std::unique_lock<std::mutex> &lk) {
  take_out_of_driver(h, c);
  unmap_cmd(h, c);
  // Makes mid_done count a first done for this command as late. The orphan list keeps the command
  // until the host is freed, because the driver may still hold its pointer.
  c->eh_finished = true;
  h->orphans.push_back(c);
  platform_scsi_req_state *rs = c->req;
  if (rs) settle(h, rs, host_byte << 16, nullptr, 0, lk);
}

int call_handler(platform_scsi_host_state *h, int kind, platform_scsi_cmnd *cmd, std::unique_lock<std::mutex> &lk) {
  const platform_scsi_host_template *t = h->host.hostt;
  int (*fn)(platform_scsi_cmnd *) = nullptr;
  switch (kind) {
    case PLATFORM_SCSI_EH_ABORT: fn = t->eh_abort_handler; h->stats.aborts++; break;
    case PLATFORM_SCSI_EH_DEVICE_RESET: fn = t->eh_device_reset_handler; h->stats.device_resets++; break;
    case PLATFORM_SCSI_EH_BUS_RESET: fn = t->eh_bus_reset_handler; h->stats.bus_resets++; break;
    default: fn = t->eh_host_reset_handler; h->stats.host_resets++; break;
  }
  // A missing handler counts as a failed step, so the escalation moves on to the next one. The
  // attempt is counted in the statistics all the same.
  if (!fn) return PLATFORM_SCSI_FAILED;
  // The handler may call done, which takes the same lock. Afterwards the caller must look at the
  // command's state again.
  lk.unlock();
  int rc = fn(cmd);
  lk.lock();
  return rc;
}

// After a successful handler: every command it covers that saw no done is
// finished (the chosen one as timed out, the others as reset).
void after_success(platform_scsi_host_state *h, int kind, platform_scsi_cmnd_state *chosen,
                   platform_scsi_device_state *dev, std::unique_lock<std::mutex> &lk) {
  std::vector<platform_scsi_cmnd_state *> hit;
  // An abort covers just the chosen command, a device reset those of one device, and the wider
  // resets everything the driver still holds. Commands with a done are left to the completed
  // queue.
  if (kind == PLATFORM_SCSI_EH_ABORT) {
    if (chosen) hit.push_back(chosen);
  } else {
    for (auto *c : h->in_driver) {
      if (c->dones) continue;
      if (kind == PLATFORM_SCSI_EH_DEVICE_RESET && c->req && c->req->dev != dev) continue;
      hit.push_back(c);
    }
  }
  // finish_by_eh may drop the lock (a request's complete runs), so a done
  // can arrive for a later one meanwhile: look again before each.
  for (auto *c : hit)
    if (c->in_driver && !c->dones)
      finish_by_eh(h, c, c == chosen ? PLATFORM_DID_TIME_OUT : PLATFORM_DID_RESET, lk);
}

void take_offline(platform_scsi_host_state *h, platform_scsi_device_state *dev, std::unique_lock<std::mutex> &lk) {
  // Set before the commands are finished, so that settle ends their requests instead of retrying
  // them. The exchange counts a device once.
  if (!dev->offline.exchange(true)) h->stats.offlined++;
  std::vector<platform_scsi_cmnd_state *> hit;
  for (auto *c : h->in_driver)
    if (!c->dones && c->req && c->req->dev == dev) hit.push_back(c);
  for (auto *c : hit)
    if (c->in_driver && !c->dones) finish_by_eh(h, c, PLATFORM_DID_NO_CONNECT, lk);
}

// Escalation for a command past its deadline.
void handle_timeout(platform_scsi_host_state *h, platform_scsi_cmnd_state *c, std::unique_lock<std::mutex> &lk) {
  h->stats.timeouts++;
  platform_scsi_device_state *dev = c->req ? c->req->dev : nullptr;
  // Goes from abort through device and bus reset to host reset, and relies on these constants
  // being consecutive. The first success ends it; if each step fails, the device goes offline.
  for (int kind = PLATFORM_SCSI_EH_ABORT; kind <= PLATFORM_SCSI_EH_HOST_RESET; kind++) {
    int rc = call_handler(h, kind, &c->cmd, lk);
    if (rc == PLATFORM_SCSI_SUCCESS) {
      after_success(h, kind, c, dev, lk);
      return;
    }
    if (c->dones) return;  // it ended while the handler ran
  }
  if (dev) take_offline(h, dev, lk);
}

void run_job(platform_scsi_host_state *h, platform_scsi_eh_job *job, std::unique_lock<std::mutex> &lk) {
  platform_scsi_cmnd_state *chosen = nullptr;
  platform_scsi_cmnd_state *stand_in = nullptr;
  if (job->request) {
    // Null once the request has ended. A request that is still waiting has no current command.
    // Both cases answer -ENOENT below, as does a request of another device.
    auto *rs = static_cast<platform_scsi_req_state *>(job->request->internal);
    if (rs && rs->dev != job->dev) rs = nullptr;
    chosen = rs ? rs->cur : nullptr;
    if (!chosen || !chosen->in_driver || chosen->dones) {
      job->rc = -ENOENT;
      return;
    }
  } else if (job->kind == PLATFORM_SCSI_EH_ABORT) {
    job->rc = -ENOENT;
    return;
  } else {
    // A reset without a request still needs a command to pass, because the handlers get the device
    // through it.
    stand_in = new platform_scsi_cmnd_state;
    stand_in->host = h;
    stand_in->cmd.state = stand_in;
    stand_in->cmd.device = &job->dev->dev;
    stand_in->dones = 1;  // never in the driver: a done for it is a double done
    chosen = stand_in;
  }
  job->rc = call_handler(h, job->kind, &chosen->cmd, lk);
  if (job->rc == PLATFORM_SCSI_SUCCESS) after_success(h, job->kind, stand_in ? nullptr : chosen, job->dev, lk);
  // Retired instead of deleted, since the driver may have kept the pointer.
  if (stand_in) retire(h, stand_in);
}

// Sends what the limits allow; answers whether anything was sent.
bool dispatch(platform_scsi_host_state *h, std::unique_lock<std::mutex> &lk) {
  // Handles at most one request per call. Sending it or ending it drops the lock, which makes the
  // iterator useless, so the dispatcher calls again for the next.
  uint64_t now = now_ns();
  if (h->busy_until_ns > now) return false;
  for (auto it = h->pending.begin(); it != h->pending.end(); ++it) {
    if (h->stats.outstanding >= static_cast<uint32_t>(std::max(1, h->host.can_queue))) return false;
    platform_scsi_req_state *rs = *it;
    platform_scsi_device_state *d = rs->dev;
    if (d->removed || d->offline) {
      h->pending.erase(it);
      finalize(h, rs, PLATFORM_DID_NO_CONNECT << 16, nullptr, 0, -ENODEV, lk);
      return true;
    }
    // Passes over this request only; those behind it for other devices can still go out.
    if (d->busy_until_ns > now) continue;
    if (d->outstanding >= static_cast<uint32_t>(d->depth.load())) continue;
    platform_scsi_cmnd_state *c = build_cmd(h, rs);
    if (!c) {
      // A failed mapping pauses the whole host, not just this device.
      h->busy_until_ns = now + kBusyBackoffNs;
      return false;
    }
    h->pending.erase(it);
    // The bookkeeping is complete before the lock is dropped, because the driver may call done
    // from inside queuecommand, and mid_done and the counters depend on it.
    rs->cur = c;
    rs->req->attempts++;
    c->deadline_ns = now + uint64_t(timeout_ns_of(rs->req)) * 1000000ull;
    c->in_driver = true;
    h->in_driver.insert(c);
    h->stats.outstanding++;
    h->stats.max_outstanding = std::max(h->stats.max_outstanding, h->stats.outstanding);
    d->outstanding++;
    d->max_outstanding = std::max(d->max_outstanding, d->outstanding);
    h->stats.queuecommand_calls++;
    lk.unlock();
    platform_atomic_enter(PLATFORM_ATOMIC_QUEUECOMMAND, "queuecommand");
    int rc = h->host.hostt->queuecommand(&c->cmd, mid_done);
    platform_atomic_exit(PLATFORM_ATOMIC_QUEUECOMMAND, "queuecommand");
    lk.lock();
    // A busy answer counts only if no done has come. If the driver did both, the completion is
    // already queued and decides the outcome.
    if ((rc == PLATFORM_SCSI_MLQUEUE_HOST_BUSY || rc == PLATFORM_SCSI_MLQUEUE_DEVICE_BUSY) && !c->dones) {
      if (rc == PLATFORM_SCSI_MLQUEUE_HOST_BUSY) {
        h->stats.host_busy++;
        h->busy_until_ns = now_ns() + kBusyBackoffNs;
      } else {
        h->stats.device_busy++;
        d->busy_until_ns = now_ns() + kBusyBackoffNs;
      }
      take_out_of_driver(h, c);
      unmap_cmd(h, c);
      rs->cur = nullptr;
      // A refused command was not an attempt, so it uses up none of the retries.
      rs->req->attempts--;
      // Not given to the driver after all: a done for it now is a double done.
      c->dones = 1;
      retire(h, c);
      // Back to the front, to be sent first once the pause is over.
      h->pending.push_front(rs);
    }
    return true;
  }
  return false;
}

// Ends everything left when the host goes.
void drain_on_stop(platform_scsi_host_state *h, std::unique_lock<std::mutex> &lk) {
  // Commands that did complete keep their real results. Should settle put one back for a retry,
  // the next loop ends it.
  while (!h->completed.empty()) {
    auto *c = h->completed.front();
    h->completed.pop_front();
    handle_completion(h, c, lk);
  }
  while (!h->pending.empty()) {
    auto *rs = h->pending.front();
    h->pending.pop_front();
    finalize(h, rs, PLATFORM_DID_NO_CONNECT << 16, nullptr, 0, -ENODEV, lk);
  }
  // Works on a copy because take_out_of_driver erases from the set, and finalize drops the lock
  // between commands.
  std::vector<platform_scsi_cmnd_state *> left(h->in_driver.begin(), h->in_driver.end());
  for (auto *c : left) {
    take_out_of_driver(h, c);
    unmap_cmd(h, c);
    c->eh_finished = true;
    h->orphans.push_back(c);
    // Ends the request directly instead of through settle, so nothing is queued again.
    if (c->req) finalize(h, c->req, PLATFORM_DID_NO_CONNECT << 16, nullptr, 0, -ENODEV, lk);
  }
}

// Body of a host's single thread. Sending, error handling and the requests' complete calls happen
// here, one at a time. Each pass does one piece of work and starts over, because nearly every step
// may have dropped the lock.
void dispatcher(platform_scsi_host_state *h) {
  pthread_setname_np(pthread_self(), "scsi-disp");
  std::unique_lock<std::mutex> lk(h->mu);
  for (;;) {
    // Completions come first, so a command that has already ended is not taken for a late one, and
    // those queued before a stop are still settled.
    if (!h->completed.empty()) {
      auto *c = h->completed.front();
      h->completed.pop_front();
      handle_completion(h, c, lk);
      continue;
    }
    if (h->stop) break;
    if (!h->eh_jobs.empty()) {
      auto *job = h->eh_jobs.front();
      h->eh_jobs.pop_front();
      run_job(h, job, lk);
      // Last use of the job. The thread waiting in platform_scsi_run_eh_job may let go of it as
      // soon as it gets the lock.
      job->finished = true;
      h->answer.notify_all();
      continue;
    }
    uint64_t now = now_ns();
    platform_scsi_cmnd_state *late = nullptr;
    for (auto *c : h->in_driver)
      if (!c->dones && c->deadline_ns <= now) {
        late = c;
        break;
      }
    if (late) {
      handle_timeout(h, late, lk);
      continue;
    }
    if (dispatch(h, lk)) continue;
    bool waiting_busy = !h->pending.empty();
    // The end of a busy pause and a passed deadline wake nobody, so the wait is bounded: 1 ms
    // while requests are pending, else 10 ms.
    h->cv.wait_for(lk, std::chrono::microseconds(waiting_busy ? 1000 : 10000));
  }
  drain_on_stop(h, lk);
  // Answers the callers still waiting in platform_scsi_run_eh_job, who would otherwise sleep for
  // ever.
  for (auto *job : h->eh_jobs) {
    job->rc = -ENODEV;
    job->finished = true;
  }
  h->eh_jobs.clear();
  // From now on a first done is only counted as late, since no thread is left to handle it.
  h->stopped = true;
  h->answer.notify_all();
}

// The done callback given to queuecommand, run on whatever thread the driver uses. It only records
// the end and wakes the dispatcher, which does the rest. It takes the host's lock, so it must not
// be called with that lock held.
void mid_done(platform_scsi_cmnd *cmd) {
  auto *c = cmd->state;
  platform_scsi_host_state *h = c->host;
  std::lock_guard<std::mutex> g(h->mu);
  if (c->dones++) {
    h->stats.double_done++;
    return;
  }
  if (c->eh_finished || h->stopped) {
    h->stats.late_done++;
    return;
  }
  h->stats.completed++;
  // Any completion ends a host-busy back-off.
  h->busy_until_ns = 0;
  h->completed.push_back(c);
  h->cv.notify_all();
}

}  // namespace

void platform_scsi_set_listener(const platform_scsi_listener *l, void *arg) {
  std::lock_guard<std::mutex> g(g_mu);
  // Kept by pointer, so the listener must stay valid while it is set. Devices added earlier are
  // not reported to it.
  g_listener = l;
  g_listener_arg = arg;
}

void platform_scsi_device_state_put(platform_scsi_device_state *d) {
  if (d->refs.fetch_sub(1) != 1) return;
  // Read before the delete, because the device's reference on the host is dropped afterwards and
  // may be the last.
  platform_scsi_host_state *h = d->host;
  delete d;
  host_state_put(h);
}

int platform_scsi_queue_request(platform_scsi_device_state *d, platform_scsi_request *req) {
  platform_scsi_host_state *h = d->host;
  std::lock_guard<std::mutex> g(h->mu);
  // On a refusal complete is not called. After an answer of 0 the request and its buffer must stay
  // valid until complete runs.
  if (d->removed || d->offline || !h->added || h->stop) return -ENODEV;
  auto *rs = new platform_scsi_req_state;
  rs->req = req;
  rs->dev = d;
  rs->first_ns = now_ns();
  // Keeps the device alive until finalize, even if it is removed in the meantime.
  d->refs.fetch_add(1);
  req->internal = rs;
  req->attempts = 0;
  req->error = 0;
  h->pending.push_back(rs);
  h->cv.notify_all();
  return 0;
}

int platform_scsi_run_eh_job(platform_scsi_host_state *h, platform_scsi_eh_job *job) {
  std::unique_lock<std::mutex> lk(h->mu);
  if (!h->added || h->stop) return -ENODEV;
  h->eh_jobs.push_back(job);
  h->cv.notify_all();
  // Blocks until the dispatcher has run the job. Calling this on the dispatcher's own thread, for
  // example from a request's complete, would wait for ever.
  h->answer.wait(lk, [&] { return job->finished; });
  return job->rc;
}

platform_scsi_host *platform_scsi_host_alloc(const platform_scsi_host_template *t, size_t privsize) {
  if (!t) return nullptr;
  auto *h = new (std::nothrow) platform_scsi_host_state;
  if (!h) return nullptr;
  if (privsize) {
    if (posix_memalign(&h->priv, 16, privsize)) {
      delete h;
      return nullptr;
    }
    memset(h->priv, 0, privsize);
  }
  platform_scsi_host *s = &h->host;
  s->hostt = t;
  s->state = h;
  s->hostdata = h->priv;
  // Template values that are zero or negative get usable defaults here, so the limits start at 1
  // or more.
  s->can_queue = t->can_queue > 0 ? t->can_queue : 1;
  s->cmd_per_lun = t->cmd_per_lun > 0 ? t->cmd_per_lun : 1;
  s->this_id = t->this_id;
  s->sg_tablesize = t->sg_tablesize ? std::min<unsigned>(t->sg_tablesize, PLATFORM_SCSI_MAX_SG) : 1;
  s->max_sectors = t->max_sectors ? t->max_sectors : 1024;
  s->max_id = 8;
  s->max_lun = 8;
  s->max_channel = 0;
  s->max_cmd_len = 16;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Numbers only go up, so a removed host's adapter name is not given to a later one.
    s->host_no = g_next_host_no++;
  }
  snprintf(s->adapter_name, sizeof s->adapter_name, "scsi%u", s->host_no);
  return s;
}

int platform_scsi_add_host(platform_scsi_host *host, platform_pci_dev *dev) {
  platform_scsi_host_state *h = state_of(host);
  if (!h || !host->hostt || !host->hostt->queuecommand) return -EINVAL;
  {
    std::lock_guard<std::mutex> g(h->mu);
    // The flag is never cleared again, so a host can be added only once, even after its removal.
    if (h->added) return -EBUSY;
    h->added = true;
    h->pci = dev;
    // Limited again because the driver may have changed the field since the allocation;
    // make_pieces fills an array of fixed size.
    h->host.sg_tablesize = std::min<unsigned>(std::max(1u, h->host.sg_tablesize), PLATFORM_SCSI_MAX_SG);
  }
  h->thread = std::thread(dispatcher, h);
  std::lock_guard<std::mutex> g(g_mu);
  g_hosts.push_back(h);
  return 0;
}

void platform_scsi_remove_host(platform_scsi_host *host) {
  platform_scsi_host_state *h = state_of(host);
  if (!h) return;
  platform_might_sleep("scsi_remove_host");
  // Takes one device per round and drops the lock in between, because platform_scsi_remove_device
  // takes it too and calls the listener.
  for (;;) {
    platform_scsi_device *d = nullptr;
    {
      std::lock_guard<std::mutex> g(h->mu);
      if (!h->devices.empty()) d = &h->devices.front()->dev;
    }
    if (!d) break;
    platform_scsi_remove_device(d);
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_hosts.erase(std::remove(g_hosts.begin(), g_hosts.end(), h), g_hosts.end());
  }
  {
    std::lock_guard<std::mutex> g(h->mu);
    // A host that was never added has no thread to stop.
    if (!h->added) return;
    h->stop = true;
    h->cv.notify_all();
  }
  // Waits until the dispatcher has ended what is left, so this must not be called on the
  // dispatcher's thread.
  if (h->thread.joinable()) h->thread.join();
}

void platform_scsi_host_put(platform_scsi_host *host) {
  platform_scsi_host_state *h = state_of(host);
  if (!h) return;
  // The thread uses the host state, so it has to be gone before the owner's reference is dropped.
  if (h->thread.joinable()) platform_scsi_remove_host(host);
  host_state_put(h);
}

int platform_scsi_add_device(platform_scsi_host *host, unsigned channel, unsigned id, unsigned lun) {
  platform_scsi_host_state *h = state_of(host);
  if (!h) return -EINVAL;
  platform_might_sleep("scsi_add_device");
  platform_scsi_device *sdev = nullptr;
  {
    std::lock_guard<std::mutex> g(h->mu);
    if (!h->added || h->stop) return -ENODEV;
    // max_lun bounds a scan of the target; a device added by address is not
    // held to it, as on the real mid-layer.
    if (channel > host->max_channel || id >= host->max_id) return -EINVAL;
    for (auto *d : h->devices)
      if (d->dev.channel == channel && d->dev.id == id && d->dev.lun == lun) return -EEXIST;
    auto *d = new (std::nothrow) platform_scsi_device_state;
    if (!d) return -ENOMEM;
    d->host = h;
    d->dev.host = host;
    d->dev.channel = channel;
    d->dev.id = id;
    d->dev.lun = lun;
    d->dev.state = d;
    d->depth = host->cmd_per_lun;
    d->dev.queue_depth = host->cmd_per_lun;
    // Given back by platform_scsi_device_state_put when the device's last reference goes.
    h->refs.fetch_add(1);
    h->devices.push_back(d);
    sdev = &d->dev;
  }
  const platform_scsi_listener *l;
  void *arg;
  {
    std::lock_guard<std::mutex> g(g_mu);
    l = g_listener;
    arg = g_listener_arg;
  }
  // Called with neither lock held, so the listener may look up devices or queue requests.
  if (l && l->added) l->added(sdev, arg);
  return 0;
}

// Takes no reference: the pointer is good only while something else keeps the device.
// platform_scsi_find_and_hold is the variant that holds it.
platform_scsi_device *platform_scsi_device_lookup(platform_scsi_host *host, unsigned channel, unsigned id,
                                                  unsigned lun) {
  platform_scsi_host_state *h = state_of(host);
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(h->mu);
  for (auto *d : h->devices)
    if (d->dev.channel == channel && d->dev.id == id && d->dev.lun == lun) return &d->dev;
  return nullptr;
}

void platform_scsi_remove_device(platform_scsi_device *sdev) {
  if (!sdev) return;
  platform_scsi_device_state *d = sdev->state;
  platform_scsi_host_state *h = d->host;
  platform_might_sleep("scsi_remove_device");
  {
    std::lock_guard<std::mutex> g(h->mu);
    if (std::find(h->devices.begin(), h->devices.end(), d) == h->devices.end()) return;
  }
  const platform_scsi_listener *l;
  void *arg;
  {
    std::lock_guard<std::mutex> g(g_mu);
    l = g_listener;
    arg = g_listener_arg;
  }
  // The device is still listed and accepts requests while the listener is told.
  if (l && l->removing) l->removing(sdev, arg);
  {
    std::lock_guard<std::mutex> g(h->mu);
    auto it = std::find(h->devices.begin(), h->devices.end(), d);
    // Checked again because the lock was dropped: of two removers only the one that erases the
    // entry goes on to drop the list's reference.
    if (it == h->devices.end()) return;
    h->devices.erase(it);
    d->removed = true;
    h->cv.notify_all();  // the dispatcher fails its queued requests
  }
  platform_scsi_device_state_put(d);
}

void platform_scsi_host_for_each_device(platform_scsi_host *host, void (*fn)(platform_scsi_device *, void *),
                                        void *arg) {
  platform_scsi_host_state *h = state_of(host);
  if (!h || !fn) return;
  std::vector<platform_scsi_device_state *> devs;
  {
    std::lock_guard<std::mutex> g(h->mu);
    for (auto *d : h->devices) {
      // The reference keeps the device valid for fn even if it is removed while the loop runs.
      d->refs.fetch_add(1);
      devs.push_back(d);
    }
  }
  // Called without the mid-layer's lock, so fn may take the driver's locks.
  for (auto *d : devs) {
    fn(&d->dev, arg);
    platform_scsi_device_state_put(d);
  }
}

int platform_scsi_change_queue_depth(platform_scsi_device *sdev, int depth) {
  if (!sdev) return 0;
  if (depth < 1) depth = 1;
  sdev->state->depth = depth;
  sdev->queue_depth = depth;
  std::lock_guard<std::mutex> g(sdev->state->host->mu);
  // A larger depth may let waiting requests go out at once. A smaller one recalls nothing;
  // dispatch just sends no more until enough commands have ended.
  sdev->state->host->cv.notify_all();
  return depth;
}

int platform_scsi_device_queue_depth(platform_scsi_device *sdev) { return sdev ? sdev->state->depth.load() : 0; }

size_t platform_scsi_sg_copy_from_buffer(platform_scsi_cmnd *cmd, const void *buf, size_t len) {
  size_t done = 0;
  const char *src = static_cast<const char *>(buf);
  for (uint32_t i = 0; cmd->sg && i < cmd->sg_count && done < len; i++) {
    // The last piece may be used in part: 300 bytes into pieces of 256 and 4096 are copied as 256
    // and 44. The answer is below len when the list is too short, and 0 without a list.
    size_t n = std::min<size_t>(cmd->sg[i].length, len - done);
    memcpy(cmd->sg[i].addr, src + done, n);
    done += n;
  }
  return done;
}

size_t platform_scsi_sg_copy_to_buffer(platform_scsi_cmnd *cmd, void *buf, size_t len) {
  size_t done = 0;
  char *dst = static_cast<char *>(buf);
  for (uint32_t i = 0; cmd->sg && i < cmd->sg_count && done < len; i++) {
    // The same walk in the other direction, from the pieces into one flat buffer.
    size_t n = std::min<size_t>(cmd->sg[i].length, len - done);
    memcpy(dst + done, cmd->sg[i].addr, n);
    done += n;
  }
  return done;
}

void platform_scsi_get_host_stats(platform_scsi_host *host, platform_scsi_host_stats *out) {
  platform_scsi_host_state *h = state_of(host);
  if (!h || !out) return;
  std::lock_guard<std::mutex> g(h->mu);
  *out = h->stats;
}

uint32_t platform_scsi_device_max_outstanding(platform_scsi_device *sdev) {
  if (!sdev) return 0;
  std::lock_guard<std::mutex> g(sdev->state->host->mu);
  return sdev->state->max_outstanding;
}

int platform_scsi_host_count(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return static_cast<int>(g_hosts.size());
}

// Used by the initiator to find devices by adapter name.
platform_scsi_device *platform_scsi_find_and_hold(const char *adapter, unsigned channel, unsigned id,
                                                  unsigned lun) {
  std::lock_guard<std::mutex> g(g_mu);
  for (auto *h : g_hosts) {
    if (strcmp(h->host.adapter_name, adapter) != 0) continue;
    std::lock_guard<std::mutex> hg(h->mu);
    for (auto *d : h->devices)
      if (d->dev.channel == channel && d->dev.id == id && d->dev.lun == lun) {
        // Taken while both locks are held, so the device cannot go in between. The caller gives it
        // back with platform_scsi_device_state_put.
        d->refs.fetch_add(1);
        return &d->dev;
      }
  }
  return nullptr;
}
