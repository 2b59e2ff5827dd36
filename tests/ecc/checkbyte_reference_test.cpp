// The model's check-byte records against the reference evaluator of
// checkbyte_reference.h. The model's table-driven
// evaluation and its dense-chunk complement must give the same words for
// every set of positions: none, 1..t errors, beyond t, more than half of
// the codeword, every bit, given twice, outside the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/coding/checkbytes.h"
#include "checkbyte_reference.h"

namespace {

cardsim::EccParams code(uint32_t poly, uint32_t n, uint32_t k, uint32_t t) {
  cardsim::EccParams p;
  p.poly = poly;
  p.code_bits = n;
  p.data_bits = k;
  p.t = t;
  return p;
}

// Card positions of every codeword bit (the tail of the last 64-bit word
// left out).
std::vector<uint32_t> every_bit(const cardsim::EccParams &p) {
  std::vector<uint32_t> v;
  for (uint32_t x = 0; x < (p.code_bits + 63) / 64 * 64; x++)
    if (cardsim::CheckbyteCode::swap64(x) < p.code_bits) v.push_back(x);
  return v;
}

std::vector<uint32_t> pick(const std::vector<uint32_t> &from, size_t k, std::mt19937 &rng) {
  std::vector<uint32_t> v(from);
  std::shuffle(v.begin(), v.end(), rng);
  v.resize(std::min(k, v.size()));
  return v;
}

struct CodeCase {
  const char *name;
  cardsim::EccParams p;
};

class CheckbyteReference : public testing::TestWithParam<CodeCase> {};

TEST_P(CheckbyteReference, EveryKindOfChunkGivesTheReferenceRecord) {
  const cardsim::EccParams p = GetParam().p;
  const cardsim::CheckbyteCode model(p);
  ASSERT_TRUE(model.ok());
  const checkbyte_ref::Reference ref(p);
  const std::vector<uint32_t> all = every_bit(p);
  const uint32_t nbits = p.code_bits, t = p.t;
  std::mt19937 rng(0xC0DE + nbits + t);

  std::vector<std::pair<std::string, std::vector<uint32_t>>> sets;
  sets.push_back({"no error", {}});
  sets.push_back({"every codeword bit", all});
  for (uint32_t k : {1u, 2u, t / 2, t - 1, t, t + 1, 2 * t, 2 * t + 1, 255u})
    for (int r = 0; r < 8; r++) sets.push_back({std::to_string(k) + " random errors", pick(all, k, rng)});
  // Both sides of the dense cut at half the codeword, and near every bit.
  for (uint32_t k : {nbits / 2 - 1, nbits / 2, nbits / 2 + 1, nbits - 2, nbits - 1})
    sets.push_back({std::to_string(k) + " of " + std::to_string(nbits) + " bits", pick(all, k, rng)});
  // Whole bytes in error at a run of bytes, as a dead die or torn page hands them.
  {
    std::vector<uint32_t> bytes;
    for (uint32_t x = 0; x < nbits / 16 * 8; x++) bytes.push_back(x);
    sets.push_back({"the first bytes all in error", bytes});
  }
  // Positions given twice cancel, three times count once; positions in the
  // last word's tail are no bits of the code, in sparse and dense sets.
  std::vector<uint32_t> tail;
  for (uint32_t x = (nbits + 63) / 64 * 64 - 64; x < (nbits + 63) / 64 * 64; x++)
    if (!model.valid(x)) tail.push_back(x);
  for (size_t k : {size_t(t), size_t(nbits) / 2 + 3, size_t(nbits)}) {
    std::vector<uint32_t> v = pick(all, k, rng);
    std::vector<uint32_t> twice(v);
    twice.insert(twice.end(), v.begin(), v.begin() + long(v.size() / 2));
    twice.insert(twice.end(), v.begin(), v.begin() + long(v.size() / 3));
    std::shuffle(twice.begin(), twice.end(), rng);
    sets.push_back({std::to_string(k) + " errors, some given twice or three times", twice});
    std::vector<uint32_t> outside(v);
    outside.insert(outside.end(), tail.begin(), tail.end());
    sets.push_back({std::to_string(k) + " errors and the tail", outside});
  }
  sets.push_back({"the tail only", tail});
  {
    std::vector<uint32_t> pairs(all);
    pairs.insert(pairs.end(), all.begin(), all.end());
    sets.push_back({"every bit twice", pairs});
  }
  for (const auto &[what, positions] : sets) {
    EXPECT_EQ(model.odd_syndromes(positions), ref.syndromes(positions)) << what;
    EXPECT_EQ(model.record(0xABCDEF, positions), ref.record(0xABCDEF, positions)) << what;
  }
  // A copy of the code answers the same (it shares the table made above).
  const cardsim::CheckbyteCode copy = model;
  EXPECT_EQ(copy.odd_syndromes(all), ref.syndromes(all));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CheckbyteReference,
    testing::Values(CodeCase{"card_7675_t39", code(0x201B, 7675, 7168, 39)},
                    CodeCase{"m4_15_t2", code(0x13, 15, 7, 2)},
                    CodeCase{"m10_1023_t5", code(0x409, 1000, 950, 5)},
                    CodeCase{"m13_7675_t130", code(0x201B, 7675, 5985, 130)},
                    CodeCase{"m16_full_t3", code(0x1100B, 65535, 65487, 3)}),
    [](const testing::TestParamInfo<CodeCase> &i) { return std::string(i.param.name); });

TEST(CheckbyteReference, CallsFromManyThreadsAgreeWithTheReference) {
  const cardsim::EccParams p = code(0x201B, 7675, 7168, 39);
  const cardsim::CheckbyteCode model(p);  // its table is made by whichever call comes first
  const checkbyte_ref::Reference ref(p);
  const std::vector<uint32_t> all = every_bit(p);
  std::vector<std::vector<uint32_t>> sets;
  std::mt19937 rng(7);
  for (int i = 0; i < 8; i++) sets.push_back(pick(all, 1 + rng() % 100, rng));
  std::vector<std::vector<uint32_t>> want;
  for (const auto &s : sets) want.push_back(ref.syndromes(s));
  std::vector<int> good(sets.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < sets.size(); i++)
    ts.emplace_back([&, i] { good[i] = model.odd_syndromes(sets[i]) == want[i]; });
  for (auto &x : ts) x.join();
  EXPECT_EQ(std::accumulate(good.begin(), good.end(), 0), int(sets.size()));
}

}  // namespace
