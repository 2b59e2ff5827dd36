// The bit-banged bus master against the card model's bus and devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../brellan/model_card.h"
#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/board/brellan_mid.h"

namespace {

// Drives a model card's I2C bus through the driver's own calls, then checks both the return codes
// and the state the modelled devices kept. Each test starts from a new ModelCard, so injected
// faults, absent devices and register values do not carry over. Plain byte transfers come first,
// then switch selection, which depends on an owner word shared by the pipelines of a slot, then
// the hardware engine and the EEPROM with its write protection. The line register is read directly
// here, so a test can see whether the driver still holds the lines.
uint32_t lines(ModelCard &m) { return kqor_csr_read_direct(m.pl()->csr.ctrl + BRELLAN_I2S_LINES); }

}  // namespace

TEST(I2cBus, RegisterReadsAndWrites) {
  ModelCard m;
  // Addresses are in 8-bit form with bit 0 clear; a read sets that bit, as block_read does further
  // down.
  struct Case {
    uint8_t address, reg, value;
  } writes[] = {{0xC4, 5, 0x5A}, {0xC4, 2, 128}, {0x98, 9, 0x60}, {0x88, 4, 0x13}};
  for (const Case &c : writes) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(brellan_i2s_write_reg(m.pl(), c.address, c.reg, c.value), 0);
    uint8_t v = 0;
    ASSERT_EQ(brellan_i2s_read_reg(m.pl(), c.address, c.reg, &v), 0);
    EXPECT_EQ(v, c.value);
  }
  // The loop read back through the driver itself; looking into the model proves the byte really
  // reached the device.
  EXPECT_EQ(m.i2c->leds()->regs[5], 0x5A);
  uint8_t t = 0;
  ASSERT_EQ(brellan_i2s_read_reg(m.pl(), 0x98, 0, &t), 0);
  EXPECT_EQ(t, 35);
  // The line register is given back after every transaction, lines high.
  EXPECT_EQ(lines(m) & (BRELLAN_I2S_OWN | BRELLAN_I2S_SCL_IN | BRELLAN_I2S_SDA_IN),
            BRELLAN_I2S_SCL_IN | BRELLAN_I2S_SDA_IN);
  // A read with no output pointer still succeeds.
  EXPECT_EQ(brellan_i2s_read_reg(m.pl(), 0x98, 0, nullptr), 0);
}

TEST(I2cBus, AbsentDeviceIsNeverAcknowledged) {
  ModelCard m;
  m.i2c->temp_sensor()->present = false;
  // The counters are compared as differences, so bus traffic before this point does not matter.
  uint32_t stops = m.i2c->bus().stops(), nacks = m.i2c->bus().nacked_addresses();
  uint8_t v = 0x77;
  EXPECT_EQ(brellan_i2s_read_reg(m.pl(), 0x98, 0, &v), -1);
  // A failed read leaves the caller's byte alone, hence the odd starting value.
  EXPECT_EQ(v, 0x77);
  EXPECT_EQ(brellan_i2s_write_reg(m.pl(), 0x98, 9, 1), -1);
  EXPECT_EQ(brellan_i2s_write_reg(m.pl(), 0x70, 0, 1), -1);  // nothing at 0x70
  // Three failed transactions add exactly three refused addresses, so a refused address is not
  // retried.
  EXPECT_EQ(m.i2c->bus().nacked_addresses(), nacks + 3);
  EXPECT_GE(m.i2c->bus().stops(), stops + 3);  // every failure ends with a STOP
  EXPECT_EQ(lines(m) & BRELLAN_I2S_OWN, 0u);
}

TEST(I2cBus, RepeatedStartBlockReads) {
  ModelCard m;
  cardsim::SensorMcu *mcu = m.i2c->sensor_mcu(0x88);
  mcu->temperatures = {{1, 41}, {7, 0x01020304}};
  brellan_pipeline *pl = m.pl();
  // Returns the bytes read, or an empty vector when a byte sent was not acknowledged: ok then
  // skips the reads, while STOP and the release still run so the bus is not left held.
  auto block_read = [&](uint8_t address, uint8_t reg, int count) {
    std::vector<uint8_t> out;
    brellan_i2s_acquire(pl);
    brellan_i2s_start(pl);
    bool ok = brellan_i2s_write_byte(pl, address) && brellan_i2s_write_byte(pl, reg);
    brellan_i2s_start(pl);  // repeated START, no STOP
    ok = ok && brellan_i2s_write_byte(pl, uint8_t(address | 1));
    for (int i = 0; ok && i < count; i++) {
      uint8_t b;
      // The last argument is true just for the final byte, the one an I2C master leaves
      // unacknowledged so that the device lets go of the data line.
      brellan_i2s_read_byte(pl, &b, i == count - 1);
      out.push_back(b);
    }
    brellan_i2s_stop(pl);
    brellan_i2s_release(pl);
    return out;
  };
  // Register 16 gives the length of the block at register 17: two sensors of 5 bytes each make 10.
  EXPECT_EQ(block_read(0x88, 16, 1), std::vector<uint8_t>({10}));
  // Each record is the sensor number and then its value, low byte first: {7, 0x01020304} arrives
  // as 7, 4, 3, 2, 1.
  EXPECT_EQ(block_read(0x88, 17, 10), std::vector<uint8_t>({1, 41, 0, 0, 0, 7, 4, 3, 2, 1}));
  // 16-bit registers of the power monitor, MSB first.
  EXPECT_EQ(block_read(0x80, 2, 2), std::vector<uint8_t>({0, 132}));
  EXPECT_EQ(block_read(0x80, 21, 2), std::vector<uint8_t>({0xFF, 0xF0}));
  uint8_t out = 0;
  // The byte read refuses a null pointer, unlike brellan_i2s_read_reg, which accepts one.
  EXPECT_EQ(brellan_i2s_read_byte(pl, nullptr, 1), -1);
  (void)out;
}

TEST(I2cBus, ClockStretching) {
  struct Case {
    uint32_t polls;
    bool ok;
  } cases[] = {{0, true}, {5, true}, {60, true}, {400, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.polls);
    ModelCard m;
    std::string err;
    if (c.polls) {
      // The rule stays active from the first match on, so the read back below is stretched too.
      // With 0 polls no rule is added and the case is the baseline.
      ASSERT_NE(m.card->faults().add("i2c 0xc4 1+ delay " + std::to_string(c.polls), &err), 0) << err;
    }
    int rc = brellan_i2s_write_reg(m.pl(), 0xC4, 3, 32);
    // A slave that stretches past the master's wait is not detected: the
    // transfer goes on, and the register is not written.
    EXPECT_EQ(m.i2c->leds()->regs[3] == 32, c.ok);
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(m.i2c->leds()->regs[3], 32);
      uint8_t v = 0;
      EXPECT_EQ(brellan_i2s_read_reg(m.pl(), 0xC4, 3, &v), 0);
      EXPECT_EQ(v, 32);
    }
  }
}

TEST(I2cBus, SwitchSelectionByNibble) {
  // -1: the switch is not rewritten.
  const int expected[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
  for (int n = 0; n < 16; n++) {
    SCOPED_TRACE(n);
    ModelCard m;
    // With no owner recorded the selection has to look at the switch; it then records the pipeline
    // even if no rewrite was needed.
    uint32_t owner = BRELLAN_I2S_OWNER_NONE;
    m.pl()->i2s_owner = &owner;
    m.i2c->board_switch()->set_value(uint8_t(0x30 | n));
    EXPECT_EQ(brellan_i2s_select(m.pl(), 0xE0), 0);
    EXPECT_EQ(owner, 1u);
    if (expected[n] < 0) {
      EXPECT_EQ(m.i2c->board_switch()->writes, 0u);
      EXPECT_EQ(m.i2c->board_switch()->value(), 0x30 | n);
    } else {
      EXPECT_EQ(m.i2c->board_switch()->writes, 1u);
      EXPECT_EQ(m.i2c->board_switch()->value(), expected[n]);
    }
  }
}

TEST(I2cBus, SelectionIsSkippedForTheLastOwnerOfTheSlot) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.pipelines = 2;
  ModelCard m(p);
  brellan_throttle_slot slot{};
  slot.i2s_owner = BRELLAN_I2S_OWNER_NONE;
  brellan_pipeline *a = m.pl();
  a->i2s_owner = &slot.i2s_owner;
  // The second device gets the same slot, so both pipelines compare themselves with one owner
  // word.
  brellan_pipeline *b = &m.new_device(1, &slot)->pipeline;
  m.i2c->board_switch()->set_value(9);
  cardsim::I2cBus &bus = m.i2c->bus();
  uint32_t starts = bus.starts();
  brellan_i2s_select(a, 0xE0);
  // What one real selection costs in STARTs; repeating it must add nothing.
  uint32_t first = bus.starts() - starts;
  EXPECT_GT(first, 0u);
  brellan_i2s_select(a, 0xE0);  // same pipeline again: no switch access
  EXPECT_EQ(bus.starts() - starts, first);
  // Alternating pipelines switch every time.
  for (int i = 0; i < 4; i++) {
    uint32_t before = bus.starts();
    // Pipeline a owns the slot on entry, so b goes first. The order b, a, b, a also leaves a as
    // owner, which forces b to try the switch in the last step.
    brellan_i2s_select(i % 2 ? a : b, 0xE0);
    EXPECT_GT(bus.starts(), before);
  }
  // A switch that does not answer leaves the owner unset, so the next
  // exchange tries again.
  m.i2c->board_switch()->present = false;
  brellan_i2s_select(b, 0xE0);
  EXPECT_NE(slot.i2s_owner, b->slot_master);
}

TEST(I2cBus, PositionFromTheSwitch) {
  // Indexed by the switch's low nibble; -1 means the value names no position.
  const int expected[16] = {0, -1, -1, -1, -1, 0, 1, 1, 0, 1, 0, 0, 1, -1, -1, -1};
  ModelCard m;
  for (int n = 0; n < 16; n++) {
    m.i2c->board_switch()->set_value(uint8_t(n));
    EXPECT_EQ(brellan_i2s_read_position(m.pl()), expected[n]) << n;
  }
  // The pipeline selected the switch last, so the position is read as is.
  uint32_t owner = 1;
  // Without a matching owner a selection would rewrite 6 to 5, as in the table of the selection
  // test, and the position would come out as 0 instead of 1.
  m.pl()->i2s_owner = &owner;
  m.i2c->board_switch()->set_value(6);
  EXPECT_EQ(brellan_board_position(m.dev, 0), 1);
  m.i2c->board_switch()->set_value(2);
  EXPECT_EQ(brellan_board_position(m.dev, 0), 0);  // -1 is answered as 0
  // Kind 4: register 4 of the sensor microcontroller.
  m.i2c->sensor_mcu(0x88)->regs[4] = 0x13;
  EXPECT_EQ(brellan_board_position(m.dev, 4), 7);
  m.i2c->sensor_mcu(0x88)->present = false;
  EXPECT_EQ(brellan_board_position(m.dev, 4), 0);
  m.i2c->board_switch()->present = false;
  // The direct read reports the missing switch as -1, where brellan_board_position answers 0.
  EXPECT_EQ(brellan_i2s_read_position(m.pl()), -1);
  // A route of the power management link wins: {1, 3} gives 2.
  brellan_i2s_pmp_route_hook = [](brellan_pipeline *, uint8_t a[9]) {
    a[0] = 2;
    a[1] = 1;
    a[2] = 3;
    return 0;
  };
  // The switch is absent by now, so the 2 can only come from the hook.
  EXPECT_EQ(brellan_board_position(m.dev, 0), 2);
  // The hook is global and would otherwise stay in force for later tests in the same process.
  brellan_i2s_pmp_route_hook = nullptr;
}

TEST(I2cBus, HardwareEngine) {
  ModelCard m;
  uint8_t v = 0;
  ASSERT_EQ(brellan_i2s_hw_read(m.pl(), 0x98, 0, &v), 0);
  EXPECT_EQ(v, 35);
  ASSERT_EQ(brellan_i2s_hw_write(m.pl(), 0xC4, 1, 96), 0);
  EXPECT_EQ(m.i2c->leds()->regs[1], 96);
  uint32_t before = m.i2c->bus().hw_commands();
  std::string err;
  // Busy for more than 11 polls.
  ASSERT_NE(m.card->faults().add("reg_read ctrl+0x1004 1x20 value 0x80000000", &err), 0) << err;
  EXPECT_EQ(brellan_i2s_hw_read(m.pl(), 0x98, 0, &v), -1);
  // A timeout clears the output, which held 35, whereas the failed bit-banged read left its byte
  // alone.
  EXPECT_EQ(v, 0);
  // The engine is given no command while it still reports busy.
  EXPECT_EQ(m.i2c->bus().hw_commands(), before);
}

TEST(I2cEeprom, ReadWriteAcrossBlocksWithWriteProtection) {
  ModelCard m;
  cardsim::Eeprom *e = m.i2c->eeprom(0xA0);
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(0xC0 + i);
  // 0xF0 + 40 = 0x118: 16 bytes land below 0x100 and 24 above it.
  ASSERT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, data.data(), 0xF0, 40), 0);  // crosses 0x100
  for (size_t i = 0; i < data.size(); i++) EXPECT_EQ(e->data()[0xF0 + i], data[i]);
  EXPECT_TRUE(m.i2c->bus().write_protected());
  std::vector<uint8_t> back(40);
  ASSERT_EQ(brellan_mid_eeprom_read(m.dev, 0xA0, 0xF0, back.data(), 40), 0);
  EXPECT_EQ(back, data);
  // With the protection on, plain bus writes do not change the PROM.
  EXPECT_EQ(brellan_i2s_write_reg(m.pl(), 0xA0, 0, 0x11), 0);
  // The write above still returns 0, because the bytes are acknowledged; the refusal shows only in
  // the PROM's contents and its counter.
  EXPECT_NE(e->data()[0], 0x11);
  EXPECT_GT(e->writes_refused, 0u);
}

TEST(I2cEeprom, TransfersNeverReachTheNeighbouringProm) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.set("i2c.eeprom_adapter_a", "1");
  ModelCard m(p);
  cardsim::Eeprom *adapter = m.i2c->eeprom(0xA8);
  std::vector<uint8_t> before = adapter->data();
  std::vector<uint8_t> data(16, 0x42);
  struct Case {
    // The PROM holds 1024 bytes. The cases run over its end (1020 + 8 = 1028), start at the end,
    // start beyond it, and are one byte too long from offset 0.
    uint32_t offset, count;
  } cases[] = {{1020, 8}, {1024, 1}, {1100, 4}, {0, 1025}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    // Sized to the requested count, so the buffer would be large enough even if a transfer were
    // not refused.
    std::vector<uint8_t> buf(c.count > 16 ? c.count : 16, 0x42);
    EXPECT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, buf.data(), c.offset, c.count), -1);
    EXPECT_EQ(brellan_mid_eeprom_read(m.dev, 0xA0, c.offset, buf.data(), c.count), -1);
    EXPECT_TRUE(m.i2c->bus().write_protected());
  }
  EXPECT_EQ(adapter->data(), before);
  EXPECT_EQ(adapter->bytes_written, 0u);
  // 1008 + 16 = 1024 ends exactly at the limit, which is allowed.
  EXPECT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, data.data(), 1008, 16), 0);  // the last 16 bytes are fine
}

TEST(I2cEeprom, WriteProtectionFaults) {
  {
    ModelCard m;
    std::string err;
    int stuck = m.card->faults().add("reg_write ctrl+0x100c 1+ drop", &err);  // protection cannot be lifted
    ASSERT_NE(stuck, 0) << err;
    uint8_t b = 0x33;
    uint32_t written = m.i2c->eeprom(0xA0)->bytes_written;
    // -1 means protection was never lifted and no byte was sent to the PROM.
    EXPECT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, &b, 0, 1), -1);
    EXPECT_EQ(m.i2c->eeprom(0xA0)->bytes_written, written);
    EXPECT_TRUE(m.i2c->bus().write_protected());
    EXPECT_EQ(m.card->faults().fired(stuck), 2u);  // the lift, then protection asked for again
    EXPECT_EQ(kqor_csr_read_direct(m.pl()->csr.ctrl + BRELLAN_I2S_LINES) & BRELLAN_I2S_OWN, 0u);
    // The bus was given back: another user can take it at once.
    EXPECT_EQ(brellan_i2s_trylock(m.pl()), 1);
    brellan_i2s_unlock(m.pl());
  }
  {
    ModelCard m;
    std::string err;
    // Starting at the second write lets the lift through and drops the request to protect again.
    int stuck = m.card->faults().add("reg_write ctrl+0x100c 2+ drop", &err);  // protection cannot be put back
    ASSERT_NE(stuck, 0) << err;
    uint8_t b = 0x33;
    // -2 is kept apart from -1 because here the PROM is left unprotected.
    EXPECT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, &b, 0, 1), -2);
    EXPECT_FALSE(m.i2c->bus().write_protected());
    EXPECT_EQ(m.card->faults().fired(stuck), 1u);  // protection asked for again
    EXPECT_EQ(brellan_i2s_trylock(m.pl()), 1);
    brellan_i2s_unlock(m.pl());
  }
}

TEST(I2cEeprom, ContentsPersistInTheCardDirectory) {
  char tmpl[] = "/tmp/h8-card-XXXXXX";
  // mkdtemp fills in the X characters in place, so the name is copied only after this call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The inner scope destroys this card before the next one opens the directory, so the bytes
    // read later must come from the stored files.
    ModelCard m(cardsim::Profile::defaults(0), dir);
    uint8_t b[2] = {0x12, 0x34};
    ASSERT_EQ(brellan_mid_eeprom_write(m.dev, 0xA0, b, 600, 2), 0);
  }
  {
    ModelCard m(cardsim::Profile::defaults(0), dir);
    uint8_t b[2] = {};
    ASSERT_EQ(brellan_mid_eeprom_read(m.dev, 0xA0, 600, b, 2), 0);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(m.i2c->eeprom(0xA0)->data()[0], 2);  // the factory image is still in front
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}
