// The devices on the card's two-wire bus and the component that puts the
// bus and its devices into a card.
//
//   0xE0        board switch: register 1 (low nibble: which pipeline the
//               bus is switched to); counts its writes
//   0xA0        main-board identity EEPROM, 1 KiB as four 256-byte blocks
//               at 0xA0/0xA2/0xA4/0xA6; 0xA8 and 0xB0 adapter EEPROMs of
//               the same form. Writes are acknowledged but dropped while
//               the write protection (CSR 0x100C) is on. Contents persist in
//               the card directory (eeprom_a0.bin, eeprom_a8.bin,
//               eeprom_b0.bin); a new card gets the factory image at 0xA0.
//   0xC4        LED driver: registers 0-15, readable by tests
//   0x98        board temperature sensor: register 0 signed degrees C
//   0x80        power monitor chip: 16-bit registers, MSB first
//   0xDE/0xDF   PCIe switch: four command bytes select a register, a read
//               at 0xDF answers its 32-bit value MSB first
//   0x88        sensor microcontroller: register 4 position byte, 16/17
//               temperature record count and records, 18/19 power records
//               (records {id, u32 LE}); 0x8A the same part in its boot
//               loader, 0x8C a second microcontroller
//
// Presence and values come from the profile (keys "i2c.*", see README).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/core/component.h"
#include "cardsim/board/i2c_bus.h"

namespace cardsim {

class Card;

class BoardSwitch : public RegisterDevice {
 public:
  explicit BoardSwitch(uint8_t value) : RegisterDevice(0xE0) { regs_[1] = value; }
  uint8_t read_reg(uint8_t reg) override { return regs_[reg & 7]; }
  void write_reg(uint8_t reg, uint8_t value) override {
    regs_[reg & 7] = value;
    writes++;
  }
  uint8_t value() const { return regs_[1]; }
  void set_value(uint8_t v) { regs_[1] = v; }
  uint32_t writes = 0;

 private:
  uint8_t regs_[8] = {};
};

class Eeprom : public I2cDevice {
 public:
  Eeprom(uint8_t base, const I2cBus *bus, std::string file);
  bool answers(uint8_t address) const override {
    uint8_t a = address & 0xFE;
    return a >= base_ && a <= base_ + 6;
  }
  bool on_address(uint8_t address) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;
  void on_stop() override;
  uint8_t hw_read(uint8_t reg) override { return data_[reg]; }

  std::vector<uint8_t> &data() { return data_; }
  void load(const std::vector<uint8_t> &bytes);
  void save();
  uint32_t bytes_written = 0;  // stored bytes
  uint32_t writes_refused = 0;  // dropped while protected

 private:
  uint8_t base_;
  const I2cBus *bus_;
  std::string file_;
  std::vector<uint8_t> data_;
  uint32_t pointer_ = 0;  // 10 bits
  uint32_t block_ = 0;
  bool expect_pointer_ = false;
  bool dirty_ = false;
};

class LedDriver : public RegisterDevice {
 public:
  LedDriver() : RegisterDevice(0xC4) {}
  uint8_t read_reg(uint8_t reg) override { return regs[reg & 15]; }
  void write_reg(uint8_t reg, uint8_t value) override { regs[reg & 15] = value; }
  std::array<uint8_t, 16> regs{};
};

class TempSensor : public RegisterDevice {
 public:
  TempSensor(uint8_t address, int8_t celsius) : RegisterDevice(address) { regs[0] = uint8_t(celsius); }
  uint8_t read_reg(uint8_t reg) override { return regs[reg & 31]; }
  void write_reg(uint8_t reg, uint8_t value) override {
    if ((reg & 31) != 0) regs[reg & 31] = value;
  }
  std::array<uint8_t, 32> regs{};
};

class PowerMonitor : public I2cDevice {
 public:
  PowerMonitor();
  bool answers(uint8_t address) const override { return (address & 0xFE) == 0x80; }
  bool on_address(uint8_t address) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;
  std::array<uint16_t, 32> regs{};
  // The power register (11) for the present bus voltage and current.
  uint16_t power_register() const;

 private:
  uint8_t pointer_ = 0;
  int phase_ = 0;  // 0 pointer, 1 MSB, 2 LSB
  uint8_t msb_ = 0;
  bool read_lsb_ = false;
};

class PcieSwitch : public I2cDevice {
 public:
  bool answers(uint8_t address) const override { return (address & 0xFE) == 0xDE; }
  bool on_address(uint8_t address) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;
  std::map<uint32_t, uint32_t> regs;
  uint32_t selected_register() const;

 private:
  uint8_t cmd_[4] = {};
  int cmd_len_ = 0;
  int read_index_ = 0;
};

class SensorMcu : public RegisterDevice {
 public:
  explicit SensorMcu(uint8_t address) : RegisterDevice(address) {}
  bool on_address(uint8_t address) override;
  uint8_t on_read() override;
  uint8_t read_reg(uint8_t reg) override;
  void write_reg(uint8_t reg, uint8_t value) override { regs[reg] = value; }
  struct Record {
    uint8_t id;
    uint32_t value;
  };
  std::vector<Record> temperatures, powers;
  std::array<uint8_t, 256> regs{};

 private:
  std::vector<uint8_t> stream_;
  size_t stream_pos_ = 0;
};

// The component: the bus, its devices and the registers 0x1000-0x1010 of
// every pipeline's controller window.
class I2cComponent : public Component {
 public:
  explicit I2cComponent(Card &card);
  void stop() override;
  I2cBus &bus() { return bus_; }
  BoardSwitch *board_switch() { return switch_.get(); }
  Eeprom *eeprom(uint8_t base);
  LedDriver *leds() { return leds_.get(); }
  TempSensor *temp_sensor() { return temp_.get(); }
  PowerMonitor *power_monitor() { return power_.get(); }
  PcieSwitch *pcie_switch() { return pcie_.get(); }
  SensorMcu *sensor_mcu(uint8_t address);

 private:
  Card &card_;
  I2cBus bus_;
  std::shared_ptr<BoardSwitch> switch_;
  std::map<uint8_t, std::shared_ptr<Eeprom>> eeproms_;
  std::shared_ptr<LedDriver> leds_;
  std::shared_ptr<TempSensor> temp_;
  std::shared_ptr<PowerMonitor> power_;
  std::shared_ptr<PcieSwitch> pcie_;
  std::map<uint8_t, std::shared_ptr<SensorMcu>> mcus_;
};

}  // namespace cardsim
