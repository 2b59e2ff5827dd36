/* Request codes of the control protocol, generated from codes.def.
 *
 * A code is a 32-bit value in the standard ioctl layout: bits 30-31
 * direction (1 the caller writes the record, 2 the caller reads it, 3
 * both, 0 no record), bits 16-29 record size, bits 8-15 type, bits 0-7
 * number. The driver matches the whole 32-bit value, so a code with the
 * right number but another size or direction is unknown.
 *
 * Offers, for every line NAME of codes.def:
 *   NORWYN_IOCTL_NAME          the 32-bit code (an enumerator of type
 *                              norwyn_ioctl_request, usable in case labels)
 *   NORWYN_IOCTL_INDEX_NAME    its position in codes.def
 *   NORWYN_IOCTL_RECORD(NAME)  its record type (void without a record)
 * and NORWYN_IOCTL_CODE_COUNT, the number of codes. The count is checked
 * against the protocol's 121 here; that no two codes share a type and
 * number is checked where the codes are served and by the tests.
 *
 * Several requests read or write caller memory beyond their record (a data
 * buffer that follows it) or in the direction their code does not say; the
 * record headers name those. Plain C; includes only abi headers and the C
 * standard headers. */
#ifndef ABI_CONTROL_CODES_H
#define ABI_CONTROL_CODES_H

#include "abi/control/layout.h"
#include "abi/control/ident.h"
#include "abi/control/config.h"
#include "abi/control/hw.h"
#include "abi/control/sensor.h"
#include "abi/control/eb.h"
#include "abi/control/device.h"
#include "abi/control/vsu.h"
#include "abi/control/pps.h"
#include "abi/control/ll_request.h"

/* ---- code encoding (the standard ioctl layout) ---- */
#define NORWYN_IOC_NONE 0u
#define NORWYN_IOC_WRITE 1u /* the caller writes the record */
#define NORWYN_IOC_READ 2u  /* the caller reads the record */
#define NORWYN_IOC(dir, type, nr, size)                                              \
  ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) |                  \
              ((uint32_t)(type) << 8) | (uint32_t)(nr)))
#define NORWYN_IOC_DIR(code) (((uint32_t)(code) >> 30) & 3u)
#define NORWYN_IOC_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)
#define NORWYN_IOC_TYPE(code) (((uint32_t)(code) >> 8) & 0xFFu)
#define NORWYN_IOC_NR(code) ((uint32_t)(code) & 0xFFu)

#define NORWYN_IOCTL_TYPE 'h'
#define NORWYN_IO(nr) NORWYN_IOC(NORWYN_IOC_NONE, NORWYN_IOCTL_TYPE, nr, 0)
#define NORWYN_IOR(nr, size) NORWYN_IOC(NORWYN_IOC_READ, NORWYN_IOCTL_TYPE, nr, size)
#define NORWYN_IOW(nr, size) NORWYN_IOC(NORWYN_IOC_WRITE, NORWYN_IOCTL_TYPE, nr, size)
#define NORWYN_IOWR(nr, size) \
  NORWYN_IOC(NORWYN_IOC_READ | NORWYN_IOC_WRITE, NORWYN_IOCTL_TYPE, nr, size)

/* The direction column of codes.def and the record size it implies. */
#define NORWYN_IOC_DIR_N NORWYN_IOC_NONE
#define NORWYN_IOC_DIR_R NORWYN_IOC_READ
#define NORWYN_IOC_DIR_W NORWYN_IOC_WRITE
#define NORWYN_IOC_DIR_RW (NORWYN_IOC_READ | NORWYN_IOC_WRITE)
#define NORWYN_IOC_RECORD_SIZE_N(record) 0u
#define NORWYN_IOC_RECORD_SIZE_R(record) sizeof(record)
#define NORWYN_IOC_RECORD_SIZE_W(record) sizeof(record)
#define NORWYN_IOC_RECORD_SIZE_RW(record) sizeof(record)

/* The code of one codes.def line. */
#define NORWYN_IOC_OF(type, nr, dir, record) \
  NORWYN_IOC(NORWYN_IOC_DIR_##dir, type, nr, NORWYN_IOC_RECORD_SIZE_##dir(record))

/* ---- generated from codes.def ---- */

#define NORWYN_IOCTL_RECORD(name) norwyn_ioctl_record_##name

#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  typedef record NORWYN_IOCTL_RECORD(name);
#include "abi/control/codes.def"

#ifdef __cplusplus
enum norwyn_ioctl_request : uint32_t {
#else
/* Codes above INT_MAX make the enumeration's type unsigned int. */
enum norwyn_ioctl_request {
#endif
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  NORWYN_IOCTL_##name = NORWYN_IOC_OF(type, nr, dir, record),
#include "abi/control/codes.def"
};

enum norwyn_ioctl_index {
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  NORWYN_IOCTL_INDEX_##name,
#include "abi/control/codes.def"
  NORWYN_IOCTL_CODE_COUNT
};

NORWYN_STATIC_ASSERT(NORWYN_IOCTL_CODE_COUNT == 121, "the protocol has 121 request codes");

/* Every size fits the 14 bits of its field. */
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  NORWYN_STATIC_ASSERT(NORWYN_IOC_RECORD_SIZE_##dir(record) <= 0x3FFFu, #name " record size fits the code");
#include "abi/control/codes.def"

#endif /* ABI_CONTROL_CODES_H */
