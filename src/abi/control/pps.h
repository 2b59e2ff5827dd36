/* Persistent parameter store records of the control protocol.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_PPS_H
#define ABI_CONTROL_PPS_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_pps_key_fields {
  uint16_t client_id;
  uint16_t group;
  uint16_t reserved;
  uint16_t item;
} norwyn_ioctl_pps_key_fields_t;

typedef struct norwyn_ioctl_pps_info {
  uint32_t words[6]; /* 0x00100000, sector size, entry count, 0, 18, 0 */
} norwyn_ioctl_pps_info_t;

typedef struct norwyn_ioctl_pps_format {
  uint32_t reserved0[2];
  uint32_t capacity_hint; /* bytes */
  uint32_t reserved12;
} norwyn_ioctl_pps_format_t;

/* SET: the value follows the record; GET: the buffer follows it. */
typedef struct norwyn_ioctl_pps_key {
  norwyn_ioctl_pps_key_fields_t key;
  uint32_t buffer_size; /* GET: in */
  uint32_t value_size;  /* SET: in; GET: out */
} norwyn_ioctl_pps_key_t;

typedef struct norwyn_ioctl_pps_iter {
  uint32_t mode;
  uint16_t start_client_id;
  uint16_t start_group;
  norwyn_ioctl_pps_key_fields_t found;
  uint32_t value_length;
  uint32_t position;
  uint64_t range_start;
  uint64_t range_end;
} norwyn_ioctl_pps_iter_t;

typedef struct norwyn_ioctl_pps_client {
  uint16_t operation; /* 1-4 */
  uint16_t client_id;
  uint32_t reserved4;
  uint8_t identity[16];
} norwyn_ioctl_pps_client_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_pps_key_fields_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_info_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_format_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_format_t, capacity_hint, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_key_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_key_t, buffer_size, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_key_t, value_size, 12);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_iter_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, found, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, value_length, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, position, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, range_start, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, range_end, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_client_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_client_t, identity, 8);

#endif /* ABI_CONTROL_PPS_H */
