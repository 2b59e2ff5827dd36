// The card's packet engines (component "packet"): the packetizer, which
// turns the host write stream into the bytes of the page being filled, and
// the depacketizer, which turns the bytes NAND reads deliver into the card
// read stream.
//
// Registers (controller window of each pipeline):
//   0x300 packetizer command word; 0x304 reads the packetizer commands
//   performed (23 bits); 0x308 / 0x30C tag: address bits 0-31 / (bits
//   32-47) << 16 | (bits 48-55) << 8 | opcode;
//   0x340 depacketizer command word; 0x344 reads the depacketizer commands
//   performed (16 bits); 0x348 / 0x34C expected tag, same form.
// Command word: bits 0-2 operation, 3-17 block count, 18-27 block size in
// 8-byte words, bit 28 set, bits 29-30 clear, bit 31 report (packetizer
// only). Packetizer: 0 copy host bytes, 1 zeros, 2 tagged packets (8-byte
// header from the tag, then the payload from the host; the address
// advances by 1 per packet on bits 0-31). Depacketizer: 0 deliver, 1 zeros,
// 2 check tags (header compared with the expected tag, payload delivered),
// 3 drop.
//
// Guarantees: every packetizer byte goes into the NAND component's write
// buffer in command order (host bytes as the write descriptors carry them,
// which may be after the command) and is announced to it at once, so the
// program trigger can check the page's count; a packetizer command with
// bit 31 writes 0x2D | count << 8 into the completion ring. Every
// depacketizer byte goes into the transport's card stream in command order.
// A check-tags command with a differing header writes the failure record
// 44 | cycle << 8 | sequence << 16 with its four-word block and the marker
// (README.md). A command word the card cannot perform or a read FIFO too
// short for a command is a protocol violation: logged on stderr
// ("cardsim: card C pipeline P: <check>: ..."), counted per kind, the
// first kept.
//
// Thread-safe. Lock order: this component before the transport and the
// NAND component; neither calls in here under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/core/checker.h"

namespace cardsim {

class Nand;
class Transport;

enum class PacketCheck {
#define CARDSIM_PACKET_CHECK(name, text) name,
#include "cardsim/packet/packet_checks.def"
#undef CARDSIM_PACKET_CHECK
  count
};

constexpr uint32_t kPktWord = 0x300, kPktCount = 0x304, kPktTagLow = 0x308, kPktTagHigh = 0x30C;
constexpr uint32_t kDepktWord = 0x340, kDepktCount = 0x344, kDepktTagLow = 0x348, kDepktTagHigh = 0x34C;
constexpr uint32_t kPktRecordKind = 0x2D, kTagFailureKind = 44;

// A tag failure as the depacketizer reported it.
struct TagFailure {
  uint32_t sequence;  // depacketizer commands performed before the failing one
  uint32_t record;
  uint32_t block[4];  // received low, received high, expected low, expected high
};

class Packet : public Component {
 public:
  explicit Packet(Card &card);
  void start() override;
  void stop() override;

  // ---- protocol checker ----
  uint64_t errors(PacketCheck c) const { return checks_.errors(c); }
  uint64_t total_errors() const { return checks_.total(); }
  std::string first_error() const { return checks_.first(); }
  void clear_errors() { checks_.clear(); }
  static const char *check_name(PacketCheck c);

  // ---- what the engines did (pipeline p) ----
  uint32_t packetizer_commands(int p) const;
  uint32_t depacketizer_commands(int p) const;
  uint64_t bytes_packetized(int p) const;
  uint64_t bytes_delivered(int p) const;
  uint64_t bytes_dropped(int p) const;
  std::vector<TagFailure> tag_failures(int p) const;

  // Register handlers (`reg` relative to pipeline p's controller window).
  uint32_t read(int p, uint32_t reg);
  void write(int p, uint32_t reg, uint32_t value);

 private:
  // A piece of the write buffer's input, in command order: literal bytes
  // (headers, zeros) or a number of host bytes still to come.
  struct Piece {
    std::vector<uint8_t> bytes;
    uint64_t host = 0;
  };
  struct Pipe {
    uint32_t pk_low = 0, pk_high = 0, dp_low = 0, dp_high = 0;
    uint32_t pk_count = 0, dp_count = 0;
    uint64_t restarts = 0;
    std::deque<Piece> pieces;
    uint64_t packetized = 0, delivered = 0, dropped = 0;
    std::vector<TagFailure> failures;
    // Bytes given to the pieces and moved on into the write buffer, and
    // the reports waiting for their command's bytes: {queued mark, record}.
    uint64_t queued = 0, moved = 0;
    std::deque<std::pair<uint64_t, uint32_t>> reports;
  };
  void wire();
  void restart_if_due(int p);
  void packetize(int p, uint32_t word);
  void depacketize(int p, uint32_t word);
  void add_literal(int p, std::vector<uint8_t> bytes);
  void add_host(int p, uint64_t bytes);
  void resolve(int p);
  void resolve_pieces(int p);
  void emit_reports(int p);
  void take_fifo(int p, uint8_t *out, size_t len, const char *what);
  void fail(int p, PacketCheck c, const std::string &detail);

  Card &card_;
  Transport *transport_ = nullptr;
  Nand *nand_ = nullptr;
  mutable std::mutex mu_;
  Pipe pipes_[2];
  Checker<PacketCheck> checks_;
};

}  // namespace cardsim
