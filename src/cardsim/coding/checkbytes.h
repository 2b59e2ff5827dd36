// Check-byte records of the card's ECC engine, computed from error
// locations alone.
//
// The card's BCH code works over GF(2^m) (field polynomial `poly`, m its
// bit length less one) with codewords of N bits and t correctable bits. A
// chunk the card hands to the host is reported as a record: a u32 header
// whose bits 0-23 are the chunk id, then the t odd syndromes S1, S3, ...,
// S(2t-1) of m bits each, packed least significant bit first as one bit
// stream over u32 words, padded to record_bytes() (ceil(m t / 8) rounded up
// to 8 bytes). A chunk read without errors is a codeword, so its syndromes
// are those of the error pattern alone: S_j is the sum of alpha^(j loc)
// over the errors. No encoder is needed.
//
// Error positions are card bit positions in the chunk, the form the host
// writes back: the codeword bit b = N - 1 - loc is reported as
// (b with bits 0-5 cleared) + (63 - b mod 64), the bit order inside each
// 64-bit word reversed; the mapping is its own inverse. A position whose
// codeword bit is N or more (the last 64-bit word's tail) is not a bit of
// the code: valid() refuses it.
//
// Plain C++ with no card state: the NAND array calls it with the bit
// positions it flipped in a chunk. Thread-safe after construction.
//
// Cost: the first call with errors builds, once for the code and its
// copies, a table of every codeword bit's t syndromes (16-bit lanes, four
// to a 64-bit word) and their sum over the whole codeword. A chunk then
// costs ceil(t / 4) word XORs per error; a chunk with more than half of its
// codeword bits in error is taken as the whole codeword's sum plus the bits
// not in error (the same sum: the syndromes are linear over GF(2)).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace cardsim {

struct EccParams {
  uint32_t mode = 1;          // 1: the host writes positions back
  uint32_t poly = 0x201B;     // field polynomial
  uint32_t code_bits = 7675;  // N
  uint32_t data_bits = 7168;
  uint32_t t = 39;            // correctable bits per chunk; 0: no hardware ECC
  uint32_t limit2 = 0;        // second limit of the engine's limits register
};

class CheckbyteCode {
 public:
  // ok() is false when poly is not primitive of degree 2..16, N does not fit
  // the field, or t is 0.
  explicit CheckbyteCode(const EccParams &p);
  bool ok() const { return ok_; }
  const EccParams &params() const { return p_; }
  uint32_t m() const { return m_; }
  uint32_t record_bytes() const;  // syndrome bytes, a multiple of 8

  // Codeword bit b of card position v (and back: the same mapping).
  static uint32_t swap64(uint32_t v) { return (v & ~63u) + (63u - (v & 63u)); }
  bool valid(uint32_t position) const { return swap64(position) < p_.code_bits; }

  // The odd syndromes of errors at the positions (each counted once per
  // appearance: a position given twice cancels).
  std::vector<uint32_t> odd_syndromes(const std::vector<uint32_t> &positions) const;
  // The record's words: header, then record_bytes() / 4 syndrome words.
  std::vector<uint32_t> record(uint32_t chunk_id, const std::vector<uint32_t> &positions) const;

 private:
  EccParams p_;
  bool ok_ = false;
  uint32_t m_ = 0, n_ = 0;
  std::vector<uint32_t> exp_;  // alpha^i, i < n

  // The syndrome table, made on first use and shared by copies.
  struct Table {
    std::once_flag made;
    uint32_t lanes = 0;           // 64-bit words per codeword bit: ceil(t / 4)
    std::vector<uint64_t> rows;   // row of location loc at loc * lanes
    std::vector<uint64_t> whole;  // sum of every row (all N bits in error)
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  const Table &table() const;
};

}  // namespace cardsim
