// The card's 32 MiB NOR flash: a 16-bit part with a block table, per-block
// locks, a status register and busy time, driven through bus cycles.
//
// NorFlash is the flash part alone: bus_write(word address, value) and
// bus_read(word address) are the part's bus cycles, as the three-register
// flash port (nor_port.h) produces them. The part understands the common
// command set: 0xFF read array, 0x90 read identifier, 0x70 read status,
// 0x50 clear status, 0x20/0xD0 block erase, 0x60/0xD0 block unlock, 0x60/0x01
// block lock, 0xE8 buffered program (count - 1, the words, 0xD0). Erase sets
// a block to 0xFFFF; programming ANDs the data into the words, as a NOR cell
// only goes from 1 to 0. Status bits: 7 ready, 5 erase error, 4 program or
// unlock error, 3 sequence error, 1 block locked. After an erase, a program
// or an unlock the part answers status (not busy only after `busy_reads`
// status reads) until 0xFF.
//
// Contents live in a sparse image file of the card directory ("nor.img"),
// mapped into memory; bytes are stored inverted, so a hole reads as erased
// flash and a new card is an erased part. Without a directory the contents
// are anonymous memory. Block locks are volatile: at power-up every block is
// locked or every block is unlocked, as the profile says.
//
// Fault knobs (tests): erases or programs that fail the next n times, an
// unlock that never succeeds, a part that stays busy, a write buffer that
// never frees, a word whose reads
// flip bit 0 after a number of reads. Counters: erases and programs per
// block, bus writes, unlocks. Thread-safe: one mutex guards the part.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cardsim {

struct NorSettings {
  uint16_t device_id = 0x8919;   // 0x8919 or 0x891C choose the block layout
  bool locked_at_power_up = true;
  uint32_t busy_reads = 2;       // status reads that still show "busy"
};

class NorFlash {
 public:
  static constexpr uint32_t kBytes = 32u << 20;
  static constexpr uint16_t kManufacturer = 0x0089;

  // `image_path` empty: contents in memory only. False from ok() with a
  // message when the image cannot be made or mapped.
  NorFlash(const NorSettings &settings, const std::string &image_path);
  ~NorFlash();
  NorFlash(const NorFlash &) = delete;
  NorFlash &operator=(const NorFlash &) = delete;
  bool ok(std::string *error) const;

  // ---- bus cycles ----
  void bus_write(uint32_t word_address, uint16_t value);
  uint16_t bus_read(uint32_t word_address);

  // ---- block layout ----
  // Start (byte offset) and size in bytes of the block holding a byte offset.
  void block_of(uint32_t byte_offset, uint32_t *start, uint32_t *size) const;
  uint16_t device_id() const { return settings_.device_id; }

  // ---- direct access, no bus cycle (tests, other models) ----
  uint16_t peek(uint32_t byte_offset) const;  // the word at an even offset
  void load(uint32_t byte_offset, const void *data, size_t length);  // raw store
  bool locked(uint32_t byte_offset) const;
  void set_locked(uint32_t byte_offset, bool locked);

  // ---- fault knobs ----
  void fail_erases(uint32_t count) { std::lock_guard<std::mutex> g(mu_); erase_failures_ = count; }
  void fail_programs(uint32_t count) { std::lock_guard<std::mutex> g(mu_); program_failures_ = count; }
  void fail_unlocks(bool on) { std::lock_guard<std::mutex> g(mu_); unlock_fails_ = on; }
  void stay_busy(bool on) { std::lock_guard<std::mutex> g(mu_); stuck_ = on; }
  // The write buffer never becomes free (erases still work).
  void hold_buffer(bool on) { std::lock_guard<std::mutex> g(mu_); buffer_held_ = on; }
  // Array reads of the word at byte_offset return it with bit 0 flipped once
  // more than `after_reads` reads of it were made.
  void flip_after_reads(uint32_t byte_offset, uint32_t after_reads);

  // ---- counters ----
  uint32_t erases(uint32_t block_start) const;
  uint32_t programs(uint32_t block_start) const;
  uint32_t total_erases() const;
  uint64_t bus_writes() const { std::lock_guard<std::mutex> g(mu_); return bus_writes_; }
  uint64_t data_bus_writes() const { std::lock_guard<std::mutex> g(mu_); return data_writes_; }
  uint32_t unlocks() const { std::lock_guard<std::mutex> g(mu_); return unlocks_; }

 private:
  enum class Mode { array, ident, status };
  enum class Pending { none, erase, lock, buffer_count, buffer_data, buffer_confirm };

  uint16_t word(uint32_t word_address) const;
  void set_word(uint32_t word_address, uint16_t value);
  uint32_t block_index(uint32_t byte_offset) const;
  void start_busy() { busy_left_ = settings_.busy_reads; }
  bool busy_read();
  void command(uint32_t word_address, uint16_t value);

  NorSettings settings_;
  std::string error_;
  uint8_t *mem_ = nullptr;  // kBytes, inverted contents
  int fd_ = -1;

  mutable std::mutex mu_;
  Mode mode_ = Mode::array;
  Pending pending_ = Pending::none;
  uint32_t pending_block_ = 0;
  uint32_t buffer_left_ = 0;
  bool buffer_reported_ = false;
  std::vector<std::pair<uint32_t, uint16_t>> buffer_;
  uint8_t status_ = 0x80;
  uint32_t busy_left_ = 0;
  std::vector<bool> locks_;
  std::map<uint32_t, uint32_t> erases_, programs_;
  uint32_t erase_failures_ = 0, program_failures_ = 0;
  bool unlock_fails_ = false, stuck_ = false, buffer_held_ = false;
  bool flip_armed_ = false;
  uint32_t flip_word_ = 0, flip_after_ = 0, flip_reads_ = 0;
  uint64_t bus_writes_ = 0, data_writes_ = 0;
  uint32_t unlocks_ = 0;
};

}  // namespace cardsim
