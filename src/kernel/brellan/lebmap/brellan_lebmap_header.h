// The EB header chunk: the first C bytes of page 0 of every EB carry a
// packet header with the EB's randomizer seed, its randomizer mode and the
// good-pad bitmap of bank 0's plane 0, encoded with the map's codec (one
// copy per data pad, see brellan/media/brellan_mac_hdr.h).
//
// brellan_lebmap_write_header_chunk draws a new seed for the EB (1..65534;
// 0 in ECC bypass mode), stores it with randomizer mode 2 in the record,
// returns the EB's pads to their base masks and fills buf[0, C).
// brellan_lebmap_read_eb_header reads and decodes it: -ENOENT for an erased
// EB; a header that cannot be read or decoded, a mode outside 1..3 or seed
// 0 outside bypass mode set the record's header-bad flag and answer the
// error (-EINVAL for the checks).
//
// brellan_lebmap_open_eb_header builds the header chunk of an EB the data
// log opens: a new seed from the caller's generator (the pipeline's, under
// the issue lock), stored with mode 2; the EB's pad masks stay as they are.
// brellan_lebmap_restore_seeds, after a load, takes the seed and mode of
// every usable EB but the copies' from its header chunk (the copies carry
// no per-EB seeds); an erased or undecodable header leaves the record's
// seed alone. Answers the number of EBs restored. It takes the map's
// mutex; brellan_lebmap_open_eb_header leaves locking to the caller.
#pragma once

#include <cstdint>

struct brellan_lebmap;
struct brellan_rand_gen;

void brellan_lebmap_write_header_chunk(brellan_lebmap *m, uint8_t *buf, uint32_t eb);
int brellan_lebmap_read_eb_header(brellan_lebmap *m, uint8_t *buf, uint32_t eb);
void brellan_lebmap_open_eb_header(brellan_lebmap *m, uint8_t *buf, uint32_t eb, brellan_rand_gen *gen);
int brellan_lebmap_restore_seeds(brellan_lebmap *m);
// Decodes a header chunk already read (no record change): 0, -ENOENT
// (erased) or -EINVAL; or_mask/and_mask as brellan_mac_hdr_read.
int brellan_lebmap_decode_header(brellan_lebmap *m, const uint8_t *chunk, bool clean, uint16_t *seed, uint8_t *mode,
                                 uint32_t *pads);
