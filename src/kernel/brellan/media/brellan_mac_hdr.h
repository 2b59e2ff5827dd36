// EB first-page header: the EB's randomizer seed and mode and its pad map,
// written with the randomizer off at the start of an EB's first page.
//
// Plain header, 8 bytes little-endian: u16 seed (1..65534; 65535 = erased
// or unusable), u8 randomizer mode + 1, u8 0, u32 pad map (bit d = pad d in
// use, bits 0-29). On the media: bytes 2-7 whitened with a 15-bit LFSR
// pattern keyed by the seed (bytes 0-1 stay clear), then BCH-protected by
// the owner's codec (64 data bits, packed layout), and every encoded byte
// repeated once per data pad, so that with the card's byte interleave each
// pad carries a whole copy and any one readable pad gives the header back.
// The chunk's remaining bytes are filler from the randomizer's generator.
//
// Whitening: Galois LFSR shifting right with feedback mask
// BRELLAN_MAC_WHITEN_MASK (characteristic polynomial x^15 + x + 1, which is
// primitive: every non-zero state runs through all 32767 states). From
// s = seed & 0x7FFF, 64 steps each emit the low bit (bit 0 of the pattern
// first) and then shift, XORing in the mask when that bit was 1. The mask is
// part of this media format: writer and reader must share it.
#pragma once

#include <cstdint>

#include "kernel/brellan/media/brellan_randomizer.h"
#include "kernel/brellan/media/qor_soft_ecc.h"

#define BRELLAN_MAC_HDR_BYTES 8u
#define BRELLAN_MAC_HDR_MAX_ENCODED 37u  // (289 + 7) / 8
#define BRELLAN_MAC_ERASED_SEED 0xFFFFu
#define BRELLAN_MAC_WHITEN_MASK 0x6000u
#define BRELLAN_MAC_PAD_BITS 0x3FFFFFFFu

struct brellan_mac_hdr {
  uint16_t seed;
  uint8_t mode;  // randomizer mode + 1
  uint8_t zero;
  uint32_t pads;
};

// Geometry of a raw page: D data pads (the byte stride of the copies) and
// the erased-pad threshold E.
struct brellan_mac_geom {
  uint32_t data_pads;
  uint32_t erased_threshold;
};

void brellan_mac_hdr_to_bytes(const brellan_mac_hdr *hdr, uint8_t out[BRELLAN_MAC_HDR_BYTES]);
void brellan_mac_hdr_from_bytes(const uint8_t in[BRELLAN_MAC_HDR_BYTES], brellan_mac_hdr *hdr);
uint64_t brellan_mac_whiten_pattern(uint16_t seed);
// Bytes of one encoded copy for the codec ((n + pad) / 8); 0 for a codec
// that does not carry exactly the 8 header bytes.
uint32_t brellan_mac_hdr_encoded_len(const qor_soft_ecc *codec);

// Writes the header into chunk: whitened (when whiten), encoded, each byte
// `copies` times, then filler from gen. 0, or -22 (no usable codec, no
// copies, or the copies do not fit the chunk).
int brellan_mac_hdr_build(qor_soft_ecc *codec, const brellan_mac_hdr *hdr, uint8_t *chunk, uint32_t copies,
                          uint32_t chunk_len, brellan_rand_gen *gen, int whiten);

// Decodes the raw page pad by pad (raw_len bytes; the copies need
// D x encoded length). 0: a header was decoded into *out, or at least E
// pads (and at least one) read as erased (then *out has seed 65535);
// -22: no pad gave a header, or the geometry does not fit the page.
int brellan_mac_hdr_decode(qor_soft_ecc *codec, const uint8_t *raw, uint32_t raw_len, brellan_mac_hdr *out,
                           const brellan_mac_geom *geom, int no_ecc, int whiten);

// Decodes every pad (whitened) and combines their pad maps: or_mask gets
// the union, and_mask the intersection of the maps of the pads that gave a
// header (both 0 when none did). 0, -2 (at least E pads, and at least one,
// read as erased) or -22 (no pad gave a header).
int brellan_mac_hdr_read(qor_soft_ecc *codec, const uint8_t *raw, uint32_t raw_len, const brellan_mac_geom *geom,
                         int no_ecc, uint32_t *or_mask, uint32_t *and_mask);

// The pad that carries the card's packet header on a page: -1 when
// disabled or the mask is empty; pad 24 on a 25-pad part whose mask has it;
// else the k-th set bit of the mask (k = c - page mod c, 1 = lowest, c =
// set bits), moving down one used pad per page and wrapping.
int brellan_mac_hdr_pick_pad(int enabled, uint32_t total_pads, uint32_t pad_mask, uint32_t page);

// Debug prints (debug level), for development only: the 8 plain bytes as
// "dump_MAC_hdr(<label>): xx xx ... checksum 0xSS" (byte sum modulo 256);
// and a raw chunk as "mac header <label> - <pads> pads." followed by one
// line per byte row: byte i of every pad ("%02x "), then `skipped` rows
// shown as ".. " per pad.
void dump_MAC_hdr(const brellan_mac_hdr *hdr, const char *label);
void brellan_mac_hdr_dump_raw(const uint8_t *raw, const char *label, uint32_t pads, uint32_t bytes_per_pad,
                              uint32_t skipped_per_pad);
