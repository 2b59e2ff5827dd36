// The card's ECC engine parameters, check-byte records and correction
// write-back (component "coding"), with a test command target that stands
// for a chunk read until the NAND array produces them.
//
// Registers (controller window of each pipeline):
//   0x1100 correction mode (bits 0-15), 0x1104 N << 16 | data bits,
//   0x1108 t | second limit << 16, 0x110C field polynomial: read-only,
//   from the profile (ecc.mode 1, ecc.code_bits 7675, ecc.data_bits 7168,
//   ecc.t 39 (0 = no hardware ECC), ecc.limit2 0, ecc.poly 0x201B);
//   0x400 the correction position register: each write is one reported
//   bit position of the open event, 0xFFFFFFFF ends it.
// The randomizer capability level (profile randomizer.level, default 1:
// mode 1, no mode 2) is set into bits 30-31 of 0x1204.
// Writes of 0x504 that follow each position are the correction strobe; the
// frame owns that register and never takes them as acknowledges.
//
// Test command target (BAR 0x7000 for pipeline 0, 0x7100 for pipeline 1,
// 16 bytes; the command ring performs entries there like any register
// write): +0x0 := N reads N chunks, giving them the next N chunk ids
// (24-bit, starting at 1); for every chunk of that read with injected errors
// (inject(), chunk index within the read) a check-byte record (kind 15,
// checkbytes.h) with the marker after it goes into the completion ring.
// +0x4 := id sets the next chunk id; reading +0x4 answers it.
//
// Write-back check: each record opens an event expecting exactly the
// injected positions when there are at most t of them, and none otherwise
// (the chunk cannot be corrected). The positions written to 0x400 until the
// end value must equal that set (order free); anything else is a protocol
// violation, as is a position with no event open. Violations are logged on
// stderr ("cardsim: card C pipeline P: <check>: ..."), counted per kind
// (errors()) and the first kept (first_error()).
//
// Thread-safe: the target runs on the command-ring thread, write-back on
// the driver's; records are posted outside the component's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/coding/checkbytes.h"
#include "cardsim/core/card.h"
#include "cardsim/core/checker.h"

namespace cardsim {

class Transport;

enum class CodingCheck {
#define CARDSIM_CODING_CHECK(name, text) name,
#include "cardsim/coding/coding_checks.def"
#undef CARDSIM_CODING_CHECK
  count
};

constexpr uint32_t kCodingTarget = 0x7000, kCodingTargetStride = 0x100, kCodingTargetSize = 0x10;
constexpr uint32_t kCodingReadChunks = 0x0, kCodingNextChunk = 0x4;
constexpr uint32_t kEccParamRegs = 0x1100, kEccPositionReg = 0x400, kEccEndOfEvent = 0xFFFFFFFFu;
constexpr uint32_t kEccRecordKind = 15;

// The ECC engine parameters of a profile (the keys above); the NAND array
// reads the same code to size chunks and decide what the engine corrects.
EccParams ecc_params(const Profile &profile);

class Coding : public Component {
 public:
  explicit Coding(Card &card);
  void start() override;

  static uint32_t target(int p) { return kCodingTarget + kCodingTargetStride * uint32_t(p); }
  const CheckbyteCode &code() const { return code_; }
  uint32_t randomizer_level() const { return level_; }

  // Errors at card bit positions of chunk `index` of the next read command
  // on pipeline p (an empty set yields a clean record). False for a position
  // outside the code or given twice.
  bool inject(int p, uint32_t index, const std::vector<uint32_t> &positions);
  uint32_t next_chunk(int p) const;
  // For the NAND array: the record of a chunk read with errors at the
  // positions (valid ones, each once), posted now, its write-back checked.
  void post_chunk(int p, uint32_t chunk, const std::vector<uint32_t> &positions);

  // ---- write-back check ----
  uint64_t records_posted(int p) const;
  uint64_t events_verified(int p) const;  // events whose write-back matched
  uint64_t events_open(int p) const;
  std::vector<uint32_t> last_written_back(int p) const;  // of the last closed event, in order
  uint64_t errors(CodingCheck c) const { return checks_.errors(c); }
  uint64_t total_errors() const { return checks_.total(); }
  std::string first_error() const { return checks_.first(); }
  static const char *check_name(CodingCheck c);

  // Register handlers.
  uint32_t target_read(int p, uint32_t reg);
  void target_write(int p, uint32_t reg, uint32_t value);
  uint32_t position_read(int p);
  void position_write(int p, uint32_t value);

 private:
  struct Event {
    uint32_t chunk;
    std::vector<uint32_t> expected;  // sorted
    std::vector<uint32_t> got;
  };
  struct Pipe {
    uint32_t next = 1;
    std::map<uint32_t, std::vector<uint32_t>> planned;  // chunk index in the next read
    std::deque<Event> open;
    std::vector<uint32_t> last;
    uint32_t position = 0;
    uint64_t posted = 0, verified = 0;
  };
  void fail(int p, CodingCheck c, const std::string &detail);
  std::vector<uint32_t> open_event(int p, uint32_t chunk, const std::vector<uint32_t> &positions);
  void post(int p, const std::vector<std::vector<uint32_t>> &records);

  Card &card_;
  CheckbyteCode code_;
  uint32_t level_;
  Transport *transport_ = nullptr;
  mutable std::mutex mu_;
  Pipe pipes_[2];
  Checker<CodingCheck> checks_;
};

}  // namespace cardsim
