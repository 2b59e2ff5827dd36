// The NOR flash part of the model card (see nor_flash.h).
#include "cardsim/nor/nor_flash.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cardsim/core/card_file.h"

namespace cardsim {

namespace {
// Models a NOR flash chip as a state machine over an array kept in a shared file mapping or in
// anonymous memory. bus_write hands a word to the sequence in progress (erase, lock change,
// buffered program); otherwise command() starts one or selects what bus_read returns: array data,
// identification or status. Error bits gather in status_ until command 0x50 clears them. The array
// holds every bit inverted, so zero-filled memory reads as erased flash. The word, set_word,
// busy_read and command helpers take no lock and rely on the caller holding mu_.
constexpr uint32_t kBig = 128u << 10, kSmall = 32u << 10;
constexpr uint32_t kSmallRun = 4 * kSmall;   // the four small blocks together
constexpr uint32_t kBigCount = 255;

constexpr uint8_t kReady = 0x80, kEraseError = 0x20, kProgramError = 0x10, kSequenceError = 0x08,
                  kLockedBit = 0x02;
constexpr uint32_t kBufferWords = 32;
}  // namespace

// A failed open, resize or mapping leaves no array and keeps the reason in error_. ok() has to be
// checked before anything else, since the accessors use mem_ without testing it.
NorFlash::NorFlash(const NorSettings &settings, const std::string &image_path) : settings_(settings) {
  void *m = MAP_FAILED;
  if (image_path.empty()) {
    m = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  } else {
    fd_ = open_card_file(image_path, &error_);
    if (fd_ >= 0) {
      // Growing a new file fills it with zeros, which read as 0xFF through the inversion; a file
      // already of this size keeps its contents.
      if (ftruncate(fd_, kBytes) != 0) {
        error_ = image_path + ": " + strerror(errno);
      } else {
        m = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) error_ = image_path + ": " + strerror(errno);
      }
    }
  }
  if (m != MAP_FAILED) mem_ = static_cast<uint8_t *>(m);
  else if (error_.empty()) error_ = std::string("NOR image: ") + strerror(errno);
  uint32_t count = 0;
  // Steps from block to block to count them, because block sizes differ by device; locks_ needs
  // one entry for each value of block_index().
  for (uint32_t off = 0; off < kBytes; count++) {
    uint32_t start, size;
    block_of(off, &start, &size);
    off = start + size;
  }
  locks_.assign(count, settings_.locked_at_power_up);
}

NorFlash::~NorFlash() {
  if (mem_) munmap(mem_, kBytes);
  if (fd_ >= 0) close(fd_);
}

bool NorFlash::ok(std::string *error) const {
  if (mem_) return true;
  if (error) *error = error_;
  return false;
}

// Device 0x891C has its four small blocks at the bottom, 0x8919 at the top, and other ids have big
// blocks only. On 0x891C, offset 0x25000 lies in the big block starting at 0x20000.
void NorFlash::block_of(uint32_t byte_offset, uint32_t *start, uint32_t *size) const {
  byte_offset %= kBytes;
  uint32_t s, n;
  if (settings_.device_id == 0x891C) {
    if (byte_offset < kSmallRun) { n = kSmall; s = byte_offset & ~(kSmall - 1); }
    else { n = kBig; s = kSmallRun + ((byte_offset - kSmallRun) & ~(kBig - 1)); }
  } else if (settings_.device_id == 0x8919 && byte_offset >= kBigCount * kBig) {
    n = kSmall;
    s = byte_offset & ~(kSmall - 1);
  } else {
    n = kBig;
    s = byte_offset & ~(kBig - 1);
  }
  *start = s;
  *size = n;
}

// Must follow the same layout as block_of(), or locks would apply to the wrong block. On 0x891C,
// offset 0x48000 gives 4 + 0x28000 / 0x20000 = 5.
uint32_t NorFlash::block_index(uint32_t byte_offset) const {
  byte_offset %= kBytes;
  if (settings_.device_id == 0x891C) {
    if (byte_offset < kSmallRun) return byte_offset / kSmall;
    return 4 + (byte_offset - kSmallRun) / kBig;
  }
  if (settings_.device_id == 0x8919 && byte_offset >= kBigCount * kBig)
    return kBigCount + (byte_offset - kBigCount * kBig) / kSmall;
  return byte_offset / kBig;
}

uint16_t NorFlash::word(uint32_t word_address) const {
  uint32_t b = (word_address * 2) % kBytes;
  return uint16_t(~(mem_[b] | (mem_[b + 1] << 8)));
}

void NorFlash::set_word(uint32_t word_address, uint16_t value) {
  uint32_t b = (word_address * 2) % kBytes;
  mem_[b] = uint8_t(~value);
  mem_[b + 1] = uint8_t(~value >> 8);
}

uint16_t NorFlash::peek(uint32_t byte_offset) const {
  std::lock_guard<std::mutex> g(mu_);
  return word(byte_offset / 2);
}

// Overwrites the bytes directly, ignoring locks and the rule that programming only clears bits.
// Data past the end of the flash is dropped.
void NorFlash::load(uint32_t byte_offset, const void *data, size_t length) {
  std::lock_guard<std::mutex> g(mu_);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length && byte_offset + i < kBytes; i++) mem_[byte_offset + i] = uint8_t(~p[i]);
}

bool NorFlash::locked(uint32_t byte_offset) const {
  std::lock_guard<std::mutex> g(mu_);
  return locks_[block_index(byte_offset)];
}

void NorFlash::set_locked(uint32_t byte_offset, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  locks_[block_index(byte_offset)] = on;
}

void NorFlash::flip_after_reads(uint32_t byte_offset, uint32_t after_reads) {
  std::lock_guard<std::mutex> g(mu_);
  flip_armed_ = true;
  flip_word_ = byte_offset / 2;
  flip_after_ = after_reads;
  flip_reads_ = 0;
}

// Counts are keyed by the block's first byte offset, so an offset inside a block gives 0.
uint32_t NorFlash::erases(uint32_t block_start) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = erases_.find(block_start);
  return it == erases_.end() ? 0 : it->second;
}

uint32_t NorFlash::programs(uint32_t block_start) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = programs_.find(block_start);
  return it == programs_.end() ? 0 : it->second;
}

uint32_t NorFlash::total_erases() const {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t n = 0;
  for (auto &e : erases_) n += e.second;
  return n;
}

// Uses up one busy poll per call: with busy_left_ at 2, two status reads show busy and the third
// ready. When stuck_ is set, the count is not consulted and the part stays busy.
bool NorFlash::busy_read() {
  if (stuck_) return true;
  if (busy_left_ == 0) return false;
  busy_left_--;
  return true;
}

void NorFlash::bus_write(uint32_t word_address, uint16_t value) {
  std::lock_guard<std::mutex> g(mu_);
  bus_writes_++;
  word_address %= kBytes / 2;
  uint32_t start, size;
  block_of(word_address * 2, &start, &size);
  switch (pending_) {
    case Pending::erase:
    case Pending::lock: {
      bool erase = pending_ == Pending::erase;
      pending_ = Pending::none;
      mode_ = Mode::status;
      uint32_t index = block_index(pending_block_);
      if (erase && value == 0xD0) {
        // The lock is tested before the injected failures, so a refused erase does not use one up.
        if (locks_[index]) {
          status_ |= kEraseError | kLockedBit;
        } else if (erase_failures_ > 0) {
          erase_failures_--;
          status_ |= kEraseError;
        } else {
          uint32_t s, n;
          block_of(pending_block_, &s, &n);
          memset(mem_ + s, 0, n);  // inverted: all ones
          erases_[s]++;
        }
        start_busy();
      } else if (!erase && value == 0xD0) {
        if (unlock_fails_) status_ |= kProgramError;
        else { locks_[index] = false; unlocks_++; }
        start_busy();
      } else if (!erase && value == 0x01) {
        locks_[index] = true;
      } else {
        status_ |= kProgramError | kEraseError;  // improper command sequence
      }
      return;
    }
    case Pending::buffer_count:
      // A count is taken only after a status read has shown the buffer free. Before that the word
      // goes to command(), where an early 0x1F is an unknown command and sets both error bits.
      if (buffer_reported_ && value != 0xE8) {
        // The value is the word count minus one: 0x1F announces 32 words, and 0x20 is refused.
        if (value >= kBufferWords) {
          pending_ = Pending::none;
          status_ |= kProgramError | kEraseError;
          return;
        }
        buffer_left_ = uint32_t(value) + 1;
        buffer_.clear();
        pending_ = Pending::buffer_data;
        return;
      }
      break;  // a repeated 0xE8: set up again below
    case Pending::buffer_data: {
      data_writes_++;
      uint32_t s, n;
      block_of(pending_block_, &s, &n);
      // A word outside the block is still counted, so the sequence stays in step and later data is
      // not taken for commands; the confirm step then refuses the whole buffer.
      if (start != s) status_ |= kProgramError | kSequenceError;
      buffer_.push_back({word_address, value});
      if (--buffer_left_ == 0) pending_ = Pending::buffer_confirm;
      return;
    }
    case Pending::buffer_confirm: {
      pending_ = Pending::none;
      mode_ = Mode::status;
      if (value != 0xD0) {
        status_ |= kProgramError | kEraseError;
        return;
      }
      uint32_t s, n;
      block_of(pending_block_, &s, &n);
      // status_ is sticky, so a sequence error left from an earlier buffer also blocks this one
      // until 0x50 clears it.
      if ((status_ & kSequenceError) != 0) {
        status_ |= kProgramError;
      } else if (locks_[block_index(pending_block_)]) {
        status_ |= kProgramError | kLockedBit;
      } else if (program_failures_ > 0) {
        program_failures_--;
        status_ |= kProgramError;
      } else {
        // Programming can only turn ones into zeros: 0xFFF0 programmed with 0x0FFF becomes 0x0FF0.
        // Only an erase brings ones back. The counter goes up once per buffer, not per word.
        for (auto &w : buffer_) set_word(w.first, word(w.first) & w.second);
        programs_[s]++;
      }
      start_busy();
      return;
    }
    case Pending::none:
      break;
  }
  command(word_address, value);
}

void NorFlash::command(uint32_t word_address, uint16_t value) {
  switch (value & 0xFF) {
    case 0xFF: mode_ = Mode::array; break;
    case 0x90: mode_ = Mode::ident; break;
    case 0x70: mode_ = Mode::status; break;
    case 0x50: status_ &= uint8_t(~(kEraseError | kProgramError | kSequenceError | kLockedBit)); break;
    case 0x20: pending_ = Pending::erase; pending_block_ = word_address * 2; mode_ = Mode::status; break;
    case 0x60: pending_ = Pending::lock; pending_block_ = word_address * 2; mode_ = Mode::status; break;
    case 0xE8:
      pending_ = Pending::buffer_count;
      pending_block_ = word_address * 2;
      // Each 0xE8 needs its own ready status before a count is accepted, even when the command is
      // repeated.
      buffer_reported_ = false;
      mode_ = Mode::status;
      break;
    default:
      status_ |= kProgramError | kEraseError;  // unknown command
      mode_ = Mode::status;
      break;
  }
}

uint16_t NorFlash::bus_read(uint32_t word_address) {
  std::lock_guard<std::mutex> g(mu_);
  word_address %= kBytes / 2;
  switch (mode_) {
    case Mode::array: {
      uint16_t v = word(word_address);
      // With flip_after_ at 2, the first two array reads of the word are true and later ones have
      // bit 0 inverted. The stored word does not change, and peek() neither counts nor shows the
      // flip.
      if (flip_armed_ && word_address == flip_word_ && ++flip_reads_ > flip_after_) v ^= 1;
      return v;
    }
    case Mode::ident: {
      uint32_t start, size;
      block_of(word_address * 2, &start, &size);
      uint32_t rel = word_address - start / 2;
      if (word_address == 0) return kManufacturer;
      if (word_address == 1) return settings_.device_id;
      // The lock state sits at the third word of every block: for a block at byte 0x20000, that is
      // word address 0x10002.
      if (rel == 2) return locks_[block_index(start)] ? 1 : 0;
      return 0;
    }
    case Mode::status:
      break;
  }
  // Status: while an operation runs, bit 7 is clear. After 0xE8 the same
  // bit tells that the write buffer is free.
  if (busy_read() || (pending_ == Pending::buffer_count && buffer_held_)) return uint16_t(status_ & ~kReady);
  // The driver has now seen the buffer free, which lets bus_write() accept the count.
  if (pending_ == Pending::buffer_count) buffer_reported_ = true;
  return uint16_t(status_ | kReady);
}

}  // namespace cardsim
