// MODE SENSE(6): the caching, control and logical block provisioning pages.
#include <cstring>

#include "kqor_scsi_cmd.h"
#include "kqor_scsi_emulate.h"
#include "kqor_scsi_sense.h"

namespace {

// Header and all three pages.
constexpr uint32_t kMaxAnswer = 4 + 20 + 12 + 16;

uint32_t caching(uint8_t *p) {
  p[0] = 0x08;
  p[1] = 18;
  return 20;
}

uint32_t control(uint8_t *p, uint32_t pc) {
  p[0] = 0x0A;
  p[1] = 10;
  // Page control 1 asks which fields can be changed; leaving the body zero answers that none can.
  if (pc != 1) {
    p[2] = 0x02;
    p[3] = 0x10;
    p[8] = 0xFF;
    p[9] = 0xFF;
  }
  return 12;
}

uint32_t provisioning(uint8_t *p, uint32_t pc) {
  p[0] = 0x5C;  // page 0x1C with the subpage flag
  p[1] = 0x02;
  kqor_scsi_put_be(p + 2, 12, 2);
  p[4] = pc == 1 ? 0 : 1;
  return 16;
}

}  // namespace

int kqor_scsi_emu_mode_sense6(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  uint32_t page = cdb[2] & 0x3F, pc = cdb[2] >> 6, sub = cdb[3];
  uint8_t a[kMaxAnswer] = {};
  uint32_t n = 4;
  if (page == 0x1C && sub == 0x02) {
    n += provisioning(a + n, pc);
  } else if (sub != 0) {
    // Apart from page 0x1C with subpage 2, non-zero subpages are refused. Zero length marks the
    // refusal, since a valid answer has at least the 4-byte header.
    n = 0;
  } else if (page == 0x00) {
  } else if (page == 0x08) {
    n += caching(a + n);
  } else if (page == 0x0A) {
    n += control(a + n, pc);
  } else if (page == 0x3F) {
    n += caching(a + n);
    n += control(a + n, pc);
    n += provisioning(a + n, pc);
  } else {
    n = 0;
  }
  if (!n) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_FIELD);
    return 0;
  }
  // The length byte does not count itself: all pages give 52 bytes, so 51. It is set before
  // truncation and keeps the full length when the allocation length is shorter.
  a[0] = static_cast<uint8_t>(n - 1);
  uint32_t send = cdb[4] < n ? cdb[4] : n;
  return send ? kqor_scsi_cmd_copy_out(cmd, a, send) : 0;
}
