// Command receipt: dispatch on the CDB, the block commands and the simple
// answers of the target emulation (see kqor_scsi_cmd.h, kqor_scsi_emulate.h).
#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_fault.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kqor_scsi_cmd.h"
#include "kqor_scsi_emulate.h"
#include "kqor_scsi_lu.h"
#include "kqor_scsi_registry.h"
#include "kqor_scsi_sense.h"

namespace {

// Takes each received command from its CDB to a handler through a table keyed by opcode. A handler
// either fills in the block request and queues the command, after which the submit thread owns it,
// or answers on the spot and lets the dispatcher count and complete it. Rejections set sense data
// and return 0, so a non-zero code other than the queued marker is an error that ends the command.
// The big-endian helpers here serve the other emulation sources as well.
struct opcode_row {
  uint32_t key;
  int (*handler)(kqor_scsi_cmd *cmd);
};

const opcode_row kOpcodes[] = {
#define KQOR_SCSI_OPCODE(key, name, handler) {key, handler},
#include "kqor_scsi_opcodes.def"
#undef KQOR_SCSI_OPCODE
};

// REPORT LUNS answers at most this many entries.
constexpr uint32_t kMaxLuns = 256;

}  // namespace

// Reads n bytes, most significant first: 12 34 gives 0x1234. n may be at most 8, beyond which the
// leading bytes are shifted out.
uint64_t kqor_scsi_get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Writes from the last byte back and drops what does not fit: 0x12345 in 2 bytes becomes 23 45.
// Callers clamp first where that matters.
void kqor_scsi_put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int kqor_scsi_cmd_rcvd(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  uint32_t key = cdb[0];
  // Opcode 0x9E is shared by several commands, told apart by the service action in byte 1; action
  // 0x10 gives key 0x109E.
  if (key == 0x9E) key |= static_cast<uint32_t>(cdb[1] & 0x1F) << 8;
  int (*handler)(kqor_scsi_cmd *) = nullptr;
  for (const opcode_row &r : kOpcodes)
    if (r.key == key) handler = r.handler;
  int rc = 0;
  if (handler)
    rc = handler(cmd);
  else
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_OPCODE);
  // The command may already have completed on another thread, so it must not be touched after
  // this.
  if (rc == KQOR_SCSI_EMU_QUEUED) return 1;
  cmd->owns_bio = 1;
  kqor_scsi_lu_count_cmd(cmd->lu, cmd->bytes_done, rc);
  kqor_scsi_cmd_complete(cmd, 0, rc, 0);
  return rc;
}

int kqor_scsi_emu_good(kqor_scsi_cmd *) { return 0; }

int kqor_scsi_emu_request_sense(kqor_scsi_cmd *cmd) {
  uint8_t s[KQOR_SCSI_FIXED_SENSE_LEN];
  uint32_t n = kqor_scsi_build_sense(s, sizeof s, 0, 0);
  uint8_t *sense = nullptr;
  uint32_t slen = 0;
  kqor_port_scsi_cmd_get_sense_buffer(&cmd->port, &sense, &slen);
  // The same sense goes out twice: as the command's data and, where the glue supplies one, in its
  // sense buffer.
  if (sense) kqor_scsi_build_sense(sense, slen, 0, 0);
  return kqor_scsi_cmd_copy_out(cmd, s, n);
}

int kqor_scsi_emu_rw(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  kqor_scsi_lu *lu = cmd->lu;
  // The low four bits give the direction across CDB sizes: 0x08, 0x28, 0x88 and 0xA8 read, while
  // 0x0A and 0x2A write.
  uint32_t op = (cdb[0] & 0x0F) == 0x08 ? KQOR_SCSI_BIO_READ : KQOR_SCSI_BIO_WRITE;
  // The top three bits give the CDB layout: 0x28 is group 1, 0xA8 is group 5, and 0x88 is group 4,
  // handled by the default case.
  uint32_t group = cdb[0] >> 5;
  uint64_t lba = 0, len = 0;
  bool fits = true;
  switch (group) {
    case 0:
      lba = static_cast<uint64_t>(cdb[1] & 0x1F) << 16 | kqor_scsi_get_be(cdb + 2, 2);
      // In the 6-byte form a zero length means 256 blocks; in the others it means no transfer.
      len = cdb[4] ? cdb[4] : 256;
      break;
    case 1:
    case 2:
      lba = kqor_scsi_get_be(cdb + 2, 4);
      len = kqor_scsi_get_be(cdb + 7, 2);
      fits = lba + len <= 0xFFFFFFFFull;
      break;
    case 5:
      lba = kqor_scsi_get_be(cdb + 2, 4);
      len = kqor_scsi_get_be(cdb + 6, 4);
      fits = lba + len <= 0xFFFFFFFFull;
      break;
    default:
      lba = kqor_scsi_get_be(cdb + 2, 8);
      len = kqor_scsi_get_be(cdb + 10, 4);
      // Catches 64-bit wraparound: the highest LBA plus 1 gives 0, which would otherwise pass the
      // capacity check.
      fits = lba + len >= lba;
      break;
  }
  // The end is exclusive: with capacity 1000, 8 blocks at 992 fit and 8 at 993 do not.
  if (!fits || lba + len > lu->capacity) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_LBA_OUT_OF_RANGE);
    return 0;
  }
  if (len == 0) return 0;
  cmd->bio.op = op;
  // In the 6-byte form this bit of byte 1 is part of the LBA, so it is not read as a flag there.
  cmd->bio.flags = group != 0 && (cdb[1] & 0x08) ? KQOR_SCSI_BIO_FUA : 0;
  cmd->bio.sector = lba;
  cmd->bio.size = len * lu->sector_size;
  kqor_scsi_lu_queue_cmd(lu, cmd);
  return KQOR_SCSI_EMU_QUEUED;
}

// SYNCHRONIZE CACHE (10) and (16): one flush of everything written before,
// made durable (the storage device turns it into an ordered barrier on a
// card whose write buffer does not survive a power cut); the range is not
// narrowed.
int kqor_scsi_emu_sync_cache(kqor_scsi_cmd *cmd) {
  cmd->bio.op = KQOR_SCSI_BIO_FLUSH;
  cmd->bio.flags = KQOR_SCSI_BIO_FUA;
  cmd->bio.sector = 0;
  cmd->bio.size = 0;
  kqor_scsi_lu_queue_cmd(cmd->lu, cmd);
  return KQOR_SCSI_EMU_QUEUED;
}

int kqor_scsi_emu_send_diagnostic(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  // Only the default self-test is supported: its bit must be set and the parameter list length
  // must be zero.
  if (!(cdb[1] & 0x04) || kqor_scsi_get_be(cdb + 3, 2) != 0) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_FIELD);
    return 0;
  }
  if (kqor_scsi_lu_self_test(cmd->lu)) kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_SELF_TEST_FAILED);
  return 0;
}

int kqor_scsi_emu_read_capacity10(kqor_scsi_cmd *cmd) {
  kqor_scsi_lu *lu = cmd->lu;
  uint8_t a[8];
  uint64_t last = lu->capacity ? lu->capacity - 1 : 0;
  // The field holds the last LBA, not the count. A larger unit reports 0xFFFFFFFF, which tells the
  // host to use READ CAPACITY (16).
  kqor_scsi_put_be(a, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
  kqor_scsi_put_be(a + 4, lu->sector_size, 4);
  return kqor_scsi_cmd_copy_out(cmd, a, sizeof a);
}

int kqor_scsi_emu_read_capacity16(kqor_scsi_cmd *cmd) {
  kqor_scsi_lu *lu = cmd->lu;
  uint8_t a[16] = {};
  kqor_scsi_put_be(a, lu->capacity ? lu->capacity - 1 : 0, 8);
  kqor_scsi_put_be(a + 8, lu->sector_size, 4);
  if (enable_unmap) a[14] = 0x80;
  uint64_t alloc = kqor_scsi_get_be(cmd->cdb + 10, 4);
  uint32_t n = alloc < sizeof a ? static_cast<uint32_t>(alloc) : static_cast<uint32_t>(sizeof a);
  return n ? kqor_scsi_cmd_copy_out(cmd, a, n) : 0;
}

int kqor_scsi_emu_report_luns(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  if (cdb[2] != 0 && cdb[2] != 2) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_FIELD);
    return 0;
  }
  uint32_t size = 8 + 8 * kMaxLuns;
  // Allocated without sleeping, because this runs inside the command entry.
  auto *a = kqor_fault_check("scsi_report_luns_alloc") ? nullptr : static_cast<uint8_t *>(kqor_malloc_atomic(size));
  if (!a) return -ENOMEM;
  memset(a, 0, size);
  uint32_t luns[kMaxLuns];
  uint32_t n = kqor_scsi_registry_luns_of_target(cmd->lu->port.target_id, luns, kMaxLuns);
  // The length counts the entries without the 8-byte header and ignores truncation: 2 units give
  // 16, in an answer of 24 bytes.
  kqor_scsi_put_be(a, 8ull * n, 4);
  // Single-level LUN format (peripheral addressing).
  for (uint32_t i = 0; i < n; i++) kqor_scsi_put_be(a + 8 + 8 * i, luns[i] & 0xFF, 2);
  uint64_t alloc = kqor_scsi_get_be(cdb + 6, 4);
  uint32_t send = 8 + 8 * n;
  if (alloc < send) send = static_cast<uint32_t>(alloc);
  int rc = send ? kqor_scsi_cmd_copy_out(cmd, a, send) : 0;
  kqor_free(a, size);
  return rc;
}
