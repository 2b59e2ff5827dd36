/*
 * Turns the 8-byte header into redundant, error-corrected copies on a page and recovers it from
 * them. Building serialises, whitens, encodes and then interleaves one copy per pad; decoding
 * undoes these steps in reverse, pad by pad. One shared decoder serves both readers: without mask
 * outputs it stops at the first usable pad, with them it visits every pad and combines the maps.
 * The codec check runs first on both paths, since its result bounds the fixed-size work buffers.
 */
#include "kernel/brellan/media/brellan_mac_hdr.h"

#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"

void brellan_mac_hdr_to_bytes(const brellan_mac_hdr *hdr, uint8_t out[BRELLAN_MAC_HDR_BYTES]) {
  out[0] = (uint8_t)hdr->seed;
  out[1] = (uint8_t)(hdr->seed >> 8);
  out[2] = hdr->mode;
  out[3] = hdr->zero;
  for (int i = 0; i < 4; i++) out[4 + i] = (uint8_t)(hdr->pads >> (8 * i));
}

void brellan_mac_hdr_from_bytes(const uint8_t in[BRELLAN_MAC_HDR_BYTES], brellan_mac_hdr *hdr) {
  hdr->seed = (uint16_t)(in[0] | in[1] << 8);
  hdr->mode = in[2];
  hdr->zero = in[3];
  hdr->pads = (uint32_t)in[4] | (uint32_t)in[5] << 8 | (uint32_t)in[6] << 16 | (uint32_t)in[7] << 24;
}

// Bit 15 of the seed has no effect, so seeds 1 and 0x8001 share a pattern. Seed 1 emits a 1, turns
// the state into 0x6000 and emits 1 again at bits 14 and 15, giving low bits 0xC001. Seed 0x8000
// leaves the state at 0 and the pattern is all zeros.
uint64_t brellan_mac_whiten_pattern(uint16_t seed) {
  uint32_t s = seed & 0x7FFFu;
  uint64_t pattern = 0;
  for (int i = 0; i < 64; i++) {
    uint32_t bit = s & 1;
    pattern |= (uint64_t)bit << i;
    s >>= 1;
    if (bit) s ^= BRELLAN_MAC_WHITEN_MASK;
  }
  return pattern;
}

// k counts bits, so it must be 64. Callers treat 0 as a refusal, which keeps copies within
// BRELLAN_MAC_HDR_MAX_ENCODED bytes.
uint32_t brellan_mac_hdr_encoded_len(const qor_soft_ecc *codec) {
  if (!codec || codec->k != 8 * BRELLAN_MAC_HDR_BYTES || codec->layout != QOR_SOFT_ECC_PACKED ||
      codec->bytes > BRELLAN_MAC_HDR_MAX_ENCODED)
    return 0;
  return codec->bytes;
}

namespace {

// XOR is its own inverse, so this both whitens and restores. Bytes 0-1 are skipped because the
// reader needs the seed in clear to rebuild the pattern.
void whiten(uint8_t bytes[BRELLAN_MAC_HDR_BYTES]) {
  uint16_t seed = (uint16_t)(bytes[0] | bytes[1] << 8);
  uint64_t p = brellan_mac_whiten_pattern(seed);
  for (int i = 2; i < 8; i++) bytes[i] ^= (uint8_t)(p >> (8 * i));
}

// The decode of both entry points; masks requested when or_mask is set.
int decode_pads(qor_soft_ecc *codec, const uint8_t *raw, uint32_t raw_len, brellan_mac_hdr *out,
                const brellan_mac_geom *geom, int no_ecc, int whiten_on, uint32_t *or_mask, uint32_t *and_mask) {
  const uint32_t len = brellan_mac_hdr_encoded_len(codec);
  const uint32_t D = geom ? geom->data_pads : 0;
  // The last byte read is D x len - 1, so this bound covers every pad's copy. D is also 0 for a
  // missing geometry, which protects the later use of geom.
  if (len == 0 || D == 0 || !raw || (uint64_t)D * len > raw_len) return -22;
  const bool masks = or_mask != nullptr;
  uint32_t erased = 0;
  bool success = false;
  // The intersection starts with all pad bits set, so the first good pad's map passes through
  // unchanged.
  uint32_t or_bits = 0, and_bits = BRELLAN_MAC_PAD_BITS;
  uint8_t copy[BRELLAN_MAC_HDR_MAX_ENCODED];
  uint16_t positions[64];
  for (uint32_t j = 0; j < D; j++) {
    bool any = false;
    for (uint32_t i = 0; i < len; i++) {
      // Pad j's copy lies at j, j + D, j + 2D and so on, the order in which build repeats bytes
      // when copies equals D.
      copy[i] = raw[j + (size_t)i * D];
      any |= copy[i] != 0;
    }
    if (!any) continue;  // blank pad
    if (!no_ecc) {
      for (auto &p : positions) p = 0xFFFF;
      // The positions array has 64 slots, so a codec correcting more errors is refused and the pad
      // skipped.
      int rc = codec->t <= 64 ? qor_soft_ecc_decode(codec, copy, positions) : -1;
      if (rc < 0) continue;
      for (int i = 0; i < rc; i++) qor_soft_ecc_flip(codec, copy, positions[i]);
    }
    bool data = false;
    // All zeros is a valid word of a linear code such as BCH, so a nearly blank pad can decode
    // without error and has to be rejected here.
    for (uint32_t i = 0; i < BRELLAN_MAC_HDR_BYTES; i++) data |= copy[i] != 0;
    if (!data) continue;
    if (whiten_on) whiten(copy);
    brellan_mac_hdr hdr;
    brellan_mac_hdr_from_bytes(copy, &hdr);
    if (out) *out = hdr;
    // An erased pad is counted but does not end the search, and a later good pad overwrites its
    // header in *out.
    if (hdr.seed == BRELLAN_MAC_ERASED_SEED) {
      erased++;
      continue;
    }
    if (!masks) return 0;
    or_bits |= hdr.pads & BRELLAN_MAC_PAD_BITS;
    and_bits &= hdr.pads & BRELLAN_MAC_PAD_BITS;
    success = true;
  }
  if (masks) {
    *or_mask = success ? or_bits : 0;
    if (and_mask) *and_mask = success ? and_bits : 0;
  }
  // A threshold of 0 would call a page with nothing on it erased.
  uint32_t threshold = geom->erased_threshold ? geom->erased_threshold : 1;
  // In mask mode erasure outranks success: with threshold 2, three good and two erased pads give
  // -2, though the masks are filled. In the other mode the answer is 0, so the caller has to look
  // at the seed in *out.
  if (erased >= threshold) return masks ? -2 : 0;
  return success ? 0 : -22;
}

}  // namespace

int brellan_mac_hdr_build(qor_soft_ecc *codec, const brellan_mac_hdr *hdr, uint8_t *chunk, uint32_t copies,
                          uint32_t chunk_len, brellan_rand_gen *gen, int whiten_on) {
  const uint32_t len = brellan_mac_hdr_encoded_len(codec);
  if (len == 0 || copies == 0 || !chunk || (uint64_t)len * copies > chunk_len) return -22;
  uint8_t work[BRELLAN_MAC_HDR_MAX_ENCODED] = {};
  brellan_mac_hdr_to_bytes(hdr, work);
  if (whiten_on) whiten(work);
  qor_soft_ecc_encode(codec, work, work);
  uint32_t at = 0;
  // With 3 copies the chunk starts a a a b b b, one byte of each group per pad.
  for (uint32_t i = 0; i < len; i++)
    for (uint32_t c = 0; c < copies; c++) chunk[at++] = work[i];
  for (; at < chunk_len; at++) chunk[at] = gen ? (uint8_t)brellan_rand_gen_next(gen) : 0;
  return 0;
}

int brellan_mac_hdr_decode(qor_soft_ecc *codec, const uint8_t *raw, uint32_t raw_len, brellan_mac_hdr *out,
                           const brellan_mac_geom *geom, int no_ecc, int whiten_on) {
  return decode_pads(codec, raw, raw_len, out, geom, no_ecc, whiten_on, nullptr, nullptr);
}

int brellan_mac_hdr_read(qor_soft_ecc *codec, const uint8_t *raw, uint32_t raw_len, const brellan_mac_geom *geom,
                         int no_ecc, uint32_t *or_mask, uint32_t *and_mask) {
  uint32_t or_local = 0;
  return decode_pads(codec, raw, raw_len, nullptr, geom, no_ecc, 1, or_mask ? or_mask : &or_local, and_mask);
}

int brellan_mac_hdr_pick_pad(int enabled, uint32_t total_pads, uint32_t pad_mask, uint32_t page) {
  if (!enabled) return -1;
  if (total_pads == 25 && (pad_mask & (1u << 24))) return 24;
  uint32_t c = (uint32_t)__builtin_popcount(pad_mask);
  if (c == 0) return -1;
  // With mask 0b1011, c is 3: pages 0, 1, 2 choose bits 3, 1, 0, and page 3 returns to bit 3.
  uint32_t k = c - page % c;  // 1 .. c
  for (uint32_t bit = 0; bit < 32; bit++) {
    if (!(pad_mask & (1u << bit))) continue;
    if (--k == 0) return (int)bit;
  }
  return -1;
}

void dump_MAC_hdr(const brellan_mac_hdr *hdr, const char *label) {
  uint8_t b[BRELLAN_MAC_HDR_BYTES];
  brellan_mac_hdr_to_bytes(hdr, b);
  char line[128];
  int at = snprintf(line, sizeof line, "%s(%s):", "dump_MAC_hdr", label ? label : "");
  uint32_t sum = 0;
  // snprintf returns the untruncated length, so a long label can push at past the buffer; the test
  // then ends the loop before the remaining size would wrap.
  for (uint32_t i = 0; i < BRELLAN_MAC_HDR_BYTES && at > 0 && (size_t)at < sizeof line; i++) {
    at += snprintf(line + at, sizeof line - at, " %02x", b[i]);
    sum += b[i];
  }
  kqor_dbg("%s checksum 0x%02x\n", line, sum & 0xFF);
}

void brellan_mac_hdr_dump_raw(const uint8_t *raw, const char *label, uint32_t pads, uint32_t bytes_per_pad,
                              uint32_t skipped_per_pad) {
  kqor_dbg("mac header %s - %u pads.\n", label ? label : "", pads);
  // The line buffer holds 64 pads of three characters plus the terminator, hence the limit.
  if (pads == 0 || pads > 64) return;
  char line[64 * 3 + 1];
  for (uint32_t row = 0; row < bytes_per_pad + skipped_per_pad; row++) {
    uint32_t at = 0;
    for (uint32_t p = 0; p < pads; p++) {
      if (row < bytes_per_pad)
        snprintf(line + at, sizeof line - at, "%02x ", raw[(size_t)row * pads + p]);
      else
        memcpy(line + at, ".. ", 4);
      at += 3;
    }
    kqor_dbg("%s\n", line);
  }
}
