// The storage device's SCSI unit and its block backend; see qor_device_scsi.h.
#include "kernel/core/device/qor_device_scsi.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/device/qor_device_agents.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/scsi/kqor_scsi_iface.h"
#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kscatter.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// How long a write waits at most for the groomer to make room for it.
constexpr uint64_t kRoomWaitUs = 30000000;

// One SCSI request cut into block requests. The pieces' data travels
// through buffers of their own: the request's scatter list holds the
// mid-layer's bus addresses, which a block request's list would release
// when it is unmapped.
struct scsi_split {
  qor_device *d;
  kqor_scsi_bio *sbio;
  uint32_t left;     // pieces not yet ended (atomic)
  int32_t status;    // first error of a piece (atomic, 0 until then)
};

struct scsi_piece {
  scsi_split *split;
  uint64_t offset;   // bytes into the request's data
  uint32_t length;
  uint8_t *buffer;
};

// Copies between the request's scatter list (from byte `offset` on) and a
// buffer: `to_list` for reads. 0, or -EFAULT when a piece has no memory
// behind its bus address or the list is short.
int copy_list(kqor_sgl *list, uint64_t offset, uint8_t *buf, uint32_t length, bool to_list) {
  for (uint32_t i = 0; i < list->num_vecs && length; i++) {
    const kqor_sgl_vec *v = &list->vecs[i];
    if (offset >= v->length) {
      offset -= v->length;
      continue;
    }
    const uint32_t n = uint32_t(v->length - offset) < length ? uint32_t(v->length - offset) : length;
    auto *p = static_cast<uint8_t *>(kqor_dma_bus_to_virt(list->pdev, v->bus_address + offset, n));
    if (!p) return -EFAULT;
    if (to_list) std::memcpy(p, buf, n);
    else std::memcpy(buf, p, n);
    buf += n;
    length -= n;
    offset = 0;
  }
  return length ? -EFAULT : 0;
}

void split_end_one(scsi_split *s, int status) {
  if (status) {
    int32_t expected = 0;
    __atomic_compare_exchange_n(&s->status, &expected, status, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  if (__atomic_sub_fetch(&s->left, 1u, __ATOMIC_ACQ_REL) != 0) return;
  kqor_scsi_bio *sbio = s->sbio;
  const int rc = __atomic_load_n(&s->status, __ATOMIC_ACQUIRE);
  kqor_vfree(s, sizeof *s);
  sbio->done(sbio, rc ? 0 : sbio->size, rc);
}

// Whether the no-room message was printed (once per module load).
uint32_t g_no_room_told;

void piece_done(kqor_bio *bio, uint64_t, int status) {
  auto *p = reinterpret_cast<scsi_piece *>(bio->done_arg);
  scsi_split *s = p->split;
  if (status == -ENOSPC && !__atomic_exchange_n(&g_no_room_told, 1u, __ATOMIC_ACQ_REL))
    kqor_err("%s: write refused: no free erase block in the log and nothing reclaims one\n", s->d->name);
  if (p->buffer) {
    kqor_sgl_reset(bio->sgl);
    if (status == 0 && s->sbio->op == KQOR_SCSI_BIO_READ)
      status = copy_list(s->sbio->sgl, p->offset, p->buffer, p->length, true);
    kqor_vfree(p->buffer, p->length);
  }
  kqor_vfree(p, sizeof *p);
  split_end_one(s, status);
}

uint8_t bio_command(uint32_t op) {
  switch (op) {
    case KQOR_SCSI_BIO_READ: return KQOR_BIO_READ;
    case KQOR_SCSI_BIO_WRITE: return KQOR_BIO_WRITE;
    case KQOR_SCSI_BIO_DISCARD: return KQOR_BIO_DISCARD;
    case KQOR_SCSI_BIO_FLUSH: return KQOR_BIO_FLUSH;
    default: return 0;
  }
}

// Starts one piece: a block request over [offset, offset + length) of the
// SCSI request. Whatever happens, the piece ends through piece_done.
void start_piece(scsi_split *s, uint8_t command, uint64_t offset, uint64_t length) {
  qor_device *d = s->d;
  kqor_scsi_bio *sbio = s->sbio;
  const uint32_t ss = d->format.sector_size ? d->format.sector_size : 512;
  auto *p = static_cast<scsi_piece *>(kqor_vmalloc(sizeof(scsi_piece)));
  if (!p) {
    split_end_one(s, -ENOMEM);
    return;
  }
  std::memset(p, 0, sizeof *p);
  p->split = s;
  p->offset = offset;
  p->length = uint32_t(length);
  kqor_bio *bio = kqor_bio_alloc(d);
  if (!bio) {
    kqor_vfree(p, sizeof *p);
    split_end_one(s, -ENOMEM);
    return;
  }
  bio->command = command;
  bio->flags = (sbio->flags & KQOR_SCSI_BIO_FUA) ? KQOR_BIO_FUA : 0;
  // A write finds room in the log or fails with -ENOSPC; its reservation
  // never waits itself, which could hold the unit's submit thread (and
  // every later command) for good once nothing reclaims. While the groomer
  // can make room, the write waits for it first (bounded): a host that
  // writes faster than the groomer reclaims is slowed to its pace instead
  // of seeing its writes fail.
  if (command == KQOR_BIO_WRITE) {
    bio->flags |= KQOR_BIO_NOWAIT;
    (void)qor_device_agents_wait_room(d, length / ss, kRoomWaitUs);
  }
  bio->sector = sbio->sector + offset / ss;
  bio->offset = bio->sector * ss;
  bio->size = length;
  bio->submit_time = sbio->submit_us;
  bio->done = piece_done;
  bio->done_arg = reinterpret_cast<uint64_t>(p);
  if (command == KQOR_BIO_READ || command == KQOR_BIO_WRITE) {
    p->buffer = static_cast<uint8_t *>(kqor_vmalloc(p->length));
    int rc = p->buffer ? 0 : -ENOMEM;
    if (!rc && command == KQOR_BIO_WRITE) rc = copy_list(sbio->sgl, offset, p->buffer, p->length, false);
    if (!rc) rc = kqor_sgl_map_bytes(bio->sgl, p->buffer, p->length);
    if (!rc) {
      rc = kqor_sgl_dma_map(bio->sgl, bio->dma_map,
                            command == KQOR_BIO_READ ? KQOR_SGL_DIR_FROM_DEVICE : KQOR_SGL_DIR_TO_DEVICE);
      rc = rc > 0 ? 0 : (rc == 0 ? -EFAULT : rc);
    }
    if (rc) {
      kqor_bio_complete(bio, 0, rc);  // piece_done frees the buffer and ends the piece
      return;
    }
  }
  // Every outcome completes the bio once, through piece_done.
  (void)kqor_bio_submit(bio);
}

int backend_submit(void *dev, kqor_scsi_bio *sbio) {
  auto *d = static_cast<qor_device *>(dev);
  const uint8_t command = bio_command(sbio->op);
  if (!command) return -EINVAL;
  if (qor_state_value(&d->state) != QOR_DEV_RUNNING) return -ENXIO;
  const uint32_t ss = d->format.sector_size ? d->format.sector_size : 512;
  if (sbio->size % ss) return -EINVAL;
  const uint64_t sectors = sbio->size / ss;
  const uint64_t user = qor_device_user_sectors(d);
  if (command != KQOR_BIO_FLUSH && (sbio->sector > user || sectors > user - sbio->sector)) return -EINVAL;
  if ((command == KQOR_BIO_READ || command == KQOR_BIO_WRITE) && sbio->size && !sbio->sgl) return -EINVAL;

  // Reads and writes go in pieces one block request carries; a zero-size
  // request, a discard or a flush is one piece.
  uint64_t piece = sbio->size;
  if (command == KQOR_BIO_READ || command == KQOR_BIO_WRITE) {
    uint64_t max = kqor_bio_max_sectors(d);
    const uint64_t rmax = kqor_bio_read_max_sectors(d);
    if (rmax && rmax < max) max = rmax;
    if (max == 0) max = 1;
    if (piece > max * ss) piece = max * ss;
  }
  const uint64_t count = piece ? (sbio->size + piece - 1) / piece : 1;
  auto *s = static_cast<scsi_split *>(kqor_vmalloc(sizeof(scsi_split)));
  if (!s) return -ENOMEM;
  s->d = d;
  s->sbio = sbio;
  s->status = 0;
  // One extra count held while the pieces start, so the request cannot end
  // before the last piece was started.
  s->left = uint32_t(count) + 1;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t off = i * piece;
    const uint64_t len = sbio->size - off < piece ? sbio->size - off : piece;
    start_piece(s, command, off, len);
  }
  split_end_one(s, 0);
  return 0;
}

struct enum_walk {
  kqor_scsi_range_fn fn;
  void *arg;
};

int on_data(uint64_t base, uint64_t length, void *ctx, uint64_t, qor_lrbtree_extent *) {
  auto *w = static_cast<enum_walk *>(ctx);
  const int rc = w->fn(w->arg, base, length, 1);
  return rc ? (rc > 0 ? -rc : rc) : 0;
}

int on_empty(uint64_t base, uint64_t length, void *ctx) {
  auto *w = static_cast<enum_walk *>(ctx);
  const int rc = w->fn(w->arg, base, length, 0);
  return rc ? (rc > 0 ? -rc : rc) : 0;
}

struct stop_walk {
  kqor_scsi_range_fn fn;
  void *arg;
  int stopped;  // the callback's own answer that ended the walk
};

int stop_data(void *ctx, uint64_t lba, uint64_t blocks, int mapped) {
  auto *w = static_cast<stop_walk *>(ctx);
  const int rc = w->fn(w->arg, lba, blocks, mapped);
  if (rc) w->stopped = rc;
  return rc;
}

int backend_enumerate(void *dev, uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg) {
  auto *d = static_cast<qor_device *>(dev);
  if (!d->md) return -ENXIO;
  if (count == 0) return 0;
  // The callback's own non-zero answer is the walk's result, whatever the
  // tree's walk makes of it.
  stop_walk sw{fn, arg, 0};
  enum_walk w{stop_data, &sw};
  static const qor_mdtree_enum_ops ops = {on_data, on_empty, nullptr};
  const int rc = qor_mdtree_enumerate(d->md, lba, count, &ops, &w, 0);
  if (sw.stopped) return sw.stopped;
  return rc;
}

int backend_self_test(void *dev) {
  auto *d = static_cast<qor_device *>(dev);
  if (!d || !d->pipeline || !d->pipeline->dev) return -ENODEV;
  if (qor_state_value(&d->pipeline->channel_state) == NORWYN_CHANNEL_BAD) return -EIO;
  if (d->engine && brellan_engine_channel_bad(d->engine)) return -EIO;
  if (d->pipeline->dev->flags) return -EIO;  // minimal mode
  return 0;
}

void unit_quiescing(void *dev) { kqor_set_dev_state_quiescing(static_cast<qor_device *>(dev)); }

void fill_info(qor_device *d, kqor_scsi_attach_info *info) {
  norwyn_nand_device *nd = d->pipeline->dev;
  std::memset(info, 0, sizeof *info);
  info->nand_index = d->index;
  info->nand_name = qor_device_get_bus_name(d);
  info->serial = nd ? nd->serial_text : "";
  info->sector_size = d->format.sector_size;
  info->formatted_sectors = d->format.sector_count;
  info->cache_format = d->format.cache_format;
  info->sparse_format = d->format.sparse_format;
  std::memcpy(info->volume_id, d->format.volume_id, sizeof info->volume_id);
  info->pdev = nd ? nd->pci_dev : nullptr;
  info->dev = d;
  info->ops = &qor_device_scsi_ops;
  info->quiescing = unit_quiescing;
  info->lu = d->lu;
}

}  // namespace

const kqor_scsi_backend_ops qor_device_scsi_ops = {backend_submit, backend_enumerate, backend_self_test};

int qor_device_expose(qor_device *d) {
  kqor_scsi_attach_info info;
  fill_info(d, &info);
  info.lu = nullptr;
  const int rc = kqor_scsi_attach_device(&info);
  if (rc) {
    kqor_err("%s: unable to create the SCSI unit (%d)\n", qor_device_get_bus_name(d), rc);
    return rc;
  }
  d->lu = info.lu;
  kqor_set_dev_state_running(d);
  kqor_set_bit(QOR_DEVF_LU_EXISTS, &d->flags);
  return 0;
}

void qor_device_unexpose(qor_device *d) {
  if (!d->lu) return;
  kqor_scsi_attach_info info;
  fill_info(d, &info);
  kqor_scsi_detach_device(&info);
  d->lu = nullptr;
}
