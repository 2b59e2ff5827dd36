// The board I2C master: the card's two-wire bus driven in software
// through the line register 0x1010 (bit 0 master active, bit 1 SCL out,
// bit 2 SDA out, 1 released; bit 3 SCL in, bit 4 SDA in).
//
// Addresses are 8-bit (the 7-bit address shifted left, bit 0 the read
// flag). Before every transaction the master takes the bus from the
// board's other master through the arbiter at 0xE0 (its register 1); that
// step never fails a transaction. Every transaction ends with a STOP and
// the master-active bit cleared, also after a byte that was not
// acknowledged (the transaction stops sending there). Clock stretching is
// waited for up to 100 samples 2 microseconds apart, then the bit goes on.
// Every line change is a read-modify-write of the whole register followed
// by a busy-wait of a few microseconds; it never sleeps.
//
// Results: probe true when the address is acknowledged; the others 0 when
// every byte sent was acknowledged (and, for reads, the bytes were read),
// else -1. A master is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/reg_port.h"

namespace rux {

class i2c_master {
 public:
  static constexpr uint32_t kLineRegister = 0x1010;
  static constexpr uint8_t kArbiter = 0xE0;

  // `udelay` (may be null: busy-wait on the wall clock) waits microseconds.
  explicit i2c_master(reg_port &port, void (*udelay)(uint32_t us) = nullptr) : port_(port), udelay_(udelay) {}

  bool probe(uint8_t address);
  int write_byte_data(uint8_t address, uint8_t command, uint8_t value);
  int write_block(uint8_t address, uint8_t command, uint32_t count, const uint8_t *bytes);
  int read_byte_data(uint8_t address, uint8_t command, uint8_t *value);
  int read_block(uint8_t address, uint8_t command, uint32_t count, uint8_t *bytes);
  int take_bus();

 private:
  void set(uint32_t bit, bool level, uint32_t wait_us);
  bool level(uint32_t bit);
  void delay(uint32_t us);
  void begin();
  void end();
  void start();
  void stop();
  void stretch_wait();
  bool write_byte(uint8_t value);
  uint8_t read_byte(bool last);
  int arbiter_read(uint8_t *value);
  int arbiter_write(uint8_t value);
  int read_transaction(uint8_t address, uint8_t command, uint32_t count, uint8_t *bytes);

  reg_port &port_;
  void (*udelay_)(uint32_t us);
};

}  // namespace rux
