// GET LBA STATUS (see kqor_scsi_lba_status.h).
#include "kqor_scsi_lba_status.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_fault.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kqor_scsi_cmd.h"
#include "kqor_scsi_emulate.h"
#include "kqor_scsi_lu.h"
#include "kqor_scsi_sense.h"

namespace {

// Serves GET LBA STATUS in two halves that share state through the command: receipt stores the
// start LBA and allocation length in gls_lba and gls_alloc, and the answering half reads them
// back. The answer takes two passes over the backend's ranges with one callback. The first pass
// has no buffer and only counts descriptors, which sizes the allocation; the second fills it.
constexpr uint32_t kHeader = 8;
constexpr uint32_t kDesc = 16;
constexpr uint64_t kMaxBlocksPerDesc = 0xFFFFFFFFull;

struct walk {
  uint64_t ranges;   // descriptors counted
  uint8_t *buf;      // NULL while counting
  uint32_t size;
  uint32_t used;
  int thin;
};

int on_range(void *arg, uint64_t lba, uint64_t blocks, int mapped) {
  auto *w = static_cast<walk *>(arg);
  // A range of 0x100000001 blocks gives two descriptors: 0xFFFFFFFF blocks, then the remaining 2.
  while (blocks) {
    uint64_t n = blocks < kMaxBlocksPerDesc ? blocks : kMaxBlocksPerDesc;
    if (!w->buf) {
      w->ranges++;
    } else {
      // Only whole descriptors are written. With size 30 the first ends at 24, and the second
      // would need 40, so the walk stops here.
      if (w->used + kDesc > w->size) return -ENOSPC;
      uint8_t *d = w->buf + w->used;
      kqor_scsi_put_be(d, lba, 8);
      kqor_scsi_put_be(d + 8, n, 4);
      d[12] = mapped ? 0 : (w->thin ? 1 : 2);
      w->used += kDesc;
    }
    lba += n;
    blocks -= n;
  }
  return 0;
}

}  // namespace

int kqor_scsi_emu_get_lba_status(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  kqor_scsi_lu *lu = cmd->lu;
  if (!enable_unmap) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_OPCODE);
    return 0;
  }
  uint64_t lba = kqor_scsi_get_be(cdb + 2, 8);
  if (lba >= lu->capacity) {
    kqor_print("<6>qorinf %s:               qor-scsi: SCSI cmd #%u GET LBA STATUS [tid %u, lun %u] REJECTED because "
               "LBA [%lu] is out of bounds.\n",
               kqor_scsi_cmd_bus_name(cmd), cmd->seq, lu->port.target_id, lu->port.lun,
               static_cast<unsigned long>(lba));
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_LBA_OUT_OF_RANGE);
    return 0;
  }
  uint32_t alloc = static_cast<uint32_t>(kqor_scsi_get_be(cdb + 10, 4));
  if (alloc == 0) return 0;
  // Both fields must be set before queueing, since the submit thread may pick the command up at
  // once.
  cmd->gls_lba = lba;
  cmd->gls_alloc = alloc;
  cmd->bio.op = KQOR_SCSI_BIO_LBA_STATUS;
  cmd->bio.sector = lba;
  cmd->bio.size = 0;
  kqor_scsi_lu_queue_cmd(lu, cmd);
  return KQOR_SCSI_EMU_QUEUED;
}

int kqor_scsi_lba_status_answer(kqor_scsi_cmd *cmd) {
  kqor_scsi_lu *lu = cmd->lu;
  // At least 1, because receipt rejected any LBA at or past the capacity.
  uint64_t count = lu->capacity - cmd->gls_lba;
  walk w{};
  w.thin = lu->thin ? 1 : 0;
  int rc = lu->ops->enumerate(lu->dev, cmd->gls_lba, count, on_range, &w);
  if (rc) return rc;
  // Never more than the walk can fill, nor than the allocation length.
  uint64_t need = kHeader + kDesc * w.ranges;
  uint32_t size = need < cmd->gls_alloc ? static_cast<uint32_t>(need) : cmd->gls_alloc;
  // The length field is written whatever the allocation length, so even a 4-byte request gets a
  // full header to write into.
  uint32_t bsize = size < kHeader ? kHeader : size;
  auto *buf = kqor_fault_check("scsi_lba_status_alloc") ? nullptr : static_cast<uint8_t *>(kqor_malloc(bsize));
  if (!buf) return -ENOMEM;
  memset(buf, 0, bsize);
  uint64_t counted = w.ranges;
  w.buf = buf;
  w.size = size;
  w.used = kHeader;
  // The thin reading of an unmapped range applies once a descriptor fits.
  w.thin = lu->thin && size >= kHeader + kDesc ? 1 : 0;
  rc = lu->ops->enumerate(lu->dev, cmd->gls_lba, count, on_range, &w);
  // -ENOSPC only means the buffer is full; the truncated answer is still sent.
  if (rc && rc != -ENOSPC) {
    kqor_free(buf, bsize);
    return rc;
  }
  // The length excludes its own 4 bytes and is not cut to the allocation length: 3 ranges give 3 *
  // 16 + 4 = 52, whatever was sent.
  uint64_t plen = kDesc * counted + 4;
  kqor_scsi_put_be(buf, plen > 0xFFFFFFFFull ? 0xFFFFFFFFull : plen, 4);
  uint32_t send = w.used < size ? w.used : size;
  rc = kqor_scsi_cmd_copy_out(cmd, buf, send);
  kqor_free(buf, bsize);
  return rc;
}
