// Atomic writes; see qor_atomic.h.
#include "kernel/core/atomic/qor_atomic.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "kernel/log/inflight/qor_inflight.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/log/write/qor_write_complete.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kqor_uaccess.h"
#include "kernel/port/shim/kscatter.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSparseSectors = 1ull << 48;
constexpr uint8_t kDataOpcode = 0x90;
constexpr uint8_t kTrimNoteOpcode = 0xA0;
constexpr uint64_t kTrimNoteAddr = 0xFFFFFFFFFF79E0ull;

// One append of the chain: a write vector, a part of one where a vector is
// longer than one append carries, or the trim note of a trim vector.
struct atomic_piece {
  uint64_t lba;
  uint32_t sectors;      // written sectors; 0 for a trim note
  uint64_t trim_count;   // trimmed sectors of a trim note
  uint32_t offset;       // of its payload in the call's buffer
  qor_write_txn txn;
  brellan_request *req;
};

// One atomic write from the chain's submission to its completion: its
// pieces, beside the log's context that holds its vectors and completion.
struct atomic_ctx {
  qor_device *device;
  qor_atomic_ioctx *io;
  qor_atomic_vec *vecs;  // io->vectors
  uint32_t count;
  atomic_piece *pieces;
  uint32_t npieces;
  uint32_t reserved;  // pieces holding a reservation
};

uint32_t sector_size(const qor_device *d) { return d->log.sector_size ? d->log.sector_size : 512; }

uint64_t capacity(const qor_device *d) {
  return (d->format.cache_format || d->format.sparse_format) ? kSparseSectors : d->format.sector_count;
}

// A completed trim vector: its sectors leave the tree (their units turn
// invalid through the tree's release) and their storage unit's usage; then
// its range leaves the in-flight table.
void unmap_trim(qor_device *d, atomic_piece *p) {
  int64_t freed = 0;
  int rc = 0;
  for (uint64_t done = 0; done < p->trim_count && rc == 0;) {
    uint64_t n = p->trim_count - done;
    if (n > QOR_MDTREE_MAX_UNMAP) n = QOR_MDTREE_MAX_UNMAP;
    int64_t change = 0;
    rc = qor_mdtree_update_range(d->md, p->lba + done, n, 0, ~0ull, &change, nullptr);
    freed -= change;
    done += n;
  }
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Atomic trim completion failed with error code %d\n", d->name, rc);
    if (!qor_log_failed(&d->log)) qor_log_fail(&d->log, QOR_LOG_FAIL_APPEND_EB_STATE, p->lba, p->trim_count);
  } else if (freed > 0 && d->write_target.vsu_account) {
    const int vrc = d->write_target.vsu_account(d->write_target.ctx, p->lba, -freed);
    if (vrc && vrc != -ENXIO)
      kqor_print(KQOR_ERR_PREFIX "%s: atomic write failed to update VSU accounting: %d\n", d->name, vrc);
  }
  qor_inflight_remove(&d->log.inflight, &p->txn.inflight);
}

// The trim note of a trim vector, as the payload of its unit: one range
// (count, first sector) whose log position is the note's own.
void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}
void build_trim_note(uint8_t *unit, uint32_t bytes, uint64_t lba, uint64_t count) {
  std::memset(unit, 0, bytes);
  put_le(unit + 2, 1, 2);       // note byte 10: one range
  put_le(unit + 8, count, 8);   // note byte 16
  put_le(unit + 16, lba, 8);    // note byte 24
}

// The completion of the whole chain, in the pipeline's worker thread: the
// vectors are recorded in order only when every request landed.
void atomic_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *c = static_cast<atomic_ctx *>(head->cb_context);
  qor_device *d = c->device;
  int status = head->chain_status;
  for (uint32_t i = 0; i < c->npieces; i++)
    if (status == 0 && c->pieces[i].req->status != 0) status = c->pieces[i].req->status;
  for (uint32_t i = 0; i < c->npieces; i++) {
    brellan_request *r = c->pieces[i].req;
    if (status != 0) {
      qor_inflight_remove(&d->log.inflight, &c->pieces[i].txn.inflight);
      continue;
    }
    if (c->pieces[i].trim_count) {
      unmap_trim(d, &c->pieces[i]);
      continue;
    }
    const int rc = qor_txn_complete_write_request(&d->write_target, &c->pieces[i].txn, brellan_addr_eb(r->addr),
                                                  brellan_addr_offset(r->addr));
    if (rc < 0)
      kqor_print(KQOR_ERR_PREFIX "%s: Atomic write completion failed with error code %d\n", d->name, rc);
  }
  if (status >= -1030 && status <= -1024) status = -EIO;
  qor_atomic_ioctx_complete(c->io, status);
}

// Copies every write vector's data into `data`, one after the other.
int gather(const atomic_ctx *c, uint8_t *data, bool user) {
  uint64_t at = 0;
  for (uint32_t i = 0; i < c->count; i++) {
    const qor_atomic_vec &v = c->vecs[i];
    if (v.flags != QOR_ATOMIC_WRITE_DATA) continue;
    const void *src = reinterpret_cast<const void *>(uintptr_t(v.buffer));
    if (user) {
      if (kqor_copy_from_user(data + at, src, v.length) != 0) return -EFAULT;
    } else {
      std::memcpy(data + at, src, v.length);
    }
    at += v.length;
  }
  return 0;
}

}  // namespace

int qor_atomic_check(const qor_device *d, const qor_atomic_vec *vecs, uint32_t count, qor_atomic_totals *t) {
  *t = {};
  if (count > QOR_ATOMIC_MAX_VECS) return -EINVAL;
  const uint32_t ss = sector_size(d);
  const uint64_t cap = capacity(d);
  for (uint32_t i = 0; i < count; i++) {
    const qor_atomic_vec &v = vecs[i];
    if (v.buffer % 8) return -EINVAL;
    if (v.length == 0 || v.length % ss) return -EINVAL;
    const uint64_t sectors = v.length / ss;
    if (v.lba > cap || sectors > cap - v.lba) return -EINVAL;
    if (v.flags == QOR_ATOMIC_WRITE_DATA) {
      if (v.length > QOR_ATOMIC_MAX_VEC_BYTES) return -EINVAL;
      t->bytes += v.length;
      t->pages += (v.buffer + v.length - 1) / kPage - v.buffer / kPage + 1;
      t->packets += sectors;
    } else if (v.flags == QOR_ATOMIC_TRIM) {
      // A trim is kept by its note in the log: without persistent trims
      // it could not be part of an all-or-nothing group.
      if (!d->format.persistent_trim) return QOR_ATOMIC_ENOTSUP;
      t->packets += 1;
      t->trims += 1;
    } else {
      return -EINVAL;
    }
  }
  if (t->pages > QOR_ATOMIC_MAX_PAGES) {
    kqor_print(KQOR_INFO_PREFIX "%s: atomic write too large, nr_pages = %lu (max %lu)\n", d->name,
               (unsigned long)t->pages, (unsigned long)QOR_ATOMIC_MAX_PAGES);
    return -EINVAL;
  }
  return 0;
}

int qor_atomic_write(qor_device *d, const void *vectors, uint32_t count, uint32_t *result, uint32_t mode) {
  if (result) *result = 0;
  if (!d->format.atomic_writes || (mode & QOR_ATOMIC_MODE_REFUSED)) return QOR_ATOMIC_ENOTSUP;
  if (count == 0) return 0;
  if (count > QOR_ATOMIC_MAX_VECS) return -EINVAL;
  if ((__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) & (1u << QOR_DEVF_READ_ONLY)) ||
      d->write_mode == QOR_WRITE_MODE_READ_ONLY)
    return -EROFS;
  if (qor_log_failed(&d->log) || !d->engine || brellan_engine_channel_bad(d->engine)) return -EIO;
  const bool user = (mode & QOR_ATOMIC_MODE_USER) != 0;

  // One of the log's contexts: the 129th write in flight waits here.
  qor_atomic_ioctx *io = qor_atomic_ioctx_get(&d->log);
  if (!io) return QOR_ATOMIC_ENOTSUP;
  auto *c = static_cast<atomic_ctx *>(kqor_vmalloc(sizeof(atomic_ctx)));
  if (!c) {
    qor_atomic_ioctx_put(&d->log, io);
    return -ENOMEM;
  }
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  c->device = d;
  c->io = io;
  c->vecs = reinterpret_cast<qor_atomic_vec *>(io->vectors);
  c->count = io->count = count;
  io->owner = c;
  static_assert(QOR_ATOMIC_MAX_VECS * sizeof(qor_atomic_vec) <= QOR_ATOMIC_IOCTX_VEC_BYTES,
                "a context holds every vector of a call");
  auto fail = [&](int err) {
    kqor_vfree(c, sizeof(atomic_ctx));
    qor_atomic_ioctx_put(&d->log, io);
    return err;
  };
  const size_t vbytes = size_t(count) * sizeof(qor_atomic_vec);
  if (user) {
    if (kqor_copy_from_user(c->vecs, vectors, vbytes) != 0) return fail(-EFAULT);
  } else {
    std::memcpy(c->vecs, vectors, vbytes);
  }
  qor_atomic_totals tot;
  int rc = qor_atomic_check(d, c->vecs, count, &tot);
  if (rc) return fail(rc);
  // A write vector longer than one append carries becomes several
  // appends; a trim vector is one note.
  const uint32_t ss = sector_size(d);
  const uint64_t max_sectors = kqor_bio_max_sectors(d) ? kqor_bio_max_sectors(d) : 1;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t sectors = c->vecs[i].length / ss;
    c->npieces += c->vecs[i].flags == QOR_ATOMIC_TRIM ? 1u : uint32_t((sectors + max_sectors - 1) / max_sectors);
  }
  const size_t pieces_bytes = sizeof(atomic_piece) * c->npieces;
  c->pieces = static_cast<atomic_piece *>(kqor_vmalloc(pieces_bytes));
  if (!c->pieces) return fail(-ENOMEM);
  std::memset(static_cast<void *>(c->pieces), 0, pieces_bytes);
  {
    // The write data first, in vector order, then one unit per trim note.
    uint32_t n = 0, offset = 0, note_at = uint32_t(tot.bytes);
    for (uint32_t i = 0; i < count; i++) {
      uint64_t lba = c->vecs[i].lba, left = c->vecs[i].length / ss;
      if (c->vecs[i].flags == QOR_ATOMIC_TRIM) {
        c->pieces[n].lba = lba;
        c->pieces[n].trim_count = left;
        c->pieces[n].offset = note_at;
        note_at += ss;
        n++;
        continue;
      }
      while (left) {
        const uint32_t take = uint32_t(left < max_sectors ? left : max_sectors);
        c->pieces[n].lba = lba;
        c->pieces[n].sectors = take;
        c->pieces[n].offset = offset;
        n++;
        lba += take;
        left -= take;
        offset += take * ss;
      }
    }
  }
  const uint64_t payload = tot.bytes + tot.trims * ss;

  // The data goes through a buffer of the driver's: the caller's memory is
  // copied, never mapped. The buffer and its list come from the log's kept
  // copy buffers (a large payload gets its own).
  qor_atomic_copybuf *buf = nullptr;
  rc = qor_atomic_copybuf_get(&d->log.atomic_pool->copybufs, d->engine->env.pdev, d->engine->env.node, payload, &buf);
  uint8_t *data = buf ? buf->data : nullptr;
  kqor_sgl *sgl = buf ? buf->sgl : nullptr;
  if (rc == 0) rc = gather(c, data, user);
  if (rc == 0) {
    for (uint32_t i = 0; i < c->npieces; i++)
      if (c->pieces[i].trim_count)
        build_trim_note(data + c->pieces[i].offset, ss, c->pieces[i].lba, c->pieces[i].trim_count);
  }
  if (rc == 0) rc = kqor_sgl_map_bytes(sgl, data, uint32_t(payload));
  if (rc == 0) {
    const int mapped = kqor_sgl_dma_map(sgl, nullptr, KQOR_SGL_DIR_TO_DEVICE);
    rc = mapped > 0 ? 0 : mapped == 0 ? -EFAULT : mapped;
    if (rc) kqor_print(KQOR_INFO_PREFIX "%s: kqor_sgl_dma_map returned 0x%x\n", d->name, rc);
  }
  if (rc) {
    qor_atomic_copybuf_put(&d->log.atomic_pool->copybufs, buf);
    kqor_vfree(c->pieces, pieces_bytes);
    return fail(rc);
  }

  for (uint32_t i = 0; i < c->npieces && rc == 0; i++) {
    atomic_piece *p = &c->pieces[i];
    // A trim note takes one unit of the log; its in-flight entry covers
    // the trimmed sectors, so no groomer copy of them is made meanwhile.
    rc = qor_log_space_reserve_request(&p->txn, &d->log, p->lba, p->trim_count ? 1u : p->sectors, 1);
    if (rc == 0) c->reserved++;
    if (rc == 0 && p->trim_count) qor_inflight_range_init(&p->txn.inflight, p->lba, p->trim_count);
  }
  brellan_request *head = nullptr;
  for (uint32_t i = 0; i < c->npieces && rc == 0; i++) {
    brellan_request *r = brellan_alloc_chained_request(d->engine, BRELLAN_ALLOC_WAIT, &head);
    if (!r) {
      rc = -ENOMEM;
      break;
    }
    c->pieces[i].req = r;
  }
  const qor_log_layout *ly = &d->log.lebs.layout;
  brellan_packet_format fmt{ly->opener_area, ly->footer_area, ss, ly->unit_size};
  for (uint32_t i = 0; i < c->npieces && rc == 0; i++) {
    atomic_piece *p = &c->pieces[i];
    brellan_request *r = p->req;
    brellan_request_init_append(r, BRELLAN_SYNC_CLASS_NONE);
    // The pipeline sets the group bit (0xA8 for a trim note) on every
    // packet but the group's last one.
    if (p->trim_count)
      brellan_request_set_packets(r, &fmt, kTrimNoteOpcode, 1, kTrimNoteAddr);
    else
      brellan_request_set_packets(r, &fmt, kDataOpcode, p->sectors, p->lba);
    r->flags |= REQ_KEEP | REQ_SPAN_CHAIN;
    if (i + 1 == c->npieces) r->flags |= REQ_EXTRA_PKT_CMD;  // the group's last packet goes without the group bit
    r->sgl = sgl;
    const uint32_t bytes = p->trim_count ? ss : p->sectors * ss;
    rc = r->own_dma_map ? kqor_sgl_dma_slice(sgl, r->own_dma_map, p->offset, bytes) : -EFAULT;
    if (rc) {
      kqor_print(KQOR_INFO_PREFIX "%s: error mapping atomic write data %d, i = %u\n", d->name, rc, i);
      break;
    }
    r->dma_map = r->own_dma_map;
  }
  if (rc == 0) {
    head->callback = atomic_done;
    head->cb_context = c;
    // The group's bytes in the log count as host activity for the
    // groomer's idle measurement.
    qor_log_agents_host_io(&d->log.agents, tot.packets * ss);
    // Entered and submitted inside the submission order, as a host write
    // is: a groomer copy of these sectors is either seen in flight or lies
    // before the group in the log (a copy after it would be the newer one
    // for a rescan: stale data over the group's writes, or over its trims).
    qor_inflight_submit_enter(&d->log.inflight);
    for (uint32_t i = 0; i < c->npieces; i++) qor_txn_inflight_enter(&c->pieces[i].txn);
    (void)brellan_submit_or_hold_request(head);  // a refused chain still completes with its error
    qor_inflight_submit_leave(&d->log.inflight);
    rc = qor_atomic_ioctx_wait(io);
    if (rc) kqor_print(KQOR_INFO_PREFIX "%s: request chain failed with %d\n", d->name, rc);
  }
  for (uint32_t i = 0; i < c->reserved; i++)
    qor_log_space_release(&d->log, c->pieces[i].txn.units, rc == 0 ? c->pieces[i].txn.units : 0);
  if (head) brellan_free_request_chain(head);
  kqor_sgl_dma_unmap(sgl);
  qor_atomic_copybuf_put(&d->log.atomic_pool->copybufs, buf);
  kqor_vfree(c->pieces, pieces_bytes);
  kqor_vfree(c, sizeof(atomic_ctx));
  qor_atomic_ioctx_put(&d->log, io);
  if (rc == 0 && result) *result = uint32_t(tot.bytes);
  if (rc == 0) {
    norwyn_spin_lock(&d->stats_lock);
    d->stats.bytes_written += tot.bytes;
    norwyn_spin_unlock(&d->stats_lock);
    qor_log_agents_host_write_done(&d->log.agents, tot.packets * ss);
  }
  return rc;
}
