// Test-side encoder of the packet engines' interface, written from the
// command-word, tag-register, packet-header and seed-word tables of the
// packet and coding READMEs, not from the model: command words and the
// 4096-byte split of a length, tag register values, the header bytes a
// tagged packet carries, seed words and the keystream's definition.
#pragma once

#include <cstdint>
#include <vector>

namespace pktt {

constexpr uint32_t kPktWord = 0x300, kPktTagLow = 0x308, kPktTagHigh = 0x30C;
constexpr uint32_t kDepktWord = 0x340, kDepktTagLow = 0x348, kDepktTagHigh = 0x34C;
constexpr uint32_t kSeedProgram = 0x428, kSeedRead = 0x438;

enum PktOp : uint32_t { kCopy = 0, kZeros = 1, kTagged = 2 };
enum DepktOp : uint32_t { kDeliver = 0, kDeliverZeros = 1, kCheck = 2, kDrop = 3 };

// bits 0-2 operation, 3-17 block count, 18-27 block size in 8-byte words,
// bit 28 always 1, bit 31 report.
inline uint32_t word(uint32_t op, uint32_t blocks, uint32_t words, bool report = false) {
  return op | blocks << 3 | words << 18 | 1u << 28 | (report ? 1u << 31 : 0u);
}

// A length of plain bytes: whole 4096-byte blocks in one command, the rest
// in a second command of one block; only the last may report.
inline std::vector<uint32_t> split(uint32_t op, uint32_t length, bool report = false) {
  std::vector<uint32_t> out;
  if (length >= 4096) out.push_back(word(op, length / 4096, 512, report && length % 4096 == 0));
  if (length % 4096) out.push_back(word(op, 1, (length % 4096) / 8, report));
  return out;
}

// Tag registers of a 56-bit logical address and an opcode.
inline uint32_t tag_low(uint64_t address) { return uint32_t(address); }
inline uint32_t tag_high(uint64_t address, uint8_t opcode) {
  return uint32_t((address >> 32) & 0xFFFF) << 16 | uint32_t((address >> 48) & 0xFF) << 8 | opcode;
}

// The 8-byte packet header: opcode, address bits 48-55, bits 32-47 LE,
// bits 0-31 LE.
inline std::vector<uint8_t> header(uint64_t address, uint8_t opcode) {
  return {opcode,
          uint8_t(address >> 48),
          uint8_t(address >> 32),
          uint8_t(address >> 40),
          uint8_t(address),
          uint8_t(address >> 8),
          uint8_t(address >> 16),
          uint8_t(address >> 24)};
}

// The address of the packet after `address`: only bits 0-31 advance.
inline uint64_t next(uint64_t address) {
  return (address & ~0xFFFFFFFFull) | uint32_t(uint32_t(address) + 1);
}

// Seed word: bits 0-14 run in units, bit 15 mode flag, bits 16-30 seed,
// bit 31 randomizing on.
inline uint32_t seed_word(uint32_t units, uint32_t seed, bool on, bool flag = false) {
  return units | (flag ? 0x8000u : 0u) | (seed & 0x7FFF) << 16 | (on ? 0x80000000u : 0u);
}

// The keystream of a seed, bit by bit from its definition: a 16-bit Galois
// register from 0x8000 | seed, shifting right, taps 0xB400 when the bit
// out is 1; eight steps a byte, first step in bit 0.
inline std::vector<uint8_t> keystream(uint16_t seed, size_t n) {
  uint32_t reg = 0x8000u | seed;
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n; i++)
    for (int b = 0; b < 8; b++) {
      const uint32_t bit = reg & 1;
      reg >>= 1;
      if (bit) reg ^= 0xB400;
      out[i] |= uint8_t(bit << b);
    }
  return out;
}

}  // namespace pktt
