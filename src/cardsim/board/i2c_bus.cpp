/*
 * Decodes two-wire traffic from line levels. A register write stores one master's bits and runs
 * update(), which combines all masters with the slave's output and passes clock edges to
 * scl_fall() and scl_rise(); these step the transaction along and call the selected device. The
 * hardware engine bypasses the lines and uses a device's direct register functions, under the same
 * fault rules. Register accesses hold one recursive mutex, so device callbacks run with it held.
 */
#include "cardsim/board/i2c_bus.h"

namespace cardsim {

// Only a write address makes the next byte a pointer. A read address keeps the pointer, so writing
// it and then reading after a repeated START begins at that register.
bool RegisterDevice::on_address(uint8_t address) {
  expect_pointer_ = (address & 1) == 0;
  return true;
}

bool RegisterDevice::on_write(uint8_t byte) {
  if (expect_pointer_) {
    pointer_ = byte;
    expect_pointer_ = false;
  } else {
    write_reg(pointer_++, byte);
  }
  return true;
}

uint8_t RegisterDevice::on_read() { return read_reg(pointer_++); }

I2cBus::I2cBus(int masters, FaultTable *faults) : faults_(faults), out_(size_t(masters < 1 ? 1 : masters), 0) {}

// The read bit is masked off, so one rule covers both directions: 0xA0 and 0xA1 both check as
// 0xA0.
bool I2cBus::fault(uint8_t address, FaultHit *hit) {
  return faults_ && faults_->any() && faults_->check(FaultOp::i2c, FaultEvent{uint64_t(address & 0xFE)}, hit);
}

namespace {
// A byte a device sends, as a value or corrupt rule changes it.
uint8_t bent(const FaultHit *hit, uint8_t byte) {
  if (!hit) return byte;
  return hit->action == FaultAction::value ? uint8_t(hit->arg) : uint8_t(byte ^ hit->arg);
}
}  // namespace

uint8_t I2cBus::sent(uint8_t byte) const { return bent(txn_bytes_fault_ ? &txn_hit_ : nullptr, byte); }

void I2cBus::attach(std::shared_ptr<I2cDevice> dev) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  devices_.push_back(std::move(dev));
}

// The bus keeps ownership of the device returned. The lock must be recursive because
// write_hw_command() calls this while holding it.
I2cDevice *I2cBus::find(uint8_t address) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (auto &d : devices_)
    if (d->present && d->answers(address)) return d.get();
  return nullptr;
}

uint32_t I2cBus::read_lines(int master) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (master < 0 || size_t(master) >= out_.size()) return 0;
  if (rise_pending_) update(true);
  return (out_[size_t(master)] & 7u) | (scl_ ? 0x8u : 0u) | (sda_ ? 0x10u : 0u);
}

void I2cBus::write_lines(int master, uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (master < 0 || size_t(master) >= out_.size()) return;
  out_[size_t(master)] = value & 7u;
  update(false);
}

// The order matters: a falling SCL is handled before SDA and a rising SCL after it. One write that
// changes both lines therefore moves SDA while the clock is low, and isn't taken for a START or
// STOP.
void I2cBus::update(bool from_read) {
  bool mscl = true, msda = true;
  for (uint32_t o : out_) {
    if (!(o & 1)) continue;  // lines not taken: released
    mscl = mscl && (o & 2);
    msda = msda && (o & 4);
  }
  bool want_scl = mscl;
  if (!mscl) {
    rise_pending_ = false;
    stretch_left_ = 0;
  } else if (!scl_) {
    // The master released SCL for an acknowledge clock; an addressed slave
    // may hold it low for a number of line-register reads.
    if (!rise_pending_) {
      // Only register reads count the stretch down. With a delay of 2, the first read after the
      // release leaves 1 and shows SCL low; the second leaves 0 and shows it high.
      if (selected_ && mode_ != kIdle && ack_phase_ && txn_stretch_) {
        rise_pending_ = true;
        stretch_left_ = txn_stretch_;
      }
    } else if (from_read && stretch_left_ > 0) {
      stretch_left_--;
    }
    if (rise_pending_ && stretch_left_ > 0) {
      want_scl = false;
    } else {
      rise_pending_ = false;
    }
  }
  if (!want_scl && scl_) {
    scl_ = false;
    scl_fall();
  }
  bool sda_new = msda && slave_sda_;
  if (sda_new != sda_) {
    bool old = sda_;
    sda_ = sda_new;
    if (scl_) {
      if (old && !sda_new) {
        starts_++;
        if (selected_) selected_->on_start();
        selected_ = nullptr;
        mode_ = kAddress;
        bits_ = 0;
        shift_ = 0;
        ack_phase_ = false;
        slave_sda_ = true;
      } else if (!old && sda_new) {
        stops_++;
        if (selected_) selected_->on_stop();
        selected_ = nullptr;
        mode_ = kIdle;
        ack_phase_ = false;
        slave_sda_ = true;
      }
    }
  }
  if (want_scl && !scl_) {
    scl_ = true;
    scl_rise();
  }
  sda_ = msda && slave_sda_;
}

void I2cBus::scl_rise() {
  if (mode_ == kIdle) return;
  if (!ack_phase_) {
    if (mode_ == kAddress || mode_ == kWrite) {
      shift_ = uint8_t(shift_ << 1 | (sda_ ? 1 : 0));
      bits_++;
    }
  } else if (mode_ == kRead) {
    master_ack_ = !sda_;
  }
}

// The slave changes SDA on falling edges, while SCL is low. In address and write modes the eighth
// fall handles the byte and puts out the acknowledge; the ninth releases SDA and picks the next
// mode.
void I2cBus::scl_fall() {
  if (mode_ == kIdle) return;
  if (mode_ == kAddress || mode_ == kWrite) {
    if (!ack_phase_) {
      if (bits_ < 8) return;
      if (mode_ == kAddress) {
        I2cDevice *dev = nullptr;
        for (auto &d : devices_)
          if (d->present && d->answers(shift_)) dev = d.get();
        txn_bytes_fault_ = false;
        txn_stretch_ = 0;
        FaultHit hit{};
        // The rule is checked once per address byte, so its effect lasts until the next address,
        // including one after a repeated START.
        if (fault(shift_, &hit)) {
          if (hit.action == FaultAction::drop)
            dev = nullptr;
          else if (hit.action == FaultAction::delay)
            txn_stretch_ = uint32_t(hit.arg);
          else {
            txn_bytes_fault_ = true;
            txn_hit_ = hit;
          }
        }
        acked_ = dev && dev->on_address(shift_);
        if (acked_) {
          selected_ = dev;
          read_after_ack_ = (shift_ & 1) != 0;
        } else {
          nacked_addresses_++;
        }
      } else {
        acked_ = selected_ && selected_->on_write(shift_);
      }
      ack_phase_ = true;
      slave_sda_ = !acked_;
      return;
    }
    // End of the acknowledge clock.
    ack_phase_ = false;
    slave_sda_ = true;
    bits_ = 0;
    shift_ = 0;
    if (!acked_) {
      mode_ = kIdle;
    } else if (mode_ == kAddress) {
      if (read_after_ack_) {
        mode_ = kRead;
        out_byte_ = sent(selected_->on_read());
        out_bit_ = 7;
        slave_sda_ = (out_byte_ >> 7) & 1;
      } else {
        mode_ = kWrite;
      }
    }
    return;
  }
  // Reading: the slave shifts its byte out, then listens for the master's ACK.
  if (!ack_phase_) {
    if (out_bit_ > 0) {
      out_bit_--;
      slave_sda_ = (out_byte_ >> out_bit_) & 1;
    } else {
      ack_phase_ = true;
      slave_sda_ = true;
      master_ack_ = false;
    }
    return;
  }
  ack_phase_ = false;
  // The next byte is fetched only after an ACK, so a register pointer advances by exactly the
  // number of bytes the slave has begun to send.
  if (master_ack_ && selected_) {
    out_byte_ = sent(selected_->on_read());
    out_bit_ = 7;
    slave_sda_ = (out_byte_ >> 7) & 1;
  } else {
    mode_ = kIdle;  // NACK: the slave lets go and waits for a STOP or START
    slave_sda_ = true;
  }
}

uint32_t I2cBus::read_wp() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return (wp_on_ ? 0x80000000u : 0u) | (wp_written_ & 1u);
}

void I2cBus::write_wp(uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  wp_written_ = value;
  wp_on_ = value & 1;
}

// The result is already in the low bits while the busy bit is set; each read uses up one busy
// count.
uint32_t I2cBus::read_hw_status() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (hw_busy_left_ > 0) {
    hw_busy_left_--;
    return 0x80000000u | hw_status_;
  }
  return hw_status_;
}

// Bit 31 selects a read, bits 16-23 hold the address, 8-15 the register and 0-7 the data to write.
// 0x80A01200 reads register 0x12 of device 0xA0. A read nobody answers gives 0xFF; a write leaves
// the last status byte as it was.
void I2cBus::write_hw_command(uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  hw_commands_++;
  uint8_t address = uint8_t(value >> 16), reg = uint8_t(value >> 8);
  I2cDevice *dev = find(address);
  FaultHit hit{};
  const FaultHit *bytes = nullptr;  // a value or corrupt rule for the byte read
  if (fault(address, &hit)) {
    if (hit.action == FaultAction::drop)
      dev = nullptr;
    else if (hit.action == FaultAction::delay)
      hw_busy_left_ = uint32_t(hit.arg);
    else
      bytes = &hit;
  }
  if (value & 0x80000000u) {
    hw_status_ = dev ? bent(bytes, dev->hw_read(reg)) : 0xFFu;
  } else if (dev) {
    dev->hw_write(reg, uint8_t(value));
  }
}

}  // namespace cardsim
