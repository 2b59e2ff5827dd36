// Reads: planning over the metadata tree, passes as requests allow, reads
// held on frozen LEBs, completion and finishing.
#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/core/bio/qor_bio_handlers.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Packets of an LBA above this are the driver's own records.
constexpr uint64_t kMetaLba = 0xfffffeffffffffull;
constexpr uint8_t kDataOpcode = 0x90;
constexpr uint8_t kMetaOpcode = 0xA0;

int read_plan(qor_read_ctx *ctx);
void read_bio_done(qor_read_ctx *ctx, int status);

// One planning pass as the enumeration sees it. `held` lives with the
// pass, not the read: once the read is queued on a frozen LEB a thaw on
// another thread may plan it again at once, and this pass must then
// leave the read alone.
struct plan_pass {
  qor_read_ctx *ctx;
  int held;
};

uint32_t sector_size(const qor_device *d) { return d->log.sector_size ? d->log.sector_size : 512; }

// A request for the pass: the bio's own first, then a spare, then a new
// one from the pool (none: -EAGAIN, which ends the pass).
brellan_request *take_request(qor_read_ctx *ctx) {
  kqor_bio *bio = ctx->bio;
  brellan_request *r = nullptr;
  if (ctx->reserved) {
    r = ctx->reserved;
    ctx->reserved = nullptr;
    ctx->head = r;
    return r;
  }
  if (!brellan_list_empty(&ctx->spares)) {
    brellan_link *l = ctx->spares.next;
    brellan_list_del(l);
    r = brellan_container_of(l, brellan_request, members);
    brellan_init_request(r);
    r->ioctx = nullptr;
    brellan_list_add_tail(&ctx->head->members, &r->members);
    brellan_request_add_member(ctx->head);
    return r;
  }
  return brellan_alloc_chained_request(bio->device->engine, 0, &ctx->head);
}

// Gives a request back when it could not be set up: it leaves the chain.
void drop_request(qor_read_ctx *ctx, brellan_request *r) {
  if (r == ctx->head) {
    // The bio's own request: unused again.
    ctx->reserved = r;
    ctx->head = nullptr;
    return;
  }
  brellan_list_del(&r->members);
  __atomic_sub_fetch(&ctx->head->outstanding, 1u, __ATOMIC_SEQ_CST);
  brellan_list_add_tail(&ctx->spares, &r->members);
}

int map_part(qor_read_ctx *ctx, brellan_request *r, uint64_t lba, uint64_t count) {
  kqor_bio *bio = ctx->bio;
  const uint32_t ss = sector_size(bio->device);
  int rc = qor_bio_map_slice(bio, r, (lba - ctx->lba) * ss, uint32_t(count * ss));
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: failed to map bio buffer to request: %d\n", bio->device->name, rc);
    drop_request(ctx, r);
    return -1;
  }
  return 0;
}

// The LEB's frozen flag, read under the EB's "freeze_data_lock" as freeze
// and thaw write it.
bool leb_frozen(qor_log *log, uint16_t eb) {
  if (!log->held || !log->lebs.lebs || eb >= log->lebs.eb_span) return false;
  qor_log_hold *h = &log->held[eb];
  norwyn_spin_lock_irqsave(&h->lock);
  const bool frozen = log->lebs.lebs[eb].frozen != 0;
  norwyn_spin_unlock_irqrestore(&h->lock);
  return frozen;
}

// One read request for `count` sectors at `lba` stored from unit `unit`
// of EB `eb`.
int build_read(plan_pass *pass, uint64_t lba, uint64_t count, uint16_t eb, uint32_t unit) {
  qor_read_ctx *ctx = pass->ctx;
  qor_device *d = ctx->bio->device;
  qor_log *log = &d->log;
  // A LEB being groomed holds reads. Only a pass with nothing of its own
  // built may wait on it; otherwise the pass is submitted as it is and the
  // next pass meets the LEB again.
  if (leb_frozen(log, eb)) {
    if (ctx->built) return -EAGAIN;
    if (log->held && qor_log_hold_read(log, eb, &ctx->held) == 1) {
      pass->held = 1;  // from here on the read belongs to the thaw
      return -EAGAIN;
    }
  }
  brellan_request *r = take_request(ctx);
  if (!r) return -EAGAIN;
  const qor_log_layout *ly = &log->lebs.layout;
  const uint32_t ss = sector_size(d);
  r->type = BRELLAN_REQ_READ;
  r->data_kind = BRELLAN_DATA_PACKETS;
  r->addr = brellan_addr_make(eb, ly->opener_area + unit * ly->unit_size);
  r->length = uint32_t(count * ss);
  r->packet_size = ss;
  r->packet_span = ly->unit_size;
  r->packet_count = count;
  r->eb_header_bytes = ly->opener_area;
  r->packet_seq = lba;
  r->opcode = lba > kMetaLba ? kMetaOpcode : kDataOpcode;
  if (map_part(ctx, r, lba, count)) return -1;
  ctx->built++;
  ctx->cursor += count;
  ctx->left -= count;
  return 0;
}

int on_data_range(uint64_t base, uint64_t length, void *context, uint64_t addr, qor_lrbtree_extent *) {
  auto *pass = static_cast<plan_pass *>(context);
  qor_read_ctx *ctx = pass->ctx;
  qor_device *d = ctx->bio->device;
  qor_log *log = &d->log;
  if (!log->stride) return -EINVAL;
  const uint64_t max = kqor_bio_read_max_sectors(d);
  while (length) {
    if (addr < 16) return -EINVAL;
    const uint64_t eb = (addr - 16) / log->stride, unit = (addr - 16) % log->stride;
    if (eb < log->first_eb || eb >= uint64_t(log->first_eb) + log->eb_count) return -EINVAL;
    uint32_t units = qor_log_eb_data_units(&log->lebs, uint16_t(eb));
    if (!units || units > log->units_per_eb) units = log->units_per_eb;
    if (unit >= units) return -EINVAL;
    uint64_t part = length < units - unit ? length : units - unit;
    if (part > max) part = max;
    int rc = build_read(pass, base, part, uint16_t(eb), uint32_t(unit));
    if (rc) return rc;
    base += part;
    length -= part;
    if (length) {
      addr = qor_log_addr_advance(log, addr, part);
      if (addr == ~0ull) return -EINVAL;
    }
  }
  return 0;
}

int on_empty_range(uint64_t base, uint64_t length, void *context) {
  qor_read_ctx *ctx = static_cast<plan_pass *>(context)->ctx;
  qor_device *d = ctx->bio->device;
  const uint64_t max = kqor_bio_read_max_sectors(d);
  while (length) {
    const uint64_t part = length < max ? length : max;
    brellan_request *r = take_request(ctx);
    if (!r) return -EAGAIN;
    r->type = BRELLAN_REQ_READ;
    r->data_kind = BRELLAN_DATA_ZEROS;
    r->addr = brellan_addr_make(BRELLAN_NO_EB, 0);
    r->length = uint32_t(part * sector_size(d));
    if (map_part(ctx, r, base, part)) return -1;
    ctx->built++;
    ctx->cursor += part;
    ctx->left -= part;
    base += part;
    length -= part;
  }
  return 0;
}

const qor_mdtree_enum_ops kReadOps = {on_data_range, on_empty_range, nullptr};

void free_spares(qor_read_ctx *ctx) {
  while (!brellan_list_empty(&ctx->spares)) {
    brellan_link *l = ctx->spares.next;
    brellan_list_del(l);
    brellan_free_request(brellan_container_of(l, brellan_request, members));
  }
}

// Completion of a pass (worker thread).
void read_request_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *ctx = static_cast<qor_read_ctx *>(head->cb_context);
  kqor_bio *bio = ctx->bio;
  int status = head->chain_status;
  if (status >= -1030 && status <= -1024) status = -EIO;
  qor_bio_note_bad_size(bio, head);
  // The members go to the spares; the head is the bio's own request.
  while (!brellan_list_empty(&head->members)) {
    brellan_link *l = head->members.next;
    brellan_list_del(l);
    brellan_list_add_tail(&ctx->spares, l);
  }
  if (status || ctx->left == 0) {
    read_bio_done(ctx, status);
    return;
  }
  read_plan(ctx);
}

// Resumption of a read held on a frozen LEB (thaw or release).
void read_resume(qor_held_read *held, int code) {
  auto *ctx = brellan_container_of(held, qor_read_ctx, held);
  ctx->bio->flags &= ~KQOR_BIO_NOWAIT;
  if (code) {
    read_bio_done(ctx, code);
    return;
  }
  read_plan(ctx);
}

int read_plan(qor_read_ctx *ctx) {
  kqor_bio *bio = ctx->bio;
  qor_device *d = bio->device;
  ctx->head = nullptr;
  ctx->built = 0;
  ctx->reserved = qor_bio_reset_request(bio);
  ctx->held.next = nullptr;
  ctx->held.resume = read_resume;
  plan_pass pass{ctx, 0};
  uint32_t flags = QOR_MDTREE_ENUM_MERGE;
  if (ctx->tree_held) flags |= QOR_MDTREE_ENUM_HELD;
  ctx->tree_held = 0;
  int rc = d->md ? qor_mdtree_enumerate(d->md, ctx->cursor, ctx->left, &kReadOps, &pass, flags) : -ENXIO;
  if (rc == -EBUSY && (bio->flags & KQOR_BIO_NOWAIT) && ctx->built == 0) {
    bio->status = -EBUSY;
    return -EBUSY;  // untouched: the submitter may try again
  }
  if (pass.held) return 0;  // waits on a frozen LEB; resumed at thaw (maybe already)
  if (rc < 0 && rc != -EAGAIN) {
    kqor_print(KQOR_INFO_PREFIX "%s: unable to complete read (errno = %d)\n", d->name, rc);
    if (ctx->built) {
      // What was built never goes out: its requests return to the spares.
      brellan_request *head = ctx->head;
      while (!brellan_list_empty(&head->members)) {
        brellan_link *l = head->members.next;
        brellan_list_del(l);
        brellan_list_add_tail(&ctx->spares, l);
      }
    }
    read_bio_done(ctx, rc);
    return 0;
  }
  if (ctx->built) {
    free_spares(ctx);
    bio->flags &= ~KQOR_BIO_NOWAIT;
    brellan_request *head = ctx->head;
    head->callback = read_request_done;
    head->cb_context = ctx;
    (void)norwyn_make_request(head);  // a refused chain still completes with its error
    return 0;
  }
  // Nothing built: done, or no request could be had at all.
  read_bio_done(ctx, ctx->left ? -EIO : 0);
  return 0;
}

void read_bio_done(qor_read_ctx *ctx, int status) {
  kqor_bio *bio = ctx->bio;
  qor_device *d = bio->device;
  free_spares(ctx);
  const uint64_t bytes = bio->size;
  norwyn_spin_lock(&d->stats_lock);
  d->stats.bytes_read += status ? 0 : bytes;
  d->stats.reads_in_flight--;
  norwyn_spin_unlock(&d->stats_lock);
  kqor_bio_complete(bio, status ? 0 : bytes, status);
}

}  // namespace

int qor_handle_read_bio(kqor_bio *bio) {
  qor_device *d = bio->device;
  bio->submit_time = norwyn_getmicrotime();
  qor_read_ctx *ctx = &kqor_bio_area_of(bio)->u.read;
  ctx->bio = bio;
  ctx->lba = kqor_bio_lba(bio);
  ctx->count = bio->size / sector_size(d);
  ctx->cursor = ctx->lba;
  ctx->left = ctx->count;
  brellan_list_init(&ctx->spares);
  ctx->tree_held = (bio->flags & KQOR_BIO_NOWAIT) ? 1 : 0;
  norwyn_spin_lock(&d->stats_lock);
  d->stats.reads_issued++;
  d->stats.reads_in_flight++;
  norwyn_spin_unlock(&d->stats_lock);
  int rc = read_plan(ctx);
  if (rc == -EBUSY) {
    norwyn_spin_lock(&d->stats_lock);
    d->stats.reads_issued--;
    d->stats.reads_in_flight--;
    norwyn_spin_unlock(&d->stats_lock);
  } else {
    // Host activity for the groomer's idle measurement (a read handed back
    // busy is counted when it comes again).
    qor_log_agents_host_io(&d->log.agents, bio->size);
  }
  return rc;
}
