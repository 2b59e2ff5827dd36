// The scanner of an attached model card: the device starts the scanner
// and publishes the log's information nodes at attach; a scan requested
// through the log's channel reads the LEB's pages through the pipeline
// (the card's media and its error correction), ends with the LEB back in
// NORMAL, and shows in the scanner's nodes; detach stops it all. With the
// card's own correction off, the chunks it hands to the host decoder carry
// their corrected bits to the scanner, die by die: steady corrections on
// one die wear it out at the die error limit, a burst on another marks it
// in its EB and asks for the EB's groom.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../agents/info_request.h"
#include "../crash/crash_driver.h"
#include "abi/control/config.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_config.h"
#include "temp_root.h"

namespace {

bool text(const std::string &path, std::string *out) { return infotest::info_dir{""}.show(path, out); }

std::vector<uint64_t> numbers(const std::string &s) {
  std::vector<uint64_t> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    v.push_back(std::stoull(s.substr(i), &n));
    i += n;
    while (i < s.size() && s[i] == ' ') i++;
  }
  return v;
}

qor_device *attached_device() {
  norwyn_spin_lock(&brellan_device_list_lock);
  brellan_list_link *first = brellan_device_list.next;
  norwyn_nand_device *dev = first != &brellan_device_list ? brellan_device_of_link(first) : nullptr;
  norwyn_spin_unlock(&brellan_device_list_lock);
  if (!dev || !dev->channels[0]) return nullptr;
  return static_cast<qor_device *>(__atomic_load_n(&dev->channels[0]->client_device, __ATOMIC_ACQUIRE));
}

TEST(ScanModel, AScanReadsTheLebThroughTheCardAndShowsInTheNodes) {
  rux_test::temp_root root{"scan-model"};
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.log();
  std::vector<uint8_t> buf(64 * crash::kSectorBytes, 0x5A);
  ASSERT_EQ(rig.write(0, 64, buf.data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  qor_device *d = attached_device();
  ASSERT_NE(d, nullptr);
  const std::string dir = std::string("norwyn.qor.") + d->name + "." + d->log.name + ".";
  std::string data;
  ASSERT_TRUE(text(dir + "scanner.data", &data)) << rig.log();
  EXPECT_EQ(numbers(data)[0], 3u) << data;
  EXPECT_EQ(numbers(data)[2], 0u) << "nothing scanned at attach: " << data;
  std::string used;
  ASSERT_TRUE(text(dir + "used_lebs", &used));
  EXPECT_GE(std::stoul(used), 1u);
  // Scan the oldest LEB, as the selector does when it is due.
  const uint16_t leb = d->log.lebs.head;
  ASSERT_NE(d->log.agents.request_scan, nullptr);
  ASSERT_EQ(d->log.agents.request_scan(d->log.agents.ctx, leb), 0) << rig.log();
  std::vector<uint64_t> v;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(text(dir + "scanner.data", &data));
    v = numbers(data);
    if (v.size() == 11 && v[2] >= 1 && __atomic_load_n(&d->log.lebs.lebs[leb].proc_state, __ATOMIC_ACQUIRE) ==
                                          QOR_LEB_PROC_NORMAL)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(v.size(), 11u) << data;
  EXPECT_EQ(v[2], 1u) << "one EB scanned: " << data;
  EXPECT_GT(v[3], 0u) << "pages were read: " << data;
  EXPECT_GT(v[4], 0u) << "bits were examined: " << data;
  EXPECT_EQ(v[6] + v[7] + v[8], 0u) << "a healthy young EB is neither tuned nor groomed: " << data;
  EXPECT_EQ(d->log.lebs.lebs[leb].proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  // The data is still there, and detach stops the agents in bounded time.
  std::vector<uint8_t> back(buf.size());
  ASSERT_EQ(rig.read(0, 64, back.data()), 0);
  EXPECT_EQ(back, buf);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_FALSE(text(dir + "scanner.data", &data)) << "the nodes go with the detach";
  rig.stop();
}

// Waits until the scanner has scanned `n` EBs and the LEB left SCAN.
bool scanned(qor_scanner *sc, qor_device *d, uint16_t leb, uint64_t n) {
  for (int i = 0; i < 1000; i++) {
    const uint32_t proc = __atomic_load_n(&d->log.lebs.lebs[leb].proc_state, __ATOMIC_ACQUIRE);
    if (qor_scan_counter(&sc->stats.ebs_scanned) >= n && proc != QOR_LEB_PROC_SCAN &&
        proc != QOR_LEB_PROC_PENDING_NORMAL_SCAN && qor_scanner_active_eb(sc->gc) == QOR_LEB_NONE)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct soft_ecc {
  int saved = force_soft_ecc;
  soft_ecc() { force_soft_ecc = 1; }
  ~soft_ecc() { force_soft_ecc = saved; }
};

TEST(ScanModel, CorrectionsOnOneDieWearItOutAndABurstOnAnotherGroomsTheEb) {
  soft_ecc host_decodes;
  rux_test::temp_root root{"scan-model-dies"};
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  ASSERT_NE(pl, nullptr);
  // The default card: one plane, 24 data pads and the parity pad; a die is bank x 25 + pad.
  ASSERT_EQ(pl->geom.planes, 1u);
  ASSERT_EQ(pl->nand.total_pads, 25u);
  const uint32_t worn_die = 3, burst_die = 5;  // bank 0
  pl->die_error_limit = 1000;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.log();
  qor_device *d = attached_device();
  ASSERT_NE(d, nullptr);
  // Enough data to close the oldest LEB (only a closed LEB may be groomed).
  std::vector<uint8_t> buf(64 * crash::kSectorBytes, 0xA5);
  const uint64_t eb_sectors = uint64_t(d->log.lebs.layout.units_per_eb) * 2;
  uint64_t lba = 0;
  for (; lba < eb_sectors && d->log.lebs.lebs[d->log.lebs.head].func_state != QOR_LEB_FUNC_CLOSED; lba += 64)
    ASSERT_EQ(rig.write(lba, 64, buf.data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  auto *gc = static_cast<qor_gc *>(d->log.agents.ctx);
  ASSERT_NE(gc, nullptr);
  qor_scanner *sc = qor_scanner_of(gc);
  ASSERT_NE(sc, nullptr);
  const infotest::info_dir nodes{std::string("norwyn.qor.") + d->name + "." + d->log.name + ".scanner."};
  const uint16_t leb = d->log.lebs.head;
  ASSERT_EQ(d->log.lebs.lebs[leb].func_state, uint32_t(QOR_LEB_FUNC_CLOSED)) << lba << " sectors written";

  // One bit in every chunk the worn die reads: 52 a page, past the limit within one pass.
  const int worn = rig.card().faults().add("nand_read " + std::to_string(worn_die) + " 1+ corrupt 1", &err);
  ASSERT_NE(worn, 0) << err;
  ASSERT_EQ(d->log.agents.request_scan(d->log.agents.ctx, leb), 0) << rig.log();
  ASSERT_TRUE(scanned(sc, d, leb, 1)) << rig.log();
  rig.card().faults().remove(worn);
  const std::vector<uint64_t> st = numbers(nodes.text("stats"));
  ASSERT_GE(st.size(), 3 + 2 * 50u);
  for (uint32_t die = 0; die < 50; die++) {
    const uint64_t bits = st[3 + 2 * die], errors = st[4 + 2 * die];
    if (die == worn_die) {
      EXPECT_GE(errors, 1000u) << "every corrected bit reached the scanner";
    } else {
      EXPECT_EQ(errors, 0u) << "die " << die;
    }
    EXPECT_GT(bits, 0u) << "every pad of the row is examined; die " << die;
  }
  EXPECT_EQ(st[1], st[4 + 2 * worn_die]) << "the totals are the die's";
  EXPECT_EQ(qor_scan_counter(&sc->stats.dies_worn), 1u);
  for (uint32_t eb = 0; eb < d->log.lebs.eb_span; eb++) {
    const qor_eb_row &r = d->log.lebs.rows[eb];
    EXPECT_GE(r.chip_state[worn_die], QOR_SCAN_CHIP_DEGRADED) << "EB " << eb;
    EXPECT_NE(r.failed_chips[0] & (1u << worn_die), 0u) << "EB " << eb;
  }
  // Its marks made the pad suspect: the sweep read bank 0 of the written EBs and found no failed header pad.
  EXPECT_EQ(qor_scan_counter(&sc->stats.sweeps), 1u);
  EXPECT_EQ(sc->suspect[0], int(worn_die));
  EXPECT_EQ(qor_scan_counter(&sc->stats.header_pads), 0u);
  EXPECT_EQ(qor_scan_counter(&sc->stats.grooms_errors), 0u) << "steady corrections on one die do not groom";
  EXPECT_EQ(d->log.lebs.lebs[leb].proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  EXPECT_NE(rig.log().find("reached the die error limit"), std::string::npos) << rig.log();

  // Two bits a chunk in one read of the other die (its 5th): a burst. The scanner marks the die
  // degraded in this EB and asks for an urgent groom; the groomer is stopped first, so the
  // request stays queued and the EB's row as the scan left it.
  qor_groomer_stop(gc, 0);
  const int burst = rig.card().faults().add("nand_read " + std::to_string(burst_die) + " 5 corrupt 2", &err);
  ASSERT_NE(burst, 0) << err;
  ASSERT_EQ(d->log.agents.request_scan(d->log.agents.ctx, leb), 0) << rig.log();
  ASSERT_TRUE(scanned(sc, d, leb, 2)) << rig.log();
  rig.card().faults().remove(burst);
  EXPECT_EQ(qor_scan_counter(&sc->stats.grooms_errors), 1u);
  EXPECT_EQ(d->log.lebs.lebs[leb].proc_state, uint32_t(QOR_LEB_PROC_PENDING_URGENT_GROOM));
  EXPECT_GE(d->log.lebs.rows[leb].chip_state[burst_die], QOR_SCAN_CHIP_DEGRADED);
  EXPECT_NE(d->log.lebs.rows[leb].failed_chips[0] & (1u << burst_die), 0u);
  for (uint32_t eb = 0; eb < d->log.lebs.eb_span; eb++)
    if (eb != leb) {
      EXPECT_LT(d->log.lebs.rows[eb].chip_state[burst_die], QOR_SCAN_CHIP_DEGRADED) << "EB " << eb;
    }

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
