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
//   logical page is as long as the row holds whole chunks. Pages are laid
//   down as a read gives them back (the later pages of the old map EB as
//   a read with the EB's seed delivers them: the card's randomizer is not
//   applied to them here, as the driver's reads of them issue no seed
//   words).
//   With "old_media.ecc = bch11" the media is of the weak 11-bit code
//   (old_bch.h): each page holds 240-byte codewords back to back from the
//   row's first stored byte (no chunks or check bytes of the current ECC),
//   as many as the page's data bytes of the current layout hold, each
//   with 224 bytes of the older page (whose size is so many times 224),
//   the rest of the row 0xFF. A raw read delivers them as stored; a normal
//   read of the first ECC chunk's data delivers the first codewords too.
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

// The logical bytes of one page of a row of `data_pads` pads.
uint32_t old_media_page_bytes(const NandGeometry &g, uint32_t data_pads, uint32_t chunk_bytes,
                              uint32_t chunk_data_bytes);

std::vector<uint8_t> old_media_identity_prom(const Profile &p);

}  // namespace cardsim
