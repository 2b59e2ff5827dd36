// The card's transport: command-ring engine, write and read DMA engines and
// the protocol checker (component "transport").
//
// Per pipeline the driver reaches three engine windows of the register BAR:
// the write DMA engine (host memory to card) in the dma0 window, the read
// DMA engine (card to host memory) in the dma1 window, and the queue engine
// at dma0 + 0x1000 (pipeline 0: BAR 0x1000, pipeline 1: BAR 0x1200).
//
// Command ring: the driver programs its bus address and size (write engine
// +0x120, +0x124, +0x128) and announces new entries by writing their byte
// count to the doorbell (+0x118). Each doorbell is taken up in order by the
// component's own thread, which fetches that many bytes of {u32 value, u32
// BAR offset} entries through the DMA table from its fetch position (kept
// across engine stops and base rewrites, as the driver keeps its producer)
// and performs each entry as a register write at its BAR offset, with the
// card's usual dispatch. No driver code runs inside a register access: the
// doorbell handler only queues the count.
//
// DMA engines: three entries make a descriptor (+0x18 length in bytes, bit
// 31 = interrupt when done; +0x20 address bits 0-31; +0x24 bits 32-63,
// which queues it). The write engine's descriptors form one host byte
// stream, the read engine's one card byte stream; commands consume them in
// order. Besides the packet engines, two test command targets stand
// for them: write engine +0x140 := N consumes N bytes of the host stream
// (kept for take_sink), read engine +0x40 := N produces N bytes into the
// card stream (from feed_source, else the byte pattern i & 0xFF). Every byte
// moved is counted. The packet engines (packet/) use the same streams:
// want_host / take_host for the packetizer, put_card for the depacketizer. Engine controls (write engine +0x04 and +0x104, read
// engine +0x04) read back what was written with the stop-done (bits 9-10)
// and reset-done (bit 23) bits clear: stop and reset complete at once. A
// control word without the run bit (bit 0: a stop, a reset, 0) halts its
// engine until a word with it (a start): a halted engine drops the
// descriptors it holds and the bytes commands wanted of it and moves no
// byte to or from host memory; while the write engine is halted the
// command-ring engine performs no entry, so the entries announced and the
// rest of a batch being performed are skipped (the fetch position moves
// past them, as the driver's producer did). The stop so completes with no
// transfer left that could touch a buffer the driver frees next.
//
// Protocol checker (transport_checks.def): every violation is logged on
// stderr ("cardsim: card C pipeline P: <check>: ..."), counted per kind and
// kept as the first error; errors() and first_error() let a test read it.
// The checks: a doorbell before the ring is programmed, not a multiple of
// 8 or across the ring's end, announcing more than the ring holds beyond
// the entries not yet fetched (overrun); a fetch or a descriptor outside a
// DMA mapping; an entry outside the BAR; a descriptor misaligned or of zero
// bytes (dropped); and, at the end of every fetched batch that does not end
// at the ring's end, bytes the commands wanted that no descriptor carried
// (short) or descriptor bytes no command consumed (excess). After a byte
// count error both streams start afresh.
//
// Completion ring (queue engine: base +0x18/+0x1C, size +0x20, which
// also restarts the writer at word 0): records are written into host
// memory through the DMA table, never into a slot that does not hold the
// empty marker 0xFFAA55FF (checked: slot_not_empty). A read descriptor
// that asked for an interrupt writes 0x5B | (read descriptors done << 8).
// Interrupt: raised from the component's thread (post_interrupt, bit 0 of
// the frame's 0x504) when armed, not held and words are unacknowledged;
// raising disarms. Queue engine word 5 (+0x14) = 1 holds the interrupt;
// word 10 (+0x28) acknowledges N words, re-arming and ending the hold
// unless bit 31 is set (an acknowledge of 0 arms). Once every word is
// acknowledged the frame's status bit is cleared. Writes of ctrl + 0x504
// (the ECC correction strobe) are never acknowledges.
//
// Fault rules (faults.h): ring_fetch (a doorbell taken up: delay N holds
// the engine) and ring_entry (an entry performed: drop, value, corrupt).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/core/checker.h"

namespace cardsim {

enum class TransportCheck {
#define CARDSIM_TRANSPORT_CHECK(name, text) name,
#include "cardsim/transport/transport_checks.def"
#undef CARDSIM_TRANSPORT_CHECK
  count
};

// Engine windows and registers (offsets within a window).
constexpr uint32_t kQueueEngineFromDma0 = 0x1000;
constexpr uint32_t kEngineWindowSize = 0x100;
constexpr uint32_t kWriteEngineWindowSize = 0x200;
constexpr uint32_t kEngControl0 = 0x04, kEngControl1 = 0x104;
constexpr uint32_t kDescLength = 0x18, kDescAddrLow = 0x20, kDescAddrHigh = 0x24;
constexpr uint32_t kDoorbell = 0x118, kCmdBaseLow = 0x120, kCmdBaseHigh = 0x124, kCmdSize = 0x128;
constexpr uint32_t kTestSink = 0x140;   // write engine: consume N bytes of the host stream
constexpr uint32_t kTestSource = 0x40;  // read engine: produce N bytes into the card stream
constexpr uint32_t kQeEnable0 = 0x10, kQeEnable1 = 0x14, kQeCringLow = 0x18, kQeCringHigh = 0x1C,
                   kQeCringSize = 0x20, kQeAck = 0x28, kQeNudge = 0x64;
constexpr uint32_t kDescInterrupt = 0x80000000u;

struct TransportDescriptor {
  uint64_t bus;
  uint32_t length;
  bool interrupt;
};

class Transport : public Component {
 public:
  explicit Transport(Card &card);
  ~Transport() override;
  void start() override;
  void stop() override;

  // BAR offsets of pipeline p's engine windows.
  static uint32_t write_engine(int p) { return Card::windows(p).dma0; }
  static uint32_t read_engine(int p) { return Card::windows(p).dma1; }
  static uint32_t queue_engine(int p) { return Card::windows(p).dma0 + kQueueEngineFromDma0; }

  // Register handlers of window 0 (write engine), 1 (read engine) or 2
  // (queue engine) of pipeline p; `reg` is the offset in the window.
  uint32_t read(int p, int window, uint32_t reg);
  void write(int p, int window, uint32_t reg, uint32_t value);

  // ---- protocol checker ----
  uint64_t errors(TransportCheck c) const { return checks_.errors(c); }
  uint64_t total_errors() const { return checks_.total(); }
  std::string first_error() const { return checks_.first(); }
  void clear_errors() { checks_.clear(); }
  static const char *check_name(TransportCheck c);

  // ---- what the engines did (pipeline p) ----
  // Waits until every doorbell announced so far was fetched and performed.
  bool wait_idle(int p, int timeout_ms = 5000);
  uint64_t entries_performed(int p) const;
  // Entries performed since the last clear, in order, as {value, BAR offset}.
  std::vector<std::pair<uint32_t, uint32_t>> entry_log(int p) const;
  std::vector<uint32_t> doorbell_log(int p) const;  // byte counts, in order
  void clear_logs(int p);
  // Descriptors queued since the last clear (queue 0 write, 1 read).
  std::vector<TransportDescriptor> descriptor_log(int p, int queue) const;
  uint32_t descriptors_done(int p, int queue) const;  // 24-bit count
  uint64_t bytes_moved(int p, int queue) const;
  std::vector<uint8_t> take_sink(int p);
  void feed_source(int p, const std::vector<uint8_t> &bytes);
  // ---- the packet engines' streams ----
  // The packetizer wants `bytes` more of the host stream; they are moved as
  // write descriptors carry them and taken, in order, with take_host. The
  // listener runs (outside the transport's lock, on the thread that queued
  // the descriptor) whenever a descriptor moved host bytes.
  void want_host(int p, uint64_t bytes);
  size_t take_host(int p, uint8_t *out, size_t len);
  // Host bytes wanted and not yet taken: wanted but not carried yet, plus
  // carried and not taken. A stream_short at a batch end forgets the
  // wanted part (and calls the listener), so the packetizer can settle it.
  uint64_t host_owed(int p) const;
  void set_host_listener(std::function<void(int)> listener);
  // The depacketizer's output: bytes for the card stream, moved into read
  // descriptors in order as they come.
  void put_card(int p, const uint8_t *data, size_t len);

  // ---- completion ring (transport_completion.cpp) ----
  // Writes a record into the completion ring, followed by `block` and, with
  // `marker` (or a non-empty block), the end marker 0xC0FFEE, in ring
  // order and the marker last; the interrupt follows from the thread.
  void emit(int p, uint32_t record, const std::vector<uint32_t> &block = {}, bool marker = false);
  uint64_t completion_words(int p) const;  // written since DMA start
  uint64_t acknowledged(int p) const;      // acknowledged since DMA start
  uint64_t interrupts_raised(int p) const;
  std::vector<uint32_t> ack_log(int p) const;  // acknowledge writes, in order

 private:
  struct Engine {
    std::array<uint32_t, kWriteEngineWindowSize / 4> regs{};
    std::deque<TransportDescriptor> fifo;
    uint32_t front_done = 0;  // bytes of fifo.front() already moved
    uint64_t wanted = 0;      // bytes commands still want moved
    uint32_t done = 0;        // descriptors completed (24-bit)
    uint64_t bytes = 0;
    std::vector<TransportDescriptor> log;
    // Stopped or reset by its control word (and not started since): the
    // engine moves no byte, and its descriptors and wanted bytes are gone.
    bool halted = false;
  };
  struct Pipe {
    Engine eng[2];  // 0 write, 1 read
    std::array<uint32_t, kEngineWindowSize / 4> qe{};
    uint64_t announced = 0, fetched = 0;  // doorbell bytes in total
    uint32_t announce_pos = 0;            // ring byte where the next doorbell starts
    uint32_t fetch_pos = 0;               // ring byte of the next fetch
    uint64_t performed = 0;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    std::vector<uint32_t> doorbells;
    // Host bytes carried and not yet taken are sink[sink_pos..]; card bytes
    // not yet fed are source[source_pos..]. The consumed front is dropped
    // only when the buffer empties or passes kCompactAt, so taking a stream
    // in small pieces costs its own bytes, not the whole buffer each time.
    std::vector<uint8_t> sink;
    size_t sink_pos = 0;
    std::vector<uint8_t> source;
    size_t source_pos = 0;
    uint64_t pattern = 0;
    // completion ring
    uint32_t cpos = 0;  // next word
    uint64_t written = 0, acked = 0, raised = 0;
    bool armed = true, held = false;
    std::vector<uint32_t> acks;
  };
  struct Batch {
    int pipeline;
    uint32_t bytes;
  };

  void doorbell(int p, uint32_t bytes);
  void write_locked(int p, int window, uint32_t reg, uint32_t value, std::function<void(int)> *listener);
  void queue_descriptor(int p, int q);
  void control(int p, int q, uint32_t value);
  void pump(int p, int q);
  static void consume(std::vector<uint8_t> &buf, size_t *pos, size_t n);
  static void clear_stream(std::vector<uint8_t> &buf, size_t *pos);
  void end_of_batch(int p);
  void run();
  void fetch(const Batch &b);
  void fail(int p, TransportCheck c, const std::string &detail);
  void write_words(int p, const std::vector<uint32_t> &words);
  void queue_engine_write(int p, uint32_t reg, uint32_t value);
  void raise_due();

  Card &card_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  Pipe pipes_[2];
  std::deque<Batch> batches_;
  bool busy_ = false;
  bool irq_check_ = false;
  bool stopping_ = false;
  std::thread thread_;
  Checker<TransportCheck> checks_;
  std::function<void(int)> host_listener_;
};

}  // namespace cardsim
