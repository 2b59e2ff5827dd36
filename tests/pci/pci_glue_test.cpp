// The driver's PCI, register and interrupt glue over the platform bus and
// two model cards: probe and remove through the real driver registration,
// register access direct and through the indirect window, capability walks
// of the card and its bridge, write-1-to-clear status, interrupts posted by
// the model from its own thread, and the checks on outside offsets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_pci_register.h"
#include "abi/pci/ids.h"
#include "platform/bus_fault.h"
#include "platform/irq.h"
#include "platform/klog.h"
#include "platform/pci.h"
#include "test_models.h"

// ---- what card management would be: a test driver behind the card ids ----
struct brellan_pci_control {
  kqor_pci_dev *pdev;
  volatile uint8_t *bar;
  uint32_t bar_len;
  // Start of the control register block, bar + 0x8000. Register offsets passed to ctrl_read count
  // from here, while the checked accessors count from bar, so control register 0x94 is BAR offset
  // 0x8094.
  volatile uint8_t *ctrl;
  bool indirect;
  std::atomic<int> interrupts{0};
  std::atomic<uint32_t> last_status{0};
  std::atomic<bool> handler_in_irq_thread{false};
  // A plain field, not atomic. The handler writes it before it raises interrupts under g_mu, so a
  // test may read it once it has seen the new count while holding that mutex.
  std::thread::id handler_thread;
};

namespace {

// Guards g_cards, and also the step from raising a card's interrupt count to waking the tests that
// wait on g_cv.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<brellan_pci_control *> g_cards;
std::atomic<int> g_probes{0}, g_removes{0}, g_shutdowns{0};
std::mutex g_indirect_mu;  // stands in for the driver's indirect-read lock

// Reads a control register by whichever path probe found to work. On an indirect card the offset
// goes into the select register and the value comes back in the data register. Both steps share
// one lock, because a second reader, such as the interrupt handler, could otherwise change the
// selection between them and each would get the other's value.
uint32_t ctrl_read(brellan_pci_control *c, uint32_t reg) {
  if (!c->indirect) return kqor_csr_read_direct(c->ctrl + reg);
  std::lock_guard<std::mutex> g(g_indirect_mu);
  kqor_csr_write(reg, c->ctrl + cardsim::kIndirectSelect);
  return kqor_csr_read_direct(c->ctrl + cardsim::kIndirectData);
}

}  // namespace

// Brings a card up in the order the later steps depend on: enable, claim the regions, map the BAR,
// find out how registers are read, choose the interrupt kind, and request the interrupt last.
// Returns 0 or a negative error code, and test_remove undoes the steps.
int test_probe(kqor_pci_dev *pdev) {
  g_probes++;
  if (kqor_pci_enable_device(pdev)) return -5;
  kqor_pci_set_master(pdev);
  if (kqor_pci_request_regions(pdev, "brellan")) {
    kqor_pci_disable_device(pdev);
    return -16;
  }
  kqor_pci_set_dma_mask(pdev, ~0ull);
  auto *c = new brellan_pci_control;
  c->pdev = pdev;
  // A start of 0 means the BAR is absent. Card A has its registers in BAR 5; card B has none
  // there, so the choice falls to BAR 0.
  int bar = kqor_pci_resource_start(pdev, 5) ? 5 : 0;
  c->bar_len = kqor_pci_resource_len(pdev, bar);
  c->bar = static_cast<volatile uint8_t *>(kqor_ioremap_nocache(kqor_pci_resource_start(pdev, bar), c->bar_len));
  c->ctrl = c->bar + 0x8000;
  kqor_csr_write(0xFFC, c->ctrl + 0xFFC);
  // A card that needs the indirect window answers a direct read of 0x1208 with 0xCAFECAFE, where a
  // direct card gives its firmware version. All later reads through ctrl_read depend on this flag,
  // so it has to be set before the interrupt is requested.
  c->indirect = kqor_csr_read_direct(c->ctrl + 0x1208) == 0xCAFECAFE;
  kqor_pci_set_drvdata(pdev, c);
  // Legacy interrupts are turned off when MSI came up and on when it did not, so the card is left
  // with one way to signal.
  if (kqor_pci_enable_msi(pdev) == 0)
    kqor_brellan_intx(pdev, 0);
  else
    kqor_brellan_intx(pdev, 1);
  // No function is passed here, only the name and the argument. The handler is the one installed
  // with kqor_irq_set_handler, which the fixture does before it registers the driver. It can run
  // as soon as this succeeds, so c must be complete by now.
  if (kqor_request_irq(pdev, "brellan-test-0", c)) return -22;
  std::lock_guard<std::mutex> g(g_mu);
  g_cards.push_back(c);
  return 0;
}

// Undoes probe, starting with the interrupt: the handler uses both c and the mapping, so neither
// may go away while it can still be called.
void test_remove(kqor_pci_dev *pdev) {
  auto *c = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(pdev));
  kqor_free_irq(pdev, c);
  kqor_pci_disable_msi(pdev);
  kqor_iounmap(const_cast<uint8_t *>(c->bar));
  kqor_pci_release_regions(pdev);
  kqor_pci_disable_device(pdev);
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Relies on probe having added c as its last step. Erasing the end iterator, which find
    // returns for a missing entry, is undefined.
    g_cards.erase(std::find(g_cards.begin(), g_cards.end(), c));
  }
  delete c;
  g_removes++;
}

// Answers 1 when the card had work and 0 when the interrupt was not its own. Everything a test
// looks at is stored before the count goes up, so a waiter that sees the new count also sees the
// thread, the status and the cleared register.
int test_interrupt(int irq, void *arg) {
  auto *c = static_cast<brellan_pci_control *>(arg);
  c->handler_in_irq_thread = platform_in_irq_thread() != 0;
  c->handler_thread = std::this_thread::get_id();
  uint32_t status = ctrl_read(c, cardsim::kIntrStatus);
  // Only the two lowest status bits count as an interrupt of this card. A status of 0x4 would be
  // left untouched and reported as not handled.
  if (!(status & 3)) return 0;
  kqor_csr_write(status, c->ctrl + cardsim::kIntrStatus);  // write 1s to clear
  c->last_status = status;
  {
    // The count changes under the mutex of the condition variable. Without it, the change and the
    // notification could both fall between a waiter's check and its sleep, and the waiter would
    // miss them.
    std::lock_guard<std::mutex> g(g_mu);
    c->interrupts++;
  }
  g_cv.notify_all();
  return 1;
}

void test_shutdown(kqor_pci_dev *) { g_shutdowns++; }

// The match table the module registers: the maker's card ids, any subsystem.
std::vector<kqor_pci_device_id> card_ids() {
  std::vector<kqor_pci_device_id> ids;
// The included list invokes this macro for its devices, so each listed id becomes one table row
// with both subsystem ids left open.
#define KQOR_PCI_CARD(device) ids.push_back({KQOR_PCI_VENDOR_ID, (device), KQOR_PCI_ANY_ID, KQOR_PCI_ANY_ID});
#include "abi/pci/card_devices.def"
  // The all-zero row ends the table. The driver structure carries only a pointer and no length, so
  // the end has to be found in the data.
  ids.push_back({0, 0, 0, 0});
  return ids;
}
// Must stay above g_test_driver, whose initializer takes data() from this vector: objects in one
// source file are initialized in the order they are defined. The vector must also stay unchanged
// afterwards, since growing it could move the rows.
const std::vector<kqor_pci_device_id> g_ids = card_ids();
const kqor_pci_driver g_test_driver = {"brellan", g_ids.data(), test_probe, test_remove, test_shutdown,
                                       &brellan_pci_error_handlers};

int register_test_driver() { return kqor_pci_register(&g_test_driver); }
void unregister_test_driver() { kqor_pci_unregister(&g_test_driver); }

namespace {

// Walks the capability list from 0x34 as the driver does: at most 2,048
// steps while the pointer lies in 1..254. Answers the PCI Express one or 0.
int find_pcie_cap(kqor_pci_dev *dev) {
  uint8_t p;
  if (kqor_pci_read_config_byte(dev, 0x34, &p)) return 0;
  // The step limit ends a list that loops back on itself. A pointer of 0 is the normal end, and
  // 255 is what a read from an absent device gives. With p at most 254, p + 1 stays within the
  // first 256 bytes.
  for (int left = 2048; left > 0 && p >= 1 && p <= 254; left--) {
    uint8_t id;
    if (kqor_pci_read_config_byte(dev, p, &id)) return 0;
    if (id == 0x10) return p;
    if (kqor_pci_read_config_byte(dev, p + 1, &p)) return 0;
  }
  return 0;
}

// Counts bus faults and keeps the last kind, so a test can provoke them on purpose and carry on.
// The kind is stored before the count rises.
struct FaultLog {
  static std::atomic<int> count;
  static std::atomic<int> last_kind;
  static void handler(platform_bus_fault_kind kind, const char *) {
    last_kind = kind;
    count++;
  }
};
std::atomic<int> FaultLog::count{0};
std::atomic<int> FaultLog::last_kind{-1};

// Puts two different cards on the bus and binds the test driver to both. Card A keeps the
// defaults, with direct registers in BAR 5. Card B needs the indirect window, has its registers in
// BAR 0 and sits behind two bridge levels in slot 4.
class TwoCards : public ::testing::Test {
 protected:
  void SetUp() override {
    cardsim::Profile a = cardsim::Profile::defaults(0);
    cardsim::Profile b = cardsim::Profile::defaults(1);
    b.device = 0x2001;
    b.indirect = true;
    b.switch_levels = 2;
    b.slot = 4;
    b.register_bar = 0;
    card_a_ = cardsim::Card::create(a, "", 0);
    card_b_ = cardsim::Card::create(b, "", 1);
    // Both cards are plugged before the driver is registered, so it is the registration that
    // probes them.
    ASSERT_TRUE(card_a_->plug());
    ASSERT_TRUE(card_b_->plug());
    // The counters are global and outlive a test, so they are cleared before registration makes
    // the first two probes.
    g_probes = g_removes = g_shutdowns = 0;
    kqor_irq_set_handler(test_interrupt);
    ASSERT_EQ(register_test_driver(), 1);
  }
  void TearDown() override {
    // The driver goes first, while the cards still exist: test_remove unmaps and disables devices
    // that belong to them. The handler is taken away only after both interrupts have been freed.
    unregister_test_driver();
    kqor_irq_set_handler(nullptr);
    card_a_.reset();
    card_b_.reset();
  }
  // Gives the structure probe stored for the card. The pointer is valid only while the driver is
  // bound; a device without a driver has null here.
  brellan_pci_control *control(cardsim::Card &card) {
    return static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(card.pci_dev()));
  }
  std::unique_ptr<cardsim::Card> card_a_, card_b_;
};

TEST_F(TwoCards, ProbedOnceEachAndRemovedAtUnregistration) {
  EXPECT_EQ(g_probes, 2);
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_cards.size(), 2u);
  }
  EXPECT_STREQ(platform_pci_regions_owner(card_a_->pci_dev()), "brellan");
  EXPECT_TRUE(platform_pci_msi_enabled(card_b_->pci_dev()));
  // Registering again is refused; nothing is probed twice.
  EXPECT_LT(register_test_driver(), 0);
  EXPECT_EQ(g_probes, 2);
  unregister_test_driver();
  EXPECT_EQ(g_removes, 2);
  EXPECT_EQ(platform_pci_regions_owner(card_a_->pci_dev()), nullptr);
  EXPECT_FALSE(platform_pci_is_enabled(card_b_->pci_dev()));
  ASSERT_EQ(register_test_driver(), 1);  // TearDown unregisters again
  // The counter was not reset in between: two probes in SetUp and two from the second registration
  // make four.
  EXPECT_EQ(g_probes, 4);
}

// The match table binds the maker's nine device ids with any subsystem ids,
// and nothing else: a card plugged while the driver is registered is probed
// at once only when it is listed, and removed again when it is unplugged.
TEST_F(TwoCards, OnlyListedDevicesOfTheMakerAreProbed) {
  const uint16_t maker = KQOR_PCI_VENDOR_ID;
  struct Case {
    const char *what;
    uint16_t vendor, device, subvendor, subdevice;
    bool bound;
  } cases[] = {
      {"first listed", maker, 0x1000, maker, 0x0001, true},
      {"0x1002 is not listed", maker, 0x1002, maker, 0x0001, false},
      {"0x1003 with foreign subsystem ids", maker, 0x1003, 0x1234, 0xBEEF, true},
      {"0x1008", maker, 0x1008, maker, 0x0001, true},
      {"0x1009 is past the list", maker, 0x1009, maker, 0x0001, false},
      {"0x2000 is not listed", maker, 0x2000, maker, 0x0001, false},
      {"0x2001", maker, 0x2001, 0, 0, true},
      {"listed device id of another vendor", uint16_t(maker ^ 0x0100), 0x1000, maker, 0x0001, false},
      {"the switch vendor", KQOR_PCI_SWITCH_VENDOR_ID, 0x1000, maker, 0x0001, false},
  };
  // Indexes 0 and 1 belong to the fixture's cards, so the extra cards start at 2 and each case
  // takes the next one.
  int index = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cardsim::Profile p = cardsim::Profile::defaults(index);
    p.vendor = c.vendor;
    p.device = c.device;
    p.subsystem_vendor = c.subvendor;
    p.subsystem_device = c.subdevice;
    // Counts are compared as differences, because the fixture's own probes and those of earlier
    // cases are already included.
    const int probes = g_probes, removes = g_removes;
    auto card = cardsim::Card::create(p, "", index++);
    ASSERT_TRUE(card->plug());
    EXPECT_EQ(g_probes - probes, c.bound ? 1 : 0);
    EXPECT_EQ(platform_pci_bound_driver(card->pci_dev()) != nullptr, c.bound);
    EXPECT_EQ(kqor_pci_get_drvdata(card->pci_dev()) != nullptr, c.bound);
    // Destroying the card unplugs it, which must call remove for a bound card and do nothing to
    // the driver for an unbound one.
    card.reset();
    EXPECT_EQ(g_removes - removes, c.bound ? 1 : 0);
  }
  std::lock_guard<std::mutex> g(g_mu);
  EXPECT_EQ(g_cards.size(), 2u);  // the two cards of the fixture are still bound
}

TEST_F(TwoCards, RegistersDirectAndThroughTheIndirectWindow) {
  brellan_pci_control *a = control(*card_a_), *b = control(*card_b_);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->indirect);
  EXPECT_TRUE(b->indirect);
  EXPECT_EQ(a->bar_len, 0x20000u);
  EXPECT_EQ(ctrl_read(a, 0x1208), card_a_->profile().fw_version);
  EXPECT_EQ(ctrl_read(b, 0x1208), card_b_->profile().fw_version);
  // The same offset gave the firmware version through the window one line earlier. The direct read
  // still gives the marker, which shows that probe's test keeps working after the window has been
  // used.
  EXPECT_EQ(kqor_csr_read_direct(b->ctrl + 0x1208), 0xCAFECAFEu);
  for (brellan_pci_control *c : {a, b}) {
    kqor_csr_write(0x12345678, c->ctrl + 0x94);
    EXPECT_EQ(ctrl_read(c, 0x94), 0x12345678u);
    // The low half lands at 0x90 and the high half at 0x94, replacing the 0x12345678 just written
    // there. Reading the halves separately proves the word order on both cards.
    kqor_csr_write_64(0xAABBCCDD00112233ull, c->ctrl + 0x90);
    EXPECT_EQ(ctrl_read(c, 0x90), 0x00112233u);
    EXPECT_EQ(ctrl_read(c, 0x94), 0xAABBCCDDu);
    kqor_csr_write_nobarrier(3, c->bar + 0x4000);  // PCIe window word 0
    // Read directly on card B too: this area lies outside the control block, so the indirect
    // window does not apply to it.
    EXPECT_EQ(kqor_csr_read_direct(c->bar + 0x4000), 3u);
  }
  EXPECT_EQ(card_a_->peek_ctrl(0, 0x94), 0xAABBCCDDu);
  // Read on card A only, since this accessor goes straight to the register and card B's control
  // registers have to be read through the window.
  EXPECT_EQ(kqor_csr_read_direct_64(a->ctrl + 0x90), 0xAABBCCDD00112233ull);
}

TEST_F(TwoCards, CapabilityWalkAndWriteOneToClearOnCardAndBridge) {
  for (cardsim::Card *card : {card_a_.get(), card_b_.get()}) {
    kqor_pci_dev *dev = card->pci_dev();
    int cap = find_pcie_cap(dev);
    ASSERT_EQ(cap, int(cardsim::kPcieCap));
    uint16_t link;
    // Offset 0x12 in the PCI Express capability is the link status: speed in bits 0 to 3, width in
    // bits 4 to 9. A value of 0x0082 gives speed 2 and (0x82 >> 4) & 0x3F = 8 lanes.
    ASSERT_EQ(kqor_pci_read_config_word(dev, cap + 0x12, &link), 0);
    EXPECT_EQ(link & 0xF, card->profile().link_speed);
    EXPECT_EQ((link >> 4) & 0x3F, card->profile().link_width);

    card->raise_pcie_error(0x9);  // correctable and unsupported request
    uint16_t st;
    // Offset 0x0A is the device status, whose low four bits are error flags cleared by writing 1.
    // Writing back the value just read therefore clears exactly the flags that were seen.
    ASSERT_EQ(kqor_pci_read_config_word(dev, cap + 0x0A, &st), 0);
    EXPECT_EQ(st & 0xF, 0x9);
    ASSERT_EQ(kqor_pci_write_config_word(dev, cap + 0x0A, st), 0);
    ASSERT_EQ(kqor_pci_read_config_word(dev, cap + 0x0A, &st), 0);
    EXPECT_EQ(st & 0xF, 0);

    // The bridge above the card: a switch port with its own space.
    kqor_pci_bus *bus = kqor_bus_from_pci_dev(dev);
    kqor_pci_dev *bridge = kqor_pci_bus_self(bus);
    ASSERT_NE(bridge, nullptr);
    EXPECT_TRUE(kqor_pci_is_board_vendor(kqor_pci_get_vendor(bridge)));
    int bcap = find_pcie_cap(bridge);
    ASSERT_GT(bcap, 0);
    uint32_t first;
    ASSERT_EQ(kqor_pci_read_config_dword(bridge, bcap, &first), 0);
    // This dword starts with the capability id and next pointer, and the capability flags fill its
    // upper half. Flag bit 8 is therefore bit 16 + 8 = 24 here.
    EXPECT_TRUE(first & (1u << 24));  // slot implemented
    // Port 0 is the bridge directly above the card, also for card B with its two levels: the flags
    // are read back from the bridge found through the card's own bus.
    card->raise_port_error(0, 0x6);
    ASSERT_EQ(kqor_pci_read_config_word(bridge, bcap + 0x0A, &st), 0);
    EXPECT_EQ(st & 0xF, 0x6);
    ASSERT_EQ(kqor_pci_write_config_word(bridge, bcap + 0x0A, 0x2), 0);
    ASSERT_EQ(kqor_pci_read_config_word(bridge, bcap + 0x0A, &st), 0);
    EXPECT_EQ(st & 0xF, 0x4);  // only the bit written as 1 cleared
  }
  // Card B sits two bridges down; the top one's bus is the root.
  kqor_pci_bus *bus = kqor_bus_from_pci_dev(card_b_->pci_dev());
  EXPECT_FALSE(kqor_pci_bus_istop(bus));
  kqor_pci_bus *mid = kqor_pci_bus_parent(bus);
  ASSERT_NE(mid, nullptr);
  EXPECT_FALSE(kqor_pci_bus_istop(mid));
  kqor_pci_bus *root = kqor_pci_bus_parent(mid);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(kqor_pci_bus_istop(root));
  EXPECT_EQ(kqor_pci_bus_number(root), 0);
  EXPECT_EQ(kqor_pci_bus_parent(root), nullptr);
}

TEST_F(TwoCards, InterruptPostedByTheModelReachesTheHandlerOnItsThread) {
  for (cardsim::Card *card : {card_a_.get(), card_b_.get()}) {
    brellan_pci_control *c = control(*card);
    std::thread model([card] { card->post_interrupt(0, 0x1); });
    // Taken before the join, because a joined thread object no longer has an id to compare with.
    std::thread::id model_id = model.get_id();
    {
      std::unique_lock<std::mutex> lk(g_mu);
      // The predicate covers an interrupt that was handled before the wait began. The count starts
      // at 0 for each test, because SetUp's probe makes a new control structure.
      ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(10), [c] { return c->interrupts.load() == 1; }));
    }
    model.join();
    EXPECT_TRUE(c->handler_in_irq_thread);
    EXPECT_NE(c->handler_thread, model_id);
    EXPECT_NE(c->handler_thread, std::this_thread::get_id());
    EXPECT_EQ(c->last_status, 0x1u);
    EXPECT_EQ(card->interrupt_status(0), 0u);  // the handler cleared it
    platform_irq_stats st;
    int irq = -1;
    ASSERT_EQ(kqor_get_irq_number(card->pci_dev(), &irq), 0);
    platform_synchronize_irq(irq);  // the delivery is counted once the handler returned
    ASSERT_EQ(platform_irq_get_stats(irq, &st), 0);
    EXPECT_EQ(st.handled, 1u);
  }
}

TEST_F(TwoCards, IdentityIterationAndSlots) {
  kqor_pci_dev *a = card_a_->pci_dev(), *b = card_b_->pci_dev();
  EXPECT_EQ(kqor_pci_get_vendor(a), uint32_t(KQOR_PCI_VENDOR_ID));
  EXPECT_EQ(kqor_pci_get_devnum(b), 0x2001u);
  EXPECT_EQ(kqor_pci_get_subsystem_vendor(a), uint32_t(KQOR_PCI_VENDOR_ID));
  EXPECT_EQ(kqor_pci_get_devicenum(a), 0u);
  EXPECT_EQ(kqor_pci_get_function(a), 0u);
  EXPECT_EQ(kqor_pci_get_node(a), -1);
  char name[32];
  snprintf(name, sizeof name, "%04x:%02x:%02x.%x", kqor_pci_get_domain(b), kqor_pci_get_bus(b),
           kqor_pci_get_devicenum(b), kqor_pci_get_function(b));
  EXPECT_STREQ(kqor_pci_name(b), name);
  // Register BAR: 5 on card A, 0 on card B (BAR 5 absent: length 0).
  EXPECT_EQ(kqor_pci_resource_len(a, 5), 0x20000u);
  EXPECT_EQ(kqor_pci_resource_len(a, 0), 0u);
  EXPECT_EQ(kqor_pci_resource_start(b, 5), 0u);
  EXPECT_EQ(kqor_pci_resource_len(b, 0), 0x20000u);

  std::vector<kqor_pci_dev *> seen;
  // Each call continues after the device given as the last argument, and null starts and ends the
  // walk. The bridges above card B do not show up, since the result is exactly the two cards.
  for (kqor_pci_dev *d = kqor_pci_get_device(KQOR_PCI_VENDOR_ID, KQOR_PCI_ANY_ID, nullptr); d;
       d = kqor_pci_get_device(KQOR_PCI_VENDOR_ID, KQOR_PCI_ANY_ID, d))
    seen.push_back(d);
  EXPECT_EQ(seen, (std::vector<kqor_pci_dev *>{a, b}));
  kqor_pci_dev *only = kqor_pci_get_device(KQOR_PCI_VENDOR_ID, 0x2001, nullptr);
  EXPECT_EQ(only, b);
  // This lookup ended on a device instead of running through to null, so the device is handed back
  // explicitly.
  kqor_pci_dev_put(only);

  EXPECT_EQ(kqor_pci_get_slot(a), 0u);
  EXPECT_EQ(kqor_pci_get_slot(b), 4u);
}

TEST_F(TwoCards, ErrorHandlersLogAndDisconnectShutdownCallsTheStorageLayer) {
  kqor_pci_dev *a = card_a_->pci_dev();
  // Only lines logged after this mark are counted, so messages from earlier tests or from probe
  // cannot satisfy the checks.
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(platform_pci_report_error(a, PLATFORM_PCI_CHANNEL_FROZEN), 4);
  EXPECT_EQ(platform_pci_report_link_reset(a), 4);
  EXPECT_EQ(platform_pci_report_slot_reset(a), 4);
  std::string name = kqor_pci_name(a);
  for (const std::string &line : {"<3>qorerr " + name + " brellan: PCI Error detected: 2",
                                  "<3>qorerr " + name + " brellan: PCIe link reset",
                                  "<3>qorerr " + name + " brellan: PCI slot reset"})
    EXPECT_EQ(platform_klog_count_since(mark, line.c_str()), 1u) << line;
  EXPECT_TRUE(platform_pci_is_disconnected(a));
  platform_pci_shutdown_all();
  // Card A still gets its shutdown call although it was disconnected above, which makes two.
  EXPECT_EQ(g_shutdowns, 2);
}

TEST_F(TwoCards, OutsideOffsetsAreRefusedNotPerformed) {
  brellan_pci_control *a = control(*card_a_);
  kqor_pci_dev *dev = card_a_->pci_dev();
  // Configuration space (4 KiB): alignment and bounds.
  struct Cfg {
    uint32_t offset;
    unsigned width;
    int rc;
  } cfgs[] = {
      {0x000, 4, 0},       {0xFFC, 4, 0},        {0xFFF, 1, 0},       {0xFFE, 2, 0},
      {0x1000, 1, -22},    {0x1000, 4, -22},     {0xFFFFFFFC, 4, -22}, {0x002, 4, -22},
      {0x001, 2, -22},     {0x010, 3, -22},      {0x010, 8, -22},      {0x010, 0, -22},
  };
  for (const Cfg &c : cfgs) {
    // The marker shows whether a refused read left the caller's variable alone. The table covers
    // the last address that fits, such as 0xFFC + 4 = 0x1000, and 0xFFFFFFFC, where adding the
    // width in 32 bits would wrap to 0 and pass a simple bounds check.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(kqor_pci_config_read(dev, c.offset, c.width, &v), c.rc) << c.offset << "/" << c.width;
    if (c.rc) {
      EXPECT_EQ(v, 0xDEADu);
    }
    EXPECT_EQ(kqor_pci_config_write(dev, c.offset, c.width, 0), c.rc) << c.offset << "/" << c.width;
  }
  uint8_t b8;
  EXPECT_EQ(kqor_pci_read_config_byte(dev, -1, &b8), -22);
  EXPECT_EQ(kqor_pci_read_config_byte(card_a_->bridge_dev(), 0x100, &b8), 0);
  // The vendor id survived the writes of zero above (read-only).
  EXPECT_EQ(kqor_pci_get_vendor(dev), uint32_t(KQOR_PCI_VENDOR_ID));

  // Register offsets from outside: width 4 or 8, aligned, inside the BAR.
  struct Csr {
    uint64_t offset;
    unsigned width;
    int rc;
  } csrs[] = {
      {0x8094, 4, 0},   {0x1FFFC, 4, 0},  {0x1FFF8, 8, 0},     {0x20000, 4, -22}, {0x1FFFC, 8, -22},
      {0x8096, 4, -22}, {0x8094, 8, -22}, {0x8094, 2, -22},    {0x8094, 1, -22},  {~0ull - 3, 4, -22},
  };
  for (const Csr &c : csrs) {
    // Same marker as above. At width 8, offset 0x1FFF8 ends exactly at 0x20000 and passes, while
    // 0x1FFFC would end at 0x20004. The offset ~0ull - 3 is aligned, but adding 4 wraps to 0.
    uint64_t v = 0xDEAD;
    EXPECT_EQ(kqor_csr_read_checked(a->bar, c.offset, c.width, &v), c.rc) << std::hex << c.offset;
    EXPECT_EQ(kqor_csr_write_checked(a->bar, c.offset, c.width, 0x77), c.rc) << std::hex << c.offset;
    if (c.rc) {
      EXPECT_EQ(v, 0xDEADu);
    }
  }
  EXPECT_EQ(card_a_->peek_ctrl(0, 0x94), 0x77u);  // the valid write landed
  // The base must be a mapping's start.
  uint64_t v;
  // Together these give BAR offset 0x8094, which is aligned and inside the mapping, so only the
  // shifted base can be the reason for the refusal.
  EXPECT_EQ(kqor_csr_read_checked(a->bar + 4, 0x8090, 4, &v), -22);
  int local;
  EXPECT_EQ(kqor_csr_read_checked(&local, 0, 4, &v), -22);
  EXPECT_EQ(kqor_csr_mapping_len(a->bar), 0x20000u);

  // The unchecked accessors outside the mapping: a loud fault, nothing done.
  auto old = platform_set_bus_fault_handler(FaultLog::handler);
  int before = FaultLog::count;
  // The model counts accesses it has no register for. An unchanged sum afterwards shows that the
  // three bad accesses never reached the card.
  uint64_t unmodelled = card_a_->unmodelled_reads() + card_a_->unmodelled_writes();
  EXPECT_EQ(kqor_csr_read_direct(a->bar + 0x20000), 0xFFFFFFFFu);
  kqor_csr_write(1, a->bar + 0x20000);
  kqor_csr_write(1, a->bar + 0x8086);  // misaligned
  EXPECT_EQ(FaultLog::count - before, 3);
  EXPECT_EQ(FaultLog::last_kind, PLATFORM_FAULT_MMIO);
  EXPECT_EQ(card_a_->unmodelled_reads() + card_a_->unmodelled_writes(), unmodelled);
  platform_set_bus_fault_handler(old);
}

// ---- without the driver ----

TEST(PciGlue, IntxWritesOnlyOnChange) {
  TinyFunction f;
  f.config().init16(4, 0x0406);
  kqor_pci_dev *dev = platform_pci_add_device(platform_pci_root_bus(7), 0, &f, 0);
  ASSERT_NE(dev, nullptr);
  // Taken after the device was added, so configuration writes made while adding it do not count.
  int writes = f.writes;
  // Turning legacy interrupts on clears the disable bit, 0x400, in the command register: 0x0406
  // becomes 0x0006. A second call finds the bit already clear and must not write.
  kqor_brellan_intx(dev, 1);
  EXPECT_EQ(f.config_read(4, 2), 0x0006u);
  EXPECT_EQ(f.writes, writes + 1);
  kqor_brellan_intx(dev, 1);
  EXPECT_EQ(f.writes, writes + 1);
  kqor_brellan_intx(dev, 0);
  EXPECT_EQ(f.config_read(4, 2), 0x0406u);
  platform_pci_remove_device(dev);
}

TEST(PciGlue, ResourceLengthOfLargeAndAbsentBars) {
  TinyFunction big(0x1234, 0x1, 16u << 20);
  kqor_pci_dev *dev = platform_pci_add_device(platform_pci_root_bus(7), 1 << 3, &big, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(kqor_pci_resource_len(dev, 0), 16u << 20);
  // A BAR is aligned to its own size, so the start must be a multiple of 16 MiB. BAR 1 is not
  // implemented and index 6 is past the six standard BARs; both have length 0.
  EXPECT_EQ(kqor_pci_resource_start(dev, 0) % (16u << 20), 0u);
  EXPECT_EQ(kqor_pci_resource_len(dev, 1), 0u);
  EXPECT_EQ(kqor_pci_resource_len(dev, 6), 0u);
  platform_pci_remove_device(dev);
}

TEST(PciGlue, SlotClimbsToTheBridges) {
  TinyBridge top, below;
  TinyFunction fn;
  platform_pci_bus *b1 = platform_pci_add_bridge(platform_pci_root_bus(8), 2 << 3, &top, 7);
  ASSERT_NE(b1, nullptr);
  platform_pci_bus *b2 = platform_pci_add_bridge(b1, 0, &below, 0);
  ASSERT_NE(b2, nullptr);
  kqor_pci_dev *dev = platform_pci_add_device(b2, 0, &fn, 0);
  ASSERT_NE(dev, nullptr);
  // Device 0, its bridge 0, the bridge above that: 7.
  EXPECT_EQ(kqor_pci_get_slot(dev), 7u);
  EXPECT_EQ(kqor_pci_get_slot(kqor_pci_bus_self(b1)), 7u);
  platform_pci_remove_device(kqor_pci_bus_self(b1));
}

TEST(PciGlue, RoutingTableLookup) {
  // The search area is 0x400 bytes. A table has a 32-byte header followed by 16-byte entries, so
  // one at 0x100 has its first entry at 0x120 and size 64 means two entries.
  std::vector<uint8_t> area(0x400, 0);
  auto table = [&](size_t off, uint16_t version, uint16_t size) {
    memcpy(&area[off], "$PIR", 4);
    area[off + 4] = uint8_t(version);
    area[off + 5] = uint8_t(version >> 8);
    area[off + 6] = uint8_t(size);
    area[off + 7] = uint8_t(size >> 8);
  };
  // Only the fields the lookup needs are set: bus at byte 0, device and function at byte 1, slot
  // at byte 14. The value 0x08 is device 1, function 0.
  auto entry = [&](size_t off, uint8_t bus, uint8_t devfn, uint8_t slot) {
    area[off] = bus;
    area[off + 1] = devfn;
    area[off + 14] = slot;
  };
  struct Case {
    const char *what;
    std::function<void()> build;
    uint32_t want;
  } cases[] = {
      {"match", [&] { table(0x100, 0x0100, 64); entry(0x120, 3, 0x08, 0); entry(0x130, 3, 0x08, 5); }, 5},
      {"header only", [&] { table(0x100, 0x0100, 32); }, 0},
      {"wrong version", [&] { table(0x100, 0x0200, 48); entry(0x120, 3, 0x08, 5); }, 0},
      {"odd size", [&] { table(0x100, 0x0100, 40); entry(0x120, 3, 0x08, 5); }, 0},
      {"other device", [&] { table(0x100, 0x0100, 48); entry(0x120, 3, 0x10, 5); }, 0},
      {"unaligned signature", [&] { table(0x108, 0x0100, 48); entry(0x128, 3, 0x08, 5); }, 0},
      {"size past the area", [&] { table(0x3C0, 0x0100, 0x400); entry(0x3E0, 3, 0x08, 6); }, 6},
  };
  for (const Case &c : cases) {
    // Cleared for each case, or a valid table from an earlier one would still be found. In the
    // first case the entry with slot 0 is passed over for the next match. In the last, the size
    // runs to 0x3C0 + 0x400 = 0x7C0, beyond the area, yet the entry at 0x3E0 lies inside and is
    // found.
    std::fill(area.begin(), area.end(), 0);
    c.build();
    EXPECT_EQ(kqor_pir_find_slot(area.data(), area.size(), 3, 0x08), c.want) << c.what;
  }
}

TEST(PciGlue, NumaOverride) {
  int node = -7;
  EXPECT_EQ(kqor_get_numa_node_override(nullptr, "wyc0", &node), -2);
  // The entry for wyc10 comes first so that a prefix comparison would wrongly give 3 for wyc1; the
  // whole name before the colon has to match. The last two entries have no usable number.
  const char *const list[] = {"wyc10:3", "wyc1:2", "wyc2:x1", "wyc3:"};
  kqor_set_numa_node_override_list(list, 4);
  struct Case {
    const char *name;
    int rc, node;
  } cases[] = {{"wyc1", 0, 2}, {"wyc10", 0, 3}, {"wyc0", -2, -7}, {"wyc2", -2, -7}, {"wyc3", -2, -7}};
  for (const Case &c : cases) {
    // Reset for each case, so that a failed lookup can be seen to leave the caller's value
    // untouched.
    node = -7;
    EXPECT_EQ(kqor_get_numa_node_override(nullptr, c.name, &node), c.rc) << c.name;
    EXPECT_EQ(node, c.node) << c.name;
  }
  uint64_t mark = platform_klog_mark();
  kqor_get_numa_node_override(nullptr, "wyc2", &node);
  EXPECT_EQ(platform_klog_count_since(mark, "<3>qorerr wyc2: malformed numa_node_override parameter ignored."), 1u);
  // The list is global state, so it is emptied again for the tests that follow.
  kqor_set_numa_node_override_list(nullptr, 0);
}

}  // namespace
