// UNMAP: the parameter list is checked whole, then one discard per block
// descriptor is queued on the unit, each after the previous one completed.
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

constexpr uint32_t kDescOffset = 8;
constexpr uint32_t kDescLen = 16;

// Queues the next descriptor with a non-zero count: 0 when queued (the
// command stays open), 1 when none is left (or the last discard failed)
// and the command ends with `status`.
int unmap_next(kqor_scsi_cmd *cmd, int status) {
  if (status) return 1;
  while (cmd->next_desc + kDescLen <= cmd->param_end) {
    const uint8_t *d = cmd->param + cmd->next_desc;
    cmd->next_desc += kDescLen;
    uint64_t lba = kqor_scsi_get_be(d, 8);
    uint64_t count = kqor_scsi_get_be(d + 8, 4);
    if (!count) continue;
    cmd->bio.op = KQOR_SCSI_BIO_DISCARD;
    cmd->bio.flags = 0;
    cmd->bio.sector = lba;
    cmd->bio.size = count * cmd->lu->sector_size;
    cmd->bio.sgl = nullptr;
    kqor_scsi_lu_queue_cmd(cmd->lu, cmd);
    return 0;
  }
  return 1;
}

}  // namespace

int kqor_scsi_emu_unmap(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  kqor_scsi_lu *lu = cmd->lu;
  if (!enable_unmap) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_OPCODE);
    return 0;
  }
  cmd->owns_bio = 1;
  uint32_t plen = static_cast<uint32_t>(kqor_scsi_get_be(cdb + 7, 2));
  if (plen == 0) return 0;
  if (plen < kDescOffset) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_PARAM_LIST_LEN);
    return 0;
  }
  cmd->param = kqor_fault_check("scsi_unmap_param_alloc") ? nullptr : static_cast<uint8_t *>(kqor_malloc_atomic(plen));
  if (!cmd->param) return -ENOMEM;
  cmd->param_len = plen;
  memset(cmd->param, 0, plen);
  int rc = kqor_port_scsi_cmd_copy_from_sg(&cmd->port, cmd->param, plen);
  if (rc) {
    kqor_print("<3>qorerr %s: SCSI opcode %02x - qor_scsi_cmd_copy_from_sg failed (ret %d)\n",
               kqor_scsi_cmd_bus_name(cmd), cdb[0], rc);
    return rc;
  }
  uint32_t bdd = static_cast<uint32_t>(kqor_scsi_get_be(cmd->param + 2, 2));
  if (bdd == 0) return 0;
  uint32_t end = kDescOffset + bdd;
  if (end > plen) end = plen;
  cmd->param_end = end;
  for (uint32_t off = kDescOffset; off + kDescLen <= end; off += kDescLen) {
    uint64_t lba = kqor_scsi_get_be(cmd->param + off, 8);
    uint64_t count = kqor_scsi_get_be(cmd->param + off + 8, 4);
    if (!count) continue;
    if (lba + count < lba || lba + count > lu->capacity) {
      kqor_print("<6>qorinf %s:               qor-scsi: SCSI cmd #%u UNMAP [tid %u, lun %u] REJECTED because range "
                 "[%lu,%lu) is out of bounds.\n",
                 kqor_scsi_cmd_bus_name(cmd), cmd->seq, lu->port.target_id, lu->port.lun,
                 static_cast<unsigned long>(lba), static_cast<unsigned long>(lba + count));
      kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_LBA_OUT_OF_RANGE);
      return 0;
    }
  }
  cmd->next_desc = kDescOffset;
  cmd->continuation = unmap_next;
  // The first discard; none at all (every count 0) is GOOD at once.
  if (unmap_next(cmd, 0) == 0) return KQOR_SCSI_EMU_QUEUED;
  cmd->continuation = nullptr;
  return 0;
}
