// The card model's coding pieces on their own: the record's bit-stream
// layout on a code small enough to work by hand, the randomizer keystream
// against a generator written here from its definition, per-unit seeds of a
// seed word, and scramble-then-descramble round trips where the driver's
// own seed words split reads differently from the page programs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cardsim/coding/checkbytes.h"
#include "cardsim/coding/keystream.h"
#include "kernel/brellan/media/brellan_randomizer.h"

namespace {

// ---- check-byte records ----

TEST(CodingRecord, OddSyndromesArePackedLsbFirstBehindTheHeader) {
  // GF(16) by x^4 + x + 1, N = 15, t = 2: alpha^3 = 8, alpha^9 = 10.
  cardsim::EccParams p;
  p.poly = 0x13;
  p.code_bits = 15;
  p.data_bits = 7;
  p.t = 2;
  cardsim::CheckbyteCode code(p);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.record_bytes(), 8u);
  // Location 3 is codeword bit 15 - 1 - 3 = 11, card position 63 - 11 = 52.
  std::vector<uint32_t> w = code.record(0x1234567, {52});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], 0x234567u);
  EXPECT_EQ(w[1], 8u | (10u << 4));
  EXPECT_EQ(w[2], 0u);
  // Two errors at the same place cancel; an error and itself is no error.
  EXPECT_EQ(code.record(1, {52, 52})[1], 0u);
  // Card positions of the last 64-bit word's tail are not bits of the code.
  EXPECT_TRUE(code.valid(63));   // codeword bit 0
  EXPECT_TRUE(code.valid(49));   // codeword bit 14
  EXPECT_FALSE(code.valid(48));  // codeword bit 15 = N
  EXPECT_FALSE(code.valid(64));
}

TEST(CodingRecord, FieldsCrossWordBoundaries) {
  cardsim::EccParams p;  // m = 13, t = 39: 507 bits over 16 words
  p.t = 39;
  cardsim::CheckbyteCode code(p);
  ASSERT_TRUE(code.ok());
  std::vector<uint32_t> pos = {0, 100, 7000};
  std::vector<uint32_t> s = code.odd_syndromes(pos), w = code.record(7, pos);
  ASSERT_EQ(w.size(), 17u);
  for (uint32_t i = 0; i < 39; i++) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < 13; b++) {
      uint32_t bit = i * 13 + b;
      v |= ((w[1 + bit / 32] >> (bit % 32)) & 1u) << b;
    }
    EXPECT_EQ(v, s[i]) << "syndrome " << 2 * i + 1;
  }
}

// ---- keystream ----

// The definition, bit by bit: a 16-bit register from 0x8000 | seed; each
// step outputs bit 0, shifts right and adds x^16 + x^14 + x^13 + x^11 + 1
// when the output was 1; eight steps make a byte, first step lowest.
std::vector<uint8_t> reference_stream(uint16_t seed, size_t n) {
  uint32_t reg = 0x8000u | seed;
  std::vector<int> bits;
  while (bits.size() < n * 8) {
    int out = reg & 1;
    bits.push_back(out);
    reg >>= 1;
    if (out) reg ^= (1u << 15) | (1u << 13) | (1u << 12) | (1u << 10);
  }
  std::vector<uint8_t> bytes(n, 0);
  for (size_t i = 0; i < bits.size(); i++) bytes[i / 8] |= uint8_t(bits[i] << (i % 8));
  return bytes;
}

std::vector<uint8_t> stream(uint16_t seed, size_t n, size_t skip = 0) {
  std::vector<uint8_t> b(n, 0);
  cardsim::keystream_apply(seed, b.data(), n, skip);
  return b;
}

TEST(CodingKeystream, EqualsTheDefinitionAndHasFullPeriod) {
  for (uint16_t seed : {0, 1, 0x1234, 0x7FFF}) {
    EXPECT_EQ(stream(seed, 300), reference_stream(seed, 300)) << seed;
    std::vector<uint8_t> ref = reference_stream(seed, 40);
    EXPECT_EQ(stream(seed, 30, 10), std::vector<uint8_t>(ref.begin() + 10, ref.end())) << seed;
    // Past the first KiB the stream is made afresh, not taken from memory.
    std::vector<uint8_t> far = reference_stream(seed, 1600);
    EXPECT_EQ(stream(seed, 1500, 100), std::vector<uint8_t>(far.begin() + 100, far.end())) << seed;
  }
  EXPECT_NE(stream(1, 64), stream(2, 64));
  // The register visits every nonzero state before it repeats.
  uint32_t reg = 0x8000, steps = 0;
  do {
    uint32_t out = reg & 1;
    reg >>= 1;
    if (out) reg ^= cardsim::kKeystreamTaps;
    steps++;
  } while (reg != 0x8000 && steps < 70000);
  EXPECT_EQ(steps, 65535u);
}

uint32_t word(uint32_t run, bool flag, uint32_t seed, bool on) {
  return run | (flag ? cardsim::kSeedModeFlag : 0) | ((seed & 0x7FFF) << 16) | (on ? cardsim::kSeedOn : 0);
}

TEST(CodingKeystream, EveryUnitOfAWordHasItsOwnSeed) {
  const uint32_t c = 64;
  struct Case {
    const char *what;
    uint32_t level, w, unit, step;
  } cases[] = {
      {"mode 1: chunk units, seed + k", 1, word(3, false, 0x7FFE, true), c, 1},
      {"mode 0: chunk units, seed + k x c / 8", 1, word(3, true, 100, true), c, c / 8},
      {"no mode 1: 8-byte units", 0, word(5, false, 9, true), 8, 1},
      {"mode 2", 2, word(2, false, 40, true), c, 1},
  };
  for (const Case &k : cases) {
    const uint32_t run = k.w & 0x7FFF, bytes = run * k.unit;
    std::vector<uint8_t> data(bytes + 16, 0xA5), want = data;
    for (uint32_t u = 0; u < run; u++) {
      uint16_t s = uint16_t((((k.w >> 16) & 0x7FFF) + u * k.step) & 0x7FFF);
      std::vector<uint8_t> ks = reference_stream(s, k.unit);
      for (uint32_t i = 0; i < k.unit; i++) want[u * k.unit + i] ^= ks[i];
    }
    cardsim::SeedStream st(c, k.level);
    st.push(k.w);
    EXPECT_EQ(st.pending(), bytes) << k.what;
    // Pieces of odd sizes land where one piece would.
    size_t at = 0, done = 0;
    for (size_t piece : {size_t(5), size_t(60), size_t(1), size_t(1000)}) {
      size_t n = std::min(piece, data.size() - at);
      done += st.apply(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(done, bytes) << k.what;
    EXPECT_EQ(data, want) << k.what;  // the bytes past the words pass unchanged
  }
  // Bit 31 clear: the bytes pass unchanged.
  cardsim::SeedStream st(c, 1);
  st.push(word(2, false, 5, false));
  std::vector<uint8_t> data(2 * c, 0x3C);
  EXPECT_EQ(st.apply(data.data(), data.size()), 2 * c);
  EXPECT_EQ(data, std::vector<uint8_t>(2 * c, 0x3C));
}

// ---- round trips with the driver's seed words ----

struct SeedRig {
  std::vector<uint8_t> record = std::vector<uint8_t>(256, 0);
  std::vector<uint32_t> words;
  brellan_randomizer r{};
  static uint8_t *rec(void *c, uint32_t eb) { return eb == 3 ? static_cast<SeedRig *>(c)->record.data() : nullptr; }
  static void emit(void *c, uint32_t, uint32_t v) { static_cast<SeedRig *>(c)->words.push_back(v); }
  static uint32_t rd(void *, uint32_t) { return 0; }
  static void wr(void *, uint32_t, uint32_t) {}
  brellan_randomizer_ops ops = {rec, emit, rd, wr};
  SeedRig(uint32_t chunk, uint32_t level, uint16_t seed, uint32_t mode, bool first_unit) {
    r.ops = &ops;
    r.cookie = this;
    r.name = "wyc2";
    r.chunk_size = chunk;
    r.banks = 2;
    r.first_unit = first_unit;
    brellan_randomizer_caps_from_identity(&r, level << 30);
    EXPECT_EQ(brellan_randomizer_set_eb_mode(&r, 3, seed, mode), int(mode));
  }
  std::vector<uint32_t> take() {
    std::vector<uint32_t> w;
    w.swap(words);
    return w;
  }
};

TEST(CodingKeystream, ReadsSplitUnlikeThePageProgramsStillDescramble) {
  const uint32_t c = 512, page = 8 * c, pages = 3;
  struct Case {
    const char *what;
    uint32_t level, mode;
    bool first_unit;
  } cases[] = {
      {"mode 1", 1, 1, false},
      {"mode 1, first-unit option", 1, 1, true},
      {"mode 0", 1, 0, true},
      {"mode 2 with its page term", 2, 2, true},
      {"no mode 1: 8-byte units", 0, 0, false},
  };
  std::mt19937 rng(11);
  for (const Case &k : cases) {
    SeedRig rig(c, k.level, 0x5A5A, k.mode, k.first_unit);
    std::vector<uint8_t> plain(page * pages);
    for (auto &b : plain) b = uint8_t(rng());
    std::vector<uint8_t> media = plain;
    for (uint32_t pg = 0; pg < pages; pg++) {
      ASSERT_GT(brellan_randomizer_seed_write(&rig.r, 3, pg * page, page, pg), 0);
      cardsim::SeedStream st(c, k.level);
      for (uint32_t w : rig.take()) st.push(w);
      ASSERT_EQ(st.apply(media.data() + pg * page, page), page) << k.what;
    }
    // The EB's first chunk is stored clear, the rest scrambled.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + c, media.begin())) << k.what;
    EXPECT_FALSE(std::equal(plain.begin() + c, plain.begin() + 2 * c, media.begin() + c)) << k.what;
    // Reads of whole chunks at chunk-aligned starts, within a page.
    const uint32_t splits[][2] = {{0, 1}, {0, 8}, {1, 3}, {4, 4}, {7, 1}, {8, 8}, {9, 2}, {11, 5}, {16, 8}, {23, 1}};
    for (const auto &s : splits) {
      const uint32_t off = s[0] * c, len = s[1] * c, pg = off / page;
      ASSERT_GE(brellan_randomizer_seed_read(&rig.r, 3, off, len, pg), 1);
      cardsim::SeedStream st(c, k.level);
      for (uint32_t w : rig.take()) st.push(w);
      std::vector<uint8_t> got(media.begin() + off, media.begin() + off + len);
      EXPECT_EQ(st.apply(got.data(), len), len) << k.what;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off))
          << k.what << ": read of " << s[1] << " chunks at chunk " << s[0];
    }
  }
}

}  // namespace
