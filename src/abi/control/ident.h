/* Identity and version records of the control protocol: the API and
 * release handshake, PCI identity, NAND id, firmware versions, board and
 * device information, identity PROM requests, NV flags and timestamps.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_IDENT_H
#define ABI_CONTROL_IDENT_H

#include "abi/control/layout.h"

#define NORWYN_DEVICE_NAME_LEN 33u /* "wyc%d" and its NUL */

typedef struct norwyn_ioctl_api_version {
  uint32_t major; /* out: 63 */
  uint32_t minor; /* out: 5 */
} norwyn_ioctl_api_version_t;

typedef struct norwyn_ioctl_version_string {
  char text[1024]; /* out: the version text and its NUL */
} norwyn_ioctl_version_string_t;

typedef struct norwyn_ioctl_driver_info {
  uint32_t mode; /* out: 2 minimal mode or last attach -ENOMEM, else 1 */
  uint32_t api_major;
  uint32_t api_minor;
  uint32_t reserved12[2];
  uint32_t release_major;
  uint32_t release_minor;
  uint32_t release_micro;
  uint32_t release_build;
  uint8_t leb_map_present;
  uint8_t upgrade_in_progress;
  uint8_t reserved38[2];
  char version_text[1024];
} norwyn_ioctl_driver_info_t;

typedef struct norwyn_ioctl_device_type {
  uint32_t reserved0;               /* in: 0 */
  uint32_t kind;                    /* out: 2, a control device */
  char client_name[33];             /* out: channel-0 client name or zeros */
  char device_name[33];             /* out: "wyc%d" */
  uint8_t reserved74[6];
  uint32_t api_major;               /* out: 63 */
  uint32_t api_minor;               /* out: 5 */
} norwyn_ioctl_device_type_t;

typedef struct norwyn_ioctl_pci_info {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t slot; /* physical slot number */
  uint32_t vendor_id;
  uint32_t device_id;
  uint16_t subsystem_vendor_id;
  uint16_t subsystem_device_id;
  uint16_t domain;
  uint8_t reserved18[6];
} norwyn_ioctl_pci_info_t;

typedef struct norwyn_ioctl_pci_resource {
  uint64_t start;  /* register BAR: BAR 5 when it has start and length, else BAR 0 */
  uint64_t length;
} norwyn_ioctl_pci_resource_t;

typedef struct norwyn_ioctl_nand_id {
  uint32_t manufacturer_id; /* id byte 0 */
  uint8_t device_id;        /* id byte 1 */
  uint8_t id_bytes[8];      /* raw id bytes 0-7 */
  uint8_t reserved13[3];
} norwyn_ioctl_nand_id_t;

typedef struct norwyn_ioctl_fw_versions {
  uint32_t fw_version;         /* register 0x1208 */
  uint32_t controller_revision;
  uint32_t min_fw_version;     /* 0x70040D */
  uint32_t max_fw_version;     /* first no longer accepted: 0x700800 */
  uint32_t min_revision;       /* 109,322 */
  uint32_t reserved20;
} norwyn_ioctl_fw_versions_t;

typedef struct norwyn_ioctl_unactivated_versions {
  uint32_t version;  /* register 0x1258 */
  uint32_t revision; /* register 0x1268 */
  uint32_t reserved8[2];
} norwyn_ioctl_unactivated_versions_t;

typedef struct norwyn_ioctl_smp_versions {
  uint8_t version_a;
  uint8_t version_b;
  uint8_t field2[4];
  uint8_t field6[4];
  uint8_t field10[4];
  uint8_t field14[4];
  uint8_t reserved18[6];
} norwyn_ioctl_smp_versions_t;

typedef struct norwyn_ioctl_board_info {
  uint8_t field0[16];
  uint8_t key_a[16]; /* identity PROM location key */
  uint8_t field32[16];
  uint8_t key_b[16]; /* identity PROM location key */
  uint8_t field64[48];
  uint8_t field112[16];
} norwyn_ioctl_board_info_t;

typedef struct norwyn_ioctl_device_info {
  uint32_t reserved0;
  char device_name[33];
  char identity_text[129];
  char serial_number[129];
  uint8_t hardware_class; /* 1 when register 0x1200 low 7 bits are 2, else 2 */
  char bus_name[256];
  uint8_t uuid[16];
  uint8_t identity_block_a[160];
  uint8_t identity_block_b[160];
  uint8_t powercut_flush_supported;
  uint8_t powercut_flush_enabled;
  uint8_t reserved890[6];
  uint8_t is_master;
  uint8_t pipeline_index;
  uint8_t controller_count;
  uint8_t reserved899[5];
} norwyn_ioctl_device_info_t;

#define NORWYN_MID_IMAGE_SIZE 1032u
typedef struct norwyn_ioctl_mid_request {
  uint8_t key[16];   /* identity PROM location key */
  uint32_t reserved16; /* must be 0 for a read */
  uint8_t operation; /* 0 read; 2 enable virtual controller; other nonzero disable */
  uint8_t reserved21;
  uint16_t argument; /* virtual controller argument */
  uint8_t image[NORWYN_MID_IMAGE_SIZE];
} norwyn_ioctl_mid_request_t;

typedef struct norwyn_ioctl_nv_flags {
  uint8_t endurance_meter_reset;
  uint8_t nv_scan_skipped;
  uint8_t reserved2[6];
} norwyn_ioctl_nv_flags_t;

typedef struct norwyn_ioctl_timestamps {
  uint64_t origin_time;
  uint64_t first_use_time;
} norwyn_ioctl_timestamps_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_api_version_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_version_string_t, 1024);
NORWYN_CHECK_SIZE(norwyn_ioctl_driver_info_t, 1064);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, release_major, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, release_build, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, leb_map_present, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, upgrade_in_progress, 37);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, version_text, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_device_type_t, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, client_name, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, device_name, 41);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, api_major, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, api_minor, 84);
NORWYN_CHECK_SIZE(norwyn_ioctl_pci_info_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, vendor_id, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, subsystem_vendor_id, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, domain, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pci_resource_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_nand_id_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_nand_id_t, device_id, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_nand_id_t, id_bytes, 5);
NORWYN_CHECK_SIZE(norwyn_ioctl_fw_versions_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_unactivated_versions_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_smp_versions_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_smp_versions_t, field14, 14);
NORWYN_CHECK_SIZE(norwyn_ioctl_board_info_t, 128);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, key_a, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, key_b, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, field112, 112);
NORWYN_CHECK_SIZE(norwyn_ioctl_device_info_t, 904);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, device_name, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_text, 37);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, serial_number, 166);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, hardware_class, 295);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, bus_name, 296);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, uuid, 552);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_block_a, 568);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_block_b, 728);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, powercut_flush_supported, 888);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, is_master, 896);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, controller_count, 898);
NORWYN_CHECK_SIZE(norwyn_ioctl_mid_request_t, 1056);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, operation, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, argument, 22);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, image, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_nv_flags_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_timestamps_t, 16);

#endif /* ABI_CONTROL_IDENT_H */
