/* Virtual storage unit records of the control protocol.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_VSU_H
#define ABI_CONTROL_VSU_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_vsu_create {
  uint8_t uuid[16];
  uint64_t logical_length;   /* 0 = the maximum */
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint32_t sector_size;      /* 0 = the device's */
  uint32_t type;             /* 1 A, 2 B */
  uint8_t flag;              /* not used */
  uint8_t reserved49[3];
  uint32_t id;               /* out */
} norwyn_ioctl_vsu_create_t;

typedef struct norwyn_ioctl_vsu_id {
  uint32_t id;
  uint32_t reserved4;
} norwyn_ioctl_vsu_id_t;

typedef struct norwyn_ioctl_vsu_info {
  uint32_t id;               /* in */
  uint32_t type;
  uint8_t uuid[16];
  uint64_t logical_length;
  uint32_t sector_size;
  uint32_t reserved36;       /* as sent */
  uint8_t name[264];         /* zero */
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint64_t logical_base;
} norwyn_ioctl_vsu_info_t;

typedef struct norwyn_ioctl_vsu_lookup {
  uint32_t mode;    /* 0 first unit, other: next */
  uint32_t id;      /* out */
  uint64_t cursor;  /* in for next; out: end LBA of the unit */
} norwyn_ioctl_vsu_lookup_t;

/* Read and written although the code says read. */
typedef struct norwyn_ioctl_vsu_usage {
  uint32_t id;
  uint32_t reserved4;
  uint64_t phys_usage; /* out */
  uint64_t reserved16; /* as sent */
} norwyn_ioctl_vsu_usage_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_create_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, sector_size, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, flag, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, id, 52);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_id_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_info_t, 328);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, logical_length, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, name, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, reserved_sectors, 304);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, logical_base, 320);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_lookup_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_usage_t, 24);

#endif /* ABI_CONTROL_VSU_H */
