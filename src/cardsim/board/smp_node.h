// The system management processor (SMP) on the board's two-wire bus: its
// application and its boot loader, and the component that puts one or two
// of them on the card's bus.
//
// An SMP is an address pair: the application (0x88, or 0x8C for the
// base-board twin) and its boot loader (0x8A, 0x8E); exactly one of the
// two answers at a time. The application is the sensor microcontroller of
// i2c_devices.h (its records and register 4 stay) with registers 1, 2 and
// 3 reading the version's major, minor and micro bytes; writing register
// 0xF0 starts the boot loader at once (the application stops answering).
//
// The boot loader's commands (first byte after the write address):
//   0x10 read 4: boot-loader version {major, minor, micro, 0}
//   0x11 read 4: {page size LE16, 0, 0}
//   0x1A read 1: the status byte (the application's register 4)
//   0x02 read 1: 0 ready, 1 busy (the next `busy_reads` reads after a
//        program), 0x80 failed (the last program was refused)
//   0x15 byte: begin a load (clears the failure)
//   0x12 block 2: page number, high byte first
//   0x13 block: page data, at most the page size (a further byte is not
//        acknowledged)
//   0x14 byte 1: program the page buffer at number x page size; refused
//        (status 0x80) unless exactly one page of data came since the
//        page number, or when the page lies past the flash's end
//   0x16 byte: end of the load
//   0x19 byte: start the application (it answers again, the boot loader
//        goes silent); after a load that ended with 0x16 the application's
//        version becomes `version_after_load` when that is set
// Reads of unknown commands answer 0xFF. The flash starts erased (0xFF).
//
// Power-up ("reboot to activate"): on a card with a directory the flash is
// kept in `smp.img` (`smp_base.img` for the twin), written when a load
// ends (0x16). At power-up an application image that begins with "QORSMP"
// and three version bytes (major, minor, micro) sets the version registers;
// a flash without that stamp keeps the profile's version. A programmed SMP
// therefore reports its new version only after the next start of the host.
//
// Profile keys (pair 0x88/0x8A, and "smp_base." for 0x8C/0x8E): smp.node
// [0] (1 puts the SMP on the bus in place of the sensor microcontroller at
// its addresses), smp.version [0x010203], smp.boot_version [0x010000],
// smp.page_size [128], smp.flash_bytes [65536], smp.in_boot [0],
// smp.busy_reads [2].
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/board/i2c_devices.h"
#include "cardsim/core/component.h"

namespace cardsim {

class Card;
class SmpNode;

class SmpApplication : public SensorMcu {
 public:
  SmpApplication(const SensorMcu &base, SmpNode *node) : SensorMcu(base), node_(node) {}
  uint8_t read_reg(uint8_t reg) override;
  void write_reg(uint8_t reg, uint8_t value) override;

 private:
  SmpNode *node_;
};

class SmpBootLoader : public I2cDevice {
 public:
  SmpBootLoader(uint8_t address, SmpNode *node) : address_(address), node_(node) {}
  bool answers(uint8_t address) const override { return (address & 0xFE) == address_; }
  bool on_address(uint8_t address) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;

 private:
  uint8_t address_;
  SmpNode *node_;
  bool expect_command_ = false;
  uint8_t command_ = 0;
  uint32_t data_count_ = 0;
  std::vector<uint8_t> reply_;
  size_t reply_pos_ = 0;
};

struct SmpSettings {
  uint32_t version = 0x010203;
  uint32_t boot_version = 0x010000;
  uint32_t page_size = 128;
  uint32_t flash_bytes = 65536;
  bool in_boot = false;
  uint32_t busy_reads = 2;
  std::string flash_path;  // empty: the flash is not kept
};

constexpr char kSmpImageMagic[6] = {'Q', 'O', 'R', 'S', 'M', 'P'};

class SmpNode {
 public:
  SmpNode(uint8_t application, const SensorMcu &base, const SmpSettings &s);
  std::shared_ptr<SmpApplication> application() { return app_; }
  std::shared_ptr<SmpBootLoader> boot_loader() { return boot_; }

  bool in_boot() const { return boot_->present; }
  uint32_t version() const { return version_; }
  const std::vector<uint8_t> &flash() const { return flash_; }

  uint32_t page_size() const { return page_size_; }

  // Test knobs.
  void set_page_size(uint32_t p) { page_size_ = p; }
  void set_version_after_load(uint32_t v) { version_after_load_ = v; }
  void ignore_boot_switch(bool on) { ignore_switch_ = on; }   // 0xF0 does nothing
  void fail_page_numbers(uint32_t n) { fail_page_numbers_ = n; }  // next n not acknowledged
  void fail_page_data(uint32_t n) { fail_page_data_ = n; }        // next n transfers not acknowledged
  void stay_busy(bool on) { stay_busy_ = on; }
  void refuse_programs(uint32_t n) { refuse_programs_ = n; }     // next n programs refused
  void fill_flash(uint8_t v) { flash_.assign(flash_.size(), v); }

  // Counters.
  uint32_t boot_switches = 0, page_numbers = 0, programs = 0, programs_refused = 0, loads_begun = 0,
           loads_ended = 0, leaves = 0;

 private:
  friend class SmpApplication;
  friend class SmpBootLoader;
  void enter_boot();
  void leave_boot();
  void page_number_byte(uint32_t index, uint8_t byte);
  bool page_data_byte(uint32_t index, uint8_t byte);
  void program();
  uint8_t ready_status();

  std::shared_ptr<SmpApplication> app_;
  std::shared_ptr<SmpBootLoader> boot_;
  void save_flash() const;

  uint32_t version_, boot_version_, page_size_, busy_reads_;
  uint32_t version_after_load_ = 0;
  std::vector<uint8_t> flash_;
  std::string flash_path_;
  std::vector<uint8_t> page_;
  uint32_t page_number_ = 0;
  uint32_t page_bytes_ = 0;
  uint32_t busy_left_ = 0;
  bool failed_ = false;
  bool load_ended_ = false;
  bool ignore_switch_ = false, stay_busy_ = false;
  uint32_t fail_page_numbers_ = 0, fail_page_data_ = 0, refuse_programs_ = 0;
};

// The component: the SMP nodes the profile asks for.
class SmpComponent : public Component {
 public:
  explicit SmpComponent(Card &card);
  // The node whose application answers `application` (0x88 or 0x8C), if any.
  SmpNode *node(uint8_t application);

 private:
  std::unique_ptr<SmpNode> smp_, base_;
};

}  // namespace cardsim
