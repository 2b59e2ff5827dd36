// The card's fault rules: the one table through which tests and profiles
// make the model misbehave.
//
// A rule names an operation of the model (fault_ops.def), a target (or
// any), an occurrence window and an action (fault_actions.def). Every event
// of that operation on a matching target is counted by the rule (from the
// moment the rule is added); the rule fires on the k-th counted event and,
// with a count n, on the n - 1 following ones, or on every later one. When
// several rules fire on one event, the first added is applied and counts
// it as fired.
//
// Text form (profile lines "fault.<n> = ..." and FaultTable::add):
//   <op> <target> <occurrence> <action> [argument]
//   occurrence: K (the K-th event only), KxN (N events from the K-th),
//               K+ (the K-th and every later one); K, N >= 1
//   targets:    any, or per operation:
//     ring_fetch           any
//     reg_read, reg_write, ring_entry
//                          a BAR offset (multiple of 4), or WINDOW+OFFSET
//                          with WINDOW ctrl, dma0, dma1 or pcie of
//                          pipeline 0, or p1.ctrl ... of pipeline 1
//     i2c                  an 8-bit device address (0x00-0xFF; bit 0, the
//                          read bit, is ignored)
//     dma                  to_host, from_host, or a bus address that lies
//                          inside the transfer
//     nand_read, nand_program, nand_erase
//                          CHIP or CHIP:PAGE (nand_erase: CHIP:BLOCK)
//     nand_pad, nand_status, nand_id
//                          PAD or PAD:BANK
//     nand_bank            BANK
//     power_cut            any
//   Numbers are decimal or 0x-hex.
//
// Actions, per operation:
//   reg_read   value V    the read answers V; the register is not read
//              corrupt [M] the register is read, the answer XORed with M
//   reg_write  drop       the write is lost
//              value V    V is written instead
//              corrupt [M] the value XORed with M is written
//   i2c        drop       the device does not acknowledge its address
//              value V    every byte the device sends is V (low 8 bits)
//              corrupt [M] every byte it sends is XORed with M
//              delay N    the device stretches the clock at every
//                         acknowledge: SCL rises at the N-th read of the
//                         line register; the hardware engine stays busy
//                         for N status reads
//   ring_fetch delay N    the command-ring engine waits N microseconds
//                         before it fetches the entries of a doorbell
//   ring_entry drop       the command-ring entry is not performed
//              value V    V is written instead
//              corrupt [M] the value XORed with M is written
//   dma        fail [E]   the transfer answers -E (default EIO), moves nothing
//              drop       the transfer answers success and moves nothing
//              corrupt [M] the first byte moved is XORed with M
//              delay N    the transfer waits N microseconds first
//   nand_read, nand_program, nand_erase, nand_pad, nand_status, nand_id,
//   nand_bank, power_cut: applied by the NAND model (nand/README.md: fail,
//   corrupt, delay, drop, value; cut, cut_flush, cut_harsh at the k-th
//   media operation).
// The events: every dispatched 32-bit register read or write (a read
// through the indirect window is a read of the register it selects; a
// direct read an indirect card refuses is none), every address byte a
// two-wire device receives (START or repeated START) and every hardware
// engine command, every DMA transfer of a component, every doorbell the
// command-ring engine takes up (ring_fetch) and every entry it performs
// (ring_entry, target: the entry's BAR offset).
//
// Thread-safe. With no rule in the table any() is one relaxed atomic load,
// which the model's hot paths test before they call check().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace cardsim {

enum class FaultOp {
#define CARDSIM_FAULT_OP(name, target, actions) name,
#include "cardsim/faults/fault_ops.def"
#undef CARDSIM_FAULT_OP
};

enum class FaultAction {
#define CARDSIM_FAULT_ACTION(name, argument) name,
#include "cardsim/faults/fault_actions.def"
#undef CARDSIM_FAULT_ACTION
};

constexpr uint64_t kFaultForever = 0;

// Directions of a DMA target or event.
constexpr uint64_t kDmaToHost = 1, kDmaFromHost = 2;

// What a rule matches: each of two fields is either any or one value.
//   registers: a = BAR offset; i2c: a = address; dma: a = direction, b =
//   bus address; NAND: a = chip, b = page or block.
struct FaultTarget {
  bool any_a = true, any_b = true;
  uint64_t a = 0, b = 0;
  static FaultTarget any() { return FaultTarget{}; }
  static FaultTarget at(uint64_t a) { return FaultTarget{false, true, a, 0}; }
  static FaultTarget at(uint64_t a, uint64_t b) { return FaultTarget{false, false, a, b}; }
};

struct FaultRule {
  FaultOp op;
  FaultTarget target;
  uint64_t k = 1;                // fires from the k-th matching event (1 = the first)
  uint64_t times = 1;            // on this many events; kFaultForever: every later one
  FaultAction action;
  uint64_t arg = 0;
};

// One event of the model: as the target fields; `len` is the length of a
// DMA transfer (its range is [b, b + len)).
struct FaultEvent {
  uint64_t a = 0, b = 0, len = 1;
};

struct FaultHit {
  FaultAction action;
  uint64_t arg;
  int rule;
};

class FaultTable {
 public:
  // Parses one rule's text; false with a message saying what is wrong.
  static bool parse(const std::string &text, FaultRule *out, std::string *error);
  static const char *op_name(FaultOp op);
  static const char *action_name(FaultAction action);

  // Adds a rule; answers its id (1, 2, ...). add(text) answers 0 with a
  // message for text that does not parse; add(rule) refuses (0) an action
  // the operation does not accept, k 0 or a missing required argument.
  int add(const FaultRule &rule);
  int add(const std::string &text, std::string *error);
  void remove(int id);
  void clear();
  size_t size() const;

  // Matching events counted by rule `id`, and those it fired on.
  uint64_t seen(int id) const;
  uint64_t fired(int id) const;

  bool any() const { return count_.load(std::memory_order_relaxed) != 0; }
  // Counts the event against every rule of `op` that matches it; true with
  // the applied rule's action when one fires.
  bool check(FaultOp op, const FaultEvent &event, FaultHit *hit);

 private:
  struct Entry {
    int id;
    FaultRule rule;
    uint64_t seen, fired;
  };
  static bool valid(const FaultRule &rule, std::string *error);
  mutable std::mutex mu_;
  std::vector<Entry> rules_;
  int next_id_ = 1;
  std::atomic<size_t> count_{0};
};

}  // namespace cardsim
