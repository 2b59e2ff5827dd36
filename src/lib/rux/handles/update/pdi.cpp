// The XMEGA PDI programmer; see pdi.h.
#include "lib/rux/handles/update/pdi.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/rux/handles/update/nor_programmer.h"

namespace rux {

namespace {

// PDI instructions.
constexpr uint8_t kLds41 = 0x0C, kLdPtrInc1 = 0x24, kSts41 = 0x4C, kStPtrInc1 = 0x64, kStPtr4 = 0x6B;
constexpr uint8_t kLdcsStatus = 0x80, kLdcsReset = 0x81, kStcsReset = 0xC1, kStcsControl = 0xC2;
constexpr uint8_t kRepeat2 = 0xA1, kKey = 0xE0;
constexpr uint8_t kResetSignature = 0x59;
constexpr uint8_t kStatusNvmEnabled = 0x02;
// The NVM programming key, in the order it is sent.
constexpr uint8_t kNvmKey[8] = {0xFF, 0x88, 0xD8, 0xCD, 0x45, 0xAB, 0x89, 0x12};
constexpr int kLeaveTries = 128;

using steady = std::chrono::steady_clock;

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Application and boot flash lie end to end, 0x800000 + 0x20000 being 0x820000, so one range test
// covers both: 0x821FFF still gives kNvmRead, 0x822000 gives 0.
uint8_t pdi_read_command_for(uint32_t a) {
  if (a >= kPdiAppFlash && a < kPdiBootFlash + kPdiBootFlashBytes) return kNvmRead;
  if (a >= kPdiUserSig && a < kPdiUserSig + kPdiUserSigBytes) return kNvmReadUserSig;
  if (a >= kPdiFuses && a < kPdiFuses + kPdiFuseBytes) return kNvmReadFuses;
  return 0;
}

// Here the two flash areas count separately, although they touch: 0x81FFF0 gives 0x10 and 0x820000
// gives 0x2000.
uint32_t pdi_memory_bytes_at(uint32_t a) {
  const struct {
    uint32_t base, bytes;
  } memories[] = {{kPdiAppFlash, kPdiAppFlashBytes},
                  {kPdiBootFlash, kPdiBootFlashBytes},
                  {kPdiUserSig, kPdiUserSigBytes},
                  {kPdiFuses, kPdiFuseBytes}};
  for (const auto &m : memories)
    if (a >= m.base && a < m.base + m.bytes) return m.base + m.bytes - a;
  return 0;
}

void pdi_programmer::port_on() {
  port_.write32(kPdiControlRegister, kPdiOn);
  port_.write32(kPdiControlRegister, kPdiOn);
}

void pdi_programmer::port_off() {
  port_.write32(kPdiControlRegister, 0);
  port_.write32(kPdiControlRegister, 0);
}

// Returns 0 once the byte is handed to the channel, not once the chip has acted on it. A timeout
// sets lost_, which program_pages reads to decide on a fresh link.
int pdi_programmer::send_byte(uint8_t b) {
  const auto deadline = steady::now() + std::chrono::milliseconds(options_.byte_deadline_ms);
  while (port_.read32(kPdiControlRegister) & kPdiTxBusy) {
    if (steady::now() > deadline) {
      fprintf(stderr, "PDI send timed out\n");
      lost_ = true;
      return -1;
    }
  }
  (void)port_.read32(kPdiDataRegister);
  (void)port_.read32(kPdiDataRegister);
  // The two reads above drop whatever had been received, so a reply must be fetched with recv_byte
  // before the next byte is sent.
  port_.write32(kPdiDataRegister, b);
  return 0;
}

int pdi_programmer::recv_byte(uint8_t &b) {
  const auto deadline = steady::now() + std::chrono::milliseconds(options_.byte_deadline_ms);
  while (!(port_.read32(kPdiControlRegister) & kPdiRxReady))
    if (steady::now() > deadline) {
      lost_ = true;
      return -1;
    }
  b = uint8_t(port_.read32(kPdiDataRegister));
  return 0;
}

int pdi_programmer::send(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes)
    if (send_byte(b) != 0) return -1;
  return 0;
}

// The address goes out low byte first: 0x010001CA is sent as CA 01 00 01 after the opcode.
int pdi_programmer::send_address(uint8_t op, uint32_t a) {
  return send({op, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)});
}

int pdi_programmer::sts(uint32_t address, uint8_t value) {
  if (send_address(kSts41, address) != 0) return -1;
  return send_byte(value);
}

int pdi_programmer::set_pointer(uint32_t address) { return send_address(kStPtr4, address); }

// The count is the number of runs after the first, so 512 stores need 511, sent as FF 01. The
// instruction is sent once and the data bytes follow it.
int pdi_programmer::repeat(uint16_t count, uint8_t instruction) {
  return send({kRepeat2, uint8_t(count), uint8_t(count >> 8), instruction});
}

int pdi_programmer::lds(uint32_t address, uint8_t &value) {
  if (send_address(kLds41, address) != 0) return -1;
  return recv_byte(value);
}

int pdi_programmer::ldcs_status(uint8_t &value) {
  if (send_byte(kLdcsStatus) != 0) return -1;
  return recv_byte(value);
}

int pdi_programmer::wait_nvm_enabled() {
  const auto deadline = steady::now() + std::chrono::milliseconds(options_.nvm_wait_ms);
  for (;;) {
    uint8_t s = 0;
    if (ldcs_status(s) != 0) return -1;
    if (s & kStatusNvmEnabled) return 0;
    if (steady::now() > deadline) {
      fprintf(stderr, "PDI: NVM access not enabled\n");
      return -1;
    }
  }
}

int pdi_programmer::wait_nvm_idle() {
  const auto deadline = steady::now() + std::chrono::milliseconds(options_.nvm_wait_ms);
  for (;;) {
    uint8_t s = 0;
    if (lds(kPdiNvmStatus, s) != 0) return -1;
    if ((s & 0xC0) == 0) return 0;
    if (steady::now() > deadline) {
      fprintf(stderr, "PDI: NVM controller stays busy\n");
      return -1;
    }
  }
}

// Must succeed before the NVM operations, which rely on the access it enables. A failure after
// port_on leaves the channel on until leave switches it off.
int pdi_programmer::enter() {
  port_off();
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  (void)port_.read32(kPdiDataRegister);
  port_on();
  if (send({kStcsControl, 0x00, kStcsReset, kResetSignature, kKey}) != 0) return -1;
  for (uint8_t b : kNvmKey)
    if (send_byte(b) != 0) return -1;
  return wait_nvm_enabled();
}

// Clears the reset register and reads it back until it is 0, stopping early when a byte is lost.
// The channel goes off on every path.
void pdi_programmer::leave() {
  for (int i = 0; i < kLeaveTries; i++) {
    uint8_t r = 0;
    if (send({kStcsReset, 0x00, kLdcsReset}) != 0 || recv_byte(r) != 0 || r == 0) break;
  }
  uint8_t s = 0;
  (void)ldcs_status(s);
  port_off();
}

// The write to kPdiNvmCtrlA starts the command held in the command register, so the command is
// written first. The idle wait keeps the next load from reaching a buffer still being erased.
int pdi_programmer::erase_page_buffer() {
  if (set_pointer(0) != 0 || sts(kPdiNvmCmd, kNvmErasePageBuffer) != 0 || sts(kPdiNvmCtrlA, 0x01) != 0) return -1;
  return wait_nvm_idle();
}

int pdi_programmer::load_page_buffer(uint32_t address, const uint8_t *bytes, size_t n) {
  // n - 1 goes into the 16-bit repeat count, so 0 would wrap to 65535 repeats; more than 512 would
  // overrun the page buffer.
  if (n == 0 || n > kPdiPageBytes) return -1;
  if (sts(kPdiNvmCmd, kNvmLoadPageBuffer) != 0 || set_pointer(address) != 0 || repeat(uint16_t(n - 1), kStPtrInc1) != 0)
    return -1;
  for (size_t i = 0; i < n; i++)
    if (send_byte(bytes[i]) != 0) return -1;
  return 0;
}

// The store to the target address starts the command; 0x55 is only a filler, as the content of a
// written page comes from the buffer loaded before.
int pdi_programmer::erase_write_page(uint8_t command, uint32_t address) {
  if (sts(kPdiNvmCmd, command) != 0 || set_pointer(address) != 0 || repeat(1, kStPtrInc1) != 0 || send_byte(0x55) != 0)
    return -1;
  return wait_nvm_idle();
}

int pdi_programmer::write_fuse(uint32_t address, uint8_t value) {
  if (sts(kPdiNvmCmd, kNvmWriteFuse) != 0 || sts(address, value) != 0) return -1;
  return wait_nvm_idle();
}

// NVM access drops out during a chip erase and returns when it ends, so the PDI status is polled
// instead of the NVM controller's.
int pdi_programmer::chip_erase() {
  if (sts(kPdiNvmCmd, kNvmChipErase) != 0 || sts(kPdiNvmCtrlA, 0x01) != 0) return -1;
  return wait_nvm_enabled();
}

// Chip erase leaves the user signature row alone, hence the second erase.
int pdi_programmer::erase_device() {
  if (chip_erase() != 0) {
    fprintf(stderr, "PDI: chip erase failed\n");
    return -1;
  }
  sleep_ms(options_.erase_settle_ms);
  if (erase_write_page(kNvmEraseUserSig, kPdiUserSig) != 0) {
    fprintf(stderr, "PDI: user signature erase failed\n");
    return -1;
  }
  sleep_ms(options_.erase_settle_ms);
  return 0;
}

int pdi_programmer::write_fuses(const uint8_t *bytes, size_t count, uint32_t first, mcu_progress *progress) {
  for (size_t i = 0; i < count; i++) {
    if (write_fuse(first + uint32_t(i), bytes[i]) != 0) {
      fprintf(stderr, "PDI: fuse write at %08x failed\n", unsigned(first + i));
      return -1;
    }
    sleep_ms(options_.fuse_settle_ms);
    if (progress) progress->advance(1);
  }
  return 0;
}

int pdi_programmer::read_nvm(uint8_t command, uint32_t address, uint8_t *out, size_t count) {
  uint8_t s = 0;
  if (sts(kPdiNvmCmd, command) != 0 || ldcs_status(s) != 0 || set_pointer(address) != 0 || ldcs_status(s) != 0 ||
      wait_nvm_enabled() != 0)
    return -1;
  for (size_t i = 0; i < count; i++)
    if (send_byte(kLdPtrInc1) != 0 || recv_byte(out[i]) != 0) return int(i);
  return int(count);
}

// The read command is chosen from the start address alone, so a run must stay within one kind of
// memory. 1300 bytes are written as 512, 512 and 276.
int pdi_programmer::program_pages(const uint8_t *bytes, size_t length, uint32_t address, uint8_t command,
                                  mcu_progress *progress) {
  const uint8_t read_command = pdi_read_command_for(address);
  if (read_command == 0) {
    fprintf(stderr, "PDI: no memory at %08x\n", unsigned(address));
    return -1;
  }
  uint32_t failures = 0;
  size_t done = 0;
  uint8_t back[kPdiPageBytes];
  lost_ = false;
  while (done < length) {
    // After a byte was lost the chip may still be inside the broken
    // instruction: the link is set up afresh before the page is tried again.
    if (lost_) {
      // Cleared before enter, so a byte lost during entry sets it again. The result of enter is
      // not used: a page attempt that fails after it counts against the budget.
      lost_ = false;
      (void)enter();
    }
    const size_t n = std::min(length - done, kPdiPageBytes);
    const uint32_t at = address + uint32_t(done);
    // The buffer is erased first so that a short last page carries no bytes of the page before it.
    bool ok =
        erase_page_buffer() == 0 && load_page_buffer(at, bytes + done, n) == 0 && erase_write_page(command, at) == 0;
    if (ok) {
      sleep_ms(options_.page_settle_ms);
      sched_yield();
      memset(back, 0, sizeof back);
      ok = erase_page_buffer() == 0 && read_nvm(read_command, at, back, n) == int(n);
      // A mismatch does not set lost_, so the page is tried again over the same link.
      if (ok && memcmp(back, bytes + done, n) != 0) {
        printf("verify failed %08x\n", unsigned(at));
        ok = false;
      }
    }
    if (ok) {
      done += n;
      if (progress) progress->advance(n);
      continue;
    }
    // The count runs over the whole call and is not reset by a good page: with a budget of 16 the
    // sixteenth failure ends it, wherever the others fell.
    if (++failures >= options_.page_budget) {
      fprintf(stderr, "Too many AVR flash page verification failures\n");
      return -1;
    }
  }
  return 0;
}

// Only the channel's control register is examined, so 1 says nothing about a chip answering.
int pdi_programmer::available() {
  uint32_t revision = fw_get_revision(port_) & 0x3FFFFFFF;
  uint32_t c = port_.read32(kPdiControlRegister);
  if (c == 0xFFFFFFFF) {
    fprintf(stderr, "Error: Unable to update SMP, can't communicate with device (Firmware Version %u).\n", revision);
    return 0;
  }
  if (c == 0xCAFECAFE) {
    fprintf(stderr, "Error: Unable to update SMP, PDI unavailable in current firmware (Firmware Version %u).\n",
            revision);
    return 0;
  }
  return 1;
}

}  // namespace rux
