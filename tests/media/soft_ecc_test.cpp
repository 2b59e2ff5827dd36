// Software BCH codec against references of its own: generator polynomials
// computed by an outside tool (fixtures/bch_generators.gp and its output),
// syndromes evaluated here straight from the bit layouts as documented,
// and error patterns whose positions the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/brellan/media/qor_soft_ecc.h"

namespace {

struct Fixture {
  uint32_t n, k, t, poly, degree;
  std::vector<uint16_t> exponents;
};

std::vector<Fixture> load_generators() {
  std::ifstream in(std::string(MEDIA_FIXTURE_DIR) + "/bch_generators.txt");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    Fixture f;
    uint32_t terms;
    char colon;
    std::istringstream ss(line);
    ss >> f.n >> f.k >> f.t >> f.poly >> f.degree >> terms >> colon;
    uint32_t e;
    while (ss >> e) f.exponents.push_back((uint16_t)e);
    EXPECT_EQ(terms, f.exponents.size()) << line;
    out.push_back(f);
  }
  return out;
}

// GF(2^m) built here, independent of the codec's tables.
struct Field {
  uint32_t N = 0;
  std::vector<uint32_t> exp;
  explicit Field(uint32_t poly) {
    uint32_t m = 31 - __builtin_clz(poly);
    N = (1u << m) - 1;
    uint32_t a = 1;
    for (uint32_t i = 0; i < N; i++) {
      exp.push_back(a);
      a <<= 1;
      if (a >> m) a ^= poly;
    }
  }
};

bool get_bit(const std::vector<uint8_t> &b, uint32_t pos) { return (b[pos / 8] >> (pos % 8)) & 1; }
void flip_bit(std::vector<uint8_t> &b, uint32_t pos) { b[pos / 8] ^= (uint8_t)(1u << (pos % 8)); }

// Stored position of the coefficient of x^d, from the layouts' description.
uint32_t stored_position(const qor_soft_ecc_desc &c, bool aligned, uint32_t d) {
  uint32_t r = c.n - c.k;
  if (!aligned) return d >= r ? d - r : d + c.k;
  uint32_t W = (c.n + c.pad) / 64;
  uint32_t q = d + c.pad;
  return 64 * (W - 1 - q / 64) + q % 64;
}

// S_1 .. S_2t of the bits of a buffer read as coefficients.
std::vector<uint32_t> syndromes(const qor_soft_ecc_desc &c, bool aligned, const std::vector<uint8_t> &buf) {
  Field f(c.poly);
  std::vector<uint32_t> s(2 * c.t + 1, 0);
  for (uint32_t d = 0; d < c.n; d++) {
    if (!get_bit(buf, stored_position(c, aligned, d))) continue;
    for (uint32_t j = 1; j <= 2 * c.t; j++) s[j] ^= f.exp[(uint64_t)j * d % f.N];
  }
  return s;
}

bool all_zero(const std::vector<uint32_t> &s) {
  return std::all_of(s.begin(), s.end(), [](uint32_t v) { return v == 0; });
}

struct Case {
  int id;
  bool aligned;
};

std::string case_name(const testing::TestParamInfo<Case> &info) {
  const qor_soft_ecc_desc *d = qor_soft_ecc_code(info.param.id);
  return std::string(d->name + 13) + (info.param.aligned ? "_aligned" : "_packed");
}

std::vector<Case> all_cases() {
  std::vector<Case> v;
  for (int id = 0; id < QOR_SOFT_ECC_CODE_COUNT; id++) {
    v.push_back({id, false});
    const qor_soft_ecc_desc *d = qor_soft_ecc_code(id);
    if ((d->n + d->pad) % 64 == 0 && d->k % 64 == 0) v.push_back({id, true});
  }
  return v;
}

class SoftEccCode : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    desc = *qor_soft_ecc_code(GetParam().id);
    aligned = GetParam().aligned;
    ecc = aligned ? qor_soft_ecc_create_aligned(&desc) : qor_soft_ecc_create(&desc);
    ASSERT_NE(ecc, nullptr);
    bytes = (desc.n + desc.pad) / 8;
    rng.seed(desc.n * 2 + aligned);
  }
  void TearDown() override { qor_soft_ecc_destroy(ecc); }

  std::vector<uint8_t> random_codeword() {
    std::vector<uint8_t> data(desc.k / 8), cw(bytes, 0);
    for (auto &b : data) b = (uint8_t)rng();
    EXPECT_EQ(qor_soft_ecc_encode(ecc, data.data(), cw.data()), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cw.begin())) << "data leads the codeword";
    return cw;
  }
  // Distinct coefficient positions d < n, as stored positions.
  std::vector<uint32_t> random_positions(uint32_t count) {
    std::set<uint32_t> ds;
    while (ds.size() < count) ds.insert((uint32_t)(rng() % desc.n));
    std::vector<uint32_t> out;
    for (uint32_t d : ds) out.push_back(stored_position(desc, aligned, d));
    return out;
  }
  int decode(const std::vector<uint8_t> &cw, std::vector<uint16_t> &pos) {
    pos.assign(desc.t, 0xFFFF);
    return qor_soft_ecc_decode(ecc, cw.data(), pos.data());
  }

  qor_soft_ecc_desc desc{};
  bool aligned = false;
  qor_soft_ecc *ecc = nullptr;
  uint32_t bytes = 0;
  std::mt19937 rng;
};

TEST_P(SoftEccCode, GeneratorEqualsIndependentComputation) {
  auto fixtures = load_generators();
  ASSERT_EQ(fixtures.size(), (size_t)QOR_SOFT_ECC_CODE_COUNT);
  const Fixture &f = fixtures[GetParam().id];
  EXPECT_EQ(f.n, desc.n);
  EXPECT_EQ(f.k, desc.k);
  EXPECT_EQ(f.t, desc.t);
  EXPECT_EQ(f.poly, desc.poly);
  EXPECT_EQ(f.degree, desc.n - desc.k);
  std::vector<uint16_t> got(2048);
  uint32_t terms = qor_soft_ecc_generator_exponents(ecc, got.data(), (uint32_t)got.size());
  got.resize(terms);
  EXPECT_EQ(got, f.exponents);
  EXPECT_EQ(ecc->generator_terms, terms);
}

TEST_P(SoftEccCode, EncodedWordsHaveZeroSyndromesAndErasedAreasDecodeClean) {
  // An all-0xFF area is a codeword, and every codeword's complement is a
  // codeword of the plain code (the erased-page mask is that complement
  // of the parity of all-0xFF data).
  std::vector<uint8_t> ff(desc.k / 8, 0xFF), cw(bytes, 0);
  ASSERT_EQ(qor_soft_ecc_encode(ecc, ff.data(), cw.data()), 0);
  EXPECT_EQ(cw, std::vector<uint8_t>(bytes, 0xFF));
  std::vector<uint16_t> pos;
  EXPECT_EQ(decode(cw, pos), 0);
  EXPECT_EQ(pos, std::vector<uint16_t>(desc.t, 0xFFFF));

  for (int trial = 0; trial < 4; trial++) {
    std::vector<uint8_t> c = random_codeword();
    std::vector<uint8_t> complement(c);
    for (auto &b : complement) b = (uint8_t)~b;
    EXPECT_TRUE(all_zero(syndromes(desc, aligned, complement)));
    EXPECT_EQ(decode(c, pos), 0);
    EXPECT_EQ(pos, std::vector<uint16_t>(desc.t, 0xFFFF));
    // Encoding in place gives the same codeword.
    std::vector<uint8_t> inplace(c);
    std::fill(inplace.begin() + desc.k / 8, inplace.end(), 0x5A);
    ASSERT_EQ(qor_soft_ecc_encode(ecc, inplace.data(), inplace.data()), 0);
    EXPECT_EQ(inplace, c);
  }
}

TEST_P(SoftEccCode, SingleFlipAtAnyStoredPositionIsReportedThere) {
  std::vector<uint8_t> cw = random_codeword();
  uint32_t stride = desc.n > 2000 ? 7 : 1;
  std::vector<uint16_t> pos;
  for (uint32_t d = 0; d < desc.n; d += stride) {
    uint32_t p = stored_position(desc, aligned, d);
    ASSERT_EQ(qor_soft_ecc_position(ecc, d), p);
    std::vector<uint8_t> bad(cw);
    flip_bit(bad, p);
    ASSERT_EQ(decode(bad, pos), 1) << "d=" << d;
    ASSERT_EQ(pos[0], p) << "d=" << d;
    for (uint32_t i = 1; i < desc.t; i++) ASSERT_EQ(pos[i], 0xFFFF);
    qor_soft_ecc_flip(ecc, bad.data(), pos[0]);
    ASSERT_EQ(bad, cw);
  }
}

TEST_P(SoftEccCode, UpToTFlipsAreCorrectedAtTheirPositions) {
  std::vector<uint16_t> pos;
  for (uint32_t w : {2u, desc.t / 2, desc.t - 1, desc.t}) {
    for (int trial = 0; trial < 6; trial++) {
      std::vector<uint8_t> cw = random_codeword();
      std::vector<uint8_t> bad(cw);
      std::vector<uint32_t> flips = random_positions(w);
      for (uint32_t p : flips) flip_bit(bad, p);
      const std::vector<uint8_t> received(bad);
      ASSERT_EQ(decode(bad, pos), (int)w);
      EXPECT_EQ(bad, received) << "decode leaves the codeword alone";
      std::vector<uint32_t> got(pos.begin(), pos.begin() + w);
      std::sort(got.begin(), got.end());
      std::sort(flips.begin(), flips.end());
      EXPECT_EQ(got, flips);
      for (uint32_t i = w; i < desc.t; i++) EXPECT_EQ(pos[i], 0xFFFF);
      for (uint32_t i = 0; i < w; i++) qor_soft_ecc_flip(ecc, bad.data(), pos[i]);
      EXPECT_EQ(bad, cw);
    }
  }
}

TEST_P(SoftEccCode, BeyondTFlipsAreRefusedOrACountedMiscorrection) {
  std::vector<uint16_t> pos;
  int refused = 0, miscorrected = 0;
  for (int trial = 0; trial < 40; trial++) {
    std::vector<uint8_t> cw = random_codeword();
    std::vector<uint8_t> bad(cw);
    for (uint32_t p : random_positions(desc.t + 1 + trial % 3)) flip_bit(bad, p);
    int rc = decode(bad, pos);
    if (rc < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(pos, std::vector<uint16_t>(desc.t, 0xFFFF)) << "a refused decode writes nothing";
      refused++;
      continue;
    }
    // A miscorrection: what it names is a codeword, but not the one sent.
    ASSERT_LE(rc, (int)desc.t);
    for (int i = 0; i < rc; i++) {
      ASSERT_LT(pos[i], bytes * 8);
      qor_soft_ecc_flip(ecc, bad.data(), pos[i]);
    }
    EXPECT_NE(bad, cw);
    EXPECT_EQ(decode(bad, pos), 0);
    miscorrected++;
  }
  EXPECT_EQ(refused + miscorrected, 40);
  EXPECT_GT(refused, miscorrected);
}

TEST_P(SoftEccCode, LocatorRootBeyondTheShortenedCodeIsUncorrectable) {
  // Parity bits equal to x^(n+s) mod g(x) give exactly the syndromes of a
  // single error at x^(n+s): a coefficient the shortened code does not
  // have. The decode must refuse rather than name a bit of the buffer.
  uint32_t r = desc.n - desc.k;
  auto fixtures = load_generators();
  const Fixture &f = fixtures[GetParam().id];
  std::vector<uint8_t> g(r, 0);
  for (uint16_t e : f.exponents)
    if (e < r) g[e] = 1;
  std::vector<uint16_t> pos;
  for (uint32_t s : {0u, 1u, 5u}) {
    // Remainder of x^(n+s) by g: the division register fed with
    // x^(n+s-r), whose single 1 comes first, computes x^r times it.
    std::vector<uint8_t> rem(r, 0);
    for (uint32_t i = 0; i < desc.n + s - r + 1; i++) {
      uint8_t in = i == 0;
      uint8_t fb = in ^ rem[r - 1];
      for (uint32_t j = r - 1; j > 0; j--) rem[j] = rem[j - 1] ^ (fb & g[j]);
      rem[0] = fb & g[0];
    }
    std::vector<uint8_t> cw = random_codeword();
    std::vector<uint8_t> bad(cw);
    for (uint32_t j = 0; j < r; j++)
      if (rem[j]) flip_bit(bad, stored_position(desc, aligned, j));
    EXPECT_EQ(decode(bad, pos), -1) << "s=" << s;
    EXPECT_EQ(pos, std::vector<uint16_t>(desc.t, 0xFFFF));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, SoftEccCode, testing::ValuesIn(all_cases()), case_name);

TEST(SoftEcc, CodecsThatCannotBeBuiltAreRefused) {
  // The aligned layout needs whole 64-bit words of data and codeword.
  EXPECT_EQ(qor_soft_ecc_create_aligned(qor_soft_ecc_code(QOR_SOFT_ECC_289_64)), nullptr);
  EXPECT_EQ(qor_soft_ecc_create_aligned(qor_soft_ecc_code(QOR_SOFT_ECC_232_64)), nullptr);
  EXPECT_EQ(qor_soft_ecc_create(nullptr), nullptr);
  EXPECT_EQ(qor_soft_ecc_code(QOR_SOFT_ECC_CODE_COUNT), nullptr);
  struct {
    const char *why;
    qor_soft_ecc_desc d;
  } bad[] = {
      {"polynomial not primitive (x^9 + 1)", {"x", 289, 64, 27, 0x201, 7}},
      {"field too small for n", {"x", 289, 64, 27, 0x11D, 7}},
      {"strength does not match n - k", {"x", 289, 64, 26, 0x211, 7}},
      {"codeword not whole bytes", {"x", 289, 64, 27, 0x211, 6}},
  };
  for (auto &b : bad) EXPECT_EQ(qor_soft_ecc_create(&b.d), nullptr) << b.why;
  uint8_t buf[64] = {};
  uint16_t pos[4];
  EXPECT_EQ(qor_soft_ecc_encode(nullptr, buf, buf), -2);
  EXPECT_EQ(qor_soft_ecc_decode(nullptr, buf, pos), -2);
  qor_soft_ecc_destroy(nullptr);
}

TEST(SoftEcc, TablePadIsKeptWhereTheByteRuleWouldGiveLess) {
  // n + pad a whole number of 64-bit words for the aligned codes: the
  // (15351, 14336) code pads 9 bits, not the 1 that bytes alone need.
  const qor_soft_ecc_desc *d = qor_soft_ecc_code(QOR_SOFT_ECC_15351_14336);
  EXPECT_EQ(d->pad, 9u);
  qor_soft_ecc *ecc = qor_soft_ecc_create(d);
  ASSERT_NE(ecc, nullptr);
  EXPECT_EQ(ecc->bytes, 1920u);
  qor_soft_ecc_destroy(ecc);
}

}  // namespace
