// The weak 11-bit code of the oldest media: the model's encoder checked
// against this test's own syndromes (field, code and layout taken from the
// code's table) and the generator computed by an outside tool; the
// driver's older codec correcting the model's codewords; and the driver's
// probe telling such media from erased media and from media of the current
// ECC, then reading its headers and old map pages through the codewords.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cardsim/core/profile.h"
#include "cardsim/oldmedia/old_bch.h"
#include "cardsim/oldmedia/old_media.h"
#include "kernel/brellan/card/brellan_upgrade.h"
#include "kernel/brellan/media/qor_soft_ecc.h"
#include "kernel/brellan/media/qor_soft_ecc_code.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace {

constexpr uint32_t kN = 1913, kK = 1792, kT = 11, kPoly = 0x805, kPad = 7, kWords = 30;
constexpr uint32_t kCw = 240, kData = 224;

// GF(2^11) from the field polynomial, and the syndromes S_1..S_2t of a
// buffer in the 64-bit-word layout: the coefficient of x^d is stored bit
// (29 - (d + 7) / 64) * 64 + (d + 7) % 64.
struct Syndromes {
  std::vector<uint32_t> exp;
  Syndromes() : exp(2047) {
    uint32_t x = 1;
    for (uint32_t i = 0; i < 2047; i++) {
      exp[i] = x;
      x <<= 1;
      if (x & 0x800) x ^= kPoly;
    }
  }
  std::vector<uint32_t> of(const uint8_t *cw) const {
    std::vector<uint32_t> s(2 * kT, 0);
    for (uint32_t d = 0; d < kN; d++) {
      const uint32_t q = d + kPad, bit = (kWords - 1 - q / 64) * 64 + q % 64;
      if (!((cw[bit / 8] >> (bit % 8)) & 1)) continue;
      for (uint32_t j = 1; j <= 2 * kT; j++) s[j - 1] ^= exp[(uint64_t(j) * d) % 2047];
    }
    return s;
  }
};

std::vector<uint8_t> pattern(uint32_t seed) {
  std::vector<uint8_t> d(kData);
  std::mt19937 rng(seed);
  for (auto &b : d) b = uint8_t(rng());
  return d;
}

TEST(OldBch, GeneratorIsTheOneTheOutsideToolComputed) {
  std::ifstream in(std::string(MEDIA_FIXTURE_DIR) + "/bch_generators.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  std::vector<uint16_t> want;
  while (std::getline(in, line)) {
    if (line.rfind("1913 1792 11 ", 0) != 0) continue;
    std::istringstream ss(line.substr(line.find(':') + 1));
    uint32_t e;
    while (ss >> e) want.push_back(uint16_t(e));
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(cardsim::OldBch().generator(), want);
}

TEST(OldBch, CodewordsAreCodewordsAndErasedStaysErased) {
  const cardsim::OldBch bch;
  const Syndromes syn;
  uint8_t ff[kData], cw[kCw];
  std::memset(ff, 0xFF, sizeof ff);
  bch.encode(ff, cw);
  for (uint8_t b : cw) ASSERT_EQ(b, 0xFF) << "an erased area is a valid codeword";
  std::vector<std::vector<uint8_t>> cases = {std::vector<uint8_t>(kData, 0), pattern(1), pattern(2), pattern(3)};
  std::vector<uint8_t> one(kData, 0);
  one[100] = 0x10;
  cases.push_back(one);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    bch.encode(cases[i].data(), cw);
    EXPECT_EQ(0, std::memcmp(cw, cases[i].data(), kData)) << "systematic: the data bytes are stored as given";
    // The mask makes all-0xFF a codeword: cw XOR 0xFF.. is one of the plain
    // code, so its syndromes vanish.
    uint8_t x[kCw];
    for (uint32_t b = 0; b < kCw; b++) x[b] = uint8_t(cw[b] ^ 0xFF);
    for (uint32_t s : syn.of(x)) EXPECT_EQ(s, 0u);
    // One bit off is not a codeword.
    x[7] ^= 0x04;
    bool any = false;
    for (uint32_t s : syn.of(x)) any |= s != 0;
    EXPECT_TRUE(any);
  }
}

// Bit-serial reference: an LFSR over g(x) (from the code's generator
// exponents) fed one data coefficient at a time, highest first, with the
// parity bits placed through the word layout and the erased-page mask
// taken from all-0xFF data. The model's encoder must store the same bytes.
struct SerialEncoder {
  std::vector<uint8_t> g;
  uint8_t mask[kCw - kData] = {};
  explicit SerialEncoder(const std::vector<uint16_t> &exponents) : g(kN - kK + 1, 0) {
    for (uint16_t e : exponents) g[e] = 1;
    std::vector<uint8_t> ones(kData, 0xFF), cw(kCw);
    raw(ones.data(), cw.data());
    for (uint32_t i = 0; i < kCw - kData; i++) mask[i] = uint8_t(~cw[kData + i]);
  }
  static uint32_t bit(uint32_t d) {
    const uint32_t q = d + kPad;
    return (kWords - 1 - q / 64) * 64 + q % 64;
  }
  void raw(const uint8_t *data, uint8_t *cw) const {
    const uint32_t r = kN - kK;
    std::memset(cw, 0, kCw);
    std::memcpy(cw, data, kData);
    std::vector<uint8_t> rem(r, 0);
    for (uint32_t d = kN; d-- > r;) {
      const uint8_t fb = uint8_t(((cw[bit(d) / 8] >> (bit(d) % 8)) & 1) ^ rem[r - 1]);
      for (uint32_t j = r - 1; j > 0; j--) rem[j] = uint8_t(rem[j - 1] ^ (fb & g[j]));
      rem[0] = uint8_t(fb & g[0]);
    }
    for (uint32_t j = 0; j < r; j++)
      if (rem[j]) cw[bit(j) / 8] |= uint8_t(1u << (bit(j) % 8));
  }
  void encode(const uint8_t *data, uint8_t *cw) const {
    raw(data, cw);
    for (uint32_t i = 0; i < kCw - kData; i++) cw[kData + i] ^= mask[i];
  }
};

TEST(OldBch, StoresTheBytesOfTheBitSerialEncoder) {
  const cardsim::OldBch bch;
  const SerialEncoder ref(bch.generator());
  std::vector<std::vector<uint8_t>> cases = {std::vector<uint8_t>(kData, 0x00), std::vector<uint8_t>(kData, 0xFF),
                                             std::vector<uint8_t>(kData, 0xA5)};
  for (uint32_t seed = 10; seed < 74; seed++) cases.push_back(pattern(seed));
  // One set bit in every data byte (a different bit each time), and one
  // clear bit in erased data: each data position's contribution alone.
  for (uint32_t i = 0; i < kData; i++) {
    std::vector<uint8_t> one(kData, 0x00), hole(kData, 0xFF);
    one[i] = uint8_t(1u << (i % 8));
    hole[i] = uint8_t(~(1u << ((i + 3) % 8)));
    cases.push_back(one);
    cases.push_back(hole);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    uint8_t want[kCw], got[kCw];
    std::memset(got, 0x5A, sizeof got);  // nothing of the buffer may survive
    ref.encode(cases[i].data(), want);
    bch.encode(cases[i].data(), got);
    ASSERT_EQ(0, std::memcmp(want, got, kCw)) << "case " << i;
  }
}

class OldCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    ecc_ = qor_soft_ecc_create_aligned(qor_soft_ecc_code(QOR_SOFT_ECC_1913_1792));
    ASSERT_NE(ecc_, nullptr);
  }
  void TearDown() override { qor_soft_ecc_destroy(ecc_); }
  qor_soft_ecc *ecc_ = nullptr;
};

TEST_F(OldCodec, CorrectsUpToElevenBitsOfTheModelsCodewords) {
  const cardsim::OldBch bch;
  std::mt19937 rng(7);
  for (uint32_t flips : {0u, 1u, 5u, 11u}) {
    for (uint32_t round = 0; round < 20; round++) {
      SCOPED_TRACE(std::to_string(flips) + " flips, round " + std::to_string(round));
      const std::vector<uint8_t> d = pattern(100 + round);
      uint8_t cw[kCw];
      bch.encode(d.data(), cw);
      std::set<uint16_t> flipped;
      while (flipped.size() < flips) flipped.insert(uint16_t(cardsim::OldBch::stored_bit(rng() % kN)));
      for (uint16_t p : flipped) cw[p / 8] ^= uint8_t(1u << (p % 8));
      uint16_t pos[kT];
      for (auto &p : pos) p = 0xFFFF;
      ASSERT_EQ(qor_soft_ecc_decode(ecc_, cw, pos), int(flips));
      EXPECT_EQ(std::set<uint16_t>(pos, pos + flips), flipped);
      for (uint32_t i = flips; i < kT; i++) EXPECT_EQ(pos[i], 0xFFFF);
    }
  }
}

// Page 0 of every EB as the pipeline's read gives it; the old map's pages
// 1.. likewise (coded in 240-byte codewords on media of the 11-bit code).
struct Media {
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> pages;
  uint32_t page_len = 0;
  static Media *of(void *c) { return static_cast<Media *>(c); }
  static int read_page0(void *ctx, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
    return read_page(ctx, eb, 0, 0, buf, len, off);
  }
  static int read_page(void *ctx, uint16_t eb, uint16_t page, uint32_t, void *buf, uint32_t len,
                       uint32_t off = 0) {
    auto it = of(ctx)->pages.find({eb, page});
    for (uint32_t i = 0; i < len; i++)
      static_cast<uint8_t *>(buf)[i] = it == of(ctx)->pages.end() ? 0xFF : it->second[off + i];
    return 0;
  }
  static int read_any(void *ctx, uint16_t eb, uint16_t page, uint32_t seed, void *buf, uint32_t len) {
    return read_page(ctx, eb, page, seed, buf, len);
  }
  static uint32_t page_bytes(void *ctx, uint16_t, uint16_t) { return of(ctx)->page_len; }
  static bool usable(void *, uint16_t) { return true; }
};

class OldEccMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      return true;
    }();
    (void)once;
  }
  // Old media of 16 EBs, 4 pages of 10 codewords; chip 5 of EB 12 to be
  // replaced. `bch11`: the pages are coded; else stored as they are.
  void build(bool bch11, bool erase_eb0 = false) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("old_media.enabled", "1");
    p.set("old_media.layout", "plain");
    p.set("old_media.eb_count", "16");
    p.set("old_media.pages_per_eb", "4");
    p.set("old_media.page_bytes", std::to_string(10 * (bch11 ? kData : kCw)));
    p.set("old_media.action.0", "1 5/12");
    std::string error;
    ASSERT_TRUE(old_.load(p, &error)) << error;
    media_.page_len = 10 * kCw;
    const cardsim::OldBch bch;
    for (uint16_t eb = 0; eb < 16; eb++)
      for (uint16_t pg = 0; pg < 4; pg++) {
        if (erase_eb0 && eb == 0) continue;
        std::vector<uint8_t> b = old_.page(eb, pg), out(media_.page_len, 0xFF);
        if (bch11)
          for (uint32_t c = 0; c < 10; c++) bch.encode(b.data() + c * kData, out.data() + c * kCw);
        else
          out = b;
        media_.pages[{eb, pg}] = out;
      }
    u_ = brellan_upgrade{};
    u_.name = "wyc0";
    u_.g = {16, 4, 2, 1, 25};
    u_.media = {&media_, Media::read_page0, Media::read_any, Media::page_bytes, Media::usable};
    gen_ = platform_klog_begin_load();
  }
  void TearDown() override { brellan_upgrade_release(&u_); }
  void flip(uint16_t eb, uint16_t page, uint32_t codeword, uint32_t bits) {
    for (uint32_t i = 0; i < bits; i++) {
      const uint32_t p = cardsim::OldBch::stored_bit(37 * i + 3);
      media_.pages[{eb, page}][codeword * kCw + p / 8] ^= uint8_t(1u << (p % 8));
    }
  }
  size_t count(const std::string &what) const {
    size_t n = 0;
    for (const std::string &l : platform_klog_lines(gen_)) n += l.find(what) != std::string::npos;
    return n;
  }
  uint32_t header_eb(uint16_t eb, int *rc) {
    uint8_t h[BRELLAN_UPGRADE_HEADER_BYTES];
    uint32_t seed = 0;
    *rc = brellan_upgrade_read_header(&u_, eb, h, &seed);
    uint32_t v = 0;
    std::memcpy(&v, h + BRELLAN_UPGRADE_H_EB, 4);
    return v;
  }

  cardsim::OldMedia old_;
  Media media_;
  brellan_upgrade u_{};
  uint64_t gen_ = 0;
};

TEST_F(OldEccMedia, TheProbeTellsTheMediaApart) {
  struct Case {
    const char *name;
    bool bch11, erase_eb0;
    uint32_t state;
    size_t detected;
  } cases[] = {
      {"erased EB 0: not older media of the weak code", true, true, BRELLAN_UPGRADE_MEDIA_CURRENT, 0},
      {"headers the current ECC reads", false, false, BRELLAN_UPGRADE_MEDIA_CURRENT, 0},
      {"headers in codewords of the 11-bit code", true, false, BRELLAN_UPGRADE_MEDIA_BCH11, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build(c.bch11, c.erase_eb0);
    int rc = 0;
    EXPECT_EQ(header_eb(0, &rc), c.erase_eb0 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(u_.media_state, c.state);
    EXPECT_EQ(count("Upgrade: Detected 11bit ECC media via probe of EB 0."), c.detected);
    // The state is settled by the first read: later reads do not probe.
    EXPECT_EQ(header_eb(5, &rc), 5u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(u_.media_state, c.state);
    brellan_upgrade_release(&u_);
  }
}

TEST_F(OldEccMedia, HeadersAndMapPagesAreReadThroughCorrectedCodewords) {
  build(true);
  // Eleven bits wrong in each of page 0's two codewords, in each codeword
  // of the map's pages: all corrected.
  for (uint16_t eb : {uint16_t(0), uint16_t(2), uint16_t(7)}) {
    flip(eb, 0, 0, 11);
    flip(eb, 0, 1, 11);
  }
  for (uint16_t pg = 1; pg < 4; pg++)
    for (uint32_t c = 0; c < 10; c++) flip(2, pg, c, 11);
  int rc = 0;
  EXPECT_EQ(header_eb(7, &rc), 7u);
  EXPECT_EQ(rc, 0);
  uint32_t seed = 0;
  ASSERT_EQ(brellan_upgrade_find_old_leb_map(&u_, 2, &seed), 0);
  ASSERT_EQ(brellan_upgrade_process_old_leb_map(&u_, 2, seed), 0);
  EXPECT_TRUE(brellan_upgrade_chip_marked(&u_, 12, 5));
  EXPECT_EQ(count("entering raw mode for LEB map recovery."), 1u);
  EXPECT_EQ(count("reading old LEB map page 1/3..."), 1u);
  EXPECT_EQ(count("resetting after LEB map recovery..."), 1u);
  EXPECT_EQ(count("old LEB map recovered successfully."), 1u);
}

TEST_F(OldEccMedia, AnUncorrectableCodewordFailsTheReadOrTheRecovery) {
  build(true);
  flip(7, 0, 1, 40);  // page 0's second codeword of EB 7
  int rc = 0;
  header_eb(7, &rc);
  EXPECT_EQ(rc, -EIO);
  flip(2, 1, 3, 40);  // the map's first page, codeword 3
  uint32_t seed = 0;
  ASSERT_EQ(brellan_upgrade_find_old_leb_map(&u_, 2, &seed), 0);
  EXPECT_EQ(brellan_upgrade_process_old_leb_map(&u_, 2, seed), -EFAULT);
  EXPECT_EQ(count("old LEB map page 1:3 uncorrectable @ offset 720."), 1u);
  EXPECT_EQ(count("could not recover old LEB map."), 1u);
  EXPECT_EQ(u_.chips, nullptr);
}

// Raw mode around the old map's pages, with media whose raw pages are
// larger than its normal ones (12 codewords and 16 spare bytes against 10
// codewords): the page sizes are taken once raw mode is entered, so every
// page is read whole at the raw size and its codewords past the normal
// page count (the action naming chip 5 of EB 12 starts in codeword 10,
// after two fillers of 2,244 bytes); raw mode is left once whatever the
// walk gave, also when it could not be entered (then no page is read).
struct RawMedia {
  Media *media;
  uint32_t normal, raw_len;
  bool raw = false;
  int enter_result = 0;
  int enters = 0, leaves = 0;
  std::vector<std::pair<bool, uint32_t>> reads;  // raw mode, length
  static RawMedia *of(void *c) { return static_cast<RawMedia *>(c); }
  static int read_page(void *ctx, uint16_t eb, uint16_t page, uint32_t seed, void *buf, uint32_t len) {
    of(ctx)->reads.emplace_back(of(ctx)->raw, len);
    return Media::read_any(of(ctx)->media, eb, page, seed, buf, len);
  }
  static int read_page0(void *ctx, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
    return Media::read_page0(of(ctx)->media, eb, off, buf, len);
  }
  static uint32_t page_bytes(void *ctx, uint16_t, uint16_t) { return of(ctx)->raw ? of(ctx)->raw_len : of(ctx)->normal; }
  static int enter(void *ctx, uint16_t) {
    of(ctx)->enters++;
    of(ctx)->raw = of(ctx)->enter_result == 0;
    return of(ctx)->enter_result;
  }
  static void leave(void *ctx) {
    of(ctx)->leaves++;
    of(ctx)->raw = false;
  }
};

TEST_F(OldEccMedia, RawModeReadsWholeRawPagesAndIsAlwaysLeft) {
  struct Case {
    const char *name;
    int enter_result;
    uint32_t bad_codeword;  // 0: none
    int result;
    const char *message;
  } cases[] = {
      {"recovered from the raw pages", 0, 0, 0, "old LEB map recovered successfully."},
      {"a codeword past the normal page does not decode", 0, 11, -EFAULT,
       "old LEB map page 1:11 uncorrectable @ offset 2640."},
      {"raw mode cannot be entered", -EIO, 0, -EIO, "could not recover old LEB map."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("old_media.enabled", "1");
    p.set("old_media.layout", "plain");
    p.set("old_media.eb_count", "16");
    p.set("old_media.pages_per_eb", "4");
    p.set("old_media.page_bytes", std::to_string(12 * kData));
    std::string fill = "4";
    for (int i = 0; i < 508; i++) fill += " 0/0";  // 2,044 bytes
    std::string fill2 = "4";
    for (int i = 0; i < 47; i++) fill2 += " 0/0";  // 200 bytes
    p.set("old_media.action.0", fill);
    p.set("old_media.action.1", fill2);
    p.set("old_media.action.2", "1 5/12");
    std::string error;
    ASSERT_TRUE(old_.load(p, &error)) << error;
    media_ = Media{};
    media_.page_len = 12 * kCw + 16;
    const cardsim::OldBch bch;
    for (uint16_t eb = 0; eb < 16; eb++)
      for (uint16_t pg = 0; pg < 4; pg++) {
        std::vector<uint8_t> b = old_.page(eb, pg), out(media_.page_len, 0xFF);
        for (uint32_t k = 0; k < 12; k++) bch.encode(b.data() + k * kData, out.data() + k * kCw);
        media_.pages[{eb, pg}] = out;
      }
    if (c.bad_codeword) flip(2, 1, c.bad_codeword, 40);
    RawMedia rm{&media_, 10 * kCw, 12 * kCw + 16};
    rm.enter_result = c.enter_result;
    u_ = brellan_upgrade{};
    u_.name = "wyc0";
    u_.g = {16, 4, 2, 1, 25};
    u_.media = {&rm, RawMedia::read_page0, RawMedia::read_page, RawMedia::page_bytes, Media::usable, RawMedia::enter,
                RawMedia::leave};
    gen_ = platform_klog_begin_load();
    uint32_t seed = 0;
    ASSERT_EQ(brellan_upgrade_find_old_leb_map(&u_, 2, &seed), 0);
    ASSERT_EQ(u_.media_state, BRELLAN_UPGRADE_MEDIA_BCH11);
    EXPECT_EQ(brellan_upgrade_process_old_leb_map(&u_, 2, seed), c.result);
    EXPECT_EQ(rm.enters, 1);
    EXPECT_EQ(rm.leaves, 1);
    EXPECT_FALSE(rm.raw);
    EXPECT_EQ(count(c.message), 1u);
    EXPECT_EQ(brellan_upgrade_chip_marked(&u_, 12, 5), c.result == 0);
    if (c.enter_result) EXPECT_TRUE(rm.reads.empty());
    else EXPECT_FALSE(rm.reads.empty());
    for (const auto &[raw, len] : rm.reads) {
      EXPECT_TRUE(raw);
      EXPECT_EQ(len, rm.raw_len);
    }
    brellan_upgrade_release(&u_);
  }
}

}  // namespace
