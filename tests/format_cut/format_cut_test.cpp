// A power cut at sampled operations of a format, the tests of a scrubbed
// EB among them: attach refused until a new format, and the new format
// recovers the erase counts. The scrubbed EB is one far from the log, or
// the first EB the format erases after its log EB (no free EB for its
// further note exists yet when its program test comes).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cardsim/nand/nand_array.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/core/device/qor_device_internal.h"
#include "temp_root.h"

namespace {

std::vector<uint32_t> erase_counts(brellan_pipeline *pl) {
  std::vector<uint32_t> out(pl->eb_info_count);
  for (uint32_t eb = 0; eb < pl->eb_info_count; eb++)
    out[eb] = pl->eb_info[uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT];
  return out;
}

std::vector<bool> usable_ebs(brellan_pipeline *pl) {
  std::vector<bool> out(pl->eb_info_count);
  for (uint32_t eb = 1; eb < pl->eb_info_count; eb++)
    out[eb] = pl->lebmap && brellan_lebmap_get_eb_status(pl->lebmap, uint16_t(eb)) == 0;
  return out;
}

// EBs that hold an opener of the log on the media.
std::vector<bool> opener_ebs(brellan_pipeline *pl) {
  std::vector<bool> out(pl->reqs.geo.eb_count);
  const uint32_t at = pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : pl->reqs.geo.ecc_chunk_bytes;
  std::vector<uint8_t> o(16);
  for (uint32_t eb = 1; eb < out.size(); eb++) {
    if (qor_device_eb_usable(pl, uint16_t(eb)) != 1) continue;
    if (qor_device_read_eb(pl, uint16_t(eb), at, o.data(), uint32_t(o.size())) != 0) continue;
    uint32_t ebo;
    std::memcpy(&ebo, o.data() + 4, 4);
    out[eb] = o[0] == 0x84 && ebo == 0xFFFE0000u + eb;  // opcode, low word of the EB's address
  }
  return out;
}

// The recorded run: a formatted card, written and detached, formatted
// again; the journal positions around the second format and the erase
// counts the driver held before it.
struct recorded {
  cardsim::NandJournal journal;
  cardsim::NandGeometry geometry;
  size_t begin = 0, end = 0;
  std::vector<uint32_t> before;
  std::vector<bool> usable;
  uint16_t scrubbed = 0;
};

// The EB the second format scrubs: the first page of its bank 1 does not
// read on one chip (from the first read after the format's recovery of the
// previous log on, so the previous log reads well), so the format probes
// the bank, finds the chip in the blank test, tests the rest of the bank by
// programming it, and erases the EB again.
constexpr uint32_t kScrubBank = 1, kScrubPad = 7;

struct scrub_case {
  const char *name;
  // The first EB the format erases after its log EB (the lowest usable EB
  // but the log EB: the first one holding no opener of the previous log);
  // else kFarEb.
  bool first_after_log;
};
constexpr uint16_t kFarEb = 120;

std::string page_rule(const cardsim::NandGeometry &g, uint16_t eb, const std::string &occurrence) {
  return "nand_read " + std::to_string(g.chip(kScrubBank, kScrubPad)) + ":" + std::to_string(uint64_t(eb) * g.pages) +
         " " + occurrence + " corrupt 40";
}

void record(const rux_test::temp_root &root, const scrub_case &c, recorded *r) {
  const std::string dir = root.path("/card");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> buf(64 * crash::kSectorBytes, 0xA5);
  for (uint32_t w = 0; w < 200; w++) ASSERT_EQ(rig.write(uint64_t(w) * 64, 64, buf.data()), 0);
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  r->before = erase_counts(rig.pipeline());
  r->usable = usable_ebs(rig.pipeline());
  r->scrubbed = kFarEb;
  if (c.first_after_log) {
    const std::vector<bool> held = opener_ebs(rig.pipeline());
    uint32_t log_eb = 0;
    for (uint32_t eb = 2; eb < held.size() && log_eb == 0; eb++)
      if (r->usable[eb] && !held[eb]) log_eb = eb;
    ASSERT_NE(log_eb, 0u);
    for (uint32_t eb = 2; eb < held.size() && r->scrubbed == kFarEb; eb++)
      if (r->usable[eb] && eb != log_eb) r->scrubbed = uint16_t(eb);
  }
  cardsim::NandJournal journal = rig.array().journal();
  const cardsim::NandGeometry g = rig.array().geometry();
  rig.stop();

  // How often the format's recovery reads the page: counted on a copy,
  // whose format is stopped at its first erase.
  const std::string dry = root.path("/dry");
  std::error_code ec;
  std::filesystem::remove_all(dry, ec);
  std::filesystem::copy(dir, dry, std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(rig.start(dry, &err)) << err;
  const int count = rig.card().faults().add(page_rule(g, r->scrubbed, "1000000000+"), &err);
  ASSERT_GT(count, 0) << err;
  ASSERT_GT(rig.card().faults().add("nand_erase any 1+ fail", &err), 0) << err;
  ASSERT_NE(rig.format(), 0) << "the copy's format was not stopped";
  const uint64_t recovery_reads = rig.card().faults().seen(count);
  rig.card().faults().clear();
  rig.stop();
  std::filesystem::remove_all(dry, ec);

  // The second format, its journal after the first run's.
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  r->begin = journal.size();
  ASSERT_GT(rig.card().faults().add(page_rule(g, r->scrubbed, std::to_string(recovery_reads + 1) + "+"), &err), 0)
      << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  rig.card().faults().clear();
  ASSERT_EQ(brellan_lebmap_get_eb_record(rig.pipeline()->lebmap, r->scrubbed)[33 + kScrubBank] & (1u << kScrubPad),
            0u)
      << "the scrub did not retire the chip\n" << rig.log();
  // Erased twice (the program test's erase too), and counted so.
  EXPECT_EQ(erase_counts(rig.pipeline())[r->scrubbed], r->before[r->scrubbed] + 2) << rig.log();
  const cardsim::NandJournal second = rig.array().journal();
  journal.insert(journal.end(), second.begin(), second.end());
  r->end = journal.size();
  r->geometry = g;
  r->journal = std::move(journal);
  rig.stop();
}

class FormatCut : public ::testing::TestWithParam<scrub_case> {};

TEST_P(FormatCut, ACutFormatRefusesAttachAndTheNextFormatRecoversTheCounts) {
  const scrub_case c = GetParam();
  rux_test::temp_root root(std::string("format-cut-") + c.name);
  recorded r;
  ASSERT_NO_FATAL_FAILURE(record(root, c, &r));
  const uint16_t kScrubbed = r.scrubbed;
  if (c.first_after_log) {
    // No EB but the log EB was erased before the scrubbed one.
    std::vector<bool> erased(r.before.size());
    size_t first = r.end;
    for (size_t i = r.begin; i < r.end && first == r.end; i++) {
      const auto &j = r.journal[i];
      if (j.kind != cardsim::NandJournalRecord::erase || j.block < 2) continue;
      if (j.block == kScrubbed) first = i;
      else erased[j.block] = true;
    }
    ASSERT_LT(first, r.end);
    EXPECT_EQ(std::count(erased.begin(), erased.end(), true), 1) << "EB " << kScrubbed << " is not the first after the log EB";
  }
  ASSERT_GT(r.end, r.begin + 16);
  // Sampled cut points: early (around the LEB map and the new log EB),
  // then spread over the erases.
  std::vector<size_t> points;
  for (size_t d : {1, 2, 3, 5, 8, 13, 21}) points.push_back(r.begin + d);
  for (int i = 1; i < 8; i++) points.push_back(r.begin + (r.end - r.begin) * i / 8);
  points.push_back(r.end - 1);
  // In the scrub of one EB: its first erase, its test program (start,
  // middle, end) and the erase after it.
  std::vector<size_t> scrub;
  for (size_t i = r.begin; i < r.end; i++)
    if (r.journal[i].block == kScrubbed) scrub.push_back(i);
  ASSERT_GT(scrub.size(), 8u) << "the format did not scrub EB " << kScrubbed;
  for (size_t k : {size_t(0), size_t(1), scrub.size() / 2, scrub.size() - 2, scrub.size() - 1})
    points.push_back(scrub[k] + 1);
  // The program test is preceded by the EB's note with the count of its
  // second erase, in a log EB of its own (the EB's first note is already
  // on the media): from the start of that write to the second erase (its
  // record on the EB's first chip) the EB is counted one erase ahead.
  size_t first_program = r.end, second_erase = r.end;
  uint32_t erases_seen = 0;
  for (size_t i : scrub) {
    const auto &j = r.journal[i];
    if (j.kind == cardsim::NandJournalRecord::program && first_program == r.end) first_program = i;
    if (j.kind == cardsim::NandJournalRecord::erase && j.bank == 0 && j.pad == 0 && ++erases_seen == 2)
      second_erase = i;
  }
  ASSERT_LT(first_program, second_erase);
  size_t note_begin = first_program;
  while (note_begin > r.begin && r.journal[note_begin - 1].kind == cardsim::NandJournalRecord::program &&
         r.journal[note_begin - 1].block != kScrubbed)
    note_begin--;
  EXPECT_LT(note_begin, first_program) << "no note written before the program test";
  // Cuts inside that window (the note on the media, the test not begun;
  // the test half done), and the whole format.
  points.push_back(first_program);
  points.push_back(note_begin + 1);
  points.push_back(r.end);
  for (size_t p : points) {
    SCOPED_TRACE("cut after journal record " + std::to_string(p) + " (format " + std::to_string(r.begin) + ".." +
                 std::to_string(r.end) + ")");
    // The erases the cut format did, per EB (one record per chip: counted
    // on the first chip of the EB's stripe seen in the journal).
    std::vector<uint32_t> cut_erases(r.before.size(), 0);
    for (size_t i = r.begin; i < p; i++) {
      const auto &j = r.journal[i];
      if (j.kind == cardsim::NandJournalRecord::erase && j.bank == 0 && j.pad == 0 && j.block < cut_erases.size())
        cut_erases[j.block]++;
    }
    const std::string scratch = root.path("/cut");
    ASSERT_TRUE(crash::copy_card_files(root.path("/card"), scratch));
    std::string err;
    ASSERT_TRUE(cardsim::NandArray::replay(r.journal, p, r.geometry, scratch, &err) != nullptr) << err;
    crash::driver_rig rig;
    ASSERT_TRUE(rig.start(scratch, &err)) << err;
    // Before the format touched an EB of the log (only the LEB map's EBs,
    // one copy of the map still whole) the old log may still attach, and
    // must then detach cleanly; once it touched the log, attach is refused.
    // The new log is whole once the format's last operation on a log EB is
    // on the media (only the LEB map's copies follow): it may attach then.
    size_t last_log_op = r.begin;
    for (size_t i = r.begin; i < r.end; i++)
      if (r.journal[i].block >= 2) last_log_op = i;
    bool log_touched = false;
    for (size_t i = r.begin; i < p; i++) log_touched |= r.journal[i].block >= 2;
    if (p > last_log_op) log_touched = false;
    const int a = rig.attach();
    if (log_touched) { EXPECT_NE(a, 0) << "a card whose format was cut attaches\n" << rig.attach_log(); }
    if (a == 0) {
      ASSERT_EQ(rig.detach(), 0) << rig.log();
      // The clean detach erased nothing.
      for (size_t i = p; i < rig.journal_size(); i++)
        if (rig.array().journal()[i].kind == cardsim::NandJournalRecord::erase) FAIL() << "the detach erased";
    }
    ASSERT_EQ(rig.format(), 0) << rig.log();
    const std::vector<uint32_t> after = erase_counts(rig.pipeline());
    const std::vector<bool> usable = usable_ebs(rig.pipeline());
    uint32_t wrong = 0, over_counted = 0;
    std::string first;
    for (uint32_t eb = 2; eb < after.size(); eb++) {
      if (!r.usable[eb] || !usable[eb]) continue;
      // This format erased it once more. The cut format noted every EB
      // with the count it has once erased before erasing any: an EB it had
      // not erased yet is counted one too high (wear over-counted, never
      // lost); every other count is exact.
      const uint32_t want = r.before[eb] + cut_erases[eb] + 1;
      // The program test's erase is noted before it is made: a cut between
      // the note and the erase counts it one ahead, never behind.
      const bool noted_ahead = eb == kScrubbed && p > note_begin && p <= second_erase;
      if ((cut_erases[eb] == 0 || noted_ahead) && after[eb] == want + 1) {
        over_counted++;
        continue;
      }
      if (after[eb] != want) {
        if (wrong++ == 0)
          first = "EB " + std::to_string(eb) + ": " + std::to_string(after[eb]) + ", want " + std::to_string(want) +
                  " (before " + std::to_string(r.before[eb]) + ", cut erases " + std::to_string(cut_erases[eb]) + ")";
      }
    }
    EXPECT_EQ(wrong, 0u) << "EBs whose erase count was not recovered; first " << first;
    std::printf("cut at %zu: %u EBs not reached by the cut format counted one too high\n", p, over_counted);
    EXPECT_EQ(rig.attach(), 0) << rig.attach_log();
    rig.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Scrubs, FormatCut,
                         ::testing::Values(scrub_case{"far_from_the_log", false},
                                           scrub_case{"first_after_the_log_eb", true}),
                         [](const ::testing::TestParamInfo<scrub_case> &i) { return std::string(i.param.name); });

}  // namespace
