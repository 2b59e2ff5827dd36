// The card's NAND channel behind the controller window (component "nand"):
// the array (nand_array.h), the bank commands the driver queues on the
// command ring, direct NAND mode, the identity registers bring-up reads, the
// DRP clock port, the completion records of bank commands, fault rules and
// power loss.
//
// Registers (controller window of each pipeline; every one reads back what
// was last written unless said otherwise):
//   0xD4        reads data pads; 0xD8 reads supported banks << 16 | chip enables
//   0x180/0x184 transfer length per pad, plane 0 / 1 (stored)
//   0x18C/0x194 chip (pad) masks of plane 0 / 1
//   0x190       bank command word: bank << 28 | ... (reset 0x7CFFFF2, erase
//               0x7EFFFF3 / 0x7EFFFF7, sync 0x7EFFFFB, read 0x7E07C00 | S << 15
//               | S << 5 | report 0x10 | opcode 0, 5, 8, 9 or 0xD)
//   0x91C + 0x20 x bank   address cycle of a bank (one byte, in lanes)
//   0xC20       := 0 restarts the bank command counts (bring-up)
//   0xD00       program word (bank << 28 | 0x7EFFFF1, 0x7EFFFFE, 0x7EFFFF6):
//               stages the page; 0xD04/0xD08 lengths; 0xDB8/0xDBC masks of
//               plane 1 (single plane: the only one) / plane 0; 0xDC0-0xDD4
//               row bytes of plane 0 and 1
//   0xD0C       := 55 programs the staged page from the write buffer
//   0x1100-0x110C ECC engine parameters (read only)
//   0x1548/0x1580/0x1584  program triple per plane: (Lp / U) << 16 | s / 8,
//               data-pad mask, header pad
//   0x1558/0x1588/0x158C  read triple per plane: (Lp / U) << 16 | x / 8,
//               data-pad mask, flags (offset e in bits 0-6)
//   0x1608/0x160C DRP control / status (data 0-15, ready 16, locked 17)
//   0x1780      direct mode (1 on); 0x1784 bus cycles; 0x1788-0x17A4 read lanes
//   timing, mode, set-up, seed and equalization registers (0x8C, 0xA4-0xCC,
//               0xF0-0xF8, 0x108-0x118, 0x120-0x128, 0x198-0x19C, 0x320-0x32C,
//               0x358-0x35C, 0x428, 0x438, 0xC80, 0x1528, 0x1538, 0x1540-0x1544,
//               0x1604, 0x1700-0x1720, 0x1800-0x1844): stored
//
// Bank commands complete at once, in order, on the thread that performs the
// entry; each advances the bank's completed count (24 bits) and, with its
// report bit, writes the record 32 + bank | count << 8 through the
// transport. A command that failed on some dies first writes 16 + bank |
// (count & 0x3FFFFF) << 8 with its status block (README.md).
//
// Write buffer and read FIFO: the packetizer (packet/) fills the write
// buffer of the page being filled (packetizer_announce, packetizer_fill);
// the program trigger takes the page's bytes from it and checks they are
// as many as the packetizer produced since the last trigger. Reads append
// the logical bytes they deliver to the read FIFO, which the depacketizer
// drains (take_read_fifo). Tests without the packet engines use
// feed_write_buffer() and take_read_data().
//
// Randomizer: seed words at 0x428 key the next staged page program, seed
// words at 0x438 the bytes reads deliver, in order (coding/keystream.h);
// bytes no word covers pass unchanged.
//
// Thread-safe; register handlers never block.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/coding/keystream.h"
#include "cardsim/core/card.h"
#include "cardsim/nand/nand_array.h"
#include "cardsim/nand/nand_checker.h"

namespace cardsim {

class Transport;

// The check bytes a chunk of `data_bytes` logical bytes carries on the
// media when the card stores them (`nand.check_bytes`).
void put_check_bytes(const uint8_t *data, size_t data_bytes, uint8_t *check, size_t check_bytes);

// A completion record as the model wrote it (block without the end marker).
struct NandRecord {
  uint32_t record;
  std::vector<uint32_t> block;
};

class Nand : public Component {
 public:
  // Opens the card's array (card directory, or memory); stops the program
  // with a message when it cannot.
  explicit Nand(Card &card);
  ~Nand() override;

  NandArray &array() { return *array_; }
  const NandGeometry &geometry() const { return array_->geometry(); }

  // ---- protocol checker ----
  uint64_t errors(NandCheck c) const { return checker_.errors(c); }
  uint64_t total_errors() const { return checker_.total(); }
  std::string first_error() const { return checker_.first(); }
  void clear_errors() { checker_.clear(); }

  // ---- power ----
  bool powered() const;
  void power_on();
  // Media operations and bank commands lost while the power was off.
  uint64_t lost_operations() const;

  // ---- direct mode, features, DRP ----
  // The four SET FEATURES bytes stored for chip enable `ce` (0-based).
  std::array<uint8_t, 4> feature(int p, uint32_t ce, uint8_t address) const;
  // Every command cycle of direct mode as {chip enable, byte}, in order.
  std::vector<std::pair<uint32_t, uint8_t>> direct_commands(int p) const;
  uint16_t drp_register(int p, uint8_t address) const;

  // ---- bank commands ----
  uint64_t bank_resets(int p, uint32_t bank) const;
  uint32_t bank_completed(int p, uint32_t bank) const;
  std::vector<NandRecord> records(int p) const;
  void clear_records(int p);
  // Status byte of the last erase or program of a die (0xE0 until one).
  uint8_t last_status(int p, uint32_t bank, uint32_t pad) const;

  // ---- data streams (until the packet engines exist) ----
  void feed_write_buffer(int p, const std::vector<uint8_t> &bytes);
  size_t write_buffer_left(int p) const;
  std::vector<uint8_t> take_read_data(int p);
  // ---- the packet engines' side ----
  // The packetizer announces the bytes a command produces (counted against
  // the next trigger) and fills them, in order, as they become available.
  void packetizer_announce(int p, uint64_t bytes);
  void packetizer_fill(int p, const uint8_t *data, size_t len);
  // Takes up to len bytes from the front of the read FIFO; answers how many.
  size_t take_read_fifo(int p, uint8_t *out, size_t len);
  size_t read_fifo_left(int p) const;
  // Count restarts (0xC20 := 0) so far; the packet engines restart theirs.
  uint64_t count_restarts(int p) const;

  // ---- ECC outcome of reads with injected bit errors ----
  uint64_t corrected_bits() const;
  uint64_t uncorrectable_chunks() const;
  // Row reads performed in raw mode (ECC bypassed, randomizer off).
  uint64_t raw_reads() const;
  uint32_t chunk_bytes() const;
  // Logical bytes of an ECC chunk: the code's data bytes when the NAND
  // streams carry check bytes (`nand.check_bytes = 1`), else chunk_bytes().
  uint32_t chunk_data_bytes() const;
  bool stores_check_bytes() const { return check_bytes_; }

  // Register handlers (`reg` relative to pipeline p's controller window).
  uint32_t read(int p, uint32_t reg);
  void write(int p, uint32_t reg, uint32_t value);

 private:
  struct Triple {
    uint32_t lengths = 0, mask = 0, third = 0;
  };
  struct Direct {
    int cmd = -1;
    std::vector<uint8_t> addr, data;
    uint32_t strobes = 0;
  };
  struct Pipe {
    std::map<uint32_t, uint32_t> regs;
    std::vector<uint8_t> addr[16];
    std::vector<Triple> read_params, prog_params;
    Triple read_partial, prog_partial;
    // staged program
    bool staged = false;
    uint32_t staged_word = 0;
    std::array<uint32_t, 6> staged_rows{};
    uint32_t staged_mask[2] = {0, 0};
    std::vector<Triple> staged_params;
    uint32_t completed[16] = {};
    uint64_t resets[16] = {};
    int64_t page_register[16];
    std::vector<uint8_t> write_buffer;
    size_t wb_pos = 0;
    std::vector<uint8_t> read_data;
    size_t rd_pos = 0;                    // read FIFO bytes already taken
    bool packetized = false;              // the packetizer feeds the write buffer
    uint64_t announced = 0, filled = 0;   // packetizer bytes since the last trigger
    uint64_t fill_drop = 0;               // bytes still owed to a page that failed its count
    uint64_t restarts = 0;
    std::vector<uint32_t> prog_seeds, staged_seeds;
    std::unique_ptr<SeedStream> read_seeds;
    uint32_t chunk_next = 1;  // ECC chunk id of the next read's first chunk
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> chunk_posts;  // to the coding component
    std::vector<NandRecord> records;
    // direct mode
    bool direct = false;
    uint32_t last_ctrl = 0;
    uint32_t lanes[8] = {};
    std::vector<Direct> ce;
    std::map<std::pair<uint32_t, uint8_t>, std::array<uint8_t, 4>> features;
    std::vector<std::pair<uint32_t, uint8_t>> commands;
    // DRP
    uint16_t drp[128] = {};
    uint32_t drp_ctrl = 0;
    uint16_t drp_out = 0;
    uint64_t drp_ready_wait = 0, drp_lock_wait = 0;
    bool drp_locked = true;
  };
  using Pending = std::vector<std::pair<int, NandRecord>>;

  uint32_t read_locked(int p, uint32_t reg);
  void bank_command(int p, uint32_t word, Pending *out);
  void program_trigger(int p, uint32_t value, Pending *out);
  void finish(int p, uint32_t bank, bool report, const std::vector<uint8_t> *status, uint32_t first_word,
              Pending *out);
  bool media_op_allowed(uint32_t bank, uint32_t pad, bool *torn, bool *cut_after);
  bool dead(uint32_t bank, uint32_t pad);
  uint8_t do_erase(uint32_t bank, uint32_t pad, uint32_t block);
  uint8_t do_program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const std::vector<uint8_t> &raw);
  void erase_rows(int p, uint32_t bank, const std::vector<uint32_t> &rows, const uint32_t masks[2],
                  std::vector<uint8_t> *status);
  void program_rows(int p, uint32_t bank, Pipe &pp, std::vector<uint8_t> *status);
  void read_row(int p, uint32_t bank, uint32_t row, uint32_t column, uint32_t chip_mask, uint32_t retry_step,
                const Triple &params);
  void direct_cycle(int p, uint32_t value);
  void direct_output(int p, uint32_t ce);
  void drp_write(int p, uint32_t value);
  uint32_t drp_status(int p);
  uint32_t global_bank(int p, uint32_t bank) const { return uint32_t(p) * geometry().banks + bank; }
  void emit(const Pending &pending);
  uint32_t randomizer_level();

  Card &card_;
  NandChecker checker_;
  std::unique_ptr<NandArray> array_;
  Transport *transport_ = nullptr;
  mutable std::mutex mu_;
  Pipe pipes_[2];
  std::vector<uint8_t> last_status_;
  bool powered_ = true;
  uint64_t lost_ = 0;
  uint64_t corrected_bits_ = 0, uncorrectable_ = 0;
  uint64_t raw_reads_ = 0;
  // settings from the profile
  uint8_t id_[8] = {};
  uint32_t data_pads_, supported_banks_, chip_enables_;
  uint32_t ecc_bits_, ecc_data_, ecc_t_;
  uint64_t drp_ready_after_, drp_lock_after_;
  uint32_t tear_bytes_;
  bool check_bytes_ = false;
  bool trigger_carry_ = false;
};

}  // namespace cardsim
