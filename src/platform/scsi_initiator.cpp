// Initiator side of the SCSI mid-layer stand-in (see scsi_initiator.h).
#include "platform/scsi_initiator.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/atomic_check.h"
#include "platform/scsi_internal.h"

// Checks initiator requests and passes them to the host's dispatcher, and builds a blocking call
// on top of the asynchronous one. A request is initialised, filled in and submitted on a device
// the caller holds; the blocking path goes through the same submit, so both obey the same limits.
// Sense decoding stands apart and needs only the bytes.
void platform_scsi_request_init(platform_scsi_request *req) {
  memset(req, 0, sizeof *req);
  // Zero would mean no retries at all, so the cleared field must be overwritten to select the
  // default.
  req->retries = -1;
}

platform_scsi_device *platform_scsi_device_get(const char *adapter, unsigned channel, unsigned id, unsigned lun) {
  if (!adapter) return nullptr;
  return platform_scsi_find_and_hold(adapter, channel, id, lun);
}

void platform_scsi_device_hold(platform_scsi_device *sdev) {
  if (sdev) sdev->state->refs.fetch_add(1);
}

void platform_scsi_device_put(platform_scsi_device *sdev) {
  if (sdev) platform_scsi_device_state_put(sdev->state);
}

int platform_scsi_device_online(platform_scsi_device *sdev) {
  return sdev && !sdev->state->removed && !sdev->state->offline ? 1 : 0;
}

int platform_scsi_submit(platform_scsi_device *sdev, platform_scsi_request *req) {
  if (!sdev || !req || req->cdb_len == 0 || req->cdb_len > PLATFORM_SCSI_MAX_CDB) return -EINVAL;
  if (req->data_len && (!req->data || (req->data_dir != PLATFORM_SCSI_DATA_TO_DEVICE &&
                                       req->data_dir != PLATFORM_SCSI_DATA_FROM_DEVICE)))
    return -EINVAL;
  platform_scsi_host *host = sdev->host;
  // Multiplied in 64 bits: 8,388,608 sectors * 512 is 2^32, which would wrap to 0 in 32 bits.
  if (uint64_t(req->data_len) > uint64_t(host->max_sectors) * 512) return -EINVAL;
  if (req->pieces > host->sg_tablesize) return -EINVAL;
  return platform_scsi_queue_request(sdev->state, req);
}

namespace {
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void (*complete)(platform_scsi_request *, void *) = nullptr;
  void *ctx = nullptr;
};
}  // namespace

// Borrows the request's complete and ctx for the wait, so the caller's own callback is not run.
int platform_scsi_execute(platform_scsi_device *sdev, platform_scsi_request *req) {
  platform_might_sleep("platform_scsi_execute");
  waiter w;
  w.complete = req->complete;
  w.ctx = req->ctx;
  req->complete = [](platform_scsi_request *r, void *ctx) {
    auto *wp = static_cast<waiter *>(ctx);
    std::lock_guard<std::mutex> g(wp->mu);
    wp->done = true;
    // Notified with the mutex held: the waiter is on the sleeping thread's stack and must not go
    // away before this call is done with it.
    wp->cv.notify_all();
  };
  req->ctx = &w;
  int rc = platform_scsi_submit(sdev, req);
  // After a failed submit no completion comes, so waiting would hang.
  if (rc == 0) {
    std::unique_lock<std::mutex> lk(w.mu);
    w.cv.wait(lk, [&] { return w.done; });
  }
  req->complete = w.complete;
  req->ctx = w.ctx;
  return rc;
}

int platform_scsi_error_handler(platform_scsi_device *sdev, int kind, platform_scsi_request *req) {
  if (!sdev || kind < PLATFORM_SCSI_EH_ABORT || kind > PLATFORM_SCSI_EH_HOST_RESET) return -EINVAL;
  platform_might_sleep("platform_scsi_error_handler");
  if (sdev->state->removed) return -ENODEV;
  platform_scsi_eh_job job;
  job.kind = kind;
  job.dev = sdev->state;
  job.request = req;
  return platform_scsi_run_eh_job(sdev->state->host, &job);
}

void platform_scsi_sense_decode(const uint8_t *sense, size_t len, uint8_t *key, uint8_t *asc, uint8_t *ascq) {
  uint8_t k = 0, a = 0, q = 0;
  if (sense && len >= 1) {
    // Drops the top bit, so 0xF0 is handled as 0x70.
    uint8_t code = sense[0] & 0x7F;
    // Fixed format needs 14 bytes because ASCQ is at index 13; shorter sense leaves all three
    // values 0.
    if ((code == 0x70 || code == 0x71) && len >= 14) {
      k = sense[2] & 0x0F;
      a = sense[12];
      q = sense[13];
    } else if ((code == 0x72 || code == 0x73) && len >= 4) {
      k = sense[1] & 0x0F;
      a = sense[2];
      q = sense[3];
    }
  }
  if (key) *key = k;
  if (asc) *asc = a;
  if (ascq) *ascq = q;
}
