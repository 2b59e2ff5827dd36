// The NOR flash programmer (see nor_programmer.h).
#include "lib/rux/handles/update/nor_programmer.h"

#include <stdio.h>

#include <chrono>

#include "lib/rux/handles/update/padded_copy.h"

namespace rux {

namespace {

// Carries out flash operations as writes to the address, data and control registers. Each bus
// cycle acts on the address last given to set_address, so the address must be in place before
// bus_write or read_cycle runs. nor_program_image sits on top: it turns the device id into a block
// table, erases and programs the blocks that differ from the image, then reads everything back.
// The part's command mode is the shared state, so erasing and programming send 0xFF before they
// return, and later reads see flash contents rather than status.
constexpr uint32_t kPortOff = 0, kPortIdle = 1, kWriteStrobe = 3, kReadStrobe = 5;
constexpr int kStrobeRepeats = 9;  // the part's bus timing needs the strobe held
constexpr uint32_t kChunkWords = 32;
constexpr int kRetryBudget = 5;

constexpr uint16_t kStatusReady = 0x80, kStatusEraseError = 0x20, kStatusProgramError = 0x10,
                   kStatusLocked = 0x02;

void set_address(reg_port &port, uint32_t word_address) { port.write32(kNorAddressRegister, word_address); }

void bus_write(reg_port &port, uint32_t value) {
  port.write32(kNorDataRegister, value);
  for (int i = 0; i < kStrobeRepeats; i++) port.write32(kNorControlRegister, kWriteStrobe);
  port.write32(kNorControlRegister, kPortIdle);
}

uint16_t read_cycle(reg_port &port) {
  for (int i = 0; i < kStrobeRepeats; i++) port.write32(kNorControlRegister, kReadStrobe);
  // The data register is read while the strobe is still held, so this must come before the write
  // of kPortIdle.
  uint16_t v = uint16_t(port.read32(kNorDataRegister));
  port.write32(kNorControlRegister, kPortIdle);
  return v;
}

// Repeats `step` until bit 7 of its answer is set or the limit passes.
template <class Step>
bool wait_ready(const nor_options &options, Step step, uint16_t *value) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.poll_limit_ms);
  for (;;) {
    *value = step();
    // Ready is tested before the deadline, so the step runs at least once even with a limit of 0,
    // and a late but ready answer still counts. On a time-out *value keeps the last answer for the
    // caller's message.
    if (*value & kStatusReady) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// Status poll; false (with the message) when the part stays busy.
bool status_poll(reg_port &port, const nor_options &options, uint32_t byte_address, uint16_t *status) {
  bool ok = wait_ready(options, [&] {
    bus_write(port, 0x70);
    return read_cycle(port);
  }, status);
  if (!ok)
    fprintf(stderr, "Error: NOR flash busy for more than %u ms: addr %08x  status 0x%x\n", options.poll_limit_ms,
            byte_address, *status);
  return ok;
}

struct block_table {
  std::vector<nor_block> blocks;
};

}  // namespace

void nor_access_enable(reg_port &port) { port.write32(kNorControlRegister, kPortIdle); }

void nor_access_disable(reg_port &port) {
  port.write32(kNorAddressRegister, 0);
  port.write32(kNorControlRegister, kPortOff);
}

uint16_t nor_read_device_id(reg_port &port) {
  set_address(port, 0);
  bus_write(port, 0x90);
  (void)read_cycle(port);  // manufacturer code
  set_address(port, 1);
  uint16_t id = read_cycle(port);
  bus_write(port, 0xFF);
  return id;
}

std::vector<nor_block> nor_block_table(uint16_t device_id) {
  std::vector<nor_block> t;
  auto add_run = [&t](uint32_t count, uint32_t words) {
    // Each run starts where the previous one ended, and words count double because offsets are in
    // bytes. After a run of 4 blocks of 0x4000 words, at 0, 0x8000, 0x10000 and 0x18000, the next
    // run starts at 0x20000.
    uint32_t off = t.empty() ? 0 : t.back().offset + t.back().words * 2;
    for (uint32_t i = 0; i < count; i++, off += words * 2) t.push_back({off, words});
  };
#define NOR_LAYOUT(id, n1, w1, n2, w2) \
  if (device_id == (id)) {             \
    add_run(n1, w1);                   \
    add_run(n2, w2);                   \
    return t;                          \
  }
#include "lib/rux/handles/update/nor_layouts.def"
#undef NOR_LAYOUT
  fprintf(stderr, "Error: Unknown flash part.  Device ID=0x%04x\n", device_id);
  return t;
}

uint16_t nor_read_word(reg_port &port, uint32_t byte_address) {
  // The part is addressed in words, so byte address 0x1000 becomes 0x800 and an odd address falls
  // on the word that contains it.
  set_address(port, byte_address / 2);
  bus_write(port, 0xFF);
  return read_cycle(port);
}

uint32_t nor_read(reg_port &port, uint32_t offset, uint32_t length, uint16_t *words) {
  uint32_t n = 0;
  // The 64-bit counter keeps a range that ends at the top of the 32-bit space from wrapping. A
  // length of 5 reads at offset, offset + 2 and offset + 4, so the buffer needs room for three
  // words.
  for (uint64_t a = offset; a < uint64_t(offset) + length; a += 2) words[n++] = nor_read_word(port, uint32_t(a));
  return length;
}

int nor_erase_block(reg_port &port, uint32_t block, const nor_options &options) {
  set_address(port, block / 2);
  uint16_t s = 0;
  for (int unlocks = 0;; unlocks++) {
    bus_write(port, 0x50);
    bus_write(port, 0x20);
    bus_write(port, 0xD0);
    bool ok = status_poll(port, options, block, &s);
    bus_write(port, 0xFF);
    if (!ok) return -1;
    if ((s & kStatusLocked) == 0 || unlocks == 2) break;
    set_address(port, block / 2);
    bus_write(port, 0x50);
    bus_write(port, 0x60);
    bus_write(port, 0xD0);
    // The unlock gets its own status variable: s keeps the status of the latest erase pass, and
    // the test after the loop judges that alone.
    uint16_t u = 0;
    ok = status_poll(port, options, block, &u);
    bus_write(port, 0xFF);
    if (!ok) return -1;
    if (u & kStatusProgramError) {
      fprintf(stderr, "Error: unlock failed addr %08x  status 0x%x\n", block, u);
      return -1;
    }
    if (unlocks == 1) break;  // after the second unlock the last pass stands
  }
  if (s & (kStatusEraseError | kStatusLocked)) {
    fprintf(stderr, "Error: erase failed: block %08x  status 0x%x\n", block, s);
    return -1;
  }
  return 0;
}

uint32_t nor_default_target(uint32_t length) {
  // The first test is strict: a length of 9232443 goes to the low target and 9232444 to the high
  // one, while 7694092 is singled out for the high one although it is shorter.
  return (length > 9232443u || length == 7694092u) ? kNorHighTarget : kNorLowTarget;
}

namespace {

// One buffered-program chunk; 0, 1 for a program error, -1 for a time-out.
int program_chunk(reg_port &port, const nor_block &b, uint32_t first_word, const uint16_t *words, uint32_t count,
                  const nor_options &options) {
  set_address(port, b.offset / 2);
  bus_write(port, 0x50);
  uint16_t v = 0;
  bool ok = wait_ready(options, [&] {
    bus_write(port, 0xE8);
    return read_cycle(port);
  }, &v);
  if (!ok) {
    fprintf(stderr, "Error: NOR write buffer busy for more than %u ms: block %08x\n", options.poll_limit_ms,
            b.offset);
    bus_write(port, 0xFF);
    return -1;
  }
  // The part takes the word count less one: 31 for a full chunk, 4 for a final chunk of 5 words. A
  // count of 0 would wrap, so callers must pass at least 1.
  bus_write(port, count - 1);
  for (uint32_t i = 0; i < count; i++) {
    set_address(port, b.offset / 2 + first_word + i);
    bus_write(port, words[i]);
  }
  set_address(port, b.offset / 2);
  bus_write(port, 0xD0);
  uint16_t s = 0;
  ok = status_poll(port, options, b.offset, &s);
  bus_write(port, 0xFF);
  if (!ok) return -1;
  return (s & kStatusProgramError) ? 1 : 0;
}

// Whether the block's words from its start match the image words there.
bool block_matches(reg_port &port, const nor_block &b, const uint16_t *words, uint32_t count) {
  // Serves both to skip a block that is already right and to check one after programming. Only
  // count words are compared, so flash past the image's end in the last block has no say.
  for (uint32_t i = 0; i < count; i++)
    if (nor_read_word(port, b.offset + i * 2) != words[i]) return false;
  return true;
}

}  // namespace

int nor_program_image(reg_port &port, const uint8_t *image, uint32_t length, uint32_t target,
                      const rux_progress_t *progress, const nor_options &options) {
  progress_pacer pacer(progress);
  std::vector<nor_block> table = nor_block_table(nor_read_device_id(port));
  if (table.empty()) return -1;
  if (target == kNorDefaultTarget) target = nor_default_target(length);
  size_t first = 0;
  while (first < table.size() && table[first].offset < target) first++;
  if (first == table.size() || table[first].offset != target) {
    fprintf(stderr, "Error: Target address 0x%08x is not block aligned.\n", target);
    return -1;
  }
  const nor_block &last = table.back();
  uint64_t flash_end = uint64_t(last.offset) + last.words * 2;
  if (uint64_t(target) + length > flash_end) {
    fprintf(stderr, "Error: Image of %u bytes at 0x%08x runs past the end of the flash (0x%08llx).\n", length,
            target, (unsigned long long)flash_end);
    return -1;
  }
  if (length == 0) {
    fprintf(stderr, "Error: NOR image at 0x%08x is empty.\n", target);
    return -1;
  }
  // Whole little-endian words; an odd last byte is paired with 0xFF, the
  // erased value, so nothing past the image is read.
  std::vector<uint8_t> bytes = padded_copy(image, length, 2);
  uint32_t total_words = uint32_t(bytes.size() / 2);
  std::vector<uint16_t> words(total_words);
  for (uint32_t i = 0; i < total_words; i++) words[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));

  // Program phase.
  uint32_t done_words = 0;
  for (size_t bi = first; bi < table.size() && done_words < total_words; bi++) {
    const nor_block &b = table[bi];
    uint32_t count = std::min(b.words, total_words - done_words);
    const uint16_t *w = words.data() + done_words;
    int budget = kRetryBudget;
    while (!block_matches(port, b, w, count)) {
      // A failed erase, time-outs included, uses up one retry, while a programming time-out ends
      // the whole call at once.
      if (nor_erase_block(port, b.offset, options) != 0) {
        if (budget == 0) return -1;
        budget--;
        continue;
      }
      bool failed = false;
      for (uint32_t c = 0; c < count; c += kChunkWords) {
        int r = program_chunk(port, b, c, w + c, std::min(kChunkWords, count - c), options);
        if (r < 0) return -1;
        if (r > 0) {
          failed = true;
          break;
        }
      }
      if (budget == 0) return -1;
      budget--;
      (void)failed;  // a failed chunk and a finished block both compare again
    }
    done_words += count;
    // Programming fills the first half of the progress total and verification the second. The cap
    // matters for odd lengths: 5 bytes become 3 words, or 6 bytes, which would overshoot.
    pacer.report(std::min<uint64_t>(uint64_t(done_words) * 2, length), uint64_t(length) * 2);
  }

  // Verify phase.
  done_words = 0;
  for (size_t bi = first; bi < table.size() && done_words < total_words; bi++) {
    const nor_block &b = table[bi];
    uint32_t count = std::min(b.words, total_words - done_words);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t addr = b.offset + i * 2;
      if (nor_read_word(port, addr) != words[done_words + i]) {
        uint16_t again = nor_read_word(port, addr);
        fprintf(stderr, "Error: NOR comparison error: BUF %p[%04x] NOR %08x[%04x]\n",
                static_cast<const void *>(image + (done_words + i) * 2), words[done_words + i], addr, again);
        return 1;
      }
    }
    done_words += count;
    pacer.report(std::min<uint64_t>(uint64_t(done_words) * 2, length) + length, uint64_t(length) * 2);
  }
  // Reached only after each image word has compared equal, so a failed or mismatching run does not
  // write it.
  port.write32(kImageDoneRegister, 1);
  return 0;
}

bool nor_version_record_present(reg_port &port) {
  // The low half is stored first: 0xD00D at the record's address and 0xCAFE two bytes on make up
  // 0xCAFED00D.
  uint32_t lo = nor_read_word(port, kNorVersionRecord);
  uint32_t hi = nor_read_word(port, kNorVersionRecord + 2);
  return (lo | (hi << 16)) == kNorVersionMagic;
}

int nor_check_raw_range(uint32_t target, uint32_t length, bool force) {
  // 64 bits keep the sum from wrapping, so target 0xFFFFFFFE with length 4 is still seen as past
  // the end.
  uint64_t end = uint64_t(target) + length;
  if (length == 0 || end > kNorBytes) {
    fprintf(stderr, "Error: NOR range 0x%08x-0x%08llx lies outside the flash.\n", target,
            (unsigned long long)end);
    return -1;
  }
  // Both ranges are half-open: one that ends exactly at 0x1DC0000 or starts at 0x1E00000 does not
  // overlap.
  if (!force && target < kNorReservedEnd && end > kNorReservedStart) {
    fprintf(stderr,
            "Error: NOR range 0x%08x-0x%08llx overlaps the reserved area 0x%08x-0x%08x (force to write it).\n",
            target, (unsigned long long)end, kNorReservedStart, kNorReservedEnd);
    return -1;
  }
  return 0;
}

uint32_t fw_get_config(reg_port &port) { return read_fw_register(port, kFwConfigRegister); }
uint32_t fw_get_optrom_address(reg_port &port) { return read_fw_register(port, kOptromAddressRegister); }

uint32_t fw_get_revision(reg_port &port) {
  uint32_t r = read_fw_register(port, kFwRevisionRegister);
  // Two values of the main register redirect to the alternative one: 105900 adds 100000 to it, so
  // 6000 there gives 106000, and 0xCAFECAFE returns it as it stands.
  if (r == 105900) return read_fw_register(port, kFwRevisionAltRegister) + 100000;
  if (r == 0xCAFECAFE) return read_fw_register(port, kFwRevisionAltRegister);
  return r;
}

void fw_set_new_version(reg_port &port, uint32_t value) { port.write32(kFwNewVersionRegister, value); }
void fw_set_new_revision(reg_port &port, uint32_t value) { port.write32(kFwNewRevisionRegister, value); }

void fw_update_flag_set(reg_port &port) {
  // Read, change and write back, so only bit 0 is altered and the other 31 bits keep the values
  // just read.
  port.write32(kFwUpdateFlagRegister, read_fw_register(port, kFwUpdateFlagRegister) | 1);
}

void fw_update_flag_clear(reg_port &port) {
  port.write32(kFwUpdateFlagRegister, read_fw_register(port, kFwUpdateFlagRegister) & ~1u);
}

}  // namespace rux
