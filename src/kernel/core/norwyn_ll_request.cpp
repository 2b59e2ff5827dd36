// The low-level user request; see norwyn_ll_request.h.
#include "kernel/core/norwyn_ll_request.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_uaccess.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Runs one raw request for a caller: norwyn_do_ll_request copies in the header and picks the
// pipeline, and run checks the fields, gathers buffers, submits through the card's table and
// copies results back. Requests that change the media hold the channel's user lock, which is
// refused while the channel is owned. Data lies at a fixed offset from the header in the caller's
// memory. Resources are taken after the checks and released together at the end of run.
const char *bus_name(norwyn_nand_device *dev) {
  if (dev->card && dev->card->device_name) return dev->card->device_name(dev);
  return norwyn_nand_get_bus_name(dev);
}

// Any one sign of a client, device or log counts as ownership. The user lock calls this under
// coarse_lock, so the answer holds until the count is raised.
bool channel_owned(const brellan_pipeline *pl) {
  return pl->channel_lock_refusal != 0 || pl->client_device != nullptr || pl->device != nullptr ||
         pl->log != nullptr || pl->client_kind != 0 || pl->attach_count != 0;
}

// Zero-filled programs and check reads move no caller data, so they need no buffer; types not
// listed need none either.
bool needs_buffer(uint32_t type, uint32_t kind) {
  switch (type) {
    case BRELLAN_REQ_APPEND: return true;
    case BRELLAN_REQ_PAGE_PROGRAM: return kind != BRELLAN_DATA_ZEROS;
    case BRELLAN_REQ_READ:
    case BRELLAN_REQ_MASKED_READ: return kind != BRELLAN_DATA_CHECK_READ;
    default: return false;
  }
}

bool writes_data(uint32_t type) { return type == BRELLAN_REQ_APPEND || type == BRELLAN_REQ_PAGE_PROGRAM; }
bool reads_data(uint32_t type) { return type == BRELLAN_REQ_READ || type == BRELLAN_REQ_MASKED_READ; }

// The data buffer of one request: the pipeline's low-level buffer when it
// is free and large enough, else the heap.
struct data_buffer {
  uint8_t *data = nullptr;
  uint32_t bytes = 0;
  bool pipeline_owned = false;
};

int take_buffer(brellan_pipeline *pl, uint32_t length, data_buffer *b) {
  // The fetch-or claims the busy bit and returns the old flags in one step, so of two racing
  // requests only one sees it clear and the other uses the heap. The length is tested first, so an
  // oversized request never sets the bit.
  if (pl->ll_buffer && length <= pl->ll_buffer_size &&
      !(__atomic_fetch_or(&pl->flags, 1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT, __ATOMIC_ACQUIRE) &
        (1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT))) {
    b->data = pl->ll_buffer;
    b->pipeline_owned = true;
  } else {
    b->data = static_cast<uint8_t *>(kqor_malloc(length ? length : 1));
    if (!b->data) return -ENOMEM;
  }
  b->bytes = length;
  return 0;
}

// Undoes take_buffer: the release store pairs with the acquire there. The heap size must repeat
// the allocation's rule, where length 0 was allocated as 1 byte. Clearing the pointer makes a
// second call harmless.
void give_buffer(brellan_pipeline *pl, data_buffer *b) {
  if (!b->data) return;
  if (b->pipeline_owned)
    __atomic_fetch_and(&pl->flags, ~(1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT), __ATOMIC_RELEASE);
  else
    kqor_free(b->data, b->bytes ? b->bytes : 1);
  b->data = nullptr;
}

// Option bits outside these three are dropped and do not reach the request flags.
uint64_t option_flags(uint32_t options) {
  uint64_t f = 0;
  if (options & NORWYN_LL_OPT_CHIP_STATUS) f |= REQ_SCAN;
  if (options & NORWYN_LL_OPT_NO_RETRY) f |= REQ_NO_RETRY;
  if (options & NORWYN_LL_OPT_FLUSH_MARK) f |= REQ_FLUSH_MARK;
  return f;
}

// The checks may return directly because nothing is held yet. Once the buffer step begins,
// failures go into rc and control must run on to the releases at the end.
int run(norwyn_nand_device *dev, brellan_pipeline *pl, norwyn_user_ll_request *h, void *user) {
  const char *name = bus_name(dev);
  if (h->type >= BRELLAN_REQ_TYPE_COUNT) {
    kqor_err("%s Invalid request type %d\n", name, int(h->type));
    return -EINVAL;
  }
  if (h->data_kind == 0 || h->data_kind > BRELLAN_DATA_CHECK_READ) {
    kqor_err("%s Invalid request op %d\n", name, int(h->data_kind));
    return -EINVAL;
  }
  if (h->length > NORWYN_LL_MAX_LENGTH) {
    kqor_err("%s Invalid request length %u (max %u)\n", name, h->length, NORWYN_LL_MAX_LENGTH);
    return -EINVAL;
  }
  const int32_t type = int32_t(h->type);
  // The block number is checked only for types that use an address; for others the field may hold
  // anything.
  if (brellan_ll_type_addressed(type) && h->media_eb >= pl->geom.eb_count) {
    kqor_err("%s Invalid erase block %u (%u blocks)\n", name, unsigned(h->media_eb), pl->geom.eb_count);
    return -EINVAL;
  }
  if (!dev->card || !dev->card->ll_request) return -ENOTTY;

  brellan_ll_call call = {};
  call.type = type;
  call.order_class = h->order_class;
  call.data_kind = h->data_kind;
  call.parameter = h->parameter;
  call.addr = brellan_addr_make(h->media_eb, h->media_offset, h->media_high);
  call.flags = option_flags(h->options);
  call.length = h->length;
  call.lba = h->lba;
  call.packet_size = h->packet_size;
  call.packet_extra = h->packet_extra;
  // Zero packet fields take the pipeline's geometry: with a unit of 4096 and a stride of 4224, the
  // size becomes 4096 and the extra 128. A stride no larger than the size leaves the extra at 0.
  if (h->data_kind == BRELLAN_DATA_PACKETS) {
    if (call.packet_size == 0) call.packet_size = pl->geom.data_unit_size;
    if (call.packet_extra == 0 && pl->reqs.geo.packet_stride > call.packet_size)
      call.packet_extra = pl->reqs.geo.packet_stride - call.packet_size;
  }

  data_buffer buf;
  uint8_t *status = nullptr;
  bool locked = false;
  int rc = 0;
  if (needs_buffer(h->type, h->data_kind) && h->length != 0) {
    rc = take_buffer(pl, h->length, &buf);
    if (rc == 0 && writes_data(h->type) &&
        kqor_copy_from_user(buf.data, static_cast<uint8_t *>(user) + NORWYN_LL_DATA_OFFSET, h->length) != 0) {
      kqor_err("%s: failed to copy in buffer\n", "norwyn_do_ll_request");
      rc = -EFAULT;
    }
    call.buffer = buf.data;
    call.buffer_bytes = h->length;
  }
  if (rc == 0 && (h->options & NORWYN_LL_OPT_CHIP_STATUS)) {
    status = static_cast<uint8_t *>(kqor_malloc(BRELLAN_LL_STATUS_BYTES));
    if (!status) rc = -ENOMEM;
    else kqor_memset(status, 0, BRELLAN_LL_STATUS_BYTES);
    call.status_area = status;
  }
  // Taken after the copies in, so a bad user address never holds the channel; locked records
  // whether there is something to release.
  if (rc == 0 && brellan_ll_type_mutates(type)) {
    rc = norwyn_channel_user_lock(pl);
    locked = rc == 0;
  }
  if (rc == 0) rc = dev->card->ll_request(pl, &call);

  int copy_rc = 0;
  // The submitted flag separates a request that ran and failed from one refused earlier, which has
  // no failure mask to report.
  if (rc != 0 && call.submitted) {
    // The request ran and failed: the caller gets its failure mask.
    if (kqor_copy_to_user(user, call.fail_mask, sizeof h->failure_mask) != 0) {
      kqor_err("%s: failed to copy out failure mask\n", name);
      copy_rc = -EFAULT;
    }
  }
  bool header_out = false;
  if (status && call.submitted && copy_rc == 0) {
    // Widening the first factor keeps the product from wrapping in 32 bits, and the cap keeps the
    // copies below inside the header's arrays.
    const uint64_t chips64 = uint64_t(pl->geom.banks) * pl->geom.planes * pl->geom.total_pads;
    const uint32_t chips = chips64 > NORWYN_LL_MAX_CHIPS ? NORWYN_LL_MAX_CHIPS : uint32_t(chips64);
    kqor_memcpy(&h->status_word, status, 8);
    kqor_memcpy(h->chip_status_a, status + 8, 4u * chips);
    // The second array starts after the full first one, whatever the chip count: the offset uses
    // the maximum, not chips.
    kqor_memcpy(h->chip_status_b, status + 8 + 4u * NORWYN_LL_MAX_CHIPS, 4u * chips);
    header_out = true;
  }
  if (rc == 0 && type == BRELLAN_REQ_SET_APPEND_POINT) {
    h->media_offset = brellan_addr_offset(call.result_addr);
    h->media_eb = brellan_addr_eb(call.result_addr);
    h->media_high = uint16_t(call.result_addr >> 48);
    header_out = true;
  }
  if (rc != 0 && call.submitted) kqor_memcpy(h->failure_mask, call.fail_mask, sizeof h->failure_mask);
  if (header_out && copy_rc == 0 && kqor_copy_to_user(user, h, sizeof *h) != 0) copy_rc = -EFAULT;
  // Read data goes out even when the request failed, as long as it was submitted. This must
  // precede give_buffer, after which another request may reuse the pipeline's buffer.
  if (call.submitted && reads_data(h->type) && buf.data &&
      kqor_copy_to_user(static_cast<uint8_t *>(user) + NORWYN_LL_DATA_OFFSET, buf.data, h->length) != 0) {
    kqor_err("%s: failed to copy out data\n", name);
    copy_rc = -EFAULT;
  }
  if (locked) norwyn_channel_user_unlock(pl);
  if (status) kqor_free(status, BRELLAN_LL_STATUS_BYTES);
  give_buffer(pl, &buf);
  // The request's own error wins over a copy error.
  return rc != 0 ? rc : copy_rc;
}

}  // namespace

// Holders are counted, so several user requests may hold the channel at once. The mutex covers
// only the test and the count, not the request itself.
int norwyn_channel_user_lock(brellan_pipeline *pl) {
  int rc = 0;
  norwyn_mutex_lock(&pl->coarse_lock);
  if (channel_owned(pl))
    rc = -EBUSY;
  else
    pl->channel_lock_count++;
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

void norwyn_channel_user_unlock(brellan_pipeline *pl) {
  norwyn_mutex_lock(&pl->coarse_lock);
  // An unlock at zero leaves the count at zero instead of wrapping it.
  if (pl->channel_lock_count) pl->channel_lock_count--;
  norwyn_mutex_unlock(&pl->coarse_lock);
}

int norwyn_do_ll_request(norwyn_nand_device *dev, void *user) {
  auto *h = static_cast<norwyn_user_ll_request *>(kqor_malloc(sizeof(norwyn_user_ll_request)));
  if (!h) return -ENOMEM;
  int rc = 0;
  if (kqor_copy_from_user(h, user, sizeof *h) != 0) {
    rc = -EFAULT;
  } else if (h->channel >= dev->channel_count) {
    kqor_err("%s Channel number %d too high (max %d)\n", bus_name(dev), int(h->channel), int(dev->channel_count));
    rc = -EINVAL;
  } else {
    // An empty channel slot falls back to the pipeline embedded in the device.
    brellan_pipeline *pl = dev->channels[h->channel] ? dev->channels[h->channel] : &dev->pipeline;
    rc = run(dev, pl, h, user);
  }
  kqor_free(h, sizeof *h);
  return rc;
}
