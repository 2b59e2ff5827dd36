// The board I2C master against the card model's two-wire bus: transfers,
// refusals, clock stretching and the arbiter step before each transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cardsim/board/i2c_devices.h"
#include "lib/rux/handles/update/i2c_master.h"
#include "model_port.h"

namespace {

using cardsim::I2cComponent;

// Replaces the master's own delays in tests that don't measure time, so bit timing costs no real
// waiting.
void no_delay(uint32_t) {}

// Members are initialised in declaration order, and each one needs those above it: the port wraps
// the card, the master drives the port, and dev is looked up inside the card. Reordering them
// would use a card that does not exist yet.
struct bus_rig {
  std::unique_ptr<cardsim::Card> card = make_model_card({{"i2c.switch_value", "9"}});
  model_port port{*card};
  rux::i2c_master i2c{port, no_delay};
  I2cComponent &dev = *card->find_component<I2cComponent>();
  // ASSERT_NE leaves only this helper, not the calling test. A rejected rule is still recorded as
  // a failure, but the case then runs without its fault.
  void fault(const std::string &rule) {
    std::string why;
    ASSERT_NE(card->faults().add(rule, &why), 0) << why;
  }
  // The line register once a transaction is over: master off, lines released.
  uint32_t lines() { return port.read32(rux::i2c_master::kLineRegister) & 7; }
};

// run does the transfer and returns the code compared with result. check then inspects the device
// side and may be null when the code alone settles the case.
struct transfer_case {
  const char *name;
  const char *fault;  // a fault rule, or ""
  std::function<int(bus_rig &)> run;
  int result;
  std::function<bool(bus_rig &)> check;
};

const std::vector<transfer_case> kTransfers = {
    {"probe of a present device", "", [](bus_rig &r) { return r.i2c.probe(0x98) ? 0 : -1; }, 0, nullptr},
    {"probe of an absent address", "", [](bus_rig &r) { return r.i2c.probe(0x50) ? 0 : -1; }, -1,
     [](bus_rig &r) { return r.dev.bus().nacked_addresses() >= 1; }},
    {"read byte", "",
     [](bus_rig &r) {
       // A wrong value becomes -2, which keeps bad data apart from the -1 the master returns for a
       // refused transfer.
       uint8_t v = 0;
       int rc = r.i2c.read_byte_data(0x98, 0, &v);
       return rc == 0 && v == 35 ? 0 : -2;
     },
     0, nullptr},
    {"write byte", "", [](bus_rig &r) { return r.i2c.write_byte_data(0xC4, 3, 0x5A); }, 0,
     [](bus_rig &r) { return r.dev.leds()->regs[3] == 0x5A; }},
    {"write block", "",
     [](bus_rig &r) {
       const uint8_t b[4] = {1, 2, 3, 4};
       return r.i2c.write_block(0xC4, 8, 4, b);
     },
     0,
     [](bus_rig &r) {
       auto &g = r.dev.leds()->regs;
       return g[8] == 1 && g[9] == 2 && g[10] == 3 && g[11] == 4;
     }},
    {"read block", "",
     [](bus_rig &r) {
       // Registers 1 and 2 are preset so that the block must step through consecutive registers.
       // Register 0 is left alone and reads as 35.
       r.dev.temp_sensor()->regs[1] = 0x11;
       r.dev.temp_sensor()->regs[2] = 0x22;
       uint8_t b[3] = {};
       int rc = r.i2c.read_block(0x98, 0, 3, b);
       return rc == 0 && b[0] == 35 && b[1] == 0x11 && b[2] == 0x22 ? 0 : -2;
     },
     0, nullptr},
    {"read block of one byte", "",
     [](bus_rig &r) {
       // With a length of one, the first byte is also the last, so the master has to end the read
       // straight away instead of acknowledging and asking for more.
       r.dev.temp_sensor()->regs[5] = 0x77;
       uint8_t b = 0;
       int rc = r.i2c.read_block(0x98, 5, 1, &b);
       return rc == 0 && b == 0x77 ? 0 : -2;
     },
     0, nullptr},
    {"write to an absent address", "", [](bus_rig &r) { return r.i2c.write_byte_data(0x52, 1, 1); }, -1, nullptr},
    {"read from an absent address", "",
     [](bus_rig &r) {
       // The preset 0xAB shows that a refused read leaves the caller's byte untouched. If it were
       // overwritten, the case would return -2 even though the read itself gave -1.
       uint8_t v = 0xAB;
       int rc = r.i2c.read_byte_data(0x52, 1, &v);
       return rc == -1 && v == 0xAB ? -1 : -2;
     },
     -1, nullptr},
    {"device that stops acknowledging", "i2c 0xc4 1+ drop", [](bus_rig &r) { return r.i2c.write_byte_data(0xC4, 3, 9); },
     -1, [](bus_rig &r) { return r.dev.leds()->regs[3] == 0; }},
    {"read answered by a damaged byte", "i2c 0x98 1+ corrupt 0x0f",
     [](bus_rig &r) {
       // I2C carries no checksum, so the master reports success and hands on the damaged value: 35
       // is 0x23, and 0x23 ^ 0x0F is 0x2C.
       uint8_t v = 0;
       int rc = r.i2c.read_byte_data(0x98, 0, &v);
       return rc == 0 && v == (35 ^ 0x0F) ? 0 : -2;
     },
     0, nullptr},
    {"short clock stretch is waited for", "i2c 0xc4 1+ delay 40",
     [](bus_rig &r) { return r.i2c.write_byte_data(0xC4, 6, 0x42); }, 0,
     [](bus_rig &r) { return r.dev.leds()->regs[6] == 0x42; }},
    // Held past the 100 samples the master goes on instead of hanging on
    // the bus; the device never saw the clock rise, so the byte is lost.
    {"clock held past the time-out", "i2c 0xc4 1+ delay 100000",
     [](bus_rig &r) {
       // The return code is dropped on purpose. The case requires only that the call comes back
       // and that register 6 did not receive 0x42.
       r.i2c.write_byte_data(0xC4, 6, 0x42);
       return 0;
     },
     0, [](bus_rig &r) { return r.dev.leds()->regs[6] != 0x42; }},
};

TEST(I2cMaster, TransfersAgainstTheModelBus) {
  for (const transfer_case &c : kTransfers) {
    SCOPED_TRACE(c.name);
    bus_rig r;
    if (*c.fault) r.fault(c.fault);
    // Taken after the rig is built and the fault is set, so the later comparison sees only STOPs
    // from this case. It asks for more rather than exactly one, since the arbiter step can add its
    // own.
    uint32_t stops = r.dev.bus().stops();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(r), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.check) { EXPECT_TRUE(c.check(r)); }
    // Every transaction ends with a STOP and the master bit cleared.
    EXPECT_GT(r.dev.bus().stops(), stops);
    // 6 is binary 110: the master bit, bit 0, is clear and both line bits read high.
    EXPECT_EQ(r.lines(), 6u);
  }
}

TEST(I2cMaster, ArbiterIsWrittenFromItsTableBeforeEachTransaction) {
  // Low four bits of the arbiter's control register -> the value written
  // (-1: none).
  const int kWritten[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
  for (int low = 0; low < 16; low++) {
    // The second pass sets high bits to show that they neither affect the choice nor survive the
    // write. Control 0xA2 selects entry 2, and the register must then read 5, not 0xA5.
    for (int high : {0, 0xA0}) {
      SCOPED_TRACE("control " + std::to_string(high | low));
      bus_rig r;
      r.dev.board_switch()->set_value(uint8_t(high | low));
      // Read after set_value, so the count covers just what the probe causes.
      uint32_t writes = r.dev.board_switch()->writes;
      EXPECT_TRUE(r.i2c.probe(0x98));
      if (kWritten[low] < 0) {
        // The count is checked as well as the value, because rewriting the same value would
        // otherwise go unnoticed.
        EXPECT_EQ(r.dev.board_switch()->writes, writes);
        EXPECT_EQ(r.dev.board_switch()->value(), high | low);
      } else {
        EXPECT_EQ(r.dev.board_switch()->writes, writes + 1);
        EXPECT_EQ(r.dev.board_switch()->value(), kWritten[low]);
      }
    }
  }
}

TEST(I2cMaster, AMissingArbiterDoesNotFailTheTransaction) {
  bus_rig r;
  // The switch stops answering, yet take_bus must still return 0 and the write after it must reach
  // the LED register.
  r.dev.board_switch()->present = false;
  EXPECT_EQ(r.i2c.take_bus(), 0);
  EXPECT_EQ(r.i2c.write_byte_data(0xC4, 2, 0x33), 0);
  EXPECT_EQ(r.dev.leds()->regs[2], 0x33);
}

TEST(I2cMaster, RealDelaysKeepABytesTransferInTheMicroseconds) {
  auto card = make_model_card();
  model_port port(*card);
  // No delay function is passed here, so the master uses its real timing.
  rux::i2c_master i2c(port);
  auto t0 = std::chrono::steady_clock::now();
  uint8_t v = 0;
  ASSERT_EQ(i2c.read_byte_data(0x98, 0, &v), 0);
  EXPECT_EQ(v, 35);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  // Arbiter read and write plus the transaction: about a dozen bytes of at
  // least 9 x 13 us each.
  EXPECT_GT(us, 1000);
  // Twelve bytes at 9 x 13 us come to 1404 us, above the lower bound. The upper bound of two
  // seconds leaves room for a busy host.
  EXPECT_LT(us, 2000000);
}

}  // namespace

namespace {

// Counts the register accesses a transfer costs.
class counting_port : public rux::reg_port {
 public:
  // Keeps a reference, so the wrapped port must outlive this one.
  explicit counting_port(rux::reg_port &inner) : inner_(inner) {}
  uint32_t read32(uint32_t reg) override {
    n++;
    return inner_.read32(reg);
  }
  void write32(uint32_t reg, uint32_t value) override {
    n++;
    inner_.write32(reg, value);
  }
  uint64_t n = 0;

 private:
  rux::reg_port &inner_;
};

TEST(I2cMaster, RegisterAccessesPerTransfer) {
  auto card = make_model_card();
  model_port inner(*card);
  counting_port port(inner);
  rux::i2c_master i2c(port, no_delay);
  uint8_t v;
  ASSERT_EQ(i2c.read_byte_data(0x98, 0, &v), 0);
  uint64_t one = port.n;
  port.n = 0;
  uint8_t block[64];
  ASSERT_EQ(i2c.read_block(0x98, 0, 64, block), 0);
  // The 64-byte read has 63 bytes more than the single read, so subtracting the single read's cost
  // leaves roughly the cost of those extra bytes.
  uint64_t per_byte = (port.n - one) / 63;
  printf("i2c: read_byte_data %llu register accesses, %llu more per block byte\n", (unsigned long long)one,
         (unsigned long long)per_byte);
  // A read-modify-write per line change: several dozen accesses a byte.
  EXPECT_GE(per_byte, 9u * 4u);
  // A byte takes nine clocks, eight data bits and the acknowledge, so the bounds allow 4 to 12
  // accesses per clock, or 36 to 108 per byte.
  EXPECT_LE(per_byte, 9u * 12u);
}

}  // namespace
