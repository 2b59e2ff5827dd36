// The card's NV data in the openers the log writes, over the model card
// (the whole driver in process): every log opener carries the record, the
// monitor's refresh between openers reaches them, and the next start (after
// a clean detach, or after a power cut) finds the newest log opener's
// record instead of the format's. The sensor readings call the sleeping
// check: a refresh under the issue lock would be counted as a violation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cardsim/nand/nand_array.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/atomic_check.h"
#include "temp_root.h"

namespace {

// ---- the opener and the NV record as they lie on the media ----

constexpr uint32_t kOpenerBytes = 16584;
constexpr uint32_t kOpenerKind = 0x84;         // byte 0
constexpr uint32_t kOpenerEbBase = 0xFFFE0000u;  // low 32 bits of the EB's address, byte 4
constexpr uint32_t kRecordAt = 200;            // the NV record inside the opener
constexpr uint32_t kRecordVersion = 0xC0FFEE06u;
constexpr uint32_t kRecordTailAt = 0x3E98;     // tail word, relative to the record
constexpr uint32_t kRecordFpgaAt = 126;        // last FPGA temperature (i8)
constexpr uint32_t kRecordBoardAt = 127;       // last board temperature (i8)

template <typename T>
T get(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct media_opener {
  uint64_t sequence = 0;       // the opener's (byte 176)
  bool has_record = false;     // a record of the current version, tail intact
  uint64_t record_sequence = 0;
  int fpga = 0, board = 0;
};

// Every usable EB's opener, by EB (EBs without one left out).
std::map<uint32_t, media_opener> read_openers(brellan_pipeline *pl) {
  std::map<uint32_t, media_opener> out;
  const uint32_t at = pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : pl->reqs.geo.ecc_chunk_bytes;
  std::vector<uint8_t> buf(kOpenerBytes);
  for (uint32_t eb = 1; eb < pl->reqs.geo.eb_count; eb++) {
    if (qor_device_eb_usable(pl, uint16_t(eb)) != 1) continue;
    if (qor_device_read_eb(pl, uint16_t(eb), at, buf.data(), kOpenerBytes) != 0) continue;
    const uint8_t *o = buf.data();
    if (o[0] != kOpenerKind || get<uint32_t>(o + 4) != kOpenerEbBase + eb) continue;
    media_opener m;
    m.sequence = get<uint64_t>(o + 176);
    const uint8_t *r = o + kRecordAt;
    m.has_record = get<uint32_t>(r) == kRecordVersion && get<uint32_t>(r + kRecordTailAt) == kRecordVersion;
    m.record_sequence = get<uint64_t>(r + 4);
    m.fpga = int8_t(r[kRecordFpgaAt]);
    m.board = int8_t(r[kRecordBoardAt]);
    out[eb] = m;
  }
  return out;
}

// ---- the device's record ----

norwyn_nand_device *dev_of(crash::driver_rig &rig) { return static_cast<norwyn_nand_device *>(rig.nand_device()); }

struct live_record {
  uint64_t sequence;
  int fpga, board;
};

live_record live(crash::driver_rig &rig) {
  norwyn_nand_device *dev = dev_of(rig);
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  const qor_nv_data *r = qor_nv_record(static_cast<qor_nv_state *>(dev->nv_data));
  const live_record l{r->sequence, r->last_fpga_temp, r->last_board_temp};
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return l;
}

// Sensor readings that may sleep, as the board's do; each test's readings
// differ so that the openers show which refresh they carry.
std::atomic<int> g_fpga{0}, g_board{0};
int sleepy_fpga(norwyn_nand_device *) {
  norwyn_might_sleep();
  return g_fpga.load();
}
int sleepy_board(norwyn_nand_device *) {
  norwyn_might_sleep();
  return g_board.load();
}
void use_sleepy_sensors(crash::driver_rig &rig, int temp) {
  g_fpga = temp;
  g_board = temp - 5;
  auto *s = static_cast<qor_nv_state *>(dev_of(rig)->nv_data);
  s->fpga_temp = sleepy_fpga;
  s->board_temp = sleepy_board;
}

std::atomic<uint64_t> g_violations{0};
std::string g_first_violation;
void on_violation(const char *what, const char *context) {
  if (g_violations.fetch_add(1) == 0) g_first_violation = std::string(what) + " in " + context;
}

struct violation_counter {
  platform_atomic_violation_fn saved;
  violation_counter() : saved(platform_set_atomic_violation_handler(on_violation)) { g_violations = 0; }
  ~violation_counter() { platform_set_atomic_violation_handler(saved); }
};

// Writes about `ebs` EBs of data from `lba` on, with the monitor's refresh
// after each EB (the test's sensors read `temp` and `temp - 5`).
void write_ebs(crash::driver_rig &rig, uint64_t lba, uint32_t ebs, int temp) {
  brellan_pipeline *pl = rig.pipeline();
  const uint64_t eb_sectors = uint64_t(pl->reqs.geo.pages_per_eb) * pl->reqs.geo.page_bytes / crash::kSectorBytes;
  std::vector<uint8_t> buf(64 * crash::kSectorBytes);
  for (uint32_t e = 0; e < ebs; e++) {
    for (uint64_t done = 0; done < eb_sectors; done += 64) {
      std::memset(buf.data(), int((lba + done) & 0xFF), buf.size());
      ASSERT_EQ(rig.write((lba + e * eb_sectors + done) % (rig.sectors() - 64), 64, buf.data()), 0);
    }
    g_fpga = temp + int(e);
    g_board = temp - 5;
    qor_nv_data_service(dev_of(rig));
  }
}

// The openers the log wrote after the format (EBs that held none right
// after it), checked: each carries a record, and the record sequence rises
// with the opener sequence. Answers the newest one.
media_opener check_log_openers(const std::map<uint32_t, media_opener> &all,
                               const std::map<uint32_t, media_opener> &format, uint64_t format_top, size_t *count) {
  std::map<uint64_t, media_opener> by_sequence;
  for (const auto &[eb, m] : all) {
    if (format.count(eb) && format.at(eb).sequence == m.sequence) continue;
    EXPECT_TRUE(m.has_record) << "the log's opener in EB " << eb << " carries no NV data";
    by_sequence[m.sequence] = m;
  }
  *count = by_sequence.size();
  uint64_t last = format_top;
  for (const auto &[seq, m] : by_sequence) {
    EXPECT_GT(m.record_sequence, last) << "opener sequence " << seq;
    last = m.record_sequence;
  }
  return by_sequence.empty() ? media_opener{} : by_sequence.rbegin()->second;
}

struct stop_case {
  const char *name;
  bool power_cut;  // else a clean detach and restart
};

class LogOpenersNv : public ::testing::TestWithParam<stop_case> {};

TEST_P(LogOpenersNv, TheNextStartFindsTheNewestLogOpenersRecord) {
  const stop_case c = GetParam();
  violation_counter violations;
  rux_test::temp_root root(std::string("log-nv-") + c.name);
  const std::string card = root.path("/card");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(card, &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  use_sleepy_sensors(rig, 41);
  const std::map<uint32_t, media_opener> format = read_openers(rig.pipeline());
  ASSERT_FALSE(format.empty());
  uint64_t format_top = 0;
  for (const auto &[eb, m] : format) {
    ASSERT_TRUE(m.has_record) << "the format's opener in EB " << eb;
    format_top = std::max(format_top, m.record_sequence);
  }

  qor_nv_format_info formatted;
  ASSERT_EQ(qor_nv_data_get_format_info(dev_of(rig), &formatted), 0);

  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_NO_FATAL_FAILURE(write_ebs(rig, 0, 4, 41));
  ASSERT_EQ(rig.flush(), 0);
  std::string dir = card;
  if (c.power_cut) {
    // The media as a cut leaves it right after the last write: nothing of
    // the detach reaches it.
    const cardsim::NandJournal journal = rig.array().journal();
    const cardsim::NandGeometry geometry = rig.array().geometry();
    rig.stop();
    dir = root.path("/cut");
    ASSERT_TRUE(crash::copy_card_files(card, dir));
    ASSERT_TRUE(cardsim::NandArray::replay(journal, journal.size(), geometry, dir, &err) != nullptr) << err;
  } else {
    ASSERT_EQ(rig.detach(), 0) << rig.log();
    rig.stop();
  }

  ASSERT_TRUE(rig.start(dir, &err)) << err;
  size_t log_openers = 0;
  const media_opener newest = check_log_openers(read_openers(rig.pipeline()), format, format_top, &log_openers);
  EXPECT_GE(log_openers, 3u) << "the writes opened too few EBs";
  // The start's scan took the newest record and moved its sequence on.
  const live_record found = live(rig);
  EXPECT_EQ(found.sequence, newest.record_sequence + 1) << "the NV data found is not the newest opener's";
  EXPECT_GT(found.sequence, format_top + 1) << "the NV data found is the format's";
  EXPECT_GE(newest.fpga, 41) << "no refresh reached the log's openers";
  EXPECT_EQ(found.fpga, newest.fpga);
  EXPECT_EQ(found.board, 36);
  // The log's openers describe the same format: the stored record is kept.
  qor_nv_format_info stored;
  ASSERT_EQ(qor_nv_data_get_format_info(dev_of(rig), &stored), 0);
  EXPECT_EQ(stored.version, formatted.version);
  EXPECT_EQ(stored.sectors, formatted.sectors);
  EXPECT_EQ(stored.sector_size, formatted.sector_size);
  EXPECT_EQ(0, std::memcmp(stored.uuid, formatted.uuid, sizeof stored.uuid));
  EXPECT_EQ(stored.format_bit0, formatted.format_bit0);

  // The log goes on from there (through the rescan after the cut); its
  // openers continue the record found.
  use_sleepy_sensors(rig, 50);
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_NO_FATAL_FAILURE(write_ebs(rig, 1 << 14, 2, 50));
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  const media_opener later = check_log_openers(read_openers(rig.pipeline()), format, format_top, &log_openers);
  EXPECT_GE(later.record_sequence, found.sequence);
  rig.stop();
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  EXPECT_EQ(live(rig).sequence, later.record_sequence + 1);
  EXPECT_EQ(live(rig).fpga, later.fpga);
  rig.stop();
  EXPECT_EQ(g_violations.load(), 0u) << "a sleeping call in atomic context: " << g_first_violation;
}

INSTANTIATE_TEST_SUITE_P(Stops, LogOpenersNv,
                         ::testing::Values(stop_case{"clean", false}, stop_case{"power_cut", true}),
                         [](const ::testing::TestParamInfo<stop_case> &i) { return std::string(i.param.name); });

}  // namespace
