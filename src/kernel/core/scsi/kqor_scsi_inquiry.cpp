// INQUIRY: standard data and the vital product data pages.
#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kqor_scsi_cmd.h"
#include "kqor_scsi_emulate.h"
#include "kqor_scsi_lu.h"
#include "kqor_scsi_sense.h"

namespace {

// Largest page: the unit serial number (4 + 131 characters).
constexpr uint32_t kMaxAnswer = 4 + 131 + 1;
constexpr uint32_t kMaxSerial = 131;

void put_text(uint8_t *p, const char *s, uint32_t width) {
  memset(p, ' ', width);
  size_t n = strlen(s);
  memcpy(p, s, n < width ? n : width);
}

uint32_t standard(uint8_t *a) {
  a[0] = 0x00;  // direct-access device
  a[1] = 0x00;
  a[2] = 0x05;  // version
  a[3] = 0x00;  // response data format as the platform expects it
  a[4] = 31;    // additional length
  a[7] = 0x02;  // command queuing
  put_text(a + 8, "NORWYN", 8);
  put_text(a + 16, "BRELLAN", 16);
  put_text(a + 32, "v1.0", 4);
  return 36;
}

// Answers the page's total length, or 0 for a page not offered.
uint32_t vpd_page(const kqor_scsi_lu *lu, uint8_t page, uint8_t *a) {
  uint32_t total = 0;
  a[1] = page;
  switch (page) {
    case 0x00: {
      const uint8_t pages[] = {0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2};
      uint32_t n = enable_unmap ? 7 : 6;
      memcpy(a + 4, pages, n);
      total = 4 + n;
      break;
    }
    case 0x80: {
      char serial[kMaxSerial + 1];
      snprintf(serial, sizeof serial, "%s", lu->serial);
      uint32_t n = static_cast<uint32_t>(strlen(serial));
      memcpy(a + 4, serial, n);
      total = 4 + n;
      break;
    }
    case 0x83:
      a[4] = 0x01;  // binary
      a[5] = 0x02;  // logical unit, EUI-64 based
      a[6] = 0x00;
      a[7] = 16;
      memcpy(a + 8, lu->identifier, 16);
      kqor_scsi_put_be(a + 8 + 8, KQOR_SCSI_IEEE_COMPANY_ID, 3);
      total = 24;
      break;
    case 0x86:
      a[5] = 0x01;  // simple queuing
      total = 64;
      break;
    case 0xB0:
      if (enable_unmap) {
        memset(a + 20, 0xFF, 4);  // maximum unmap LBA count
        memset(a + 24, 0xFF, 4);  // maximum unmap block descriptor count
      }
      total = 64;
      break;
    case 0xB1:
      kqor_scsi_put_be(a + 4, 0x0001, 2);  // non-rotating medium
      total = 64;
      break;
    case 0xB2:
      if (!enable_unmap) return 0;
      a[4] = 0x00;
      a[5] = lu->thin ? 0x80 : 0x82;
      a[6] = lu->thin ? 0x01 : 0x00;
      a[7] = 0x00;
      total = 8;
      break;
    default:
      return 0;
  }
  a[3] = static_cast<uint8_t>(total - 4);
  return total;
}

}  // namespace

int kqor_scsi_emu_inquiry(kqor_scsi_cmd *cmd) {
  const uint8_t *cdb = cmd->cdb;
  uint8_t a[kMaxAnswer] = {};
  uint32_t total = cdb[1] ? vpd_page(cmd->lu, cdb[2], a) : standard(a);
  if (!total) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_INVALID_FIELD);
    return 0;
  }
  kqor_port_scsi_cmd_tweak_inq_response(&cmd->port, a, total);
  uint32_t alloc = static_cast<uint32_t>(kqor_scsi_get_be(cdb + 3, 2));
  uint32_t n = alloc < total ? alloc : total;
  return n ? kqor_scsi_cmd_copy_out(cmd, a, n) : 0;
}
