// The device's side of the validity bitmaps on media; see qor_device_vbm.h.
#include "kernel/core/device/qor_device_vbm.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_append.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

constexpr uint32_t kPeriodMs = 5;  // the writer's look at the log

struct vbm_context {
  struct qor_vbm_write w;
  struct qor_device_vbm *owner;
  uint8_t *buf;  // the record as it is appended (header, padding, blocks)
};

}  // namespace

struct qor_device_vbm {
  qor_device *d;
  qor_vbm vbm;
  qor_vbm_ops ops;
  vbm_context ctx[QOR_VBM_CONTEXTS];
  uint32_t buf_bytes;
  uint8_t contexts_given;
  int stop;      // atomic: the thread is asked to end
  int running;   // atomic: the thread exists
  uint16_t seen_tail;
  uint32_t seen_count;
  uint64_t written;   // atomic: records that completed, for the detach's message
};

namespace {

qor_device_vbm *of(void *ctx) { return static_cast<qor_device_vbm *>(ctx); }

int op_append_point(void *ctx, uint16_t *eb, uint32_t *unit) {
  qor_device *d = of(ctx)->d;
  if (!d->engine) return -ENODEV;
  brellan_append_point ap{};
  brellan_get_append_point(d->engine, &ap);
  const qor_log_layout *ly = &d->log.lebs.layout;
  *eb = ap.eb;
  *unit = ap.offset > ly->opener_area && ly->unit_size ? (ap.offset - ly->opener_area) / ly->unit_size : 0;
  return 0;
}

void record_done(void *cookie, int status, uint16_t eb, uint32_t offset) {
  vbm_context *c = static_cast<vbm_context *>(cookie);
  qor_device_vbm *v = c->owner;
  const qor_log_layout *ly = &v->d->log.lebs.layout;
  const uint32_t unit = offset > ly->opener_area && ly->unit_size ? (offset - ly->opener_area) / ly->unit_size : 0;
  if (status == 0) __atomic_add_fetch(&v->written, 1, __ATOMIC_RELAXED);
  qor_vbm_write_done(&v->vbm, &c->w, status, eb, unit, offset);
}

// An ordered barrier through the block front end, waited for: every
// write appended before it has completed (and set its bits) when it does,
// and what completed before it is durable.
int barrier(qor_device *d) { return qor_device_flush_sync(d); }

// The record is copied whole into the context's buffer: the append maps
// one contiguous payload, and the bits must not change under the write.
// A rescan skips the units a record holds invalid before its position, so
// the copy sits between two barriers: the first lets every write placed
// before the position complete (its bits are set), the second makes
// durable every write and trim whose completion the copied bits show (an
// invalid bit never hides data whose replacement a power cut could still
// take away, wherever the card programs the record).
int op_start_write(void *ctx, qor_vbm_write *w) {
  qor_device_vbm *v = of(ctx);
  vbm_context *c = reinterpret_cast<vbm_context *>(w);
  const uint32_t ss = v->vbm.sector_size;
  if ((uint64_t)w->packets * ss > v->buf_bytes) return -EINVAL;
  int rc = barrier(v->d);
  if (rc) return rc;
  std::memset(c->buf, 0, v->buf_bytes);
  std::memcpy(c->buf, &w->header, sizeof w->header);
  for (uint32_t i = 0; i < w->blocks; i++)
    std::memcpy(c->buf + ss + (size_t)i * QOR_VBM_BLOCK_BYTES, w->block[i], QOR_VBM_BLOCK_BYTES);
  rc = barrier(v->d);
  if (rc) return rc;
  void *handle = nullptr;
  rc = qor_device_append_prepare(v->d, QOR_VBM_PACKET_KIND, w->lba, w->packets, c->buf, record_done, c, &handle);
  if (rc) return rc;
  qor_device_append_submit(v->d, handle);
  return 0;
}

int op_tree_unmap(void *ctx, uint64_t lba, uint64_t count) {
  qor_device *d = of(ctx)->d;
  if (!d->md) return -ENODEV;
  int64_t change = 0;
  return qor_mdtree_update_range(d->md, lba, count, 0, ~0ull, &change, nullptr);
}

int op_tree_map(void *ctx, uint64_t lba, uint64_t count, uint64_t log_addr) {
  qor_device *d = of(ctx)->d;
  if (!d->md) return -ENODEV;
  int64_t mapped = 0;
  return qor_mdtree_insert_range(d->md, lba, count, log_addr, &mapped, nullptr);
}

struct enum_bridge {
  int (*on_extent)(void *arg, uint64_t lba, uint64_t len, uint64_t log_addr);
  void (*on_empty)(void *arg);
  void *arg;
};

int bridge_data(uint64_t base, uint64_t length, void *context, uint64_t addr, qor_lrbtree_extent *) {
  enum_bridge *b = static_cast<enum_bridge *>(context);
  const int rc = b->on_extent(b->arg, base, length, addr);
  return rc < 0 ? rc : 0;
}
int bridge_empty(uint64_t, uint64_t, void *context) {
  enum_bridge *b = static_cast<enum_bridge *>(context);
  b->on_empty(b->arg);
  return 0;
}

int op_tree_enumerate(void *ctx, uint64_t lba, uint64_t count,
                      int (*on_extent)(void *arg, uint64_t lba, uint64_t len, uint64_t log_addr),
                      void (*on_empty)(void *arg), void *arg) {
  qor_device *d = of(ctx)->d;
  if (!d->md) return -ENODEV;
  enum_bridge b{on_extent, on_empty, arg};
  const qor_mdtree_enum_ops ops = {bridge_data, bridge_empty, nullptr};
  const int rc = qor_mdtree_enumerate(d->md, lba, count, &ops, &b, QOR_MDTREE_ENUM_MERGE);
  return rc < 0 ? rc : 0;
}

int op_read_sectors(void *ctx, uint64_t lba, uint32_t count, void *buf) {
  return qor_device_read_blocks_sync(of(ctx)->d, lba, count, buf);
}

void op_fail_log(void *ctx, int reason) {
  qor_device *d = of(ctx)->d;
  if (!qor_log_failed(&d->log)) qor_log_fail(&d->log, reason, 0, 0);
}

int op_page_source(void *ctx, qor_log_page_source *out) {
  qor_device *d = of(ctx)->d;
  if (!d->pipeline) return -ENODEV;
  qor_device_page_source(d->pipeline, out);
  return 0;
}

// One packet appended through the device's append, waited for.
struct unit_wait {
  int done;
  int status;
};
void unit_done(void *cookie, int status, uint16_t, uint32_t) {
  unit_wait *w = static_cast<unit_wait *>(cookie);
  w->status = status;
  __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
}
int op_append_unit(void *ctx, uint8_t opcode, uint64_t lba, const void *payload) {
  qor_device *d = of(ctx)->d;
  unit_wait w{0, 0};
  void *handle = nullptr;
  const int rc = qor_device_append_prepare(d, opcode, lba, 1, payload, unit_done, &w, &handle);
  if (rc) return rc;
  qor_device_append_submit(d, handle);
  while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE)) kqor_msleep(1);
  return w.status;
}

int writer_thread(void *arg) {
  qor_device_vbm *v = static_cast<qor_device_vbm *>(arg);
  qor_log *log = &v->d->log;
  while (!__atomic_load_n(&v->stop, __ATOMIC_ACQUIRE)) {
    // The log order is looked at often; a step only runs when a record
    // is due, so an idle log writes nothing.
    norwyn_spin_lock(&log->lebs.lock);
    const bool moved = log->lebs.tail != v->seen_tail || log->lebs.leb_count != v->seen_count;
    v->seen_tail = log->lebs.tail;
    v->seen_count = log->lebs.leb_count;
    norwyn_spin_unlock(&log->lebs.lock);
    if (!moved) kqor_msleep(kPeriodMs);
    if (__atomic_load_n(&v->stop, __ATOMIC_ACQUIRE)) break;
    if (qor_log_state_of(log) != QOR_LOG_RUNNING || qor_log_failed(log)) continue;
    qor_vbm_sync_order(&v->vbm);
    if (!qor_vbm_due(&v->vbm)) continue;
    (void)qor_vbm_writer_step(&v->vbm);
  }
  __atomic_store_n(&v->running, 0, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

struct qor_vbm *qor_device_vbm_of(struct qor_device *d) { return d && d->vbm ? &d->vbm->vbm : nullptr; }

int qor_device_vbm_setup(struct qor_device *d) {
  if (d->vbm || !d->format.persistent_trim || !d->log.info.persistent_trim) return 0;
  auto *v = static_cast<qor_device_vbm *>(kqor_malloc(sizeof(qor_device_vbm)));
  if (!v) return -ENOMEM;
  std::memset(v, 0, sizeof(*v));
  v->d = d;
  v->ops.append_point = op_append_point;
  v->ops.start_write = op_start_write;
  v->ops.tree_unmap = op_tree_unmap;
  v->ops.tree_map = op_tree_map;
  v->ops.tree_enumerate = op_tree_enumerate;
  v->ops.read_sectors = op_read_sectors;
  v->ops.fail_log = op_fail_log;
  v->ops.page_source = op_page_source;
  v->ops.append_unit = op_append_unit;
  v->ops.ctx = v;
  int rc = qor_vbm_init(&v->vbm, &d->log.lebs, &v->ops, 1);
  if (rc == 0) {
    v->buf_bytes = (v->vbm.slot_sectors - 1) * v->vbm.sector_size;
    for (uint32_t i = 0; i < QOR_VBM_CONTEXTS && rc == 0; i++) {
      v->ctx[i].owner = v;
      v->ctx[i].buf = static_cast<uint8_t *>(kqor_malloc(v->buf_bytes));
      if (!v->ctx[i].buf) rc = -ENOMEM;
    }
  }
  if (rc) {
    d->vbm = v;
    qor_device_vbm_destroy(d);
    kqor_err("%s: unable to set up the validity bitmaps on media (%d)\n", qor_device_get_bus_name(d), rc);
    return rc;
  }
  qor_vbm_attach_lebs(&v->vbm);
  d->vbm = v;
  return 0;
}

int qor_device_vbm_after_scan(struct qor_device *d, int from_checkpoint) {
  qor_device_vbm *v = d->vbm;
  if (!v) return 0;
  // The rescan may have relinked or dropped LEBs: the list follows the
  // log order again before the records are looked for.
  qor_vbm_sync_order(&v->vbm);
  // The positions are known either way: the fast road took them from the
  // checkpoint's LEB records, a full scan's pre-scan from the records it
  // read back.
  (void)from_checkpoint;
  const int rc = qor_vbm_rebuild(&v->vbm, 1);
  if (rc) kqor_err("%s: unable to rebuild the validity bitmap records (%d)\n", qor_device_get_bus_name(d), rc);
  return rc;
}

int qor_device_vbm_start(struct qor_device *d) {
  qor_device_vbm *v = d->vbm;
  if (!v || __atomic_load_n(&v->running, __ATOMIC_ACQUIRE)) return 0;
  if (!v->contexts_given) {
    for (uint32_t i = 0; i < QOR_VBM_CONTEXTS; i++) qor_vbm_add_context(&v->vbm, &v->ctx[i].w);
    v->contexts_given = 1;
  }
  __atomic_store_n(&v->stop, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&v->running, 1, __ATOMIC_RELEASE);
  const int rc = norwyn_create_kthread(writer_thread, v, -1, "%s-vbm", kqor_dev_name(d->log.bus_name));
  if (rc) __atomic_store_n(&v->running, 0, __ATOMIC_RELEASE);
  return rc;
}

namespace {

// The thread ends, then every record write started completes.
void halt(qor_device_vbm *v) {
  __atomic_store_n(&v->stop, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&v->running, __ATOMIC_ACQUIRE)) kqor_msleep(1);
  // Writes started by the groomer or the thread complete on the pipeline.
  while (qor_vbm_writes_in_flight(&v->vbm)) kqor_msleep(1);
}

}  // namespace

void qor_device_vbm_stop(struct qor_device *d) {
  qor_device_vbm *v = d->vbm;
  if (!v) return;
  halt(v);
  // The records stay: the checkpoint keeps their slots and positions, and
  // a full rescan of the same log finds and reads them back.
  const uint64_t n = __atomic_exchange_n(&v->written, 0, __ATOMIC_RELAXED);
  if (n) kqor_info("%s: %lu validity bitmap records written\n", qor_device_get_bus_name(d), (unsigned long)n);
}

void qor_device_vbm_destroy(struct qor_device *d) {
  qor_device_vbm *v = d->vbm;
  if (!v) return;
  halt(v);
  qor_vbm_destroy(&v->vbm);
  for (uint32_t i = 0; i < QOR_VBM_CONTEXTS; i++)
    if (v->ctx[i].buf) kqor_free(v->ctx[i].buf, v->buf_bytes);
  d->vbm = nullptr;
  kqor_free(v, sizeof(*v));
}
