// Fixed-format sense data and the sense conditions of the target emulation.
//
// Offers the conditions of kqor_scsi_sense.def as an enumeration with their
// key and ASC/ASCQ, and the builder of fixed-format sense data: 18 bytes
// (0x70, key in byte 2, additional length 10 in byte 7, ASC and ASCQ in
// bytes 12 and 13, all else 0), cut to the buffer's length.
#pragma once

#include <cstdint>

enum kqor_scsi_sense_cond {
#define KQOR_SCSI_SENSE(name, key, ascq) KQOR_SCSI_SENSE_##name,
#include "kqor_scsi_sense.def"
#undef KQOR_SCSI_SENSE
  KQOR_SCSI_SENSE_COUNT
};

#define KQOR_SCSI_FIXED_SENSE_LEN 18u

// Key and ASC/ASCQ (ASC in the high byte) of a condition.
uint32_t kqor_scsi_sense_key(kqor_scsi_sense_cond c);
uint32_t kqor_scsi_sense_asc_ascq(kqor_scsi_sense_cond c);

// Writes fixed-format sense into `buf` (at most `len` bytes); answers the
// bytes written.
uint32_t kqor_scsi_build_sense(uint8_t *buf, uint32_t len, uint32_t key, uint32_t asc_ascq);
