// The card's data randomizer: the keystream of a 15-bit seed and the seed
// command words that say which seed each unit of a NAND transfer uses.
//
// Keystream of a seed s (0..32767): a 16-bit Galois shift register
// started at 0x8000 | s (never 0), shifting right; each step outputs the
// register's bit 0 and, when it was 1, XORs the taps 0xB400 (characteristic
// polynomial x^16 + x^14 + x^13 + x^11 + 1, primitive). Byte i of the stream
// is built from steps 8i .. 8i + 7, the first step in bit 0. Scrambling and
// descrambling are the same XOR.
//
// Seed command word: bits 0-14 run length in units, bit 15 mode flag,
// bits 16-30 the seed of the run's first unit, bit 31 randomizing on. Unit k
// of the run uses seed (first + k x ratio) & 0x7FFF, ratio = unit bytes /
// division bytes: every unit is keyed by its own seed, which is what the
// driver's word for a run starting at that unit would name, so reads split
// differently from writes still descramble. Bytes of a word with bit 31
// clear pass unchanged.
//
// The word does not carry the unit and division sizes; they follow from the
// card's randomizer capability level (controller register 0x1204 bits
// 30-31, which the card advertises) and the mode flag, with chunk size c:
//   level 0 (no mode 1): units of 8 bytes, ratio 1;
//   level 1 (mode 1, the model's default): flag clear = mode 1, units of c,
//     ratio 1; flag set = mode 0, units of c, ratio c / 8;
//   level 2 (mode 2): flag clear = mode 2, units of c, ratio 1; flag set is
//     mode 1 or mode 0, which the word cannot tell apart: taken as mode 1.
//
// SeedStream is a cursor for the NAND array: it takes the words of one
// transfer in order and applies them to the transfer's bytes as they pass,
// in pieces of any size. Plain C++ without card state; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace cardsim {

constexpr uint32_t kSeedRunMask = 0x7FFF, kSeedModeFlag = 0x8000, kSeedOn = 0x80000000u;
constexpr uint16_t kKeystreamTaps = 0xB400;

// XORs the keystream of `seed` from stream byte `skip` on into data.
void keystream_apply(uint16_t seed, uint8_t *data, size_t len, size_t skip = 0);

struct SeedUnits {
  uint32_t unit_bytes;
  uint32_t ratio;  // seed step per unit
};
SeedUnits seed_units(uint32_t word, uint32_t chunk_bytes, uint32_t level);

class SeedStream {
 public:
  SeedStream(uint32_t chunk_bytes, uint32_t level) : chunk_(chunk_bytes), level_(level) {}
  void push(uint32_t word) { words_.push_back(word); }
  // Scrambles (or descrambles) the next len bytes of the transfer. Answers
  // the bytes covered by words; the rest passes unchanged.
  size_t apply(uint8_t *data, size_t len);
  // Bytes the queued words still cover.
  uint64_t pending() const;

 private:
  uint32_t chunk_, level_;
  std::deque<uint32_t> words_;
  uint64_t at_ = 0;  // bytes of the front word already applied
};

}  // namespace cardsim
