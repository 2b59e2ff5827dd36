// The degraded-pad sweep of an attached model card: a bank whose header
// pad is the suspect has its first page read twice in every written EB,
// plainly and then with the bank's first good data pad rebuilt from the
// header pad. Where that second read is uncorrectable the EB's header pad
// is marked failed; where it reads, nothing is marked. The card's rules
// pick the read: a rule on the left-out pad in the second read is masked
// by the rebuild (the read really leaves the pad out), a rule on another
// data pad in it is not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../crash/crash_driver.h"
#include "cardsim/nand/nand.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/device/qor_device.h"
#include "temp_root.h"

namespace {

qor_device *attached_device() {
  norwyn_spin_lock(&brellan_device_list_lock);
  brellan_list_link *first = brellan_device_list.next;
  norwyn_nand_device *dev = first != &brellan_device_list ? brellan_device_of_link(first) : nullptr;
  norwyn_spin_unlock(&brellan_device_list_lock);
  if (!dev || !dev->channels[0]) return nullptr;
  return static_cast<qor_device *>(__atomic_load_n(&dev->channels[0]->client_device, __ATOMIC_ACQUIRE));
}

template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ScannerSweep, TheSecondReadLeavesTheFirstGoodPadOutAndItsFailureMarksTheHeaderPad) {
  rux_test::temp_root root{"scanner-sweep"};
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  ASSERT_NE(pl, nullptr);
  // The default card: one plane, 24 data pads (0-23) and the header pad 24; a chip is bank x 25 + pad.
  ASSERT_EQ(pl->geom.planes, 1u);
  ASSERT_EQ(pl->nand.total_pads, 25u);
  ASSERT_EQ(pl->nand.data_pads, 24u);
  const uint32_t header = 24, left_out = 0, other = 1;  // bank 0
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.log();
  qor_device *d = attached_device();
  ASSERT_NE(d, nullptr);
  auto *gc = static_cast<qor_gc *>(d->log.agents.ctx);
  ASSERT_NE(gc, nullptr);
  qor_scanner *sc = qor_scanner_of(gc);
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(sc->io.header_pad, header);
  // Two written EBs: the oldest closed (x), the next one open (y).
  std::vector<uint8_t> buf(64 * crash::kSectorBytes, 0x3C);
  qor_log_lebs *l = &d->log.lebs;
  const uint16_t x = l->head;
  const uint64_t limit = uint64_t(l->layout.units_per_eb) * 4;
  uint64_t lba = 0;
  for (; lba < limit && (l->lebs[x].func_state != QOR_LEB_FUNC_CLOSED || l->tail == x); lba += 64)
    ASSERT_EQ(rig.write(lba, 64, buf.data()), 0);
  ASSERT_EQ(rig.write(lba, 64, buf.data()), 0);
  lba += 64;
  ASSERT_EQ(rig.flush(), 0);
  const uint16_t y = l->tail;
  ASSERT_NE(x, y);
  ASSERT_EQ(l->lebs[x].func_state, uint32_t(QOR_LEB_FUNC_CLOSED));
  ASSERT_EQ(l->lebs[y].func_state, uint32_t(QOR_LEB_FUNC_WRITING));
  // No groom moves them under the sweep.
  qor_groomer_stop(gc, 0);

  // The NAND page of bank 0's first page (page index 0) of an EB.
  const cardsim::NandGeometry &g = rig.card().find_component<cardsim::Nand>()->geometry();
  auto page0 = [&](uint16_t eb) { return std::to_string((uint64_t(eb) + pl->nand.block_base) * g.pages); };
  auto rule = [&](uint32_t chip, uint16_t eb, const char *rest) {
    std::string e;
    const int id = rig.card().faults().add("nand_read " + std::to_string(chip) + ":" + page0(eb) + " " + rest, &e);
    EXPECT_NE(id, 0) << e;
    return id;
  };
  // x's page is read twice by the sweep (x is not scanned): its second read is uncorrectable on a
  // pad it still reads. y is scanned first: its pass and the check after it read the page, then
  // the sweep twice; the 4th read, the one without pad 0, has pad 0 fail.
  const int x_other = rule(other, x, "2 corrupt 255");
  const int y_left_out = rule(left_out, y, "4 corrupt 255");
  const int x_header = rule(header, x, "1000 fail");  // counts the header pad's reads
  const int y_header = rule(header, y, "1000 fail");
  // The header pad of bank 0 is the suspect: 5 marks (one plane).
  norwyn_spin_lock(&pl->nand_stats_lock);
  for (auto &bank : pl->pad_counters)
    for (auto &c : bank) c = 0;
  pl->pad_counters[0][header] = 5;
  norwyn_spin_unlock(&pl->nand_stats_lock);
  const uint64_t header_pads = qor_scan_counter(&sc->stats.header_pads);
  const uint64_t grooms = qor_scan_counter(&sc->stats.grooms_errors);
  ASSERT_EQ(d->log.agents.request_scan(d->log.agents.ctx, y), 0) << rig.log();
  // The sweep is through bank 0 once y's second read is done and the pad counters were taken
  // again (x's mark counted in them, then cleared).
  auto counter = [&] {
    norwyn_spin_lock(&pl->nand_stats_lock);
    const uint32_t v = pl->pad_counters[0][header];
    norwyn_spin_unlock(&pl->nand_stats_lock);
    return v;
  };
  ASSERT_TRUE(eventually([&] {
    return qor_scan_counter(&sc->stats.sweeps) >= 1 && rig.card().faults().seen(y_header) >= 1 &&
           qor_scan_counter(&sc->stats.header_pads) > header_pads && counter() == 0;
  })) << rig.log();
  EXPECT_EQ(sc->suspect[0], int(header));
  // Both second reads took the header pad; the plain reads never do.
  EXPECT_EQ(rig.card().faults().seen(x_header), 1u);
  EXPECT_EQ(rig.card().faults().seen(y_header), 1u);
  EXPECT_EQ(rig.card().faults().fired(x_other), 1u);
  EXPECT_EQ(rig.card().faults().fired(y_left_out), 1u);
  // x: marked failed in its header pad (chip 24 of bank 0), counted once, no groom asked.
  EXPECT_EQ(qor_scan_counter(&sc->stats.header_pads), header_pads + 1);
  EXPECT_GE(l->rows[x].chip_state[header], QOR_SCAN_CHIP_FAILED);
  EXPECT_NE(l->rows[x].failed_chips[0] & (1u << header), 0u);
  // y: its pad 0 failed only where the read rebuilt it: nothing marked.
  EXPECT_LT(l->rows[y].chip_state[header], QOR_SCAN_CHIP_DEGRADED);
  EXPECT_EQ(l->rows[y].failed_chips[0] & (1u << header), 0u);
  EXPECT_EQ(qor_scan_counter(&sc->stats.grooms_errors), grooms);
  rig.card().faults().clear();

  // The data still reads back, and detach stops it all.
  std::vector<uint8_t> back(buf.size());
  for (uint64_t at = 0; at < lba; at += 64) {
    ASSERT_EQ(rig.read(at, 64, back.data()), 0);
    ASSERT_EQ(back, buf) << "LBA " << at;
  }
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
}

}  // namespace
