// The weak ECC of the oldest media format, as its writer stored it: a
// binary BCH code over GF(2^11) (field polynomial 0x805) correcting 11 bit
// errors, 1,792 data bits and 121 parity bits (1,913 bits, 7 pad bits), in
// 240-byte codewords of 224 data bytes and 16 parity bytes.
//
// Contract:
// - Codeword layout (64-bit words): the buffer is 30 little-endian u64
//   words; the coefficient of x^d sits at bit q = d + 7 counted over the
//   words in reverse order (logical word w is stored word 29 - w, the bit
//   order inside a word kept). The data bytes are stored as given in
//   bytes 0..223 (their stored bit p is the coefficient of x^(q - 7) with
//   q that bit's logical position); parity fills bytes 224..239, the pad
//   bits being the low 7 bits of the last word.
// - Encoding is systematic (parity = x^121 d(x) mod g(x), g the
//   narrow-sense generator: the product of the minimal polynomials of
//   alpha^1 .. alpha^22) with an erased-page mask XORed into the parity
//   bytes, so 224 bytes of 0xFF encode to 240 bytes of 0xFF.
// - generator() gives g's exponents, ascending (the last is 121).
// - Plain C++, no card state; thread-safe after construction.
#pragma once

#include <cstdint>
#include <vector>

namespace cardsim {

class OldBch {
 public:
  static constexpr uint32_t kDataBytes = 224, kCodewordBytes = 240;
  static constexpr uint32_t kN = 1913, kK = 1792, kT = 11, kPoly = 0x805, kPad = 7;

  OldBch();
  const std::vector<uint16_t> &generator() const { return exponents_; }
  // 224 data bytes in, 240 codeword bytes out.
  void encode(const uint8_t *data, uint8_t *codeword) const;
  // Stored bit position of the coefficient of x^d (0 <= d < 1913).
  static uint32_t stored_bit(uint32_t d);

 private:
  void encode_raw(const uint8_t *data, uint8_t *codeword) const;
  std::vector<uint16_t> exponents_;
  // The byte-at-a-time remainder table of g: entry i's low and high
  // register words (bits 0..63, 64..120).
  uint64_t table_[256][2] = {};
  uint8_t mask_[kCodewordBytes - kDataBytes] = {};
};

}  // namespace cardsim
