/* Storage device records of the control protocol: client state, LEB counts,
 * format information and requests, capacity, trim, atomic writes and
 * sector ranges in use.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_DEVICE_H
#define ABI_CONTROL_DEVICE_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_state {
  uint32_t channel;       /* in */
  uint32_t client_state;  /* out: QOR_CLIENT_* */
  uint32_t progress;      /* out: percent, all ones when unknown */
  uint32_t client_magic[2];
  uint32_t client_number;
  uint32_t client_kind;   /* 0 none, 1 storage device, 2 format */
  uint32_t minimal_reasons;
  uint8_t minimal;
  uint8_t reserved33[7];  /* as sent */
} norwyn_ioctl_state_t;

typedef struct norwyn_ioctl_leb_counts {
  uint64_t capacity_bytes;
  char client_name[32];
  uint32_t eb_count;
  uint32_t first_leb;
  uint32_t leb_count;
  uint32_t word52;
  uint32_t word56;
  uint32_t usable_lebs;
  uint32_t ordered_plus_free;
  uint32_t ordered;
  uint32_t reserved72;
  uint32_t free_lebs;
} norwyn_ioctl_leb_counts_t;

typedef struct norwyn_ioctl_format_info {
  uint16_t version;
  uint8_t fast_rescan;
  uint8_t persistent_trim;
  uint32_t format_kind; /* 2 cache, else 1 */
  uint8_t volume_id[16];
  uint32_t sector_size;
  uint32_t reserved28;
  uint64_t capacity_sectors;
  uint8_t atomic_writes;
  uint8_t reserved41[7];
} norwyn_ioctl_format_info_t;

/* Written out although the code says write. */
typedef struct norwyn_ioctl_format_capacity {
  uint64_t capacity;
  uint16_t flags;  /* bit 0: health valid */
  uint8_t health;  /* percent of good chips */
  uint8_t reserved11;
  uint32_t reserved12;
} norwyn_ioctl_format_capacity_t;

typedef struct norwyn_ioctl_groomer_stats {
  uint32_t enabled;
  uint32_t state;
  uint64_t low_water;
  uint64_t high_water;
  uint32_t windows[3];
  uint32_t averages[3];
} norwyn_ioctl_groomer_stats_t;

typedef struct norwyn_ioctl_format {
  uint32_t sector_size;    /* 0 the pipeline's default */
  uint8_t cache_format;    /* 2 cache format, else 1 */
  uint8_t reserved5[3];
  uint32_t pps_sectors;
  uint32_t reserved12;
  uint64_t capacity_sectors;
  uint8_t volume_id[16];
  uint8_t quick;
  uint8_t eb_index_type;
  uint8_t force;
  uint8_t reserved43[2];
  uint8_t sparse_format;   /* 2 sparse, else 1 */
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint32_t reserved48;
  uint32_t format_number;  /* out */
} norwyn_ioctl_format_t;

typedef struct norwyn_ioctl_capacity {
  uint32_t sector_size;   /* 0 default; the default is written back */
  uint8_t reserved4[5];
  uint8_t want_limit;     /* +9 */
  uint8_t reserved10[6];
  uint64_t limit;
  uint64_t max_format_bytes;  /* out */
  uint64_t sector_space_bytes; /* out: sector size x 2^48 */
  uint64_t default_format_bytes; /* out */
  uint8_t reserved48;     /* out: 0 */
  uint8_t reserved49[7];
} norwyn_ioctl_capacity_t;

typedef struct norwyn_ioctl_trim {
  uint64_t lba;
  uint64_t count;
  uint8_t synchronous;
  uint8_t reserved17[7];
} norwyn_ioctl_trim_t;

#define NORWYN_ATOMIC_VEC_WRITE 1u
#define NORWYN_ATOMIC_VEC_TRIM 2u
typedef struct norwyn_ioctl_atomic_vector {
  uint64_t buffer; /* caller's address */
  uint32_t length;
  uint32_t flags;  /* bit 0 write data, bit 1 trim */
  uint64_t lba;
} norwyn_ioctl_atomic_vector_t;

/* `count` vectors are read from offset 8 of the caller's memory. */
typedef struct norwyn_ioctl_atomic_write {
  uint32_t count;
  uint32_t result; /* out */
  norwyn_ioctl_atomic_vector_t first;
} norwyn_ioctl_atomic_write_t;

typedef struct norwyn_ioctl_sector_range {
  uint64_t lba;
  uint64_t count;
} norwyn_ioctl_sector_range_t;

/* A 32-byte header followed by up to max_entries entries in the caller's
 * memory (at most 16,384 bytes in all). */
#define NORWYN_SECTOR_RANGES_MAX 1022u
#define NORWYN_VSU_NONE 0xFFFFFFFFu
typedef struct norwyn_ioctl_sector_ranges {
  uint64_t lba;
  uint64_t count;
  uint32_t max_entries;
  uint32_t found;    /* out */
  uint32_t reserved24; /* out: cleared */
  uint32_t vsu_id;   /* all ones: device-absolute LBAs */
  norwyn_ioctl_sector_range_t entries[1];
} norwyn_ioctl_sector_ranges_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_state_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_magic, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_number, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_kind, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, minimal_reasons, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, minimal, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_counts_t, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, client_name, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, eb_count, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, first_leb, 44);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, usable_lebs, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, free_lebs, 76);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_info_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, volume_id, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, sector_size, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, capacity_sectors, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, atomic_writes, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_capacity_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_format_capacity_t, flags, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_capacity_t, health, 10);
NORWYN_CHECK_SIZE(norwyn_ioctl_groomer_stats_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, low_water, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, windows, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, averages, 36);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, cache_format, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, pps_sectors, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, capacity_sectors, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, volume_id, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, quick, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, force, 42);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, sparse_format, 45);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, atomic_writes, 47);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, format_number, 52);
NORWYN_CHECK_SIZE(norwyn_ioctl_capacity_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, want_limit, 9);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, limit, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, max_format_bytes, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, default_format_bytes, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, reserved48, 48);
NORWYN_CHECK_SIZE(norwyn_ioctl_trim_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_atomic_vector_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_atomic_write_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_atomic_write_t, first, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_sector_ranges_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, max_entries, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, vsu_id, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, entries, 32);

#endif /* ABI_CONTROL_DEVICE_H */
