// An XMEGA microcontroller as its PDI programming interface sees it.
//
// Xmega decodes the PDI instruction stream from the published encoding
// (LDS/STS with their address and data sizes, LD/ST through the pointer,
// LDCS/STCS, REPEAT, KEY) and keeps the chip's programmable memories: the
// application flash (128 KiB at 0x800000), the boot section (8 KiB at
// 0x820000), the user signature row (512 bytes at 0x8E0400) and the eight
// fuses (0x8F0020), with 512-byte pages and an NVM controller at 0x010001C0
// (CMD at 0x1CA, CTRLA at 0x1CB, STATUS at 0x1CF) that runs the page-buffer,
// erase-and-write, chip-erase, fuse and read commands. NVM access needs the
// key after the chip was put in reset (STCS reset 0x59).
//
// The relay of a board microcontroller reaches the same memories through
// the direct operations (chip_erase, write_fuse, program, ...), which obey
// the same cell rules: erasing sets bytes to 0xFF, programming ANDs.
//
// Every NVM change is logged in order (events()) so a test can see which
// came first. Fault knobs: `silent` (the chip answers nothing: every
// receive times out), fail_page_writes(n, every) (n page writes keep one
// wrong byte, so a verify finds it: every `every`-th write from the next
// one, so failures can be spread over pages).
//
// Not thread-safe by itself: its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cardsim {

class Xmega {
 public:
  static constexpr uint32_t kApp = 0x800000, kAppBytes = 0x20000;
  static constexpr uint32_t kBoot = 0x820000, kBootBytes = 0x2000;
  static constexpr uint32_t kUserSig = 0x8E0400, kUserSigBytes = 0x200;
  static constexpr uint32_t kFuses = 0x8F0020, kFuseBytes = 8;
  static constexpr uint32_t kPage = 512;

  enum class Op { FuseWrite, ChipErase, UserSigErase, PageWrite };
  struct Event {
    Op op;
    uint32_t address;
  };

  Xmega();

  // PDI: one byte from the programmer; the chip's answers are appended to
  // `out`.
  void pdi_in(uint8_t byte, std::deque<uint8_t> &out);
  // The PDI link drops (channel off): decoding starts afresh, NVM access
  // ends and the reset is released.
  void pdi_detach();

  // Direct operations (the relay's path). False for an address outside the
  // memory the operation needs.
  void chip_erase();
  void erase_user_sig();
  bool write_fuse(uint32_t address, uint8_t value);
  bool program(uint32_t address, const uint8_t *bytes, size_t count);

  // Contents (tests).
  const std::vector<uint8_t> &app() const { return app_; }
  const std::vector<uint8_t> &boot() const { return boot_; }
  const std::vector<uint8_t> &user_sig() const { return usersig_; }
  const std::vector<uint8_t> &fuses() const { return fuses_; }
  const std::vector<Event> &events() const { return events_; }
  bool in_reset() const { return reset_; }
  bool nvm_enabled() const { return nvmen_; }
  // Fills every memory with a byte (a programmed chip before a test).
  void fill(uint8_t value);

  // The chip's memories kept in a file (application, boot, signature row,
  // fuses, in that order): load keeps the erased chip when the file is
  // missing or of another size; save writes only after a change since the
  // last load or save. An empty path does nothing.
  void load(const std::string &path);
  void save(const std::string &path);
  // The version an application carries at its start: "QORMCU" and four
  // bytes (major, minor, micro, revision). False without that stamp.
  bool version_stamp(uint8_t version[4]) const;
  // The same stamp at the start of the boot section: the boot loader's
  // version.
  bool boot_version_stamp(uint8_t version[4]) const;

  bool silent = false;
  void fail_page_writes(uint32_t n, uint32_t every = 1) {
    fail_pages_ = n;
    fail_every_ = every ? every : 1;
    fail_phase_ = 0;
  }
  uint32_t page_writes = 0;

 private:
  uint8_t *cell(uint32_t address, uint32_t *bytes_left = nullptr);
  uint8_t read_data(uint32_t address);
  void write_data(uint32_t address, uint8_t value);
  uint8_t read_cs(uint8_t reg) const;
  void write_cs(uint8_t reg, uint8_t value);
  void page_write(uint32_t address, uint8_t command);

  std::vector<uint8_t> app_, boot_, usersig_, fuses_;
  std::vector<uint8_t> page_buffer_;
  std::vector<Event> events_;
  size_t saved_events_ = 0;  // events_ when the memories were last loaded or saved
  uint8_t nvm_cmd_ = 0;
  bool reset_ = false, nvmen_ = false;
  uint8_t cs_ctrl_ = 0;
  uint32_t pointer_ = 0;
  uint32_t repeat_ = 0;        // further executions of the next instruction
  bool repeat_armed_ = false;  // a REPEAT was decoded; the next opcode takes it
  uint32_t fail_pages_ = 0, fail_every_ = 1, fail_phase_ = 0;
  // Decoder: the opcode being collected and its operand bytes.
  bool collecting_ = false;
  uint8_t opcode_ = 0;
  std::vector<uint8_t> operand_;
  size_t need_ = 0;
};

}  // namespace cardsim
