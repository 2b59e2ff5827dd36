// The card's information nodes against a model card with fixed register
// values, and the PCIe counter snapshots.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../control/control_fixture.h"
#include "monitor_card.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/monitor/brellan_info_nodes.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

class InfoNodes : public ControlEnv {
 protected:
  void SetUp() override {
    ControlEnv::SetUp();
    // The card's nodes are created below brellan_info_dir, so the directory has to exist before a
    // test calls brellan_info_nodes_create.
    ASSERT_EQ(kqor_info_create_dir(kqor_info_get_root(), "brellan", &brellan_info_dir), 0);
  }
  void TearDown() override {
    // The directory goes before the environment it was created in; a test removes its card's nodes
    // itself before it gets here.
    kqor_info_remove_node(&brellan_info_dir);
    ControlEnv::TearDown();
  }
};

// A null directory is accepted and gives null, so a lookup below a missing directory ends as
// "<missing>" in render() and not in a crash.
kqor_info_node *child(kqor_info_node *dir, const std::string &name) {
  for (kqor_info_node *n = dir ? dir->u.children.first : nullptr; n != nullptr; n = n->sibling.next)
    if (name == n->name) return n;
  return nullptr;
}

// Calls the node's show function directly with a buffer of 2048 bytes, so it suits the plain text
// nodes. Nodes that use the sequence protocol go through render_tree().
std::string render(kqor_info_node *n) {
  if (n == nullptr) return "<missing>";
  char buf[2048];
  kqor_info_data *h = nullptr;
  EXPECT_EQ(kqor_info_alloc_data_handle(n, buf, sizeof buf, &h), 0);
  n->u.show(n->data, 256, h);
  // The length comes from the handle, so the text does not depend on a terminating zero.
  std::string out(buf, h->used);
  kqor_info_free_data_handle(h);
  return out;
}

// Gives the card the values that the golden texts are worked out from. A change here has to be
// carried over to the expected strings.
void fixed_card(ModelCard &m) {
  norwyn_nand_device *d = m.dev;
  std::snprintf(d->dev_name, sizeof d->dev_name, "wyc0");
  std::snprintf(d->product_name, sizeof d->product_name, "Brellan Model Card");
  std::snprintf(d->serial_text, sizeof d->serial_text, "1000001");
  brellan_pipeline *pl = m.pl();
  // 4,096 EBs of 256 pages of 16 KiB: 16 GiB, more than 32 bits of bytes.
  pl->geom.eb_count = 4096;
  pl->geom.block_pages = 256;
  pl->geom.page_size = 16384;
  pl->firmware_revision = 109400;
  pl->bus_enumerated = 1;
  pl->nand_part_flag = 1;
  // Index 0 is printed as SBEU and index 2 as MBEU; index 1 stays 0 and appears as SBEU-F.
  pl->upset_counts[0] = 3;
  pl->upset_counts[2] = 1;
  // The first index is the direction, 0 for write and 1 for read; the second is 0 for the number
  // of transfers and 1 for their bytes.
  d->counters.dma[0][0] = 5;
  d->counters.dma[0][1] = 20480;
  d->counters.dma[1][0] = 7;
  d->counters.dma[1][1] = 28672;
  d->counters.programs = 12;
  d->counters.page_pads = 2;
  d->counters.page_pad_bytes = 8192;
  d->counters.ecc[0] = 4;
  d->counters.ecc[1] = 17;
  d->memstat.current = 4096;
  d->memstat.peak = 65536;
  // The lower half is the average and the upper half the maximum. 47000 * 504 / 65536 is cut to
  // 361, and 361 - 273 gives the 88 C in board_info.
  m.card->poke_ctrl(0, 0x510, 41350u | 47000u << 16);
  auto &regs = m.i2c->power_monitor()->regs;
  // 250 steps of 10 microvolts give the 2500 expected of shunt_microvolts.
  regs[3] = 250;
  regs[4] = 24068;
  // 2048 * 20000 / 16384 = 2500 mA. The expected 30375 mW is that current at 12.15 V, not at the
  // 12034 mV of the bus register, which would give 30085.
  regs[6] = 2048;
  // The peak nodes print the higher-numbered register first: 310 and then 300 become "3100 3000",
  // and registers 10 and 9 become "12100 12050".
  regs[7] = 300;
  regs[8] = 310;
  regs[9] = 24100;
  regs[10] = 24200;
  regs[11] = 1000;
}

}  // namespace

TEST_F(InfoNodes, GoldenTextOfEveryNode) {
  ModelCard m;
  fixed_card(m);
  // Has to be set before the nodes are created, as the power_monitor directory is made only for a
  // card with the chip.
  m.dev->power_monitor_present = true;
  ASSERT_EQ(brellan_info_nodes_create(m.dev), 0);
  kqor_info_node *dir = m.dev->info_dir;
  ASSERT_NE(dir, nullptr);
  const std::map<std::string, std::string> golden = {
      {"dma0", "write 5 20480\n"},
      {"dma1", "read 7 28672\n"},
      {"program", "programs issued:                   12\npage pads:                          2\n"
                  "page pad bytes:                  8192\n"},
      {"firmware_version", "109400\n"},
      {"board_info", "Norwyn Brellan Model Card\n"
                     "   Size:         16 GBytes unformatted\n"
                     "   Product:      Brellan Model Card\n"
                     "   SN:           1000001\n"
                     "   Curr FW Ver:  109400\n"
                     "   NAND type:    MLC (1)\n"
                     "   Internal temp: 44 C avg, 88 C max\n"},
      {"ecc", "ecc errors: 4\necc bits corrected: 17\ntotal equalization retry: 0\n"
              "total equalization retry attempts: 0\ntotal parity substitutions: 0\ntotal parity sub attempts: 0\n"},
      {"bus_enumerated", "yes\n"},
      {"fpga_upsets", "SBEU  : 3\nSBEU-F: 0\nMBEU  : 1\n"},
      {"completions_queued_for_offline_cpu", "0\n"},
      {"free_requests", "current 0, min 0\n"},
      {"irqs", "not available.\n"},
  };
  for (const auto &[name, text] : golden) EXPECT_EQ(render(child(dir, name)), text) << name;
  // The text of bus_id is not compared, just that the node is there.
  EXPECT_NE(render(child(dir, "bus_id")), "<missing>");

  // The interval node prints the change since its last read.
  EXPECT_EQ(render(child(dir, "interval-ecc")).substr(0, 14), "ecc errors: 4\n");
  // The previous read remembered 4, so 6 now prints as 2. The read after that finds no change and
  // prints 0. The 14 characters compared are exactly the first line.
  m.dev->counters.ecc[0] = 6;
  EXPECT_EQ(render(child(dir, "interval-ecc")).substr(0, 14), "ecc errors: 2\n");
  EXPECT_EQ(render(child(dir, "interval-ecc")).substr(0, 14), "ecc errors: 0\n");

  kqor_info_node *mem = child(dir, "mem_stats");
  EXPECT_EQ(render(child(mem, "alloced_bytes")), "4096\n");
  EXPECT_EQ(render(child(mem, "high_bytes")), "65536\n");
  kqor_info_node *pm = child(dir, "power_monitor");
  const std::map<std::string, std::string> power = {
      {"shunt_microvolts", "2500\n"},         {"bus_millivolts", "12034\n"},
      {"power_milliwatts", "30375\n"},        {"current_milliamps", "2500\n"},
      {"shunt_peaks_microvolts", "3100 3000\n"}, {"bus_peaks_millivolts", "12100 12050\n"},
      {"power_peak_milliwatts", "24415\n"},   {"event_counter", "0\n0\n"},
  };
  for (const auto &[name, text] : power) EXPECT_EQ(render(child(pm, name)), text) << name;
  brellan_info_nodes_remove(m.dev);
  EXPECT_EQ(m.dev->info_dir, nullptr);
}

TEST_F(InfoNodes, NoPowerMonitorDirectoryWithoutAChip) {
  ModelCard m;
  fixed_card(m);
  ASSERT_EQ(brellan_info_nodes_create(m.dev), 0);
  EXPECT_EQ(child(m.dev->info_dir, "power_monitor"), nullptr);
  EXPECT_NE(child(m.dev->info_dir, "mem_stats"), nullptr);
  // Over threshold: the warning line.
  m.card->poke_ctrl(0, 0x510, 52000u | 52000u << 16);
  // The text is made when the node is read, so the poke after creation still shows. 52000 converts
  // to 399 - 273 = 126 C.
  std::string text = render(child(m.dev->info_dir, "board_info"));
  EXPECT_NE(text.find("*** temperature over threshold"), std::string::npos) << text;
  brellan_info_nodes_remove(m.dev);
  EXPECT_EQ(m.dev->mem_stats_node, nullptr);
}

// The node as the tree renders it (both passes, the sequence protocol).
std::string render_tree(kqor_info_node *n) {
  char *out = nullptr;
  uint32_t len = 0;
  // brellan's nodes are rendered here with the tree lock held by the caller, as the _locked call
  // expects; it is released before the result is looked at.
  kqor_info_lock();
  int rc = kqor_info_render_locked(n, &out, &len);
  kqor_info_unlock();
  if (rc != 0) return "<error>";
  std::string text(out, len);
  // The buffer is one byte longer than the text, and kqor_free is given that full size.
  kqor_free(out, len + 1);
  return text;
}

TEST_F(InfoNodes, SoftEccCorrectionsPerPad) {
  ModelCard m;
  fixed_card(m);
  // Limits the output to two pad rows, although the table below has room for 32.
  m.pl()->geom.total_pads = 2;
  // One row per pad and a last row, number 32, for the events. Column n counts corrections of n +
  // 1 bits, so a cell is found at row * 3 + bits - 1.
  uint32_t hist[33 * 3] = {};
  hist[0 * 3 + 0] = 5;   // pad 0: five events of 1 bit
  hist[0 * 3 + 2] = 1;   // and one of 3 bits
  hist[1 * 3 + 1] = 2;   // pad 1: two of 2 bits
  hist[32 * 3 + 0] = 4;  // events by their total
  hist[32 * 3 + 2] = 3;
  ASSERT_EQ(brellan_info_nodes_create(m.dev), 0);
  kqor_info_node *n = child(m.dev->info_dir, "soft_ecc_corrections");
  ASSERT_NE(n, nullptr);
  // No decoder yet: every row is empty.
  EXPECT_EQ(render_tree(n), "pad 0: total=0\npad 1: total=0\ntotals: total=0\nevents: total=0\n");
  // The counters keep a pointer to the array and the node reads through it when rendered, so hist
  // has to stay alive until the last render. Setting it after creation is enough.
  m.dev->counters.correction_histogram = hist;
  m.dev->counters.correction_levels = 3;
  // Pad and totals rows weight the counts by their bits: pad 0 has 5 * 1 + 1 * 3 = 8 and the
  // totals 5 + 4 + 3 = 12. The events row is a plain sum, 4 + 3 = 7.
  EXPECT_EQ(render_tree(n),
            "pad 0: 1=5 2=0 3=1 total=8\n"
            "pad 1: 1=0 2=2 3=0 total=4\n"
            "totals: 1=5 2=2 3=1 total=12\n"
            "events: 1=4 2=0 3=3 total=7\n");
  // The text nodes render the same way through the tree.
  EXPECT_EQ(render_tree(child(m.dev->info_dir, "bus_enumerated")), "yes\n");
  brellan_info_nodes_remove(m.dev);
}

TEST(PcieCounters, SnapshotsRotateEveryTwoMinutes) {
  ModelCard m;
  // Each counter gets a value of its own, 100 + i, so a baseline read from the wrong offset would
  // show: counter 12 has to be 112.
  for (uint32_t i = 0; i < BRELLAN_PCIE_COUNTERS; i++) m.card->poke_ctrl(0, 0x1410 + 4 * i, 100 + i);
  brellan_pcie_counters_init(m.dev);
  EXPECT_EQ(m.card->peek_ctrl(0, 0x140C), 0x80000000u);
  brellan_card_counters &c = m.dev->counters;
  EXPECT_EQ(c.pcie_baseline.counters[12], 112u);
  brellan_pcie_counters_sample(m.dev, 100000000);  // not yet 120 s
  EXPECT_EQ(c.pcie_index, 0u);
  m.card->poke_ctrl(0, 0x1410, 555);
  brellan_pcie_counters_sample(m.dev, 121000000);
  EXPECT_EQ(c.pcie_index, 1u);  // slot 0 starts empty: the first sample fills slot 1
  EXPECT_EQ(c.pcie_slots[1].counters[0], 555u);
  brellan_pcie_counters_sample(m.dev, 242000000);
  // The samples lie 121 seconds apart, so each one is due. The index goes 1, 2 and back to 0, a
  // ring of three slots in which this sample fills slot 0.
  brellan_pcie_counters_sample(m.dev, 363000000);
  EXPECT_EQ(c.pcie_index, 0u);
  EXPECT_EQ(c.pcie_slots[0].time, 363000000u);
  EXPECT_STREQ(brellan_pcie_counter_names(m.dev)[0], "Malformed TLP");
  // The names are chosen when they are asked for, so changing the controller kind is enough to
  // switch to the other table.
  m.pl()->controller_kind_2 = 1;
  EXPECT_STREQ(brellan_pcie_counter_names(m.dev)[0], "Bad TLP");
}
