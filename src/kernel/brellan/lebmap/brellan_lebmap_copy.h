// A copy of the LEB map on the media and the choice between the two.
//
// Copy page (page 0 of a map EB, after the EB header chunk; 32,872 bytes,
// little-endian): magic 0x77a54b6c47215a77 (u32 0x47215a77, then
// 0x77a54b6c), version (written 7, below 5 refused), primary EB, shadow EB,
// chips per bank, banks, planes, EB count, day stamp (wall-clock seconds /
// 86,400), the 64 bytes of the EB's good-pad masks (8 banks x 2 planes),
// then the media event log's 32 KiB image, carried from copy to copy.
//
// brellan_lebmap_check_copy reads and validates the copy of an EB: the
// header chunk must decode, the magic and geometry must match the map
// (each mismatch printed, -EINVAL), the EB must be the copy's primary or
// shadow, and both EBs it names must lie below the EB count and differ.
//
// brellan_lebmap_choose_copy is the pure rule that picks the copy whose
// event-log stream is loaded from the copies in use and their tail entity
// counts; the load (brellan_lebmap_store.h) follows it.
#pragma once

#include <cstdint>

#define BRELLAN_LEBMAP_COPY_BYTES 32872u
#define BRELLAN_LEBMAP_MEL_IMAGE_BYTES 32768u
#define BRELLAN_LEBMAP_MAGIC_LO 0x47215a77u
#define BRELLAN_LEBMAP_MAGIC_HI 0x77a54b6cu
#define BRELLAN_LEBMAP_VERSION 7u
#define BRELLAN_LEBMAP_MIN_VERSION 5u
#define BRELLAN_LEBMAP_OFF_VERSION 8u
#define BRELLAN_LEBMAP_OFF_PRIMARY 12u
#define BRELLAN_LEBMAP_OFF_SHADOW 16u
#define BRELLAN_LEBMAP_OFF_DAY 36u
#define BRELLAN_LEBMAP_OFF_MASKS 40u
#define BRELLAN_LEBMAP_OFF_MEL 104u

struct brellan_lebmap;

// Builds the copy page of copy i's EB into out (BRELLAN_LEBMAP_COPY_BYTES),
// keeping the event-log image of `image`.
void brellan_lebmap_build_copy(const brellan_lebmap *m, uint32_t eb, uint32_t day, const uint8_t *image,
                               uint8_t *out);
int brellan_lebmap_check_copy(brellan_lebmap *m, uint32_t eb, uint8_t *image);

uint32_t brellan_lebmap_le32(const uint8_t *p);

struct brellan_lebmap_choice {
  int selected;      // the copy whose stream is loaded
  bool readable[2];  // copies kept valid
  bool differ;       // the counts differ: the other copy is rewritten
  int error;         // -EIO when neither copy can be used
};

// in_use: the copies the search left in use; count: their tail entity
// counts (negative: unreadable).
brellan_lebmap_choice brellan_lebmap_choose_copy(const bool in_use[2], const int count[2]);
