// Fixed-format sense data (see kqor_scsi_sense.h).
#include "kqor_scsi_sense.h"

#include <cstring>

namespace {

// Looks up the key and ASC/ASCQ of a sense condition in a constant table and packs such a pair
// into fixed-format sense bytes.
struct sense_row {
  uint32_t key;
  uint32_t asc_ascq;
};

// The enumeration expands the same .def, so a condition's value is its row index here.
const sense_row kRows[] = {
#define KQOR_SCSI_SENSE(name, key, ascq) {key, ascq},
#include "kqor_scsi_sense.def"
#undef KQOR_SCSI_SENSE
};

}  // namespace

uint32_t kqor_scsi_sense_key(kqor_scsi_sense_cond c) { return c < KQOR_SCSI_SENSE_COUNT ? kRows[c].key : 0; }

uint32_t kqor_scsi_sense_asc_ascq(kqor_scsi_sense_cond c) {
  return c < KQOR_SCSI_SENSE_COUNT ? kRows[c].asc_ascq : 0;
}

uint32_t kqor_scsi_build_sense(uint8_t *buf, uint32_t len, uint32_t key, uint32_t asc_ascq) {
  uint8_t s[KQOR_SCSI_FIXED_SENSE_LEN] = {};
  s[0] = 0x70;
  s[2] = static_cast<uint8_t>(key & 0x0F);
  s[7] = 10;
  // For example 0x2100 puts 0x21 here and 0x00 in byte 13.
  s[12] = static_cast<uint8_t>(asc_ascq >> 8);
  s[13] = static_cast<uint8_t>(asc_ascq);
  uint32_t n = len < sizeof s ? len : static_cast<uint32_t>(sizeof s);
  if (buf && n) memcpy(buf, s, n);
  return buf ? n : 0;
}
