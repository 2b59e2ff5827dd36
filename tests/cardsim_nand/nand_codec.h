// Test-side encoder and decoder of the NAND channel's interface, written
// from the register and record tables of cardsim/nand/README.md and the
// driver's command tables, not from the model: command words, the ring
// entries of erase, program and read, direct-mode bus cycles, completion
// records, and the expected layout of a page over the pads.
#pragma once

#include <cstdint>
#include <vector>

namespace nandt {

struct Entry {
  uint32_t value, reg;  // reg: controller-window offset
};
using Entries = std::vector<Entry>;

inline uint32_t lanes(uint8_t b) { return uint32_t(b) * 0x01010101u; }

inline uint32_t reset_word(uint32_t bank) { return bank << 28 | 0x7CFFFF2; }
inline uint32_t erase_word(uint32_t bank) { return bank << 28 | 0x7EFFFF3; }
inline uint32_t sync_word(uint32_t bank) { return bank << 28 | 0x7EFFFFB; }
inline uint32_t program_word(uint32_t bank) { return bank << 28 | 0x7EFFFF1; }
inline uint32_t read_word(uint32_t bank, uint32_t step, bool report, uint32_t opcode) {
  return bank << 28 | 0x7E07C00 | step << 15 | step << 5 | (report ? 16u : 0u) | opcode;
}
inline uint32_t addr_reg(uint32_t bank) { return 0x91C + 0x20 * bank; }

inline void row_cycles(Entries &e, uint32_t bank, uint32_t row) {
  for (int i = 0; i < 3; i++) e.push_back({lanes(uint8_t(row >> (8 * i))), addr_reg(bank)});
}

inline Entries bank_reset(uint32_t bank) { return {{0xFFFFFFFFu, 0x194}, {reset_word(bank), 0x190}}; }
inline Entries bank_sync(uint32_t bank) { return {{0xFFFFFFFFu, 0x194}, {sync_word(bank), 0x190}}; }

inline Entries erase(uint32_t bank, uint32_t row, uint32_t chip_mask) {
  Entries e;
  row_cycles(e, bank, row);
  e.push_back({chip_mask, 0x194});
  e.push_back({erase_word(bank), 0x190});
  return e;
}

// One-plane program of `s` page bytes: flush triple, length, row, mask,
// program word, trigger.
inline Entries program(uint32_t bank, uint32_t row, uint32_t chip_mask, uint32_t data_mask, uint32_t header_pad,
                       uint32_t s) {
  Entries e = {{s / 8, 0x1548}, {data_mask, 0x1580}, {header_pad, 0x1584}, {s, 0xD04}};
  for (uint32_t i = 0; i < 3; i++) e.push_back({lanes(uint8_t(row >> (8 * i))), 0xDC0 + 4 * i});
  e.push_back({chip_mask, 0xDB8});
  e.push_back({program_word(bank), 0xD00});
  e.push_back({55, 0xD0C});
  return e;
}

// One-plane read of `x` bytes from logical byte column x data pads + e.
inline Entries read(uint32_t bank, uint32_t row, uint32_t column, uint32_t e_offset, uint32_t chip_mask,
                    uint32_t data_mask, uint32_t x, uint32_t step = 31, bool report = true) {
  Entries e = {{x / 8, 0x1558}, {data_mask, 0x1588}, {e_offset | 0xC0000000u, 0x158C}, {x, 0x180}};
  e.push_back({lanes(uint8_t(column)), addr_reg(bank)});
  e.push_back({lanes(uint8_t(column >> 8)), addr_reg(bank)});
  row_cycles(e, bank, row);
  e.push_back({chip_mask, 0x194});
  e.push_back({read_word(bank, step, report, 0), 0x190});
  return e;
}

// ---- direct mode: writes of 0x1784 (chip enable field counted from 1) ----
inline std::vector<uint32_t> bus(uint32_t field, uint8_t byte, std::initializer_list<uint32_t> controls) {
  std::vector<uint32_t> v;
  for (uint32_t c : controls) v.push_back(field << 28 | uint32_t(byte) << 16 | c);
  return v;
}
inline std::vector<uint32_t> cmd_cycle(uint32_t field, uint8_t b) { return bus(field, b, {0x120, 0x121, 0x120, 0x100}); }
inline std::vector<uint32_t> addr_cycle(uint32_t field, uint8_t b) { return bus(field, b, {0x110, 0x111, 0x110, 0x100}); }
inline std::vector<uint32_t> data_cycle(uint32_t field, uint8_t b) {
  return bus(field, b, {0x100, 0x101, 0x101, 0x100});
}
inline std::vector<uint32_t> strobe(uint32_t field) { return bus(field, 0, {0, 2, 2, 2, 0}); }
// Pad p's byte of the lanes 0x1788-0x17A4.
inline uint8_t lane_byte(const uint32_t words[8], uint32_t pad) { return uint8_t(words[pad / 4] >> (8 * (pad % 4))); }

// ---- completion records ----
inline uint32_t kind(uint32_t record) { return record & 0xFF; }
inline uint32_t count(uint32_t record) { return record >> 8; }
// Status byte of (plane, pad) in a command-failure block (first word, then
// rows of align4(pads) status bytes).
inline uint8_t failure_status(const std::vector<uint32_t> &block, uint32_t pads, uint32_t plane, uint32_t pad) {
  const uint32_t i = plane * ((pads + 3) & ~3u) + pad;
  return uint8_t(block[1 + i / 4] >> (8 * (i % 4)));
}

// ---- expected layout of page data over the pads ----
// Data bytes byte-interleaved over the data pads in pad order, the header
// pad the XOR of the data pads' bytes at each position; per-pad bytes.
inline std::vector<std::vector<uint8_t>> layout(const std::vector<uint8_t> &data, uint32_t data_mask,
                                                uint32_t header_pad, uint32_t pads) {
  std::vector<uint32_t> dp;
  for (uint32_t p = 0; p < pads; p++)
    if (data_mask >> p & 1) dp.push_back(p);
  const size_t n = dp.size(), per = (data.size() + n - 1) / n;
  std::vector<std::vector<uint8_t>> out(pads);
  out[header_pad].assign(per, 0);
  for (size_t k = 0; k < n; k++) {
    out[dp[k]].assign(per, 0xFF);
    for (size_t j = 0; j < per; j++) {
      uint8_t v = j * n + k < data.size() ? data[j * n + k] : 0xFF;
      out[dp[k]][j] = v;
      out[header_pad][j] ^= v;
    }
  }
  return out;
}

}  // namespace nandt
