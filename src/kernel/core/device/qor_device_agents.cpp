// The device's side of the log's agents; see qor_device_agents.h.
#include "kernel/core/device/qor_device_agents.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/agents/defrag/qor_defrag.h"
#include "kernel/agents/destager/qor_destager_thread.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/selector/qor_groom_selector.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/groomer/qor_groomer_thread.h"
#include "kernel/agents/loginfo/qor_log_info_nodes.h"
#include "kernel/core/vsu/qor_vsu_info.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_reclaim.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_ambryl.h"
#include "kernel/core/device/qor_device_append.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/device/qor_device_scan.h"
#include "kernel/core/device/qor_device_vbm.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kscatter.h"

struct qor_device_agents {
  struct qor_device *d;
  struct qor_gc *gc;
  struct qor_reclaim reclaim;
  struct qor_groomer_io io;
  struct qor_destager_ops ditch;  // the groomer's ditch mode (cache format)
  struct qor_defrag *defrag;  // read defragmentation: absent (inactive)
  struct qor_destager *destager;    // cache-format logs only
  uint32_t claiming;                // the gc's calls between loading the destager and leaving it
  struct qor_scan_ctx *scan;        // the scanner's read services
  struct qor_log_info_nodes *nodes; // the log's information nodes
};

namespace {

// An ordered barrier through the block front end, waited for: everything
// appended before it is on the media when it completes.
int groomer_flush(void *ctx) { return qor_device_flush_sync(static_cast<qor_device *>(ctx)); }

// The reclaim's pipeline services over the device's pipeline (the log's
// channel names the device's log pipe, card management works on the
// pipeline).
qor_device *device_of_pipe(void *pipe) {
  return reinterpret_cast<qor_device *>(static_cast<uint8_t *>(pipe) - offsetof(qor_device, lpipe));
}
brellan_pipeline *pipeline_of(void *pipe) { return device_of_pipe(pipe)->pipeline; }

// Fills the reclaim slots of the device's channel table that are empty.
void fill_reclaim_slots(qor_device *d) { brellan_reclaim_fill_ops_via<pipeline_of>(&d->pipe_ops); }

void request_counters(void *ctx, uint64_t out[8]) {
  qor_device *d = static_cast<qor_device *>(ctx);
  norwyn_spin_lock(&d->stats_lock);
  out[0] = d->stats.reads_issued;
  out[1] = d->stats.reads_in_flight;
  out[2] = d->stats.bytes_read;
  out[6] = d->stats.bytes_written;
  norwyn_spin_unlock(&d->stats_lock);
}

void publish_nodes(qor_device_agents *a) {
  qor_device *d = a->d;
  qor_log_info_source src{};
  src.device_name = d->name;
  src.data_device = d->pipeline && d->pipeline->dev ? d->pipeline->dev->dev_name : "";
  src.log = &d->log;
  src.gc = a->gc;
  src.md = d->md;
  src.vbm = qor_device_vbm_of(d);
  src.discard_count = &d->stats.discards_issued;
  src.discard_sectors = &d->stats.sectors_discarded;
  src.ctx = d;
  src.request_counters = request_counters;
  // The nodes are information only: an attach goes on without them.
  if (qor_log_info_setup(&src, &a->nodes) != 0) {
    a->nodes = nullptr;
    return;
  }
  if (d->vsus) (void)qor_vsu_info_create(d->vsus, qor_log_info_device_dir(a->nodes));
}

qor_device_agents *of(void *ctx) { return static_cast<qor_device_agents *>(ctx); }

int ops_write_mode(void *ctx, int *reason) {
  qor_device *d = of(ctx)->d;
  *reason = int(d->write_mode_reason);
  return int(d->write_mode);
}

int ops_set_reduced_write(void *ctx, int reduced, int reason) {
  return qor_device_set_write_mode(of(ctx)->d, reduced ? QOR_WRITE_MODE_REDUCED : QOR_WRITE_MODE_NORMAL,
                                   uint32_t(reduced ? reason : 0));
}

uint32_t ops_cached_md_blocks(void *ctx) { return of(ctx)->d->log.mblk.count; }

int ops_start_groomer(void *ctx, qor_gc *gc) { return qor_groomer_start(gc, 0, &of(ctx)->io, qor_groomer_thread); }
void ops_stop_groomer(void *, qor_gc *gc) { qor_groomer_stop(gc, 0); }
int ops_start_selector(void *, qor_gc *gc) { return qor_groom_selector_start(gc); }
void ops_stop_selector(void *, qor_gc *gc) { qor_groom_selector_stop(gc); }
void ops_wake_selector(void *ctx) {
  qor_gc *gc = of(ctx)->gc;
  if (gc) qor_groom_selector_wake(gc);
}
uint16_t ops_destager_eb(void *ctx) {
  qor_device_agents *a = of(ctx);
  __atomic_add_fetch(&a->claiming, 1u, __ATOMIC_ACQ_REL);
  qor_destager *ds = __atomic_load_n(&a->destager, __ATOMIC_ACQUIRE);
  const uint16_t eb = ds ? __atomic_load_n(&ds->leb, __ATOMIC_RELAXED) : uint16_t(QOR_LEB_NONE);
  __atomic_sub_fetch(&a->claiming, 1u, __ATOMIC_ACQ_REL);
  return eb;
}
int ops_destager_claim(void *ctx, uint16_t leb, int wait) {
  qor_device_agents *a = of(ctx);
  __atomic_add_fetch(&a->claiming, 1u, __ATOMIC_ACQ_REL);
  qor_destager *ds = __atomic_load_n(&a->destager, __ATOMIC_ACQUIRE);
  const int rc = ds ? qor_destager_claim_leb(ds, leb, wait) : 1;
  __atomic_sub_fetch(&a->claiming, 1u, __ATOMIC_ACQ_REL);
  return rc;
}
void ops_wake_scanner(void *ctx) {
  qor_gc *gc = of(ctx)->gc;
  if (gc) qor_scanner_wake(gc);
}

}  // namespace

int qor_device_agents_start(struct qor_device *d) {
  if (d->agents) return -EBUSY;
  auto *a = static_cast<qor_device_agents *>(kqor_malloc(sizeof(qor_device_agents)));
  if (!a) return -ENOMEM;
  std::memset(a, 0, sizeof(*a));
  a->d = d;
  fill_reclaim_slots(d);
  qor_reclaim_init(&a->reclaim, &d->log, qor_device_vbm_of(d));
  a->io.ctx = d;
  a->io.md = d->md;
  a->io.reclaim = &a->reclaim;
  // The groomer's copies are appended as host writes of the same sectors
  // would be (their payload gathered from the groomer's slots), submitted (or cancelled) after its last check: host writes
  // and copies share the engine's ordered queue, so they reach the log in
  // the order of submission.
  a->io.append_prepare = qor_device_append_prepare;
  // Copies map their slots' sectors straight into the request.
  a->io.append_prepare_segments = qor_device_append_prepare_segments;
  a->io.append_submit = qor_device_append_submit;
  a->io.append_cancel = qor_device_append_cancel;
  a->io.flush = groomer_flush;
  // On a cache-format log the groomer drops clean data of a full storage
  // unit in ditch mode, through the same services as the destager.
  if (d->format.cache_format) {
    qor_device_ambryl_destager_ops(d, &a->ditch);
    a->io.ditch = &a->ditch;
  }
  qor_gc_ops ops{};
  ops.ctx = a;
  ops.write_mode = ops_write_mode;
  ops.set_reduced_write = ops_set_reduced_write;
  ops.cached_md_blocks = ops_cached_md_blocks;
  ops.start_groomer = ops_start_groomer;
  ops.stop_groomer = ops_stop_groomer;
  ops.start_selector = ops_start_selector;
  ops.stop_selector = ops_stop_selector;
  ops.wake_selector = ops_wake_selector;
  ops.wake_scanner = ops_wake_scanner;
  ops.destager_eb = ops_destager_eb;
  ops.destager_claim = ops_destager_claim;
  int rc = qor_gc_alloc(&d->log, &ops, &a->gc);
  if (rc == 0) rc = qor_gc_init(a->gc, d->attach_flags);
  if (rc == 0) rc = qor_defrag_init(&d->log, &a->defrag);
  if (rc == 0) rc = qor_device_scan_start(d, a->gc, &a->scan);
  if (rc == 0) rc = qor_gc_start(a->gc);
  if (rc == 0) rc = qor_defrag_attach_check(&d->log, a->defrag);
  // A cache-format log's destager (its reads over the log's channel, the
  // dirty bits in the packet-state map).
  if (rc == 0 && d->format.cache_format) {
    qor_destager_ops dops{};
    qor_device_ambryl_destager_ops(d, &dops);
    qor_destager *ds = nullptr;
    rc = qor_destager_start(&d->log, &dops, d->name, &ds);
    __atomic_store_n(&a->destager, ds, __ATOMIC_RELEASE);
  }
  if (rc) {
    if (a->destager) (void)qor_destager_stop(a->destager, QOR_DSTG_STOP_LIMIT_US);
    a->destager = nullptr;
    qor_defrag_destroy(&a->defrag);
    qor_device_scan_stop(a->gc, &a->scan);
    if (a->gc) {
      qor_gc_halt(a->gc);
      qor_gc_free(&a->gc);
    }
    kqor_free(a, sizeof(*a));
    return rc < 0 ? rc : -EINVAL;
  }
  d->agents = a;
  publish_nodes(a);
  return 0;
}

void qor_device_agents_stop(struct qor_device *d) {
  qor_device_agents *a = d->agents;
  if (!a) return;
  if (d->vsus) qor_vsu_info_remove(d->vsus);
  qor_log_info_teardown(&a->nodes);
  // The destager goes before the groomer that may wait on its claims (a
  // stopping destager lets every claim through).
  qor_destager *ds = __atomic_exchange_n(&a->destager, static_cast<qor_destager *>(nullptr), __ATOMIC_ACQ_REL);
  if (ds) {
    // A claim that took the destager before the exchange leaves it at
    // once once it is told to stop; only then is it freed.
    qor_destager_cancel_claims(ds);
    while (__atomic_load_n(&a->claiming, __ATOMIC_ACQUIRE)) kqor_msleep(1);
    (void)qor_destager_stop(ds, QOR_DSTG_STOP_LIMIT_US);
  }
  qor_device_scan_stop(a->gc, &a->scan);
  qor_gc_halt(a->gc);
  qor_defrag_destroy(&a->defrag);
  qor_gc_free(&a->gc);
  d->agents = nullptr;
  kqor_free(a, sizeof(*a));
}

struct qor_destager *qor_device_agents_destager(struct qor_device *d) {
  qor_device_agents *a = d ? __atomic_load_n(&d->agents, __ATOMIC_ACQUIRE) : nullptr;
  return a ? __atomic_load_n(&a->destager, __ATOMIC_ACQUIRE) : nullptr;
}

int qor_device_agents_wait_room(struct qor_device *d, uint64_t units, uint64_t limit_us) {
  qor_log *log = &d->log;
  const uint64_t since = norwyn_getmicrotime();
  for (;;) {
    // The reservation itself answers whether the write fits: taken without
    // waiting and given straight back (the write reserves again).
    if (qor_log_space_reserve(log, units, 0) == 0) {
      qor_log_space_release(log, units, 0);
      return 1;
    }
    qor_device_agents *a = d->agents;
    qor_gc *gc = a ? a->gc : nullptr;
    if (!gc || !__atomic_load_n(&gc->enabled, __ATOMIC_ACQUIRE) || __atomic_load_n(&gc->paused, __ATOMIC_ACQUIRE) ||
        qor_log_state_of(log) != QOR_LOG_RUNNING || norwyn_getmicrotime() - since >= limit_us)
      return 0;
    qor_gc_kick(gc);
    qor_write_account *acc = log->account;
    if (!acc) return 0;
    norwyn_spin_lock(&acc->lock);
    norwyn_condvar_timedwait(&log->leb_avail, &acc->lock, QOR_LOG_SPACE_WAIT_US);
    norwyn_spin_unlock(&acc->lock);
  }
}
