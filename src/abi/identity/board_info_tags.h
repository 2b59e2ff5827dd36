/* Board information in identity PROMs: the block types and record tags of
 * the TLV image (the container is lib/tlv/tlv.h) that the card writes at
 * the factory, the driver builds from older PROM forms and reads, and the
 * device library decodes. Values are little-endian; texts are not
 * NUL-terminated in the image.
 *
 * A tag means something only within its block type. Plain C; includes
 * nothing. */
#ifndef ABI_IDENTITY_BOARD_INFO_TAGS_H
#define ABI_IDENTITY_BOARD_INFO_TAGS_H

/* ---- block types ---- */
#define BRELLAN_BI_PRODUCT 1u  /* product identity */
#define BRELLAN_BI_BOARD 2u    /* board information */
#define BRELLAN_BI_CONFIG 3u   /* product configuration */
#define BRELLAN_BI_ADAPTER 4u  /* adapter configuration */
#define BRELLAN_BI_EXTENDED 5u /* extended (NAND) configuration */

/* ---- product identity (block 1): texts ---- */
#define BRELLAN_BI_PRODUCT_NAME 1u
#define BRELLAN_BI_PRODUCT_NAME_SHORT 2u
#define BRELLAN_BI_PRODUCT_PART_SKU 3u
#define BRELLAN_BI_PRODUCT_PART_PA 4u
#define BRELLAN_BI_PRODUCT_PART_MA 5u
#define BRELLAN_BI_PRODUCT_OEM_SKU 6u
#define BRELLAN_BI_PRODUCT_OEM_SERIAL 7u
#define BRELLAN_BI_PRODUCT_OEM 8u /* the OEM's enterprise number in decimal */
#define BRELLAN_BI_PRODUCT_OEM_PART_REPLACEMENT 9u
#define BRELLAN_BI_PRODUCT_SERIAL 10u     /* the product's serial number text */
#define BRELLAN_BI_PRODUCT_MIN_DRIVER 11u /* minimum driver release "a.b.c" */

/* ---- board information (block 2) ---- */
#define BRELLAN_BI_BOARD_SERIAL 1u          /* text */
#define BRELLAN_BI_BOARD_NAME 2u            /* text */
#define BRELLAN_BI_BOARD_KIND 3u            /* u16, 1-16 */
#define BRELLAN_BI_BOARD_PART_EA 4u         /* text */
#define BRELLAN_BI_BOARD_PART_LEGACY 5u     /* text */
#define BRELLAN_BI_BOARD_PCIE_BANDWIDTH 6u  /* u32, MB/s */
#define BRELLAN_BI_BOARD_HOLDUP_TYPE 7u     /* u8; 1: hold-up capacitor fitted */
#define BRELLAN_BI_BOARD_EXTERNAL_POWER 8u  /* u8, 0-2 */
#define BRELLAN_BI_BOARD_HAS_ADAPTER 9u     /* flag */
#define BRELLAN_BI_BOARD_MIN_FAN_RPM 11u    /* u16 */

/* ---- product configuration (block 3) ---- */
#define BRELLAN_BI_CONFIG_DEFAULT_CAPACITY_MB 1u  /* u32, millions of bytes */
#define BRELLAN_BI_CONFIG_SECTOR_SIZE 2u          /* u32, bytes */
#define BRELLAN_BI_CONFIG_ENDURANCE_TB 3u         /* u32, 10^12 bytes */
#define BRELLAN_BI_CONFIG_DUAL_PLANE 4u           /* flag (NAND feature switch) */
#define BRELLAN_BI_CONFIG_SM_MODE 5u              /* flag (enhanced MLC) */
#define BRELLAN_BI_CONFIG_LIFETIME_CAPABLE 6u     /* flag; 6-9 are the lifetime switches */
#define BRELLAN_BI_CONFIG_LIFETIME_ALLOW_DISABLE 7u
#define BRELLAN_BI_CONFIG_LIFETIME_ALLOW_ENABLE 8u
#define BRELLAN_BI_CONFIG_LIFETIME_ALLOW_CONFIG 9u
#define BRELLAN_BI_CONFIG_LIFESPAN_DAYS 10u       /* u16 */
#define BRELLAN_BI_CONFIG_RESTRICTED_BASE 11u     /* u16 */
#define BRELLAN_BI_CONFIG_RESTRICTED_EXTENT 12u   /* u16 */
#define BRELLAN_BI_CONFIG_TEMP_RANGE_C 13u        /* u16 */
#define BRELLAN_BI_CONFIG_CONTROLLER_TUNABLE 14u  /* u8 */
#define BRELLAN_BI_CONFIG_NAND_MODULE_MASK 15u    /* u8 */
#define BRELLAN_BI_CONFIG_TUNABLE16 16u           /* u32 */
#define BRELLAN_BI_CONFIG_TUNABLE17 17u           /* u32 */
#define BRELLAN_BI_CONFIG_TUNABLE18 18u           /* u32 */
#define BRELLAN_BI_CONFIG_NAND_TUNABLE19 19u      /* u8 */
#define BRELLAN_BI_CONFIG_NAND_TUNABLE20 20u      /* u16 */
#define BRELLAN_BI_CONFIG_NAND_TUNABLE21 21u      /* u16 */
#define BRELLAN_BI_CONFIG_NAND_TUNABLE22 22u      /* u8 */
#define BRELLAN_BI_CONFIG_MAX_CAPACITY_MB 23u     /* u32, millions of bytes */
#define BRELLAN_BI_CONFIG_VIRTUAL_CONTROLLERS 24u /* u8 */

/* ---- adapter configuration (block 4) ---- */
#define BRELLAN_BI_ADAPTER_EXTERNAL_POWER_OVERRIDE 1u

/* ---- extended configuration (block 5) ---- */
#define BRELLAN_BI_EXTENDED_NAND_FEATURE_WORD 2u   /* u32 */
#define BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST 3u   /* u16 each, tags 3-6 */
#define BRELLAN_BI_EXTENDED_NAND_TIMING_LAST 6u
#define BRELLAN_BI_EXTENDED_EQ_BLOB_FIRST 7u       /* bytes, tags 7 and 8 */
#define BRELLAN_BI_EXTENDED_EQ_BLOB_LAST 8u
#define BRELLAN_BI_EXTENDED_RETENTION_FIRST 9u     /* u16 each, tags 9-11 */
#define BRELLAN_BI_EXTENDED_RETENTION_LAST 11u
#define BRELLAN_BI_EXTENDED_WORD12 12u             /* u32, written as 1 */
#define BRELLAN_BI_EXTENDED_READ_RETRY_TUNABLE 14u /* u16 */
#define BRELLAN_BI_EXTENDED_EQUALIZATION 15u       /* flag */
#define BRELLAN_BI_EXTENDED_AGING_FACTOR_X100 16u  /* u16, 100-2000 */

#endif /* ABI_IDENTITY_BOARD_INFO_TAGS_H */
