// Interrupt lines and the DMA table of the platform stand-in: delivery
// gating, merging, shared handlers, free waiting for a running handler, and
// every kind of bad device transfer turned into a reported fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/atomic_check.h"
#include "platform/bus_fault.h"
#include "platform/dma.h"
#include "platform/irq.h"
#include "platform/pci.h"
#include "platform/pci_model.h"
#include "test_models.h"

namespace {

// One counter per fault kind, atomic because faults can also be reported from an interrupt thread.
std::atomic<int> g_faults[PLATFORM_FAULT_KINDS];
void record_fault(platform_bus_fault_kind kind, const char *) { g_faults[kind]++; }

// While an object of this class lives, bus faults are counted instead of stopping the program. The
// constructor clears the counts and the destructor puts the previous handler back, so each test
// starts from zero.
class Faults {
 public:
  Faults() : old_(platform_set_bus_fault_handler(record_fault)) {
    for (auto &f : g_faults) f = 0;
  }
  ~Faults() { platform_set_bus_fault_handler(old_); }
  int operator[](platform_bus_fault_kind k) const { return g_faults[k]; }
  int total() const {
    int n = 0;
    for (auto &f : g_faults) n += f;
    return n;
  }

 private:
  platform_bus_fault_fn old_;
};

// Checks the condition every millisecond until it holds or the time is up. It returns as soon as
// the condition is true, so the long default limit costs time only when a test fails.
template <typename P>
bool wait_until(P pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so each test gets the next device and function number on bus 20 and a fresh place
    // there. It wraps at 256, the number of such places on one bus.
    static int next = 0;
    dev_ = platform_pci_add_device(platform_pci_root_bus(20), unsigned(next++ % 256), &fn_, 0);
    ASSERT_NE(dev_, nullptr);
    irq_ = platform_pci_irq(dev_);
  }
  void TearDown() override { platform_pci_remove_device(dev_); }
  // Switches legacy interrupts through bit 10 of the command register. The bit disables them, so
  // it is cleared for on and set for off, and the other bits keep their values.
  void intx(bool on) {
    uint32_t cmd;
    platform_pci_read_config(dev_, 4, 2, &cmd);
    platform_pci_write_config(dev_, 4, 2, on ? (cmd & ~0x400u) : (cmd | 0x400u));
  }
  TinyFunction fn_;
  platform_pci_dev *dev_ = nullptr;
  int irq_ = -1;
};

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<int> irq_depth{-1};
  int answer = 1;
};
int count_handler(int, void *arg) {
  auto *c = static_cast<Counter *>(arg);
  // Stored before the call count goes up, so a test that has seen the call can rely on the depth.
  c->irq_depth = platform_atomic_depth(PLATFORM_ATOMIC_IRQ);
  c->calls++;
  return c->answer;
}

using Irq = Device;

TEST_F(Irq, GatedRaisesWaitAndMergeThenDeliverOnce) {
  Counter c;
  intx(false);  // legacy interrupts off, no MSI: the line is gated
  ASSERT_EQ(platform_request_irq(irq_, count_handler, PLATFORM_IRQF_SHARED, "t", &c), 0);
  for (int i = 0; i < 3; i++) platform_irq_raise(irq_);
  // Nothing signals that an interrupt did not come, so the test gives a wrong delivery 30 ms to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls, 0);
  intx(true);
  ASSERT_TRUE(wait_until([&] { return c.calls == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.irq_depth, 1);
  // The handler raises its count before it returns, while the line's statistics are complete only
  // afterwards. Waiting for the line here keeps the checks below from running too early.
  platform_synchronize_irq(irq_);
  platform_irq_stats st;
  ASSERT_EQ(platform_irq_get_stats(irq_, &st), 0);
  EXPECT_EQ(st.raised, 3u);
  EXPECT_EQ(st.delivered, 1u);
  EXPECT_EQ(st.handled, 1u);
  // The handler's argument lives on this stack frame, so the line must be freed before the test
  // returns.
  platform_free_irq(irq_, &c);
}

TEST_F(Irq, MsiOpensTheGateEvenWithLegacyInterruptsOff) {
  Counter c;
  intx(false);
  ASSERT_EQ(platform_request_irq(irq_, count_handler, 0, "t", &c), 0);
  platform_irq_raise(irq_);
  // This function has no MSI capability: enabling fails and nothing arrives.
  EXPECT_EQ(platform_pci_enable_msi(dev_), -22);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.calls, 0);
  // Give it one and retry.
  fn_.config().add_capability(0x05, 0x50, 14);
  // Control word bits 0 and 4 to 6 become writable. Bit 0 is the MSI enable bit, which the next
  // calls set and clear.
  fn_.config().set_write_mask(0x52, 2, 0x0071);
  EXPECT_EQ(platform_pci_enable_msi(dev_), 0);
  EXPECT_EQ(fn_.config_read(0x52, 2) & 1, 1u);
  // No new raise is needed: the one made while the line was gated was kept and is delivered once
  // MSI opens the gate.
  ASSERT_TRUE(wait_until([&] { return c.calls == 1; }));
  platform_pci_disable_msi(dev_);
  EXPECT_EQ(fn_.config_read(0x52, 2) & 1, 0u);
  platform_free_irq(irq_, &c);
}

TEST_F(Irq, SharingRulesAndUnclaimedOrLostRaises) {
  Counter a, b, c;
  a.answer = 0;
  ASSERT_EQ(platform_request_irq(irq_, count_handler, PLATFORM_IRQF_SHARED, "a", &a), 0);
  EXPECT_EQ(platform_request_irq(irq_, count_handler, 0, "c", &c), -16);                    // not shared
  EXPECT_EQ(platform_request_irq(irq_, count_handler, PLATFORM_IRQF_SHARED, "a2", &a), -16);  // same arg
  EXPECT_EQ(platform_request_irq(irq_, nullptr, PLATFORM_IRQF_SHARED, "n", &c), -22);
  EXPECT_EQ(platform_request_irq(99999, count_handler, 0, "x", &c), -22);
  ASSERT_EQ(platform_request_irq(irq_, count_handler, PLATFORM_IRQF_SHARED, "b", &b), 0);
  // Both handlers now answer 0. Each of them is still called, and the delivery counts as unhandled
  // because neither claimed it.
  b.answer = 0;
  platform_irq_raise(irq_);
  ASSERT_TRUE(wait_until([&] { return a.calls == 1 && b.calls == 1; }));
  platform_synchronize_irq(irq_);
  platform_irq_stats st;
  platform_irq_get_stats(irq_, &st);
  EXPECT_EQ(st.unhandled, 1u);
  platform_free_irq(irq_, &a);
  platform_free_irq(irq_, &b);
  // With no handler left, the raise is counted as lost, and the sum of calls stays at the two from
  // before.
  platform_irq_raise(irq_);
  ASSERT_TRUE(wait_until([&] {
    platform_irq_stats s;
    platform_irq_get_stats(irq_, &s);
    return s.lost == 1;
  }));
  EXPECT_EQ(a.calls + b.calls, 2);
}

struct Slow {
  std::atomic<bool> started{false}, finished{false};
  int irq = -1;
  std::atomic<int> calls{0};
};
int slow_handler(int, void *arg) {
  auto *s = static_cast<Slow *>(arg);
  s->calls++;
  s->started = true;
  // Keeps the handler running long enough for the test to queue a second raise and call free in
  // the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->finished = true;
  return 1;
}

TEST_F(Irq, FreeWaitsForTheRunningHandlerAndNoCallFollows) {
  Slow s;
  ASSERT_EQ(platform_request_irq(irq_, slow_handler, 0, "slow", &s), 0);
  platform_irq_raise(irq_);
  ASSERT_TRUE(wait_until([&] { return s.started.load(); }));
  platform_irq_raise(irq_);  // pending behind the running call
  // Must not return before the running call has ended, since s is on the stack. The second raise
  // is dropped with the handler, which is why the count stays at 1.
  platform_free_irq(irq_, &s);
  EXPECT_TRUE(s.finished);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(s.calls, 1);
}

// Freeing normally waits for the running handler, which here would mean waiting for itself. The
// count is raised after that call, so a test that sees it knows free has returned and the fault is
// recorded.
int self_freeing_handler(int irq, void *arg) {
  platform_free_irq(irq, arg);
  static_cast<Counter *>(arg)->calls++;
  return 1;
}

TEST_F(Irq, FreeingFromItsOwnHandlerIsAFaultNotAHang) {
  Faults faults;
  Counter c;
  ASSERT_EQ(platform_request_irq(irq_, self_freeing_handler, 0, "self", &c), 0);
  platform_irq_raise(irq_);
  ASSERT_TRUE(wait_until([&] { return c.calls == 1; }));
  EXPECT_EQ(faults[PLATFORM_FAULT_IRQ], 1);
}

using Dma = Device;

TEST_F(Dma, DeviceTransfersAreCheckedAgainstTheTable) {
  Faults faults;
  platform_pci_set_master(dev_);
  std::vector<uint8_t> out(8192, 0xA5), in(8192, 0);
  // The mapping starts 100 bytes into the buffer and is 5000 bytes long, so neither end falls on a
  // page boundary that could hide an offset error.
  uint64_t to_dev = platform_dma_map(dev_, out.data() + 100, 5000, PLATFORM_DMA_TO_DEVICE);
  uint64_t from_dev = platform_dma_map(dev_, in.data() + 8, 4096, PLATFORM_DMA_FROM_DEVICE);
  ASSERT_FALSE(platform_dma_mapping_error(to_dev));
  ASSERT_FALSE(platform_dma_mapping_error(from_dev));
  // Bus addresses are not host addresses, keep the page offset and obey the
  // default 32-bit mask.
  EXPECT_NE(to_dev, uint64_t(uintptr_t(out.data() + 100)));
  EXPECT_EQ(to_dev % 4096, uintptr_t(out.data() + 100) % 4096);
  EXPECT_LT(to_dev, 1ull << 32);

  uint8_t buf[64];
  uint8_t pattern[64];
  memset(pattern, 0x3C, sizeof pattern);
  // The good cases.
  EXPECT_EQ(platform_dma_from_host(dev_, to_dev + 4936, buf, 64), 0);
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(platform_dma_to_host(dev_, from_dev + 4032, pattern, 64), 0);
  EXPECT_EQ(in[8 + 4032], 0x3C);
  EXPECT_EQ(faults.total(), 0);

  struct Case {
    const char *what;
    bool device_reads;
    uint64_t bus;
    size_t len;
    platform_bus_fault_kind kind;
  } cases[] = {
      {"device writes a to-device mapping", false, to_dev, 16, PLATFORM_FAULT_DMA_DIRECTION},
      {"device reads a from-device mapping", true, from_dev, 16, PLATFORM_FAULT_DMA_DIRECTION},
      {"runs past the end", true, to_dev + 4990, 16, PLATFORM_FAULT_DMA_BOUNDS},
      {"never mapped", true, 0x1234, 4, PLATFORM_FAULT_DMA_UNMAPPED},
      {"in the guard gap", false, from_dev + 4096, 4, PLATFORM_FAULT_DMA_UNMAPPED},
  };
  // Each bad transfer must return -14, raise exactly its own kind of fault and copy nothing. The
  // bounds case ends at 4990 + 16 = 5006, past the 5000 mapped bytes. The gap case starts on the
  // first byte after its mapping.
  for (const Case &c : cases) {
    int before = faults[c.kind];
    memset(buf, 0x11, sizeof buf);
    // The sum over the target buffer shows that a refused device write left it as it was.
    size_t in_sum = 0;
    for (uint8_t x : in) in_sum += x;
    int rc = c.device_reads ? platform_dma_from_host(dev_, c.bus, buf, c.len)
                            : platform_dma_to_host(dev_, c.bus, pattern, c.len);
    EXPECT_EQ(rc, -14) << c.what;
    EXPECT_EQ(faults[c.kind], before + 1) << c.what;
    EXPECT_EQ(buf[0], 0x11) << c.what;  // nothing copied
    size_t sum = 0;
    for (uint8_t x : in) sum += x;
    EXPECT_EQ(sum, in_sum) << c.what;
  }

  // Use after unmap.
  platform_dma_unmap(dev_, from_dev, 4096, PLATFORM_DMA_FROM_DEVICE);
  EXPECT_EQ(platform_dma_to_host(dev_, from_dev + 16, pattern, 4), -14);
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_STALE], 1);

  // Bus mastering off stops every transfer.
  platform_pci_clear_master(dev_);
  // This mapping is still live and the direction is right, so only the missing bus mastering can
  // cause the fault.
  EXPECT_EQ(platform_dma_from_host(dev_, to_dev, buf, 4), -14);
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_MASTER], 1);
  platform_dma_unmap(dev_, to_dev, 5000, PLATFORM_DMA_TO_DEVICE);
  EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
}

TEST_F(Dma, UnmapMustMatchALiveMappingExactly) {
  Faults faults;
  std::vector<uint8_t> b(4096);
  uint64_t bus = platform_dma_map(dev_, b.data(), 512, PLATFORM_DMA_TO_DEVICE);
  platform_dma_unmap(dev_, bus, 256, PLATFORM_DMA_TO_DEVICE);      // wrong length
  platform_dma_unmap(dev_, bus, 512, PLATFORM_DMA_FROM_DEVICE);    // wrong direction
  // Starts 8 bytes in but has the right end, 8 + 504 = 512. Covering the tail of a mapping is not
  // enough; start, length and direction must all match.
  platform_dma_unmap(dev_, bus + 8, 504, PLATFORM_DMA_TO_DEVICE);  // not its start
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_UNMAP], 3);
  EXPECT_EQ(platform_dma_live_mappings(dev_), 1u);  // still mapped
  platform_dma_unmap(dev_, bus, 512, PLATFORM_DMA_TO_DEVICE);
  platform_dma_unmap(dev_, bus, 512, PLATFORM_DMA_TO_DEVICE);  // twice
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_UNMAP], 4);
  // An empty mapping is refused with the error address.
  EXPECT_EQ(platform_dma_map(dev_, b.data(), 0, PLATFORM_DMA_TO_DEVICE), PLATFORM_DMA_ERROR_ADDR);
}

TEST_F(Dma, CoherentMemoryAndTheMask) {
  Faults faults;
  platform_pci_set_master(dev_);
  // A mask of only 24 bits is refused. The full one lets bus addresses lie above 32 bits, so code
  // that cuts them to 32 bits would fail here.
  EXPECT_EQ(platform_pci_set_dma_mask(dev_, 0xFFFFFF), -5);
  ASSERT_EQ(platform_pci_set_dma_mask(dev_, ~0ull), 0);
  uint64_t bus = 0;
  auto *ring = static_cast<uint32_t *>(platform_dma_alloc_coherent(dev_, 10000, &bus));
  ASSERT_NE(ring, nullptr);
  EXPECT_GE(bus, 1ull << 40);
  EXPECT_EQ(uintptr_t(ring) % 4096, 0u);
  // 10000 bytes are 2500 words, so index 2499 is the last one. It must read as zero, since the
  // memory is handed out cleared.
  EXPECT_EQ(ring[2499], 0u);
  uint32_t rec = 0xFFAA55FF;
  EXPECT_EQ(platform_dma_to_host(dev_, bus + 4 * 2000, &rec, 4), 0);
  EXPECT_EQ(ring[2000], 0xFFAA55FFu);
  EXPECT_EQ(platform_dma_from_host(dev_, bus, &rec, 4), 0);
  EXPECT_EQ(platform_dma_live_coherent(dev_), 1u);
  platform_dma_unmap(dev_, bus, 10000, PLATFORM_DMA_BIDIRECTIONAL);  // coherent: not this way
  platform_dma_free_coherent(dev_, 4096, ring, bus);                 // wrong size
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_UNMAP], 2);
  platform_dma_free_coherent(dev_, 10000, ring, bus);
  EXPECT_EQ(platform_dma_live_coherent(dev_), 0u);
  // The freed block is remembered in the same way as an unmapped buffer, so a late device access
  // is reported as stale.
  EXPECT_EQ(platform_dma_from_host(dev_, bus, &rec, 4), -14);
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_STALE], 1);
}

TEST_F(Dma, ConcurrentMappingAndTransfers) {
  platform_pci_set_master(dev_);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The threads only count failures here, and the main thread checks the sum after joining them.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> host(3000);
      for (int i = 0; i < 300; i++) {
        memset(host.data(), t + i, host.size());
        uint64_t bus = platform_dma_map(dev_, host.data(), host.size(), PLATFORM_DMA_BIDIRECTIONAL);
        uint8_t back[3000];
        // Reading back the last byte shows that the whole length came from this thread's buffer
        // and not from another mapping. The fill value t + i goes past 255, for example 3 + 299 =
        // 302, which both sides reduce to 46.
        if (platform_dma_from_host(dev_, bus, back, sizeof back) || back[2999] != uint8_t(t + i)) bad++;
        uint8_t v = 0x77;
        if (platform_dma_to_host(dev_, bus + 1500, &v, 1)) bad++;
        platform_dma_unmap(dev_, bus, host.size(), PLATFORM_DMA_BIDIRECTIONAL);
        // The device wrote one byte at bus + 1500, and it must appear at the same offset in the
        // host buffer.
        if (host[1500] != 0x77) bad++;
      }
    });
  }
  for (auto &th : threads) th.join();
  stop = true;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
}

TEST(DmaRemove, DeviceLeavingWithLiveMappingsIsReported) {
  Faults faults;
  TinyFunction fn;
  platform_pci_dev *dev = platform_pci_add_device(platform_pci_root_bus(21), 0, &fn, 0);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> b(64);
  platform_dma_map(dev, b.data(), 64, PLATFORM_DMA_TO_DEVICE);
  uint64_t bus;
  ASSERT_NE(platform_dma_alloc_coherent(dev, 4096, &bus), nullptr);
  // A mapping and a coherent block are both still live, yet removing the device gives a single
  // report.
  platform_pci_remove_device(dev);
  EXPECT_EQ(faults[PLATFORM_FAULT_DMA_UNMAP], 1);
}

}  // namespace

namespace {

// Without a handler installed, a bad transfer stops the program with its
// report: a test cannot pass over a device touching memory it was not given.
TEST(DmaDeathTest, UnhandledFaultStopsWithTheReport) {
  // In this style the child process starts the test program anew instead of continuing from a
  // fork, which matters where other threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *what;
    bool unmap_first;
    const char *report;
  } cases[] = {
      {"never mapped", false, "platform bus fault \\(dma-unmapped\\)"},
      {"after unmap", true, "platform bus fault \\(dma-stale\\)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in the child process only, so the device it adds never exists in this
    // one. The child must die and its error output must match the pattern, in which the brackets
    // are escaped.
    EXPECT_DEATH(
        {
          TinyFunction fn;
          platform_pci_dev *dev = platform_pci_add_device(platform_pci_root_bus(22), 0, &fn, 0);
          platform_pci_set_master(dev);
          std::vector<uint8_t> host(256, 0x5A);
          uint64_t bus = 0x1234;
          if (c.unmap_first) {
            // Replaces the address that was never mapped with one that was mapped and then
            // released, so the same transfer below is reported as stale.
            bus = platform_dma_map(dev, host.data(), host.size(), PLATFORM_DMA_TO_DEVICE);
            platform_dma_unmap(dev, bus, host.size(), PLATFORM_DMA_TO_DEVICE);
          }
          uint8_t b[4];
          platform_dma_from_host(dev, bus, b, sizeof b);
        },
        c.report);
  }
}

}  // namespace
