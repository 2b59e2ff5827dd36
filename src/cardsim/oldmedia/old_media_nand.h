// The older format's media laid into a new card's NAND array, and the
// identity PROM in the older MID form that such a card carries.
//
// Contract:
// - lay_old_media: with "old_media.enabled = 1" programs every page of
//   the older media (OldMedia, old_media.h) that is not erased into the
//   array as the card's row layout stores a page: EB e's logical page q on
//   bank q mod banks, NAND page q / banks of block e, its logical bytes cut
//   into ECC chunks (each followed by its check bytes when the card stores
//   them) and byte-interleaved over the data pads, lowest pad first. The
//   logical page is as long as the row holds whole chunks. Page 0 is laid
//   down as a read gives it back (its header fields scrambled by the older
//   software scrambler only). The later pages (the old map EB's event
//   stream) were written with the card's randomizer on, under the EB's
//   seed (OldMedia::seed_of) in mode 1: old_media_scramble keys unit k of
//   logical page q (units of the chunk's data bytes, the EB's byte space
//   counted from page 0 at q x page bytes) with (q x page bytes / unit +
//   k + seed) mod 2^15, the seed word a mode-1 read of those bytes names,
//   so only a read that carries the EB's seed gets them back.
//   "old_media.randomizer = 0" lays them unscrambled (a writer with the
//   randomizer off); the plain layout (seed 0) and the 11-bit code's media
//   are never scrambled.
//   With "old_media.ecc = bch11" the media is of the weak 11-bit code
//   (old_bch.h): each page holds 240-byte codewords back to back from the
//   row's first stored byte (no chunks or check bytes of the current ECC),
//   as many as the raw row of the data pads (data pads x raw page bytes)
//   holds whole, each with 224 bytes of the older page (whose size is so
//   many times 224), the rest of the row 0xFF. A raw read, which takes
//   the whole raw row, delivers them as stored; a normal read of the first
//   ECC chunk's data delivers the first codewords too.
//   Without the key nothing is written and true is answered; false (and
//   *error) on a bad old_media key or a geometry the media does not fit.
// - old_media_identity_prom: the 1,024 bytes of an adapter identity PROM
//   in the older MID form (an identity record only), which makes the
//   driver convert it at load and so look for older media.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardsim/core/profile.h"
#include "cardsim/nand/nand_array.h"

namespace cardsim {

bool lay_old_media(const Profile &p, NandArray &array, uint32_t chunk_bytes, uint32_t chunk_data_bytes,
                   bool check_bytes, std::string *error);

// The card's keystream over the logical bytes of page `page` of an EB,
// in units of unit_bytes (its own inverse).
void old_media_scramble(uint32_t seed, uint32_t page, uint32_t unit_bytes, std::vector<uint8_t> &bytes);

// The logical bytes of one page of a row of `data_pads` pads.
uint32_t old_media_page_bytes(const NandGeometry &g, uint32_t data_pads, uint32_t chunk_bytes,
                              uint32_t chunk_data_bytes);

std::vector<uint8_t> old_media_identity_prom(const Profile &p);

}  // namespace cardsim
