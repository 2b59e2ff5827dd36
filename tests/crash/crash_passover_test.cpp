// A page a power cut left unreadable at the end of the log stays passed
// over through later power cuts: the first attach takes it as the end of
// the log and writes newer data in fresh EBs, so on the next rescan the
// page sits in the middle of the log, where only the note that attach
// wrote tells it from a page that went bad after it was written.
//
// Each case records sequential flushed writes, cuts the power inside one
// page's program (the page torn),
// attaches, writes and flushes more, cuts the power again, and attaches a
// fresh driver over both journals: it must attach, pass over the page by
// its note, and read every sector as the first recovery did. The second
// case grooms the EB holding the note first, so the rescan finds the
// note's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/nand/nand_array.h"
#include "crash_campaign.h"
#include "crash_driver.h"
#include "crash_sector.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/leb/qor_leb.h"
#include "temp_root.h"

namespace crash {
namespace {

constexpr uint32_t kRun = 17;
constexpr uint32_t kWrites = 160, kCount = 16;  // LBAs [0, 2560), generation 1
constexpr uint64_t kLater = 9000;               // the write between the cuts, generation 3

void fill(std::vector<uint8_t> *buf, uint64_t lba, uint32_t count, uint64_t gen) {
  buf->resize(size_t(count) * kSectorBytes);
  for (uint32_t s = 0; s < count; s++) fill_sector(buf->data() + size_t(s) * kSectorBytes, kRun, lba + s, gen);
}

// The card after the format, an attach and kWrites flushed writes; the
// journal range of the writes in [*first, *last).
bool record_writes(run_record *r, size_t *first, size_t *last) {
  driver_rig rig;
  std::string err;
  EXPECT_TRUE(rig.start(r->dir, &err)) << err;
  EXPECT_EQ(rig.format(), 0) << rig.log();
  EXPECT_EQ(rig.attach(), 0) << rig.attach_log();
  *first = rig.journal_size();
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < kWrites; i++) {
    fill(&buf, uint64_t(i) * kCount, kCount, 1);
    EXPECT_EQ(rig.write(uint64_t(i) * kCount, kCount, buf.data()), 0);
    EXPECT_EQ(rig.flush(), 0);
  }
  *last = rig.journal_size();
  r->geometry = rig.array().geometry();
  r->journal = rig.array().journal();
  rig.stop();
  return !::testing::Test::HasFailure();
}

// Cut points inside one page's program: the program of a page after one
// of another page, torn (a cut between the chips of one page leaves every
// chip's part readable on this card, so only a tear leaves the page
// unreadable).
struct cut {
  size_t prefix;  // records replayed, the last of them torn
};
std::vector<cut> pick_cuts(const cardsim::NandJournal &j, size_t first, size_t last, uint32_t pads) {
  std::vector<cut> cuts;
  for (size_t p = first + 1; p + 1 < last && cuts.size() < 3; p += 7) {
    const auto &a = j[p - 1], &b = j[p];
    if (a.kind == cardsim::NandJournalRecord::program && b.kind == cardsim::NandJournalRecord::program &&
        (a.block != b.block || a.page != b.page)) {
      // A row's last program is its parity pad's: the cut tears the last
      // data pad's program before it, so the page reads uncorrectable.
      const auto &d = j[p - 2];
      const bool parity_last = a.pad + 1 == pads && p - 1 > first && d.kind == cardsim::NandJournalRecord::program &&
                               d.block == a.block && d.page == a.page && d.bank == a.bank;
      cuts.push_back({parity_last ? p - 1 : p});
    }
  }
  return cuts;
}

// The first `prefix` records of `j`, the last one torn as the crash
// program tears it by default (half its raw page kept).
cardsim::NandJournal cut_journal(const run_record &r, const cut &c) {
  cardsim::NandJournal out(r.journal.begin(), r.journal.begin() + ptrdiff_t(c.prefix));
  if (!out.empty()) {
    out.back().torn = true;
    out.back().data.resize(std::min<size_t>(out.back().data.size(), r.geometry.raw_page() / 2));
  }
  return out;
}

// The EB the log passed a page of, from the attach's message; 65535 none.
uint16_t passed_eb(const std::string &log) {
  const std::string key = "of tail EB ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return QOR_LEB_NONE;
  return uint16_t(std::stoul(log.substr(at + key.size())));
}

// Waits until EB `eb` was reclaimed (erased, or opened again).
bool wait_reclaimed(qor_device *d, uint16_t eb, uint64_t sequence) {
  for (int i = 0; i < 3000; i++) {
    const qor_leb_record &rec = d->log.lebs.lebs[eb];
    if (__atomic_load_n(&rec.func_state, __ATOMIC_ACQUIRE) == QOR_LEB_FUNC_ERASED ||
        __atomic_load_n(&rec.sequence, __ATOMIC_ACQUIRE) != sequence)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<uint8_t> read_all(driver_rig &rig) {
  std::vector<uint8_t> all(size_t(kWrites) * kCount * kSectorBytes);
  for (uint32_t i = 0; i < kWrites; i++)
    EXPECT_EQ(rig.read(uint64_t(i) * kCount, kCount, all.data() + size_t(i) * kCount * kSectorBytes), 0);
  return all;
}

TEST(CrashPassOver, APagePassedOverAtOneAttachStaysPassedOverAfterLaterPowerCuts) {
  rux_test::temp_root root("crash-passover");
  run_record r;
  r.dir = root.path("/card");
  r.run = kRun;
  size_t first = 0, last = 0;
  ASSERT_TRUE(record_writes(&r, &first, &last));
  const std::vector<cut> cuts = pick_cuts(r.journal, first, last, r.geometry.pads);
  ASSERT_FALSE(cuts.empty()) << "no program in the writes' journal";
  size_t cases = 0, groomed = 0;
  for (const cut &c : cuts) {
    std::string what = "cut at " + std::to_string(c.prefix) + " (torn)";
    run_record r1 = r;
    r1.journal = cut_journal(r, c);
    crash_point all;
    all.prefix = r1.journal.size();
    std::string err;
    ASSERT_TRUE(rebuild_media(r1, all, root.path("/cut"), &err)) << what << ": " << err;
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/cut"), &err)) << what << ": " << err;
    ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
    const uint16_t eb = passed_eb(rig.attach_log());
    if (eb == QOR_LEB_NONE) continue;  // the cut left every page readable
    cases++;
    const bool groom = cases == 2;
    if (groom) what += ", note's EB groomed";
    EXPECT_NE(rig.attach_log().find("as passed over"), std::string::npos) << what << "\n" << rig.attach_log();
    const std::vector<uint8_t> before = read_all(rig);
    std::vector<uint8_t> buf;
    fill(&buf, kLater, 8, 3);
    ASSERT_EQ(rig.write(kLater, 8, buf.data()), 0) << what;
    ASSERT_EQ(rig.flush(), 0) << what;
    qor_device *d = rig.device();
    ASSERT_NE(d, nullptr);
    const uint64_t note = d->log.lebs.lebs[eb].pass_note_pos;
    ASSERT_NE(note, 0u) << what << ": no note recorded for EB " << eb;
    if (groom) {
      // The note's EB reclaimed: the groomer carries the note out of it.
      const uint16_t holder = qor_log_media_pos_eb(note);
      const uint64_t sequence = d->log.lebs.lebs[holder].sequence;
      ASSERT_TRUE(d->log.agents.request_groom) << what;
      ASSERT_EQ(d->log.agents.request_groom(d->log.agents.ctx, holder), 0) << what;
      ASSERT_TRUE(wait_reclaimed(d, holder, sequence))
          << what << ": EB " << holder << " holding the note was not groomed\n"
          << rig.log().substr(rig.log().size() > 3000 ? rig.log().size() - 3000 : 0);
      EXPECT_NE(qor_log_media_pos_eb(d->log.lebs.lebs[eb].pass_note_pos), holder) << what << ": the note stayed";
      groomed++;
    }
    // The second power cut: the card as both journals leave it.
    run_record r2 = r1;
    const cardsim::NandJournal more = rig.array().journal();
    r2.journal.insert(r2.journal.end(), more.begin(), more.end());
    rig.stop();
    all.prefix = r2.journal.size();
    ASSERT_TRUE(rebuild_media(r2, all, root.path("/cut2"), &err)) << what << ": " << err;
    driver_rig again;
    ASSERT_TRUE(again.start(root.path("/cut2"), &err)) << what << ": " << err;
    ASSERT_EQ(again.attach(), 0) << what << ", second cut\n" << again.attach_log();
    EXPECT_NE(again.attach_log().find("named by a pass-over note"), std::string::npos)
        << what << ", second cut\n" << again.attach_log();
    EXPECT_TRUE(read_all(again) == before) << what << ": the second recovery reads other data than the first";
    ASSERT_EQ(again.read(kLater, 8, buf.data()), 0);
    for (uint32_t s = 0; s < 8; s++) {
      const sector_view v = classify(buf.data() + size_t(s) * kSectorBytes, kRun);
      EXPECT_TRUE(v.kind == sector_view::valid && v.lba == kLater + s && v.gen == 3)
          << what << ", second cut: LBA " << kLater + s << " reads " << describe(v);
    }
  }
  EXPECT_GE(cases, 2u) << "too few cuts left an unreadable page";
  EXPECT_EQ(groomed, 1u) << "the second case grooms the note's EB";
  std::printf("crash-passover: %zu cuts, %zu left an unreadable page, %zu with the note's EB groomed\n", cuts.size(),
              cases, groomed);
}

}  // namespace
}  // namespace crash
