// Rebuilding a NAND array at a crash point with the last operation torn:
// the array replay_torn makes from a whole journal equals an array on
// which that operation was really cut by a harsh power loss, for every
// prefix of a journal that mixes erases and programs.
#include <gtest/gtest.h>

#include <random>

#include "cardsim/nand/nand_array.h"

using cardsim::NandArray;
using cardsim::NandJournalRecord;
using cardsim::PageState;

namespace {

cardsim::NandGeometry Small() {
  cardsim::NandGeometry g;
  g.banks = 2, g.pads = 2, g.dies = 1, g.blocks = 3, g.pages = 4, g.page_bytes = 32, g.spare_bytes = 4;
  return g;
}

// Applies record `r` to `a`, torn or whole.
void Apply(NandArray &a, const NandJournalRecord &r, bool torn, size_t keep) {
  if (r.kind == NandJournalRecord::erase)
    torn ? a.erase_torn(r.bank, r.pad, r.block) : a.erase(r.bank, r.pad, r.block);
  else if (torn)
    a.program_torn(r.bank, r.pad, r.block, r.page, r.data.data(), r.data.size(), keep);
  else
    a.program(r.bank, r.pad, r.block, r.page, r.data.data(), r.data.size());
}

TEST(NandReplayTorn, EveryPrefixEqualsTheArrayCutThere) {
  const cardsim::NandGeometry g = Small();
  std::string err;
  auto live = NandArray::open("", g, nullptr, &err);
  ASSERT_TRUE(live) << err;
  std::mt19937 rng(7);
  // Erase everything, then programs and erases at random.
  for (uint32_t b = 0; b < g.banks; b++)
    for (uint32_t p = 0; p < g.pads; p++)
      for (uint32_t k = 0; k < g.blocks; k++) live->erase(b, p, k);
  std::vector<uint32_t> next(g.banks * g.pads * g.blocks, 0);
  for (int i = 0; i < 60; i++) {
    const uint32_t b = rng() % g.banks, p = rng() % g.pads, k = rng() % g.blocks;
    uint32_t &page = next[(b * g.pads + p) * g.blocks + k];
    if (page == g.pages || rng() % 8 == 0) {
      live->erase(b, p, k);
      page = 0;
      continue;
    }
    std::vector<uint8_t> data(g.raw_page() - rng() % 8);
    for (uint8_t &x : data) x = uint8_t(rng());
    live->program(b, p, k, page++, data.data(), data.size());
  }
  const cardsim::NandJournal journal = live->journal();
  ASSERT_GT(journal.size(), 40u);
  const size_t keep = 13;
  size_t programs = 0, erases = 0;
  for (size_t prefix = 1; prefix <= journal.size(); prefix++) {
    auto expect = NandArray::open("", g, nullptr, &err);
    ASSERT_TRUE(expect) << err;
    for (size_t i = 0; i + 1 < prefix; i++) Apply(*expect, journal[i], false, 0);
    const NandJournalRecord &last = journal[prefix - 1];
    Apply(*expect, last, true, keep);
    (last.kind == NandJournalRecord::erase ? erases : programs)++;
    auto got = NandArray::replay_torn(journal, prefix, keep, g, "", &err);
    ASSERT_TRUE(got) << err;
    std::string why;
    EXPECT_TRUE(got->same_contents(*expect, &why)) << "prefix " << prefix << ": " << why;
    if (last.kind == NandJournalRecord::program) {
      EXPECT_EQ(got->page_state(last.bank, last.pad, last.block, last.page), PageState::torn) << prefix;
      std::vector<uint8_t> page(g.raw_page());
      got->read(last.bank, last.pad, last.block, last.page, page.data(), 0, page.size());
      EXPECT_TRUE(std::equal(page.begin(), page.begin() + keep, last.data.begin())) << prefix;
      EXPECT_EQ(page[keep], 0xFF) << prefix;
    }
  }
  EXPECT_GT(programs, 10u);
  EXPECT_GT(erases, 3u);
  // Prefix 0 replays nothing; a prefix past the end tears the last record.
  auto none = NandArray::replay_torn(journal, 0, keep, g, "", &err);
  auto blank = NandArray::open("", g, nullptr, &err);
  std::string why;
  EXPECT_TRUE(none->same_contents(*blank, &why)) << why;
  auto past = NandArray::replay_torn(journal, journal.size() + 5, keep, g, "", &err);
  auto at_end = NandArray::replay_torn(journal, journal.size(), keep, g, "", &err);
  EXPECT_TRUE(past->same_contents(*at_end, &why)) << why;
}

}  // namespace
