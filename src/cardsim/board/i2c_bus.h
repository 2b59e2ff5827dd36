// The card's two-wire bus as the line register CSR 0x1010 shows it.
//
// Each pipeline's controller window has its own line register (bit 0
// takes the lines, bits 1 and 2 drive SCL and SDA, bits 3 and 4 read the
// sampled levels); all of them drive the one physical bus. The lines are
// wired-AND: SCL is low while any master that owns the lines drives it low
// or a slave stretches the clock; SDA is low while any owning master or a
// slave pulls it. A read of the register answers bits 0-2 as last written
// and the two levels.
//
// The bus follows the levels: START and repeated START (SDA falls while
// SCL is high), STOP (SDA rises while SCL is high), eight bits MSB first
// sampled on SCL rising, the acknowledge on the ninth clock. A slave is
// addressed by its 8-bit address (read bit in bit 0); an address nobody
// answers is never acknowledged. Devices are I2cDevice objects; register
// devices keep their register pointer across a STOP.
//
// Faults come from the card's rule table (faults.h), checked for every
// address byte on the bus and every engine command (operation i2c, the
// 7-bit address as its 8-bit form): drop makes the addressed device not
// acknowledge; value and corrupt change every byte the device sends in
// that transaction; delay N is clock stretching: the device holds SCL low
// for N reads of the line register whenever the master releases it for an
// acknowledge clock of the transaction (the slave is busy with the byte),
// the rising edge taking effect only then. For an engine command, delay N
// keeps the engine's status busy for N reads.
//
// Also here: the write-protect register CSR 0x100C of the identity
// EEPROMs (write 1 on, 0 off; bit 31 reads the protection state) and the
// controller's hardware two-wire engine (CSR 0x1000 command, 0x1004
// status: bit 31 busy, bits 0-7 the byte read).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cardsim/faults/faults.h"

namespace cardsim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // True when this device answers the 8-bit address (read bit ignored).
  virtual bool answers(uint8_t address) const = 0;
  // The address byte of a transaction was received; answer the ACK.
  virtual bool on_address(uint8_t address) {
    (void)address;
    return true;
  }
  // A byte written by the master; answer the ACK.
  virtual bool on_write(uint8_t byte) = 0;
  // The next byte for the master.
  virtual uint8_t on_read() = 0;
  virtual void on_start() {}
  virtual void on_stop() {}
  // Direct register access of the hardware engine.
  virtual uint8_t hw_read(uint8_t reg) {
    (void)reg;
    return 0xFF;
  }
  virtual void hw_write(uint8_t reg, uint8_t value) {
    (void)reg;
    (void)value;
  }

  bool present = true;  // an absent device never acknowledges
};

// A device with an 8-bit register pointer: the first byte after the write
// address sets it, further bytes write registers from it on, reads return
// registers from it on; the pointer survives a STOP.
class RegisterDevice : public I2cDevice {
 public:
  explicit RegisterDevice(uint8_t address) : address_(address) {}
  bool answers(uint8_t address) const override { return (address & 0xFE) == address_; }
  bool on_address(uint8_t address) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;
  uint8_t hw_read(uint8_t reg) override { return read_reg(reg); }
  void hw_write(uint8_t reg, uint8_t value) override { write_reg(reg, value); }
  virtual uint8_t read_reg(uint8_t reg) = 0;
  virtual void write_reg(uint8_t reg, uint8_t value) = 0;
  uint8_t pointer() const { return pointer_; }

 protected:
  uint8_t address_;
  uint8_t pointer_ = 0;
  bool expect_pointer_ = false;
};

class I2cBus {
 public:
  // `faults` (may be null): the card's rule table.
  explicit I2cBus(int masters, FaultTable *faults = nullptr);

  // Line register of pipeline `master`.
  uint32_t read_lines(int master);
  void write_lines(int master, uint32_t value);

  // Write protection of the identity EEPROMs.
  uint32_t read_wp();
  void write_wp(uint32_t value);
  bool write_protected() const { return wp_on_; }

  // Hardware engine.
  uint32_t read_hw_status();
  void write_hw_command(uint32_t value);
  uint32_t hw_commands() const { return hw_commands_; }

  void attach(std::shared_ptr<I2cDevice> dev);
  I2cDevice *find(uint8_t address);

  // Counters for tests.
  uint32_t starts() const { return starts_; }
  uint32_t stops() const { return stops_; }
  uint32_t nacked_addresses() const { return nacked_addresses_; }

 private:
  void update(bool from_read);
  void scl_rise();
  void scl_fall();
  // The fault rule that fires for a transaction to `address`, if any.
  bool fault(uint8_t address, FaultHit *hit);
  // A byte the device sends, as the transaction's fault changes it.
  uint8_t sent(uint8_t byte) const;

  FaultTable *faults_;
  std::recursive_mutex mu_;
  std::vector<uint32_t> out_;  // per master: bits 0-2 as written
  std::vector<std::shared_ptr<I2cDevice>> devices_;
  bool scl_ = true, sda_ = true;  // bus levels
  bool slave_sda_ = true;
  uint32_t stretch_left_ = 0;
  bool rise_pending_ = false;

  enum Mode { kIdle, kAddress, kWrite, kRead } mode_ = kIdle;
  bool ack_phase_ = false;
  bool acked_ = false;
  bool read_after_ack_ = false;
  int bits_ = 0;
  uint8_t shift_ = 0;
  uint8_t out_byte_ = 0;
  int out_bit_ = 7;
  bool master_ack_ = false;
  I2cDevice *selected_ = nullptr;
  // The fault of the transaction under way.
  bool txn_bytes_fault_ = false;  // value or corrupt
  FaultHit txn_hit_{};
  uint32_t txn_stretch_ = 0;
  uint32_t hw_busy_left_ = 0;

  bool wp_on_ = true;
  uint32_t wp_written_ = 1;
  uint32_t hw_status_ = 0;
  uint32_t hw_commands_ = 0;
  uint32_t starts_ = 0, stops_ = 0, nacked_addresses_ = 0;
};

}  // namespace cardsim
