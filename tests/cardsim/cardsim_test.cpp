// The card model's frame: profile file, register map, indirect window,
// component claims, interrupt status and configuration spaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/core/card_file.h"
#include "cardsim/board/i2c_devices.h"
#include "cardsim/core/component.h"
#include "abi/pci/ids.h"
#include "platform/pci.h"

namespace {

// A component claiming a register range, as later model files do.
class EchoRegs : public cardsim::Component {
 public:
  explicit EchoRegs(cardsim::Card &card) : card_(card) {}
  void start() override { running = true; }
  void stop() override { running = false; }
  std::atomic<bool> running{false};
  uint32_t last_offset = 0, last_value = 0;
  int writes = 0;
  cardsim::Card &card_;
};

std::unique_ptr<cardsim::Component> make_echo(cardsim::Card &card) {
  auto c = std::make_unique<EchoRegs>(card);
  EchoRegs *e = c.get();
  // A scratch range in the controller window that no model component uses.
  card.claim_ctrl(0, 0x1F80, 8,
                  cardsim::RegisterOps{[](uint32_t off) { return off ^ 0x5A5A0000u; },
                                       [e](uint32_t off, uint32_t v) {
                                         e->last_offset = off;
                                         e->last_value = v;
                                         e->writes++;
                                       }},
                  "echo");
  return c;
}
CARDSIM_REGISTER_COMPONENT(test_echo, make_echo);

std::string temp_dir() {
  char tmpl[] = "/tmp/cardsim-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d ? d : "";
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CardProfile, FirstOpenWritesDefaultsAndLaterOpensReadThem) {
  std::string dir = temp_dir() + "/cards/0";
  std::string err;
  {
    auto card = cardsim::Card::open(dir, 3, &err);
    ASSERT_TRUE(card) << err;
    EXPECT_EQ(card->profile().vendor, kqor_pci_maker_vendor());
    EXPECT_EQ(card->profile().serial, 1000004u);
  }
  std::string text = slurp(dir + "/profile");
  EXPECT_NE(text.find("pci.vendor = 0x7a11"), std::string::npos) << text;
  // Edit the file: known keys change, unknown keys survive a save.
  std::ofstream(dir + "/profile", std::ios::app) << "firmware.indirect = 1\nnand.fault_page = 17\n";
  auto card = cardsim::Card::open(dir, 3, &err);
  ASSERT_TRUE(card) << err;
  EXPECT_TRUE(card->profile().indirect);
  EXPECT_EQ(card->profile().get_u64("nand.fault_page", 0), 17u);
  ASSERT_TRUE(card->profile().save(dir + "/profile", &err)) << err;
  EXPECT_NE(slurp(dir + "/profile").find("nand.fault_page = 17"), std::string::npos);
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Sets the process umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// Whatever the umask, a new card's directory and files, and every rewrite
// of a file, are open to the host's user only; no temporary file stays.
TEST(CardDirectory, FilesAreTheOwnersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t(000), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    Umask u(mask);
    std::string top = temp_dir();
    std::string dir = top + "/cards/0";
    std::string err;
    {
      auto card = cardsim::Card::open(dir, 0, &err);
      ASSERT_TRUE(card) << err;
      card->plug();
      card->unplug();
    }
    EXPECT_EQ(mode_of(top + "/cards"), mode_t(0755));
    EXPECT_EQ(mode_of(dir), cardsim::kCardDirMode);
    for (const char *f : {"profile", "eeprom_a0.bin"}) EXPECT_EQ(mode_of(dir + "/" + f), cardsim::kCardFileMode) << f;
    // A file left wide by an older host is narrowed by its next rewrite.
    ASSERT_EQ(chmod((dir + "/profile").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir + "/eeprom_a0.bin").c_str(), 0666), 0);
    auto card = cardsim::Card::open(dir, 0, &err);
    ASSERT_TRUE(card) << err;
    ASSERT_TRUE(card->profile().save(dir + "/profile", &err)) << err;
    auto *i2c = card->find_component<cardsim::I2cComponent>();
    ASSERT_NE(i2c, nullptr);
    i2c->eeprom(0xA0)->save();
    EXPECT_EQ(mode_of(dir + "/profile"), cardsim::kCardFileMode);
    EXPECT_EQ(mode_of(dir + "/eeprom_a0.bin"), cardsim::kCardFileMode);
    EXPECT_EQ(mode_of(dir + "/profile.tmp"), mode_t(-1));
    EXPECT_EQ(mode_of(dir + "/eeprom_a0.bin.tmp"), mode_t(-1));
    // Images opened in place get the same mode, new or not.
    std::string image = dir + "/nand.img";
    int fd = cardsim::open_card_file(image, &err);
    ASSERT_GE(fd, 0) << err;
    close(fd);
    EXPECT_EQ(mode_of(image), cardsim::kCardFileMode);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    fd = cardsim::open_card_file(image, &err);
    ASSERT_GE(fd, 0) << err;
    close(fd);
    EXPECT_EQ(mode_of(image), cardsim::kCardFileMode);
    EXPECT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
  }
}

// A stale temporary file is replaced, a symbolic link planted at the
// temporary or image name is never followed, and a failed write leaves the
// old contents and no temporary file.
TEST(CardDirectory, WritesNeverFollowLinksOrLoseTheOldContents) {
  std::string dir = temp_dir();
  std::string path = dir + "/profile", victim = dir + "/victim", err;
  std::ofstream(victim) << "keep";
  ASSERT_TRUE(cardsim::write_card_file(path, "one", 3, &err)) << err;
  std::ofstream(path + ".tmp") << "stale";
  ASSERT_TRUE(cardsim::write_card_file(path, "two", 3, &err)) << err;
  EXPECT_EQ(slurp(path), "two");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(cardsim::write_card_file(path, "three", 5, &err)) << err;
  EXPECT_EQ(slurp(path), "three");
  EXPECT_EQ(slurp(victim), "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/image").c_str()), 0);
  EXPECT_EQ(cardsim::open_card_file(dir + "/image", &err), -1);
  EXPECT_NE(err.find(dir + "/image"), std::string::npos) << err;
  // The directory's place taken by a file: refused with the name.
  EXPECT_FALSE(cardsim::write_card_file(dir + "/victim/x", "y", 1, &err));
  EXPECT_NE(err.find("victim/x"), std::string::npos) << err;
  EXPECT_FALSE(cardsim::make_card_dir(victim, &err));
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
  std::string why;
  EXPECT_EQ(cardsim::Card::open(victim + "/0", 0, &why), nullptr);
  EXPECT_NE(why.find("victim"), std::string::npos) << why;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(CardProfile, BadLinesAreRefusedWithTheLineNumber) {
  struct Case {
    const char *text, *needle;
  } cases[] = {
      {"pci.vendor = 0x7a11\nnonsense\n", "line 2"},
      {"pci.vendor = 0x10000\n", "pci.vendor"},
      {"pci.register_bar = 3\n", "register_bar"},
      {"pci.bar_size = 0x3000\n", "bar_size"},
      {"firmware.pipelines = 3\n", "firmware.pipelines"},
      {"serial = -1\n", "serial"},
      {" = 4\n", "empty key"},
  };
  for (const Case &c : cases) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    std::string err;
    EXPECT_FALSE(p.parse(c.text, &err)) << c.text;
    EXPECT_NE(err.find(c.needle), std::string::npos) << c.text << " -> " << err;
  }
}

class CardRegs : public ::testing::Test {
 protected:
  std::unique_ptr<cardsim::Card> make(bool indirect, int pipelines = 1) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.indirect = indirect;
    p.pipelines = uint32_t(pipelines);
    return cardsim::Card::create(p, "", 0);
  }
};

TEST_F(CardRegs, PlainRegistersReadBackAndUnknownOffsetsReadTheMarker) {
  auto card = make(false);
  const uint32_t c = cardsim::Card::windows(0).ctrl;
  EXPECT_EQ(card->bar_read32(c + 0x1208), card->profile().fw_version);
  EXPECT_EQ(card->bar_read32(c + 0x1240), 1u);
  card->bar_write32(c + 0x84, 0xFFFFFFFF);
  EXPECT_EQ(card->bar_read32(c + 0x84), 0xFFFFFFFFu);
  // Unknown offsets: marker on read, dropped write, both counted.
  EXPECT_EQ(card->bar_read32(c + 0x1F00), cardsim::kUnmodelled);
  card->bar_write32(c + 0x1F00, 7);
  EXPECT_EQ(card->bar_read32(c + 0x1F00), cardsim::kUnmodelled);
  EXPECT_EQ(card->unmodelled_reads(), 2u);
  EXPECT_EQ(card->unmodelled_writes(), 1u);
  EXPECT_EQ(card->unmodelled_offsets(), std::vector<uint32_t>{c + 0x1F00});
  // 64-bit accesses are two 32-bit ones, low word first.
  card->mmio_write(5, c + 0x90, 8, 0x1111222233334444ull);
  EXPECT_EQ(card->bar_read32(c + 0x90), 0x33334444u);
  EXPECT_EQ(card->bar_read32(c + 0x94), 0x11112222u);
  EXPECT_EQ(card->mmio_read(5, c + 0x90, 8), 0x1111222233334444ull);
  // Another BAR or a narrow access is not modelled.
  EXPECT_EQ(card->mmio_read(0, c + 0x84, 4), ~0ull);
  EXPECT_EQ(card->mmio_read(5, c + 0x84, 2), ~0ull);
}

// The per-offset read counts behind the host's stop line: reads only (a
// dropped write is not a read the driver waited on), every road to the
// marker counted, offsets in order, and a bounded table whose overflow is
// still in the total.
TEST_F(CardRegs, UnmodelledReadsAreCountedPerOffsetForTheReport) {
  auto card = make(true);
  const uint32_t c = cardsim::Card::windows(0).ctrl;
  const uint32_t gap = cardsim::Card::windows(0).pcie + 0x80;  // past the PCIe words, always direct
  EXPECT_EQ(card->unmodelled_read_report(), "card 0: 0 unmodelled register reads");
  card->bar_read32(gap);
  card->bar_read32(gap);
  card->bar_write32(gap + 4, 1);
  card->mmio_read(5, 0x6000, 4);  // between the windows
  card->bar_write32(c + cardsim::kIndirectSelect, 0x1F00);
  card->bar_read32(c + cardsim::kIndirectData);  // through the window
  card->bar_read32(c + 0x1208);                  // refused directly: not unmodelled
  EXPECT_EQ(card->unmodelled_reads(), 4u);
  EXPECT_EQ(card->unmodelled_read_counts(),
            (std::map<uint32_t, uint64_t>{{gap, 2}, {0x6000, 1}, {c + 0x1F00, 1}}));
  EXPECT_EQ(card->unmodelled_read_report(),
            "card 0: 4 unmodelled register reads: 0x4080 x2, 0x6000 x1, 0x9f00 x1");
  auto one = make(false);
  one->bar_read32(c + 0x1F04);
  EXPECT_EQ(one->unmodelled_read_report(), "card 0: 1 unmodelled register read: 0x9f04 x1");
  // More distinct offsets than the table keeps: the rest is summed up.
  auto many = make(false);
  const size_t n = cardsim::Card::kUnmodelledReadOffsets;
  for (uint32_t i = 0; i < n + 3; i++) many->bar_read32(0x6000 + 4 * i);
  EXPECT_EQ(many->unmodelled_read_counts().size(), n);
  std::string report = many->unmodelled_read_report();
  EXPECT_EQ(report.rfind(", others x3"), report.size() - 11) << report;
}

TEST_F(CardRegs, ComponentClaimsGetTheirAccesses) {
  auto card = make(false);
  auto *echo = card->find_component<EchoRegs>();
  ASSERT_NE(echo, nullptr);
  const uint32_t r = cardsim::Card::windows(0).ctrl + 0x1F80;
  EXPECT_EQ(card->bar_read32(r + 4), (r + 4) ^ 0x5A5A0000u);
  card->bar_write32(r, 0xABC);
  EXPECT_EQ(echo->writes, 1);
  EXPECT_EQ(echo->last_offset, r);
  EXPECT_EQ(echo->last_value, 0xABCu);
  EXPECT_EQ(card->unmodelled_reads(), 0u);
}

TEST_F(CardRegs, IndirectWindowServesControllerReads) {
  auto card = make(true, 2);
  for (int pl = 0; pl < 2; pl++) {
    const uint32_t c = cardsim::Card::windows(pl).ctrl;
    // The attach test: 0x1208 read directly answers the marker.
    EXPECT_EQ(card->bar_read32(c + 0x1208), cardsim::kUnmodelled);
    card->bar_write32(c + cardsim::kIndirectSelect, 0x1208);
    EXPECT_EQ(card->bar_read32(c + cardsim::kIndirectData), card->profile().fw_version);
    // Writes stay direct: the value is seen through the window.
    card->bar_write32(c + 0x94, 0x1234 + uint32_t(pl));
    card->bar_write32(c + cardsim::kIndirectSelect, 0x94);
    EXPECT_EQ(card->bar_read32(c + cardsim::kIndirectData), 0x1234u + uint32_t(pl));
    // Registers below 0x40 (bank counters) and the select register read directly.
    EXPECT_EQ(card->bar_read32(c + 0x04), 0u);
    EXPECT_EQ(card->bar_read32(c + cardsim::kIndirectSelect), 0x94u);
    // A bad select reads the marker.
    card->bar_write32(c + cardsim::kIndirectSelect, 0x1002);
    EXPECT_EQ(card->bar_read32(c + cardsim::kIndirectData), cardsim::kUnmodelled);
  }
  EXPECT_EQ(card->indirect_refusals(), 2u);
  // The DMA and PCIe windows are never indirect.
  EXPECT_EQ(card->bar_read32(cardsim::Card::windows(0).pcie + 8), 0u);
  // Nor is the two-wire block, which the driver reads directly on every
  // card: line levels (both high, lines not taken), engine status, write
  // protection on.
  for (int pl = 0; pl < 2; pl++) {
    const uint32_t c = cardsim::Card::windows(pl).ctrl;
    EXPECT_EQ(card->bar_read32(c + 0x1010), 0x18u);
    EXPECT_EQ(card->bar_read32(c + 0x1004), 0u);
    EXPECT_EQ(card->bar_read32(c + 0x100C), 0x80000001u);
  }
  EXPECT_EQ(card->indirect_refusals(), 2u);
  EXPECT_EQ(card->unmodelled_reads(), 2u);  // the two bad selects
}

TEST_F(CardRegs, InterruptStatusIsSetByPostsAndClearedByWritingOnes) {
  auto card = make(false, 2);
  card->post_interrupt(1, 0x3);
  card->post_interrupt(0, 0x1);
  const uint32_t s0 = cardsim::Card::windows(0).ctrl + cardsim::kIntrStatus;
  const uint32_t s1 = cardsim::Card::windows(1).ctrl + cardsim::kIntrStatus;
  EXPECT_EQ(card->bar_read32(s0), 0x1u);
  EXPECT_EQ(card->bar_read32(s1), 0x3u);
  card->bar_write32(s1, 0x2);
  EXPECT_EQ(card->bar_read32(s1), 0x1u);
  card->post_interrupt(2, 0x1);  // no such pipeline: ignored
  EXPECT_EQ(card->interrupt_status(0), 0x1u);
}

TEST(CardRegsDeath, OverlappingClaimsStopTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto card = cardsim::Card::create(cardsim::Profile::defaults(0), "", 0);
        card->claim(0x100, 4, {}, "late");
      },
      "after the card was built");
}

// The capability list from 0x34, as a driver walks it.
std::vector<uint8_t> cap_ids(platform::PciFunction &f) {
  std::vector<uint8_t> ids;
  uint32_t p = f.config_read(0x34, 1);
  for (int n = 0; p && n < 48; n++) {
    ids.push_back(uint8_t(f.config_read(p, 1)));
    p = f.config_read(p + 1, 1);
  }
  return ids;
}

TEST(CardConfig, CapabilitiesAndWriteOneToClearStatus) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  auto card = cardsim::Card::create(p, "", 0);
  EXPECT_EQ(cap_ids(*card), (std::vector<uint8_t>{0x01, 0x05, 0x10}));
  const uint32_t c = cardsim::kPcieCap;
  // Captured slot power 25 W: value x scale.
  uint32_t devcap = card->config_read(c + 4, 4);
  static const uint32_t mult[4] = {1000, 100, 10, 1};
  EXPECT_EQ(((devcap >> 18) & 0xFF) * mult[(devcap >> 26) & 3], 25000u);
  EXPECT_EQ(card->config_read(c + 0x12, 2), uint32_t(p.link_speed | (p.link_width << 4)));
  // Error bits clear only where ones are written; other status bits are read-only.
  card->raise_pcie_error(0x0F);
  card->config_write(c + 0x0A, 2, 0x0005);
  EXPECT_EQ(card->config_read(c + 0x0A, 2), 0x000Au);
  card->config_write(c + 0x0A, 2, 0xFFFF);
  EXPECT_EQ(card->config_read(c + 0x0A, 2), 0u);
  // Read-only identity, writable command bits only.
  card->config_write(0, 2, 0xFFFF);
  EXPECT_EQ(card->config_read(0, 2), p.vendor);
  card->config_write(4, 2, 0xFFFF);
  EXPECT_EQ(card->config_read(4, 2), 0x0547u);
  // Without MSI in the profile the list skips it.
  p.msi = false;
  auto plain = cardsim::Card::create(p, "", 0);
  EXPECT_EQ(cap_ids(*plain), (std::vector<uint8_t>{0x01, 0x10}));
}

TEST(CardConfig, DownstreamPortReportsItsSlot) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.slot = 9;
  p.bridge_slot_power_mw = 75000;
  cardsim::SwitchPort port(cardsim::SwitchPort::DOWNSTREAM, p);
  EXPECT_EQ(cap_ids(port), (std::vector<uint8_t>{0x01, 0x10}));
  EXPECT_EQ(port.config_read(0, 2), uint32_t(KQOR_PCI_SWITCH_VENDOR_ID));
  EXPECT_EQ(port.config_read(0x0E, 1), 1u);
  const uint32_t c = cardsim::SwitchPort::kPcieCap;
  EXPECT_TRUE(port.config_read(c, 4) & (1u << 24));  // slot implemented
  uint32_t slotcap = port.config_read(c + 0x14, 4);
  static const uint32_t mult[4] = {1000, 100, 10, 1};
  EXPECT_EQ(((slotcap >> 7) & 0xFF) * mult[(slotcap >> 15) & 3], 75000u);
  EXPECT_EQ(slotcap >> 19, 9u);
  cardsim::SwitchPort up(cardsim::SwitchPort::UPSTREAM, p);
  EXPECT_FALSE(up.config_read(c, 4) & (1u << 24));
}

TEST(CardConfig, SlotPowerEncodingIsExactWhereItCanBe) {
  struct Case {
    uint32_t mw, value, scale;
  } cases[] = {{25000, 250, 1}, {75000, 75, 0}, {250, 250, 3}, {2550, 255, 2}, {300000, 255, 0}};
  for (const Case &c : cases) {
    uint32_t v, s;
    cardsim::encode_slot_power(c.mw, &v, &s);
    EXPECT_EQ(v, c.value) << c.mw;
    EXPECT_EQ(s, c.scale) << c.mw;
  }
}

// A driver sees the components running from probe to remove.
struct Seen {
  cardsim::Card *card = nullptr;
  bool probe_ok = false, remove_ok = false;
} g_seen;
int order_probe(platform_pci_dev *dev, const platform_pci_device_id *) {
  auto *echo = g_seen.card->find_component<EchoRegs>();
  g_seen.probe_ok = echo->running && g_seen.card->pci_dev() == dev;
  return 0;
}
void order_remove(platform_pci_dev *) { g_seen.remove_ok = g_seen.card->find_component<EchoRegs>()->running; }

TEST(CardBus, ComponentsRunFromBeforeProbeUntilAfterRemove) {
  static const platform_pci_device_id ids[] = {{0x7A11, 0x1007, PLATFORM_PCI_ANY_ID, PLATFORM_PCI_ANY_ID},
                                               {0, 0, 0, 0}};
  platform_pci_driver drv = {"order", ids, order_probe, order_remove, nullptr, nullptr};
  ASSERT_EQ(platform_pci_register_driver(&drv), 0);
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.device = 0x1007;
  auto card = cardsim::Card::create(p, "", 0);
  g_seen.card = card.get();
  ASSERT_TRUE(card->plug());
  EXPECT_TRUE(g_seen.probe_ok);
  EXPECT_EQ(platform_pci_bound_driver(card->pci_dev()), &drv);
  card->unplug();
  EXPECT_TRUE(g_seen.remove_ok);
  EXPECT_FALSE(card->find_component<EchoRegs>()->running);
  platform_pci_unregister_driver(&drv);
}

TEST(CardBus, PlugPutsTheCardBehindItsSwitchPorts) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.switch_levels = 2;
  auto card = cardsim::Card::create(p, "", 0);
  ASSERT_TRUE(card->plug());
  platform_pci_dev *dev = card->pci_dev();
  ASSERT_NE(dev, nullptr);
  platform_pci_bus *bus = platform_pci_dev_bus(dev);
  EXPECT_EQ(platform_pci_bus_self(bus), card->bridge_dev());
  platform_pci_bus *mid = platform_pci_dev_bus(card->bridge_dev());
  platform_pci_dev *up = platform_pci_bus_self(mid);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(platform_pci_bus_self(platform_pci_dev_bus(up)), nullptr);  // root bus
  EXPECT_EQ(platform_pci_resource_start(dev, 5) & 0x1FFFF, 0u);
  uint32_t bar5 = card->config_read(0x24, 4);
  EXPECT_EQ(uint64_t(bar5), platform_pci_resource_start(dev, 5));
  card->unplug();
  EXPECT_FALSE(card->plugged());
}

}  // namespace
