// The board I2C master (see i2c_master.h).
#include "lib/rux/handles/update/i2c_master.h"

#include <sys/time.h>

namespace rux {

namespace {
// Drives the two-wire bus by toggling bits of one line register through the port. Transactions
// first call take_bus, then wrap their bytes in begin, start, stop and end, with write_byte and
// read_byte doing the clocking. The arbiter helpers use the same wrapping but do not call
// take_bus, which is built on them. A missing acknowledge stops further sending, yet stop and end
// still run so that the lines are released.
constexpr uint32_t kActive = 1u << 0, kSclOut = 1u << 1, kSdaOut = 1u << 2, kSclIn = 1u << 3, kSdaIn = 1u << 4;
constexpr int kStretchSamples = 100;
constexpr uint32_t kStretchSampleUs = 2;

// The arbiter value that takes the bus, by the low four bits of its control
// register (-1: nothing to write).
constexpr int kTakeBus[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
}  // namespace

void i2c_master::delay(uint32_t us) {
  if (udelay_) {
    udelay_(us);
    return;
  }
  if (us == 0) return;
  struct timeval start, now;
  gettimeofday(&start, nullptr);
  // The unsigned sum comes out right across a second boundary: from 0.999999 to 1.000004 it is
  // 1000000 + 4 - 999999 = 5.
  do {
    gettimeofday(&now, nullptr);
  } while (uint64_t(now.tv_sec - start.tv_sec) * 1000000 + uint64_t(now.tv_usec) - uint64_t(start.tv_usec) < us);
}

void i2c_master::set(uint32_t bit, bool on, uint32_t wait_us) {
  uint32_t v = port_.read32(kLineRegister);
  v = on ? v | bit : v & ~bit;
  port_.write32(kLineRegister, v);
  delay(wait_us);
}

bool i2c_master::level(uint32_t bit) { return (port_.read32(kLineRegister) & bit) != 0; }

void i2c_master::begin() {
  set(kActive, true, 0);
  // Both lines are released in a single write, after the active bit is set, so the bus is idle
  // before the first START.
  uint32_t v = port_.read32(kLineRegister);
  port_.write32(kLineRegister, v | kSclOut | kSdaOut);
}

void i2c_master::end() { set(kActive, false, 0); }

void i2c_master::start() {
  // Releasing both lines first lets this serve as a repeated START too, when SCL was left low by
  // the previous byte. SDA then falls while SCL is high, which is the START condition.
  uint32_t v = port_.read32(kLineRegister);
  port_.write32(kLineRegister, v | kSclOut | kSdaOut);
  delay(7);
  set(kSdaOut, false, 10);
  set(kSclOut, false, 10);
}

void i2c_master::stop() {
  // SDA is pulled low before SCL rises, so that its own rise afterwards happens with SCL high,
  // which is the STOP condition.
  delay(10);
  set(kSdaOut, false, 7);
  set(kSclOut, true, 7);
  set(kSdaOut, true, 10);
}

void i2c_master::stretch_wait() {
  // Running out of samples is not reported; the caller carries on with the bit after about 200
  // microseconds of waiting.
  for (int i = 0; i < kStretchSamples; i++) {
    if (level(kSclIn)) return;
    delay(kStretchSampleUs);
  }
}

// Sends the highest bit first, changing SDA while SCL is low. SDA is then released for a ninth
// clock, so that the addressed device can pull it low to acknowledge.
bool i2c_master::write_byte(uint8_t value) {
  for (int bit = 7; bit >= 0; bit--) {
    set(kSdaOut, (value >> bit) & 1, 3);
    set(kSclOut, true, 7);
    stretch_wait();
    set(kSclOut, false, 3);
  }
  set(kSdaOut, true, 3);
  set(kSclOut, true, 3);
  stretch_wait();
  bool acked = !level(kSdaIn);
  delay(3);
  set(kSclOut, false, 3);
  return acked;
}

// Keeps SDA released while the device drives the bits. On the ninth clock SDA is low to ask for
// another byte, or stays released when last is set, telling the device to stop sending.
uint8_t i2c_master::read_byte(bool last) {
  uint8_t value = 0;
  set(kSdaOut, true, 0);
  for (int bit = 0; bit < 8; bit++) {
    set(kSdaOut, true, 3);
    set(kSclOut, true, 3);
    stretch_wait();
    value = uint8_t(value << 1 | (level(kSdaIn) ? 1 : 0));
    delay(3);
    set(kSclOut, false, 3);
  }
  set(kSdaOut, last, 3);
  set(kSclOut, true, 7);
  stretch_wait();
  set(kSclOut, false, 3);
  return value;
}

int i2c_master::arbiter_read(uint8_t *value) {
  begin();
  start();
  // This first transaction only selects register 1. The value is read in a second one, with a STOP
  // between them, unlike the repeated START in read_transaction.
  bool ok = write_byte(kArbiter) && write_byte(0x01);
  stop();
  if (ok) {
    start();
    ok = write_byte(kArbiter | 1);
    if (ok) *value = read_byte(true);
    stop();
  }
  end();
  return ok ? 0 : -1;
}

int i2c_master::arbiter_write(uint8_t value) {
  begin();
  start();
  bool ok = write_byte(kArbiter) && write_byte(0x01) && write_byte(value);
  stop();
  end();
  return ok ? 0 : -1;
}

int i2c_master::take_bus() {
  uint8_t control;
  if (arbiter_read(&control) != 0) return 0;
  // Only the low four bits choose the action: a control value of 0x13 gives index 3 and writes 5,
  // while 0x04 gives -1 and writes nothing. If the arbiter did not answer, control is unset, which
  // is why the failed read returns before this.
  int value = kTakeBus[control & 0x0F];
  if (value >= 0) {
    arbiter_write(uint8_t(value));
    arbiter_read(&control);
  }
  return 0;
}

bool i2c_master::probe(uint8_t address) {
  take_bus();
  begin();
  start();
  bool ok = write_byte(address);
  stop();
  end();
  return ok;
}

int i2c_master::write_byte_data(uint8_t address, uint8_t command, uint8_t value) {
  return write_block(address, command, 1, &value);
}

int i2c_master::write_block(uint8_t address, uint8_t command, uint32_t count, const uint8_t *bytes) {
  take_bus();
  begin();
  start();
  bool ok = write_byte(address) && write_byte(command);
  // The loop ends at the first byte that is not acknowledged. A count of 0 sends just the address
  // and command.
  for (uint32_t i = 0; ok && i < count; i++) ok = write_byte(bytes[i]);
  stop();
  end();
  return ok ? 0 : -1;
}

int i2c_master::read_transaction(uint8_t address, uint8_t command, uint32_t count, uint8_t *bytes) {
  take_bus();
  begin();
  start();
  bool ok = write_byte(address) && write_byte(command);
  if (ok) {
    start();  // repeated START, no STOP before it
    ok = write_byte(uint8_t(address | 1));
  }
  // The last byte is read without an acknowledge. The buffer is written only once both addresses
  // and the command were acknowledged, so a failed read leaves it untouched.
  for (uint32_t i = 0; ok && i < count; i++) bytes[i] = read_byte(i + 1 == count);
  stop();
  end();
  return ok ? 0 : -1;
}

int i2c_master::read_byte_data(uint8_t address, uint8_t command, uint8_t *value) {
  return read_transaction(address, command, 1, value);
}

int i2c_master::read_block(uint8_t address, uint8_t command, uint32_t count, uint8_t *bytes) {
  return read_transaction(address, command, count, bytes);
}

}  // namespace rux
