// One EB information table over the whole driver and a model card: the
// log's rows are the pipeline's table, so the erase counts the format
// recovered, the counts reclaim adds and the counts the rescan or the
// statistics load bring back at the next attach are the ones the control
// requests report. Each erase of the card's NAND adds exactly one to its
// EB's count, and a restart of the driver reports the same counts again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../crash/crash_driver.h"
#include "abi/control/control.h"
#include "cardsim/nand/nand_array.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/qor_log.h"
#include "temp_root.h"

namespace {

// The erase counts GET_LEB_ERASE_COUNT answers for channel 0.
std::vector<uint32_t> control_counts(crash::driver_rig &rig) {
  brellan_pipeline *pl = rig.pipeline();
  const uint32_t n = pl->geom.eb_count;
  std::vector<uint32_t> buf(sizeof(norwyn_ioctl_leb_erase_count_t) / 4 + n, 0);
  auto *h = reinterpret_cast<norwyn_ioctl_leb_erase_count_t *>(buf.data());
  h->channel = 0;
  h->count = n;
  EXPECT_EQ(norwyn_ioctl_get_leb_erase_count(buf.data(), static_cast<norwyn_nand_device *>(rig.nand_device()), pl), 0);
  EXPECT_EQ(h->eb_count, n);
  return std::vector<uint32_t>(buf.begin() + sizeof *h / 4, buf.end());
}

// Erases of each EB in the NAND journal (one per EB: bank 0, pad 0, plane 0).
void tally_erases(crash::driver_rig &rig, std::map<uint32_t, uint32_t> *erases) {
  brellan_pipeline *pl = rig.pipeline();
  const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1;
  for (const cardsim::NandJournalRecord &r : rig.array().journal()) {
    if (r.kind != cardsim::NandJournalRecord::erase || r.bank != 0 || r.pad != 0 || r.block % planes != 0) continue;
    const uint32_t b = r.block / planes;
    if (b >= pl->nand.block_base) (*erases)[b - pl->nand.block_base]++;
  }
  rig.array().clear_journal();
}

// Counts every reader must agree on: the control request's, the log's rows
// (the same table) and what the NAND did since the baseline.
void expect_counts(crash::driver_rig &rig, const std::vector<uint32_t> &base, std::map<uint32_t, uint32_t> &erases,
                   uint32_t first, uint32_t count, const char *when) {
  const std::vector<uint32_t> now = control_counts(rig);
  qor_device *d = rig.storage_device();
  for (uint32_t eb = first; eb < first + count; eb++) {
    if (d != nullptr) { EXPECT_EQ(now[eb], d->log.lebs.rows[eb].erase_count) << "EB " << eb << " " << when; }
    EXPECT_EQ(now[eb], base[eb] + erases[eb]) << "EB " << eb << " " << when;
  }
}

TEST(EbTableCard, EveryReaderSeesTheSameCountsAcrossReclaimAndRestart) {
  rux_test::temp_root root("eb-table-card");
  const std::string dir = root.dir() + "/card";
  crash::driver_rig rig;
  std::string why;
  ASSERT_TRUE(rig.start(dir, &why)) << why;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();

  brellan_pipeline *pl = rig.pipeline();
  qor_device *d = rig.storage_device();
  ASSERT_NE(d, nullptr);
  // The log works on the pipeline's table itself.
  EXPECT_EQ(reinterpret_cast<uint32_t *>(d->log.lebs.rows), pl->eb_info);
  const uint32_t first = d->log.lebs.first_eb, count = d->log.lebs.eb_count;
  ASSERT_GT(count, 0u);
  EXPECT_GE(first, 1u) << "EB 0 is never a log EB";
  for (uint32_t eb = first; eb < first + count; eb++)
    EXPECT_NE(d->log.lebs.rows[eb].erase_count, QOR_EB_ERASE_COUNT_UNKNOWN) << "EB " << eb << " after the format";

  // The baseline, taken while nothing runs on the log.
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  const std::vector<uint32_t> base = control_counts(rig);
  rig.array().clear_journal();
  std::map<uint32_t, uint32_t> erases;

  // Overwrite a small range until reclaim has erased EBs; the journal is
  // read and cleared only while the device is detached (the groomer may
  // erase at any time while it is attached).
  const uint32_t chunk = 96;  // sectors per write (below the largest append)
  std::vector<uint8_t> data(size_t(chunk) * 512);
  uint32_t total = 0;
  for (uint32_t round = 0; round < 64 && total < count; round++) {
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    const uint64_t span = rig.sectors() / 16;
    ASSERT_GT(span, chunk);
    for (uint64_t lba = 0; lba + chunk <= span; lba += chunk) {
      for (size_t i = 0; i < data.size(); i += 512) data[i] = uint8_t(round), data[i + 1] = uint8_t(lba >> 8);
      ASSERT_EQ(rig.write(lba, chunk, data.data()), 0);
    }
    ASSERT_EQ(rig.detach(), 0) << rig.log();
    tally_erases(rig, &erases);
    total = 0;
    for (const auto &e : erases) total += e.second;
  }
  ASSERT_GT(total, 0u) << "nothing was reclaimed";
  expect_counts(rig, base, erases, first, count, "after reclaim");

  // Attach again on the checkpoint: the same counts.
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  tally_erases(rig, &erases);
  expect_counts(rig, base, erases, first, count, "after detach and attach");

  // A restart of the whole driver over the same media: the EBs that hold
  // data bring their counts back from their openers, and every EB (the
  // erased ones too, which hold no opener) from the checkpoint's per-LEB
  // records.
  rig.stop();
  ASSERT_TRUE(rig.start(dir, &why)) << why;
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  tally_erases(rig, &erases);
  expect_counts(rig, base, erases, first, count, "after a restart");
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
}

}  // namespace
