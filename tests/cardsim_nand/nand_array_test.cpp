// The NAND array: media rules, the sparse card file, the operation journal
// and its replay after power loss.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "cardsim/nand/nand_array.h"
#include "nand_fixture.h"

using cardsim::NandArray;
using cardsim::NandCheck;
using cardsim::PageState;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/nand_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
};

cardsim::NandGeometry Small() {
  cardsim::NandGeometry g;
  g.banks = 2, g.pads = 3, g.dies = 2, g.blocks = 4, g.pages = 4, g.page_bytes = 32, g.spare_bytes = 4;
  return g;
}

// Every page of the array, as reads see it.
std::vector<uint8_t> Image(const NandArray &a) {
  const auto &g = a.geometry();
  std::vector<uint8_t> out, page(g.raw_page());
  for (uint32_t b = 0; b < g.all_banks(); b++)
    for (uint32_t p = 0; p < g.pads; p++)
      for (uint32_t k = 0; k < g.chip_blocks(); k++)
        for (uint32_t pg = 0; pg < g.pages; pg++) {
          a.read(b, p, k, pg, page.data(), 0, page.size());
          out.insert(out.end(), page.begin(), page.end());
          out.push_back(uint8_t(a.page_state(b, p, k, pg)));
        }
  return out;
}

TEST(NandArray, MediaRules) {
  std::string err;
  auto a = NandArray::open("", Small(), nullptr, &err);
  ASSERT_TRUE(a) << err;
  const uint8_t one[3] = {1, 2, 3}, two[3] = {9, 9, 9};
  uint8_t out[6];

  // A new array reads erased everywhere.
  ASSERT_TRUE(a->read(1, 2, 7, 3, out, 0, 6));
  for (uint8_t b : out) EXPECT_EQ(b, 0xFF);

  // Programmed once: the bytes, then 0xFF to the end of the raw page.
  EXPECT_EQ(a->program(0, 1, 5, 2, one, 3), cardsim::kStatusOk);
  a->read(0, 1, 5, 2, out, 0, 6);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(a->page_state(0, 1, 5, 2), PageState::programmed);

  // A second program before an erase fails and leaves the page alone.
  EXPECT_EQ(a->program(0, 1, 5, 2, two, 3), cardsim::kStatusFail);
  EXPECT_EQ(a->checker().errors(NandCheck::program_not_erased), 1u);
  a->read(0, 1, 5, 2, out, 0, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));

  // Neighbours are untouched; erase brings 0xFF back and allows a program.
  EXPECT_EQ(a->page_state(0, 1, 5, 1), PageState::erased);
  EXPECT_EQ(a->page_state(0, 0, 5, 2), PageState::erased);
  EXPECT_EQ(a->erase(0, 1, 5), cardsim::kStatusOk);
  a->read(0, 1, 5, 2, out, 0, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(a->program(0, 1, 5, 2, two, 3), cardsim::kStatusOk);

  // Outside the geometry: refused and counted.
  EXPECT_EQ(a->erase(2, 0, 0), cardsim::kStatusFail);
  EXPECT_EQ(a->program(0, 3, 0, 0, one, 3), cardsim::kStatusFail);
  EXPECT_EQ(a->program(0, 0, 8, 0, one, 3), cardsim::kStatusFail);
  std::vector<uint8_t> wide(37, 0);
  EXPECT_EQ(a->program(0, 0, 0, 0, wide.data(), wide.size()), cardsim::kStatusFail);
  EXPECT_EQ(a->checker().errors(NandCheck::address_bad), 3u);
  EXPECT_EQ(a->checker().errors(NandCheck::row_overflow), 1u);
}

TEST(NandArray, SparseFileKeptAcrossReopen) {
  TempDir dir;
  cardsim::NandGeometry g;
  g.banks = 2, g.pads = 8, g.blocks = 128, g.pages = 64, g.page_bytes = 2048, g.spare_bytes = 64;
  std::string err;
  std::vector<uint8_t> page(g.raw_page());
  for (size_t i = 0; i < page.size(); i++) page[i] = uint8_t(i * 13);
  {
    auto a = NandArray::open(dir.path, g, nullptr, &err);
    ASSERT_TRUE(a) << err;
    ASSERT_EQ(a->program(1, 7, 127, 63, page.data(), page.size()), cardsim::kStatusOk);
    ASSERT_EQ(a->program(0, 0, 0, 0, page.data(), 100), cardsim::kStatusOk);
  }
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/nand.bin").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), g.total_bytes());
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << "the array file is not sparse";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = NandArray::open(dir.path, g, nullptr, &err);
  ASSERT_TRUE(a) << err;
  std::vector<uint8_t> back(g.raw_page());
  a->read(1, 7, 127, 63, back.data(), 0, back.size());
  EXPECT_EQ(back, page);
  EXPECT_EQ(a->page_state(1, 7, 127, 63), PageState::programmed);
  EXPECT_EQ(a->page_state(1, 7, 127, 62), PageState::erased);
  EXPECT_EQ(a->program(1, 7, 127, 63, page.data(), 1), cardsim::kStatusFail);
  EXPECT_EQ(a->checker().errors(NandCheck::program_not_erased), 1u);
  a.reset();

  // Another raw page size with the same page count: a new, erased array,
  // not old page states over data laid out for the other geometry.
  g.spare_bytes = 128;
  a = NandArray::open(dir.path, g, nullptr, &err);
  ASSERT_TRUE(a) << err;
  EXPECT_EQ(a->page_state(1, 7, 127, 63), PageState::erased);
  EXPECT_EQ(a->page_state(0, 0, 0, 0), PageState::erased);
}

// Random erases and programs; after each operation the whole array is
// captured. Replaying every prefix of the journal rebuilds exactly the
// capture of that point.
TEST(NandArray, JournalPrefixReplayRebuildsTheArray) {
  std::string err;
  const auto g = Small();
  auto a = NandArray::open("", g, nullptr, &err);
  ASSERT_TRUE(a) << err;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> images{Image(*a)};
  size_t torn = 0;
  while (a->journal_size() < 60) {
    uint32_t b = rng() % g.all_banks(), p = rng() % g.pads, k = rng() % g.chip_blocks(), pg = rng() % g.pages;
    const size_t before = a->journal_size();
    switch (rng() % 6) {
      case 0: a->erase(b, p, k); break;
      case 1: a->erase_torn(b, p, k); break;
      case 2: {
        std::vector<uint8_t> d(1 + rng() % g.raw_page());
        for (auto &x : d) x = uint8_t(rng());
        if (a->page_state(b, p, k, pg) == PageState::erased) a->program_torn(b, p, k, pg, d.data(), d.size(), d.size() / 3);
        break;
      }
      default: {
        std::vector<uint8_t> d(1 + rng() % g.raw_page());
        for (auto &x : d) x = uint8_t(rng());
        if (a->page_state(b, p, k, pg) == PageState::erased) a->program(b, p, k, pg, d.data(), d.size());
      }
    }
    if (a->journal_size() != before) {
      images.push_back(Image(*a));
      torn += a->journal().back().torn;
    }
  }
  EXPECT_GT(torn, 0u);
  const auto journal = a->journal();
  for (size_t k = 0; k <= journal.size(); k++) {
    auto r = NandArray::replay(journal, k, g, "", &err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(Image(*r), images[k]) << "prefix " << k;
    EXPECT_EQ(r->checker().total(), 0u) << r->checker().first();
  }
  auto full = NandArray::replay(journal, journal.size(), g, "", &err);
  std::string why;
  EXPECT_TRUE(full->same_contents(*a, &why)) << why;
}

// Power cut through the fault table while the driver programs rows: the
// torn page is in the journal, the model stops at the boundary, and replay
// rebuilds the array as the cut left it.
TEST_F(NandTest, PowerCutTearsThePageAndTheJournalReplaysIt) {
  auto &a = nand_->array();
  Run(nandt::erase(0, Row(3, 0), kAllPads));
  const auto first = Pattern(kRowBytes, 1), second = Pattern(kRowBytes, 2);
  ProgramRow(0, 3, 0, first);
  const size_t ops_before = a.journal_size();
  ASSERT_EQ(ops_before, 10u);  // 5 erases, 5 programs
  std::string err;
  // The third die of the next program is torn, then the power is gone.
  ASSERT_GT(card_->faults().add("power_cut any 3 cut_harsh", &err), 0) << err;
  ProgramRow(0, 3, 1, second);
  EXPECT_FALSE(nand_->powered());
  auto journal = a.journal();
  ASSERT_EQ(journal.size(), ops_before + 3);
  EXPECT_TRUE(journal.back().torn);
  EXPECT_EQ(journal.back().data.size(), kRaw / 2);
  EXPECT_EQ(a.page_state(0, 2, 3, 1), PageState::torn);
  EXPECT_EQ(a.page_state(0, 3, 3, 1), PageState::erased);  // never reached
  // The command never completed: no record for the second program.
  auto recs = nand_->records(0);
  ASSERT_EQ(recs.size(), 2u);  // erase and first program
  // Nothing runs while the power is off.
  Run(nandt::erase(0, Row(3, 0), kAllPads));
  EXPECT_EQ(a.page_state(0, 0, 3, 0), PageState::programmed);
  EXPECT_GT(nand_->lost_operations(), 0u);

  auto replayed = NandArray::replay(journal, journal.size(), a.geometry(), "", &err);
  ASSERT_TRUE(replayed) << err;
  std::string why;
  EXPECT_TRUE(replayed->same_contents(a, &why)) << why;
  auto before = NandArray::replay(journal, ops_before, a.geometry(), "", &err);
  EXPECT_EQ(before->page_state(0, 2, 3, 1), PageState::erased);
  EXPECT_FALSE(before->same_contents(a, &why));

  // Power back: the torn page must be erased before it takes data again.
  nand_->power_on();
  ProgramRow(0, 3, 1, second);
  // Pads 0 and 1 were programmed, pad 2 torn.
  expected_errors_ = 3;
  EXPECT_EQ(nand_->errors(NandCheck::program_not_erased), 3u);
}

TEST_F(NandTest, PowerCutAtTheBoundaryLeavesNoTrace) {
  std::string err;
  Run(nandt::erase(1, Row(2, 0), kAllPads));
  const size_t before = nand_->array().journal_size();
  ASSERT_GT(card_->faults().add("power_cut any 1 cut", &err), 0) << err;
  ProgramRow(1, 2, 0, Pattern(kRowBytes, 3));
  EXPECT_EQ(nand_->array().journal_size(), before);
  for (uint32_t pad = 0; pad < kPads; pad++) EXPECT_EQ(nand_->array().page_state(1, pad, 2, 0), PageState::erased);

  // cut_flush: the operation lands, the power goes right after it.
  nand_->power_on();
  card_->faults().clear();
  ASSERT_GT(card_->faults().add("power_cut any 2 cut_flush", &err), 0) << err;
  ProgramRow(1, 2, 1, Pattern(kRowBytes, 4));
  EXPECT_EQ(nand_->array().journal_size(), before + 2);
  EXPECT_EQ(nand_->array().page_state(1, 1, 2, 1), PageState::programmed);
  EXPECT_EQ(nand_->array().page_state(1, 2, 2, 1), PageState::erased);
  EXPECT_FALSE(nand_->powered());
}

TEST_F(NandTest, JournalCanBeTurnedOff) {
  cardsim::Profile p = SmallProfile();
  p.set("nand.journal", "0");
  Build(p);
  Run(nandt::erase(0, Row(0, 0), kAllPads));
  EXPECT_EQ(nand_->array().journal_size(), 0u);
  EXPECT_FALSE(nand_->array().journal_on());
}

}  // namespace
