// The diagnostic state dumps against a card function whose registers and
// configuration space hold fixed values: the full dump, the dump of a
// pipeline whose registers cannot be read and the dump before any PCIe
// counter snapshot match their golden texts (RUX_UPDATE_GOLDEN rewrites
// them); the indirect register read gives the same text as the direct one;
// a four-bank channel leaves out the eight-bank groups; the dump writes no
// register but the indirect select.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/diag/brellan_dump.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/klog.h"
#include "platform/mmio.h"
#include "platform/pci.h"
#include "platform/pci_model.h"

namespace {

constexpr uint64_t kBarBytes = 0x20000;
constexpr uint32_t kCtrl = BRELLAN_CTRL_OFFSET_P0;

// A card function whose every register answers a fixed value: chosen ones
// from a table, the rest a mix of their offset. The controller window's
// indirect select (ctrl + 0xFFC) and data (ctrl + 0x3C) registers work as
// on a card that needs them.
class FixedCard : public platform::PciFunction {
 public:
  FixedCard() {
    for (uint32_t o = 0; o < 0x180; o += 4) config_[o] = 0;
    config_[0x00] = 0x30021AED;
    config_[0x04] = 0x00100546;
    config_[0x08] = 0x01800001;
    config_[0x10] = 0xF7E00000;
    config_[0x2C] = 0x00211AED;
    config_[0x104] = 0x82030201;
    config_[0x108] = 0x0F0C0B0A;
    config_[0x14C] = 0x55040302;
  }
  uint32_t config_size() const override { return 4096; }
  uint32_t config_read(uint32_t o, unsigned w) override {
    auto it = config_.find(o & ~3u);
    const uint32_t v = it == config_.end() ? 0 : it->second;
    const uint32_t shift = (o & 3u) * 8;
    return w == 4 ? v : (v >> shift) & ((1u << (8 * w)) - 1u);
  }
  void config_write(uint32_t, unsigned, uint32_t) override {}
  uint64_t bar_size(int bar) const override { return bar == 0 ? kBarBytes : 0; }
  uint64_t mmio_read(int, uint64_t off, unsigned) override {
    if (off == kCtrl + BRELLAN_INDIRECT_DATA && indirect) return value(kCtrl + select_);
    return value(uint32_t(off));
  }
  void mmio_write(int, uint64_t off, unsigned, uint64_t v) override {
    if (off == kCtrl + BRELLAN_INDIRECT_SELECT)
      select_ = uint32_t(v);
    else
      other_writes++;
  }
  uint32_t value(uint32_t off) const {
    auto it = regs.find(off);
    if (it != regs.end()) return it->second;
    uint32_t v = off * 2654435761u;
    return v ^ (v >> 13) ^ 0x00A50000u;
  }
  std::map<uint32_t, uint32_t> regs;
  bool indirect = false;
  std::atomic<int> other_writes{0};

 private:
  std::map<uint32_t, uint32_t> config_;
  uint32_t select_ = 0;
};

class dump : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned slot = 0;
    card_.regs[kCtrl + 0xD8] = 8u << 16;            // eight banks
    card_.regs[kCtrl + 0xD0] = 0xC0000000u | 1234;  // revision: poisoned
    card_.regs[kCtrl + 0x1208] = (3u << 20) | (2u << 10) | 1u;
    card_.regs[kCtrl + 0x120C] = 0x00054321;
    card_.regs[kCtrl + 0x1224] = 7;
    pdev_ = platform_pci_add_device(platform_pci_root_bus(41), (slot++ % 32) << 3, &card_, 0);
    ASSERT_NE(pdev_, nullptr);
    bar_ = static_cast<volatile uint8_t *>(platform_ioremap(platform_pci_resource_start(pdev_, 0), kBarBytes));
    ASSERT_NE(bar_, nullptr);
    norwyn_init_spin(&indirect_read_spinlock, "qor_indir_read");

    dev_ = std::make_unique<norwyn_nand_device>();
    dev_->bus_name = "wyc0";
    dev_->pci_dev = pdev_;
    brellan_pipeline *pl = &dev_->pipeline;
    pl->dev = dev_.get();
    norwyn_init_spin(&pl->reqs.flush_lock, "qor_flush_compl");
    norwyn_init_spin(&pl->reqs.issue_lock, "qor_issue");
    brellan_csr_windows_setup(&pl->csr, bar_, 0, false);
    pl->flags = (1u << BRELLAN_PF_WORK_QUEUED_BIT) | (1u << BRELLAN_PF_COMPLETIONS_PENDING_BIT);
    for (uint32_t b = 0; b < 8; ++b) pl->reqs.hw.cmd_seq[b] = 1000 + b;
    pl->reqs.hw.pkt_seq = 77;
    pl->reqs.hw.cmd_ring_index = 12;
    pl->reqs.hw.cmd_ring_rung = 10;
    pl->reqs.append_pos = {5, 4096};
    pl->reqs.flush_seq = 40;
    pl->reqs.flush_done = 1;
    pl->reqs.flush_issued = 2;
    pl->reqs.flush_sealed = 3;
    pl->reqs.flush_open = 5;
    for (uint32_t i = 0; i < 6; ++i) {
      pl->reqs.flush[i].eb = uint16_t(5);
      pl->reqs.flush[i].page = uint16_t(i);
      pl->reqs.flush[i].phys_page = uint16_t(2 * i);
      pl->reqs.flush[i].bank = uint16_t(i % 4);
      pl->reqs.flush[i].seq = 35 + i;
      pl->reqs.flush[i].cmd_seq = 900 + i;
    }
    for (uint32_t r = 0; r < BRELLAN_RES_COUNT; ++r) {
      pl->reqs.res_max[r] = 100 + r;
      pl->reqs.res_avail[r] = 100;
    }
    for (int t = 0; t < BRELLAN_REQ_TYPES; ++t) pl->reqs.tstats[t] = {uint64_t(t + 3), uint64_t(t + 2), 4096u * t, 0, 4096u * t, 0};
    pl->upset_counts[0] = 2;
    const uint64_t now = norwyn_getmicrotime();
    // Half a second off the whole seconds keeps the printed ages stable.
    dev_->counters.pcie_baseline.time = now - 3600500000ull;
    for (uint32_t c = 0; c < BRELLAN_PCIE_COUNTERS; ++c) dev_->counters.pcie_baseline.counters[c] = 10 * c;
    snapshots(true);

    ring_ = this;
    brellan_dump_ring_state_fn = [](brellan_pipeline *, brellan_dump_rings *out) {
      out->cmd_ring_addr = 0x10000000;
      out->cmpl_ring_addr = 0x10200000;
      out->cmpl_next = 33;
      out->rber_completed = 4;
      for (uint32_t b = 0; b < 8; ++b) out->bank_done[b] = 1000 + b - (b == 3);
      out->packet_done = 76;
      out->cmd_entries = ring_->entries_.data();
    };
    entries_.assign(BRELLAN_DUMP_HCQ_ENTRIES, brellan_cmd_entry{0, 0});
    for (uint32_t i = 0; i < 12; ++i) entries_[i] = {0x100 * i + 1, 0x8200 + 4 * i};
  }
  void TearDown() override {
    brellan_dump_ring_state_fn = nullptr;
    platform_iounmap(const_cast<uint8_t *>(bar_));
    platform_pci_remove_device(pdev_);
  }
  void snapshots(bool present) {
    const uint64_t now = norwyn_getmicrotime();
    // Slot 1 is the newest, slot 2 the oldest.
    dev_->counters.pcie_index = 1;
    for (uint32_t s = 0; s < 3; ++s) {
      const uint64_t age = 120500000ull * ((1 + 3 - s) % 3 + 1);
      dev_->counters.pcie_slots[s].time = present ? now - age : 0;
      for (uint32_t c = 0; c < BRELLAN_PCIE_COUNTERS; ++c)
        dev_->counters.pcie_slots[s].counters[c] = present ? s * 100 + c : 0;
    }
  }
  template <class F>
  static std::string capture(F f) {
    const uint64_t mark = platform_klog_mark();
    f();
    std::string out;
    for (const std::string &l : platform_klog_lines_since(mark)) out += l + "\n";
    return out;
  }
  static std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void golden(const char *name, const std::string &got) {
    const std::string path = std::string(DIAG_GOLDEN_DIR) + "/" + name + ".txt";
    if (getenv("RUX_UPDATE_GOLDEN")) std::ofstream(path) << got;
    EXPECT_EQ(got, read_file(path)) << name;
  }
  brellan_pipeline *pl() { return &dev_->pipeline; }

  FixedCard card_;
  platform_pci_dev *pdev_ = nullptr;
  volatile uint8_t *bar_ = nullptr;
  std::unique_ptr<norwyn_nand_device> dev_;
  std::vector<brellan_cmd_entry> entries_;
  static dump *ring_;
};
dump *dump::ring_;

TEST_F(dump, VariantsMatchTheirGoldenTexts) {
  golden("full", capture([&] { brellan_dump_state(pl(), true, "channel failed"); }));
  EXPECT_EQ(card_.other_writes, 0) << "the dump only reads";

  snapshots(false);
  golden("no_snapshot", capture([&] { brellan_dump_state(pl(), false, nullptr); }));

  snapshots(true);
  brellan_csr_windows_setup(&pl()->csr, nullptr, 0, false);
  golden("no_registers", capture([&] { brellan_dump_state(pl(), false, "requested"); }));
}

// The indirect window answers the same values, so the text is the same;
// the locked form prints the dump without its reason line.
TEST_F(dump, IndirectReadsAndTheLockedFormGiveTheSameText) {
  const std::string direct = capture([&] { brellan_dump_state(pl(), false, nullptr); });
  card_.indirect = true;
  brellan_csr_windows_setup(&pl()->csr, bar_, 0, true);
  EXPECT_EQ(capture([&] { brellan_dump_state_locked(pl()); }), direct);
  EXPECT_EQ(card_.other_writes, 0);
}

// The groups of banks 4-7 and the bank arbiter's stream registers belong
// to eight-bank channels only; the module-present line to cards of the
// other firmware kind.
TEST_F(dump, BankCountAndFirmwareKindSelectGroups) {
  struct {
    uint32_t banks;
    bool kind2;
    size_t bank_lines;
    bool arb9, module_present;
  } cases[] = {{8, false, 8, true, true}, {4, false, 4, false, true}, {4, true, 4, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.banks);
    card_.regs[kCtrl + 0xD8] = c.banks << 16;
    pl()->controller_kind_2 = c.kind2;
    const std::string out = capture([&] { brellan_dump_state(pl(), false, nullptr); });
    size_t n = 0;
    for (size_t at = out.find("status_st2: "); at != std::string::npos; at = out.find("status_st2: ", at + 1)) n++;
    EXPECT_EQ(n, c.bank_lines);
    EXPECT_EQ(out.find("bank4:") != std::string::npos, c.banks == 8);
    EXPECT_EQ(out.find("bank_arb_status9") != std::string::npos, c.arb9);
    EXPECT_EQ(out.find("module_present") != std::string::npos, c.module_present);
  }
}

// A revision word names its poison reasons; the ring dump shows the newest
// entries first with their negative ages.
TEST_F(dump, FirmwareRevisionAndCommandRing) {
  struct {
    uint32_t revision;
    bool poisoned, out_of_sync, uncommitted;
  } cases[] = {{1234, false, false, false},
               {0x80000000u | 1, true, true, false},
               {0x40000000u | 1, true, false, true},
               {0xC0000000u, true, true, true}};
  for (const auto &c : cases) {
    card_.regs[kCtrl + 0xD0] = c.revision;
    const std::string out = capture([&] { brellan_dump_firmware_version(pl()); });
    EXPECT_EQ(out.find("Firmware POISONED") != std::string::npos, c.poisoned) << out;
    EXPECT_EQ(out.find("Repository out of sync") != std::string::npos, c.out_of_sync) << out;
    EXPECT_EQ(out.find("Uncommitted source changes") != std::string::npos, c.uncommitted) << out;
  }
  const std::string hcq = capture([&] { brellan_dump_hcq(pl(), 3); });
  EXPECT_EQ(hcq,
            "<6>qorinf wyc0: HCQ:\n"
            "<6>qorinf wyc0:   -1: 0000822c <- 00000b01 (      2817)\n"
            "<6>qorinf wyc0:   -2: 00008228 <- 00000a01 (      2561)\n"
            "<6>qorinf wyc0:   -3: 00008224 <- 00000901 (      2305)\n");
  // Newest first across the ring's end; more than the ring holds is the
  // whole ring.
  entries_[BRELLAN_DUMP_HCQ_ENTRIES - 1] = {0xAB, 0x8FFC};
  pl()->reqs.hw.cmd_ring_index = BRELLAN_DUMP_HCQ_ENTRIES + 1;
  const std::string wrapped = capture([&] { brellan_dump_hcq(pl(), 2); });
  EXPECT_NE(wrapped.find("  -1: 00008200 <- 00000001 "), std::string::npos) << wrapped;
  EXPECT_NE(wrapped.find("  -2: 00008ffc <- 000000ab "), std::string::npos) << wrapped;
  const uint64_t mark = platform_klog_mark();
  brellan_dump_hcq(pl(), 0xFFFFFFFFu);
  EXPECT_EQ(platform_klog_lines_since(mark).size(), 1 + BRELLAN_DUMP_HCQ_ENTRIES);
}

// Without the card layer's hook the command ring and the ring addresses
// come from the ring installed in the pipeline's engine; a ring context
// that does not point back at the engine is not used.
TEST_F(dump, CommandRingFromTheInstalledRing) {
  brellan_dump_ring_state_fn = nullptr;
  brellan_ring ring{};
  ring.e = &pl()->reqs;
  ring.cmd = entries_.data();
  ring.cmd_bus = 0x20000000;
  ring.cring_bus = 0x20100000;
  pl()->reqs.hooks.ring_ctx = &ring;
  std::string out = capture([&] { brellan_dump_state(pl(), false, nullptr); });
  EXPECT_NE(out.find("CMD host at 0x20000000 length 0x100000 currently at slot 10-12 addr 0x20000050"),
            std::string::npos) << out;
  EXPECT_NE(out.find("CMPL host at 0x20100000 "), std::string::npos);
  EXPECT_NE(out.find("  -1: 0000822c <- 00000b01 "), std::string::npos);
  ring.e = nullptr;
  out = capture([&] { brellan_dump_state(pl(), false, nullptr); });
  EXPECT_NE(out.find("CMD host at 0x0 "), std::string::npos);
  EXPECT_EQ(out.find("  -1: "), std::string::npos);
  pl()->reqs.hooks.ring_ctx = nullptr;
}

// The channel dump the card layer calls: the link-counter request prints
// its reason and the counters of this card's layout, any other reason the
// full dump after it.
// Without the hook the completion side comes from the completion ring
// service linked to the installed ring: a ring and its service holding the
// values the hook gives produce the golden full dump; once the service is
// destroyed its values are no longer read.
TEST_F(dump, CompletionSideFromTheDataPathsRing) {
  brellan_dump_ring_state_fn = nullptr;
  brellan_ring ring{};
  ring.e = &pl()->reqs;
  ring.cmd = entries_.data();
  ring.cmd_bus = 0x10000000;
  ring.cring_bus = 0x10200000;
  brellan_cring cring;
  brellan_cring_init(&cring, &ring, nullptr, 8, 1, 1);
  ASSERT_EQ(ring.service, &cring);
  cring.cring_next = 33;
  cring.rber_seen = 4;
  for (uint32_t b = 0; b < 8; ++b) cring.bank_cmd_done[b] = 1000 + b - (b == 3);
  cring.pkt_done = 76;
  pl()->reqs.hooks.ring_ctx = &ring;
  golden("full", capture([&] { brellan_dump_state(pl(), true, "channel failed"); }));
  brellan_cring_destroy(&cring);
  EXPECT_EQ(ring.service, nullptr);
  const std::string out = capture([&] { brellan_dump_state(pl(), false, nullptr); });
  EXPECT_NE(out.find("completed RBER reports 0."), std::string::npos) << out;
  EXPECT_NE(out.find("CMPL host at 0x10200000 length 0x100000 currently at slot 0 "), std::string::npos);
  pl()->reqs.hooks.ring_ctx = nullptr;
}

TEST_F(dump, ChannelDumpByReason) {
  std::string out = capture([&] { brellan_dump_channel(pl(), "PCIe link counters requested."); });
  EXPECT_EQ(out,
            "<3>qorerr wyc0: PCIe link counters requested.\n"
            "<6>qorinf Aggregate Count 0: 0x82030201\n"
            "<6>qorinf     clock lock count: 1\n"
            "<6>qorinf     pll lock count: 2\n"
            "<6>qorinf     link up count: 3\n"
            "<6>qorinf     device status: 2\n"
            "<6>qorinf     bar got reset: 1\n"
            "<6>qorinf Aggregate Count 1: 0x0f0c0b0a\n"
            "<6>qorinf     replay TLP: 10\n"
            "<6>qorinf     naked TLP: 11\n"
            "<6>qorinf     malformed TLP: 12\n"
            "<6>qorinf     trn_lnk_up_n: 1\n"
            "<6>qorinf     LINK UPR: 1\n"
            "<6>qorinf     pll lock: 1\n"
            "<6>qorinf     clock lock: 1\n");
  pl()->controller_kind_2 = 1;
  out = capture([&] { brellan_dump_pcie_link_counters(pl()); });
  EXPECT_EQ(out.rfind("<6>qorinf Aggregate Count 0: 0x55040302\n", 0), 0u) << out;
  EXPECT_NE(out.find("bar got reset: 0\n"), std::string::npos);
  EXPECT_NE(out.find("poisoned tlp: 0\n"), std::string::npos);
  EXPECT_NE(out.find("<6>qorinf Aggregate Count 1: 0x00000000\n"), std::string::npos);
  pl()->controller_kind_2 = 0;
  const std::string full = capture([&] { brellan_dump_channel(pl(), "Failing channel."); });
  EXPECT_EQ(full, capture([&] { brellan_dump_state(pl(), true, "Failing channel."); }));
}

// The all-card walk heads each device of the module's list.
TEST_F(dump, AllCardsWalkTheDeviceList) {
  norwyn_init_spin(&brellan_device_list_lock, "qor_devlist");
  brellan_device_list_add(dev_.get());
  const std::string out = capture([] { brellan_dump_all_software_state(); });
  brellan_device_list_remove(dev_.get());
  std::ostringstream head;
  head << "<6>qorinf Brellan @ " << static_cast<void *>(dev_.get()) << "\n";
  EXPECT_EQ(out.rfind(head.str(), 0), 0u) << out;
  EXPECT_NE(out.find("== software status"), std::string::npos);
}

}  // namespace
