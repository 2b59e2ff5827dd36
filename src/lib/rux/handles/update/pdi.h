// The XMEGA PDI programmer over the card's PDI byte channel.
//
// The channel is two registers: 0x880 control and status (written 0x300 on,
// 0 off; read bit 0 transmitter busy, bit 1 byte received; 0xFFFFFFFF or
// 0xCAFECAFE: no usable channel) and 0x884 data. pdi_programmer encodes the
// PDI instructions it needs, enters programming mode (reset held, the NVM
// key sent) and leaves it (reset released, channel off), and performs the
// NVM operations: chip erase, fuse writes, page programming with read-back
// verification, NVM reads.
//
// Every byte sent or received has a one-second deadline. A send that
// cannot start in time fails the instruction it belongs to (-1), like a
// receive that does not complete, so a step never goes on with a broken
// instruction stream; page programming then sets the link up afresh (the
// channel reset and programming-mode entry) before it tries the page
// again. The waits for the NVM controller (enabled, idle) are
// bounded by pdi_options::nvm_wait_ms. Page programming writes and reads
// back pages of up to 512 bytes and gives up after 16 failed attempts in
// one call. Failures print one line on standard error.
//
// One programming run at a time: callers serialise (see xmega_steps.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/reg_port.h"
#include "lib/rux/handles/update/xmega_progress.h"

namespace rux {

constexpr uint32_t kPdiControlRegister = 0x880, kPdiDataRegister = 0x884;
constexpr uint32_t kPdiOn = 0x300, kPdiTxBusy = 0x1, kPdiRxReady = 0x2;

// XMEGA data space as seen over PDI.
constexpr uint32_t kPdiNvmCmd = 0x010001CA, kPdiNvmCtrlA = 0x010001CB, kPdiNvmStatus = 0x010001CF;
constexpr uint32_t kPdiAppFlash = 0x800000, kPdiAppFlashBytes = 0x20000;
constexpr uint32_t kPdiBootFlash = 0x820000, kPdiBootFlashBytes = 0x2000;
constexpr uint32_t kPdiUserSig = 0x8E0400, kPdiUserSigBytes = 0x200;
constexpr uint32_t kPdiFuses = 0x8F0020, kPdiFuseBytes = 8;
constexpr size_t kPdiPageBytes = 512;

// NVM commands.
constexpr uint8_t kNvmLoadPageBuffer = 0x23, kNvmErasePageBuffer = 0x26, kNvmChipErase = 0x40, kNvmWriteFuse = 0x4C,
                  kNvmEraseUserSig = 0x18, kNvmEraseWriteAppPage = 0x25, kNvmEraseWriteBootPage = 0x2D,
                  kNvmWriteUserSig = 0x1A, kNvmRead = 0x43, kNvmReadUserSig = 0x01, kNvmReadFuses = 0x07;

struct pdi_options {
  uint32_t byte_deadline_ms = 1000;
  uint32_t nvm_wait_ms = 2000;
  uint32_t erase_settle_ms = 100;  // after chip erase and the signature-row erase
  uint32_t fuse_settle_ms = 10;
  uint32_t page_settle_ms = 10;
  uint32_t page_budget = 16;
};

class pdi_programmer {
 public:
  explicit pdi_programmer(reg_port &port, const pdi_options &options = {}) : port_(port), options_(options) {}

  // 1 when the channel can be used, else 0 after a line naming the
  // firmware revision.
  int available();
  // 0, or the failure of the wait for NVM access.
  int enter();
  void leave();
  int erase_device();
  int write_fuses(const uint8_t *bytes, size_t count, uint32_t first, mcu_progress *progress);
  int program_pages(const uint8_t *bytes, size_t length, uint32_t address, uint8_t command, mcu_progress *progress);
  int send_byte(uint8_t byte);
  int recv_byte(uint8_t &byte);
  // Bytes read before the first failed receive, or -1.
  int read_nvm(uint8_t command, uint32_t address, uint8_t *out, size_t count);

 private:
  int send(std::initializer_list<uint8_t> bytes);
  int send_address(uint8_t op, uint32_t address);
  int sts(uint32_t address, uint8_t value);
  int set_pointer(uint32_t address);
  int repeat(uint16_t count, uint8_t instruction);
  int lds(uint32_t address, uint8_t &value);
  int ldcs_status(uint8_t &value);
  int wait_nvm_enabled();
  int wait_nvm_idle();
  int erase_page_buffer();
  int load_page_buffer(uint32_t address, const uint8_t *bytes, size_t n);
  int erase_write_page(uint8_t command, uint32_t address);
  int write_fuse(uint32_t address, uint8_t value);
  int chip_erase();
  void port_on();
  void port_off();

  reg_port &port_;
  pdi_options options_;
  bool lost_ = false;  // a byte was not sent or not received since the last check
};

// The read command for a target address, or 0 for an address no target has.
uint8_t pdi_read_command_for(uint32_t address);
// Bytes from `address` to the end of its memory (0 outside every memory).
uint32_t pdi_memory_bytes_at(uint32_t address);

}  // namespace rux
