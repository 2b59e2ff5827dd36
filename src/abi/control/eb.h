/* Erase-block, LEB map and event log records of the control protocol:
 * channel geometry, LEB information and state, erase-block pages, info,
 * address translation, erase counts, randomizer and the media event log.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_EB_H
#define ABI_CONTROL_EB_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_geometry_block {
  uint32_t eb_count;          /* +8 of the record */
  uint32_t planes;            /* +12 */
  uint32_t reserved16[2];
  uint32_t banks;             /* +24 */
  uint32_t data_pads;         /* +28 */
  uint32_t parity_pads;       /* +32 */
  uint32_t total_pads;        /* +36 */
  uint32_t reserved40[5];
  uint32_t block_pages;       /* +60 */
  uint32_t block_max_bytes;   /* +64 */
  uint32_t reserved68;
  uint32_t block_max_raw;     /* +72 */
  uint32_t reserved76[3];
  uint32_t phys_page_size;    /* +88 */
  uint32_t page_oob_size;     /* +92 */
  uint32_t page_max_bytes;    /* +96 */
  uint32_t page_max_raw;      /* +100 */
  uint32_t reserved104[2];
  uint32_t sector_overhead;   /* +112 */
  uint32_t sector_size_multiplier; /* +116: a sector size must be a multiple of it */
  uint32_t reserved120[2];
  uint32_t default_sector_size; /* +128 */
  uint32_t reserved132[4];
  uint32_t ecc_correctable;   /* +148 */
  uint32_t ecc_hw_correction; /* +152 */
  uint32_t reserved156;
  uint32_t ecc_chunk_size;    /* +160 */
  uint32_t ecc_chunk_raw;     /* +164 */
  uint32_t reserved168;
  uint32_t ecc_expected_bits; /* +172 */
  uint32_t reduced_write_threshold;   /* +176, basis points */
  uint32_t reserve_warning_threshold; /* +180 */
  uint32_t readonly_threshold;        /* +184 */
  uint32_t health_reserve;            /* +188 */
  uint32_t reserved192[6];
} norwyn_ioctl_geometry_block_t;

typedef struct norwyn_ioctl_channel_geometry {
  uint32_t channel;  /* in */
  uint32_t reserved4; /* as sent */
  norwyn_ioctl_geometry_block_t geom;
  uint32_t nand_class;
  uint32_t mid_class;
  uint32_t mid_fields[4];
} norwyn_ioctl_channel_geometry_t;

/* Written out although the code says write. */
typedef struct norwyn_ioctl_leb_info {
  uint32_t channel;
  uint32_t leb;          /* low 16 bits used */
  uint32_t map_state;    /* out: map record byte 164 */
  uint32_t reduced_tail; /* out: bit 0 of info row word 152 */
  uint8_t map_bytes4[64];
  uint8_t map_bytes68[32];
} norwyn_ioctl_leb_info_t;

typedef struct norwyn_ioctl_leb_state {
  uint32_t channel;
  uint32_t first;
  uint32_t count;
  uint32_t usable; /* out */
} norwyn_ioctl_leb_state_t;

typedef struct norwyn_ioctl_channel_query {
  uint32_t channel;
  uint32_t answer; /* out */
} norwyn_ioctl_channel_query_t;

typedef struct norwyn_ioctl_lebmap_copy {
  uint16_t index; /* 0 primary, 1 shadow */
  uint16_t eb;    /* out */
  uint16_t page;  /* out */
  uint16_t reserved6;
} norwyn_ioctl_lebmap_copy_t;

typedef struct norwyn_ioctl_eb_pages {
  uint16_t eb;
  uint16_t usable_pages; /* out */
  uint32_t packets;      /* out */
  uint32_t raw_packets;  /* out */
  uint32_t reserved12;
} norwyn_ioctl_eb_pages_t;

typedef struct norwyn_ioctl_eb_info {
  uint16_t eb;
  uint16_t page;
  uint32_t packets;
  uint32_t packet_offset;
  uint32_t bank_value;
  uint32_t column_limit;
  uint32_t column_beyond;
  uint32_t column_count;
  uint32_t column_remainder;
} norwyn_ioctl_eb_info_t;

/* The code says 32 bytes; 24 are copied in and out. */
typedef struct norwyn_ioctl_page_info {
  uint32_t packet_offset;
  uint32_t reserved4;
  uint32_t packet_index;
  uint16_t eb;
  uint16_t reserved14;
  uint32_t die;        /* out */
  uint32_t page_group; /* out */
  uint32_t reserved24[2];
} norwyn_ioctl_page_info_t;

#define NORWYN_XLATE_SRC_PACKET 1u
#define NORWYN_XLATE_SRC_LOGICAL 2u
#define NORWYN_XLATE_SRC_PHYSICAL 3u
#define NORWYN_XLATE_WANT_PACKET (1u << 16)
#define NORWYN_XLATE_WANT_LOGICAL (1u << 17)
#define NORWYN_XLATE_WANT_PHYSICAL (1u << 18)
typedef struct norwyn_ioctl_addr_xlate {
  uint32_t flags;
  uint32_t reserved4;
  uint64_t packet_position;
  uint64_t logical_address;
  uint64_t physical_address;
} norwyn_ioctl_addr_xlate_t;

/* Read and written although the code says read; `count` u32 erase counts
 * follow the record in the caller's memory. */
typedef struct norwyn_ioctl_leb_erase_count {
  uint32_t channel;
  uint32_t count;
  uint32_t eb_count; /* out */
  uint32_t reserved12;
} norwyn_ioctl_leb_erase_count_t;

/* As the erase-count record; `count` 32-byte entries follow it. */
typedef struct norwyn_ioctl_eb_details {
  uint32_t channel;
  uint32_t count;
  uint32_t eb_count; /* out */
  uint32_t reserved12;
} norwyn_ioctl_eb_details_t;

typedef struct norwyn_ioctl_erase_count_range {
  uint32_t channel;
  uint16_t first; /* 0xFFFF: 0 */
  uint16_t last;  /* 0xFFFF: the last block */
  uint32_t erase_count;
  uint32_t reserved12;
} norwyn_ioctl_erase_count_range_t;

typedef struct norwyn_ioctl_eb_randomizer {
  uint16_t eb;
  uint16_t value; /* set: mode; get: seed (out) */
} norwyn_ioctl_eb_randomizer_t;

/* The export is written in place from the argument; the u32 at offset 0 is
 * the caller's buffer size (on -ENOSPC, the size needed). */
typedef struct norwyn_ioctl_mel_query {
  uint32_t buffer_size;
  uint32_t reserved4;
} norwyn_ioctl_mel_query_t;

typedef struct norwyn_ioctl_mel_event {
  uint32_t eb;
  uint32_t type;
  uint8_t data[960];
  uint64_t context[3]; /* erase count, GiB written, wall-clock seconds */
  uint64_t replacement[2];
  uint8_t reserved1008[8];
} norwyn_ioctl_mel_event_t;

/* The code says 8 bytes; the argument points to a whole image. */
#define NORWYN_MEL_IMAGE_SIZE 32768u
typedef struct norwyn_ioctl_mel_image {
  uint8_t head[8];
} norwyn_ioctl_mel_image_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_geometry_block_t, 208);
NORWYN_CHECK_SIZE(norwyn_ioctl_channel_geometry_t, 240);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.planes, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.banks, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.total_pads, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.block_pages, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.block_max_raw, 72);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.phys_page_size, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.page_max_raw, 100);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.sector_overhead, 112);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.sector_size_multiplier, 116);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.default_sector_size, 128);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_correctable, 148);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_chunk_size, 160);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_expected_bits, 172);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.health_reserve, 188);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, nand_class, 216);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, mid_fields, 224);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_info_t, 112);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_info_t, map_bytes4, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_info_t, map_bytes68, 80);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_state_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_channel_query_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_lebmap_copy_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_pages_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_info_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_eb_info_t, column_remainder, 28);
NORWYN_CHECK_SIZE(norwyn_ioctl_page_info_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, packet_index, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, eb, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, die, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, page_group, 20);
NORWYN_CHECK_SIZE(norwyn_ioctl_addr_xlate_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_addr_xlate_t, packet_position, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_erase_count_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_details_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_erase_count_range_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, first, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, last, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, erase_count, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_randomizer_t, 4);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_query_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_event_t, 1016);
NORWYN_CHECK_OFF(norwyn_ioctl_mel_event_t, context, 968);
NORWYN_CHECK_OFF(norwyn_ioctl_mel_event_t, replacement, 992);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_image_t, 8);

#endif /* ABI_CONTROL_EB_H */
