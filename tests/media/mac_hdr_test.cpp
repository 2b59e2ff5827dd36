// EB first-page header: whitening sequence, build and pad-by-pad decode
// with both header codes, and the header pad choice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/brellan/media/brellan_mac_hdr.h"
#include "platform/klog.h"

namespace {

TEST(MacHeaderWhitening, FullPeriodWithAPrimitivePolynomial) {
  // A line is a key and the rest of the line as its value. substr(1) drops the separator, so a key
  // needs at least one character after it.
  std::map<std::string, std::string> fx;
  std::ifstream in(std::string(MEDIA_FIXTURE_DIR) + "/whitening_lfsr.txt");
  std::string key, value;
  while (in >> key && std::getline(in, value)) fx[key] = value.substr(1);
  EXPECT_EQ(std::stoul(fx["mask"]), BRELLAN_MAC_WHITEN_MASK);
  EXPECT_EQ(fx["charpoly"], "x^15 + x + 1");
  EXPECT_EQ(fx["primitive"], "1");

  // One register step: shift right, and XOR the mask in when the bit shifted out was 1.
  auto step = [](uint32_t s) { return (s >> 1) ^ ((s & 1) ? BRELLAN_MAC_WHITEN_MASK : 0); };
  // 32767 = 2^15 - 1 means that the nonzero states form one cycle, so the start does not matter.
  // The 40000 cap ends the loop for a mask that never leads back to the start.
  for (uint32_t start : {1u, 0x1234u, 0x7FFFu}) {
    uint32_t s = start, period = 0;
    do {
      s = step(s);
      period++;
    } while (s != start && period < 40000);
    EXPECT_EQ(period, 32767u) << start;
  }
  // The pattern is the register's low bits, first bit at bit 0.
  uint32_t s = 0xABCD & 0x7FFF;
  uint64_t expect = 0;
  for (int i = 0; i < 64; i++) {
    expect |= (uint64_t)(s & 1) << i;
    s = step(s);
  }
  EXPECT_EQ(brellan_mac_whiten_pattern(0xABCD), expect);
  // Cut to 15 bits, 0x8000 leaves 0, and a zero register stays at zero.
  EXPECT_EQ(brellan_mac_whiten_pattern(0x8000), 0u) << "seed bit 15 is not part of the state";
}

// encoded is the stored length in bytes, the codeword rounded up: 289 bits take 37, 232 bits take
// 29.
struct Code {
  int id;
  uint32_t pads;
  uint32_t encoded;
};

class MacHeader : public testing::TestWithParam<Code> {
 protected:
  void SetUp() override {
    codec = qor_soft_ecc_create(qor_soft_ecc_code(GetParam().id));
    ASSERT_NE(codec, nullptr);
    D = GetParam().pads;
    ASSERT_EQ(brellan_mac_hdr_encoded_len(codec), GetParam().encoded);
    chunk.assign(chunk_len, 0);
  }
  void TearDown() override { qor_soft_ecc_destroy(codec); }
  // The generator restarts from the same seeds at each call, so a test can repeat the filler with
  // its own. EXPECT is used because ASSERT needs a void function.
  std::vector<uint8_t> build(const brellan_mac_hdr &h, int whiten = 1) {
    std::vector<uint8_t> c(chunk_len, 0);
    brellan_rand_gen gen{11, 13};
    EXPECT_EQ(brellan_mac_hdr_build(codec, &h, c.data(), D, chunk_len, &gen, whiten), 0);
    return c;
  }
  uint32_t len() const { return GetParam().encoded; }

  qor_soft_ecc *codec = nullptr;
  uint32_t D = 0;
  // Holds the largest header here, 29 bytes * 32 pads = 928, and leaves room for filler behind it.
  const uint32_t chunk_len = 1536;
  std::vector<uint8_t> chunk;
  brellan_mac_hdr hdr{0x4321, 3, 0, 0x00FFFFFF};
};

bool same(const brellan_mac_hdr &a, const brellan_mac_hdr &b) {
  return a.seed == b.seed && a.mode == b.mode && a.zero == b.zero && a.pads == b.pads;
}

TEST_P(MacHeader, BuildsOneCopyPerPadAndFills) {
  std::vector<uint8_t> c = build(hdr);
  uint8_t plain[8];
  brellan_mac_hdr_to_bytes(&hdr, plain);
  uint64_t p = brellan_mac_whiten_pattern(hdr.seed);
  // Byte i of the encoded header lies at c[i * D] to c[i * D + D - 1], one copy per pad.
  for (uint32_t i = 0; i < len(); i++)
    for (uint32_t j = 1; j < D; j++) ASSERT_EQ(c[i * D + j], c[i * D]) << "byte " << i << " pad " << j;
  // The seed is stored unwhitened: a reader needs it first to derive the pattern for the other
  // bytes.
  EXPECT_EQ(c[0], 0x21);
  EXPECT_EQ(c[D], 0x43);
  for (uint32_t i = 2; i < 8; i++) EXPECT_EQ(c[i * D], (uint8_t)(plain[i] ^ (p >> (8 * i)))) << i;
  brellan_rand_gen gen{11, 13};
  // Filler starts right behind the last copy: at 37 * 24 = 888 for the first code.
  for (uint32_t at = len() * D; at < chunk_len; at++) ASSERT_EQ(c[at], (uint8_t)brellan_rand_gen_next(&gen)) << at;

  // Without whitening bytes 2-7 are stored as they are.
  std::vector<uint8_t> u = build(hdr, 0);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(u[i * D], plain[i]);
  brellan_mac_hdr out{};
  brellan_mac_geom geom{D, D};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, u.data(), chunk_len, &out, &geom, 0, 0), 0);
  EXPECT_TRUE(same(out, hdr));
}

TEST_P(MacHeader, RoundTripsWithEveryPadAndWithOnlyTheLastOne) {
  brellan_mac_geom geom{D, D};
  brellan_mac_hdr out{};
  std::vector<uint8_t> c = build(hdr);
  EXPECT_EQ(brellan_mac_hdr_decode(codec, c.data(), chunk_len, &out, &geom, 0, 1), 0);
  EXPECT_TRUE(same(out, hdr));

  // Pads 0 .. D-2 unreadable in turn: blank, noise, or more than t bit
  // errors; the last pad carries t errors of its own.
  std::mt19937 rng(GetParam().id + 1);
  // With a single pad this loop has no round, and the test comes down to t errors on that pad.
  for (uint32_t j = 0; j + 1 < D; j++) {
    for (uint32_t i = 0; i < len(); i++) {
      uint8_t &b = c[i * D + j];
      switch (j % 3) {
        case 0:
          b = 0;
          break;
        case 1:
          b = (uint8_t)rng();
          break;
        default:
          b = (uint8_t)~b;
          break;
      }
    }
  }
  uint32_t t = codec->t;
  for (uint32_t e = 0; e < t; e++) {
    // 97 shares no factor with 289 or 232, so the bits do not repeat, nor does the further one
    // taken after the loop.
    uint32_t bit = (e * 97) % codec->n;  // distinct bits of the codeword
    uint32_t pos = qor_soft_ecc_position(codec, bit);
    c[(pos / 8) * D + (D - 1)] ^= (uint8_t)(1u << (pos % 8));
  }
  // Cleared so that the result of the first decode cannot satisfy the check.
  out = {};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, c.data(), chunk_len, &out, &geom, 0, 1), 0);
  EXPECT_TRUE(same(out, hdr));

  // One more error on the last pad and no pad is left.
  uint32_t pos = qor_soft_ecc_position(codec, (t * 97) % codec->n);
  c[(pos / 8) * D + (D - 1)] ^= (uint8_t)(1u << (pos % 8));
  int rc = brellan_mac_hdr_decode(codec, c.data(), chunk_len, &out, &geom, 0, 1);
  EXPECT_TRUE(rc == -22 || !same(out, hdr)) << "beyond t: refused, or a counted miscorrection";
}

TEST_P(MacHeader, ErasedPagesAndCombinedPadMaps) {
  // The second value is the erased-page threshold in pads. D / 2 is reached when the D copies read
  // 0xFF; D + 1 below cannot be, so the same page is then refused.
  brellan_mac_geom geom{D, D / 2};
  std::vector<uint8_t> erased(chunk_len, 0xFF);
  brellan_mac_hdr out{};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, erased.data(), chunk_len, &out, &geom, 0, 1), 0);
  EXPECT_EQ(out.seed, BRELLAN_MAC_ERASED_SEED);
  uint32_t om = 1, am = 1;
  EXPECT_EQ(brellan_mac_hdr_read(codec, erased.data(), chunk_len, &geom, 0, &om, &am), -2);
  brellan_mac_geom strict{D, D + 1};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, erased.data(), chunk_len, &out, &strict, 0, 1), -22);
  brellan_mac_geom zero{D, 0};
  std::vector<uint8_t> blank(chunk_len, 0);
  EXPECT_EQ(brellan_mac_hdr_decode(codec, blank.data(), chunk_len, &out, &zero, 0, 1), -22)
      << "a blank page is no header, whatever the threshold";

  // Each pad from a header with its own pad map.
  std::vector<uint8_t> raw(chunk_len, 0);
  // Each start value leaves the first pad map unchanged: 0 for OR, the full set of pad bits for
  // AND.
  uint32_t expect_or = 0, expect_and = BRELLAN_MAC_PAD_BITS;
  for (uint32_t j = 0; j < D; j++) {
    brellan_mac_hdr h = hdr;
    // Each map differs from 0x0F0F0F0F in one bit: j = 0 clears bit 0, j = 4 sets bit 4. A decode
    // that skipped a pad would show in the OR or the AND.
    h.pads = (0x0F0F0F0Fu ^ (1u << j)) | 0xC0000000u;  // bits 30-31 are not pads
    expect_or |= h.pads & BRELLAN_MAC_PAD_BITS;
    expect_and &= h.pads & BRELLAN_MAC_PAD_BITS;
    std::vector<uint8_t> c = build(h);
    // Takes just column j of the page built for this map, so raw ends up with a different header
    // on each pad.
    for (uint32_t i = 0; i < len(); i++) raw[i * D + j] = c[i * D + j];
  }
  EXPECT_EQ(brellan_mac_hdr_read(codec, raw.data(), chunk_len, &geom, 0, &om, &am), 0);
  EXPECT_EQ(om, expect_or);
  EXPECT_EQ(am, expect_and);
  EXPECT_EQ(brellan_mac_hdr_read(codec, blank.data(), chunk_len, &geom, 0, &om, &am), -22);
  EXPECT_EQ(om, 0u);
  EXPECT_EQ(am, 0u);
}

TEST_P(MacHeader, GeometryThatDoesNotFitIsRefused) {
  brellan_mac_hdr out{};
  brellan_rand_gen gen{1, 1};
  // One byte less than the copies need: 887 instead of 888 with 24 pads.
  EXPECT_EQ(brellan_mac_hdr_build(codec, &hdr, chunk.data(), D, len() * D - 1, &gen, 1), -22);
  EXPECT_EQ(brellan_mac_hdr_build(codec, &hdr, chunk.data(), 0, chunk_len, &gen, 1), -22);
  EXPECT_EQ(brellan_mac_hdr_build(nullptr, &hdr, chunk.data(), D, chunk_len, &gen, 1), -22);
  brellan_mac_geom geom{D, 1};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, chunk.data(), len() * D - 1, &out, &geom, 0, 1), -22);
  brellan_mac_geom none{0, 1};
  EXPECT_EQ(brellan_mac_hdr_decode(codec, chunk.data(), chunk_len, &out, &none, 0, 1), -22);
  qor_soft_ecc *big = qor_soft_ecc_create(qor_soft_ecc_code(QOR_SOFT_ECC_1913_1792));
  EXPECT_EQ(brellan_mac_hdr_encoded_len(big), 0u) << "only codes of 64 data bits carry the header";
  qor_soft_ecc_destroy(big);
}

INSTANTIATE_TEST_SUITE_P(Codes, MacHeader,
                         testing::Values(Code{QOR_SOFT_ECC_289_64, 24, 37}, Code{QOR_SOFT_ECC_232_64, 32, 29},
                                         Code{QOR_SOFT_ECC_289_64, 1, 37}),
                         [](const testing::TestParamInfo<Code> &i) {
                           // The index comes first to keep the names unique, as gtest requires:
                           // 0_24pads, 1_32pads, 2_1pads.
                           return std::to_string(i.index) + "_" + std::to_string(i.param.pads) + "pads";
                         });

TEST(MacHeaderPad, PadChoice) {
  struct {
    int enabled;
    uint32_t total, mask, page;
    int pad;
  } cases[] = {
      {0, 24, 0xFFFFFF, 0, -1},  {1, 24, 0, 5, -1},           {1, 25, 0x1FFFFFF, 0, 24}, {1, 25, 0x1FFFFFF, 7, 24},
      {1, 25, 0x0FFFFFF, 0, 23}, {1, 24, 0xB, 0, 3},          {1, 24, 0xB, 1, 1},        {1, 24, 0xB, 2, 0},
      {1, 24, 0xB, 3, 3},        {1, 32, 0x80000000u, 9, 31},
  };
  // Pages walk down the set pads and wrap round: 0xB has pads 3, 1 and 0, so pages 0 to 3 give 3,
  // 1, 0, 3. With 25 pads, pad 24 is taken on page 7 as on page 0 if its bit is set. Disabled or
  // an empty mask gives -1.
  for (auto &c : cases)
    EXPECT_EQ(brellan_mac_hdr_pick_pad(c.enabled, c.total, c.mask, c.page), c.pad)
        << c.total << " " << std::hex << c.mask << " page " << std::dec << c.page;
}

}  // namespace

namespace {

TEST(MacHeaderDump, PrintsBytesChecksumAndRows) {
  // The seed prints low byte first. The checksum is the low byte of the sum: 1 + 2 + 3 + 0 + 4 *
  // 0xff = 0x402, so 0x02.
  brellan_mac_hdr h{0x0201, 3, 0, 0xFFFFFFFF};
  uint64_t mark = platform_klog_mark();
  dump_MAC_hdr(&h, "probe");
  EXPECT_EQ(platform_klog_count_since(mark, "dump_MAC_hdr(probe): 01 02 03 00 ff ff ff ff checksum 0x02"), 1u);
  const uint8_t raw[] = {0x10, 0x11, 0x12, 0x20, 0x21, 0x22};
  mark = platform_klog_mark();
  // Six bytes at 3 pads make two rows. The third row shows dots, as raw has no bytes for it.
  brellan_mac_hdr_dump_raw(raw, "eb 3", 3, 2, 1);
  std::vector<std::string> lines = platform_klog_lines_since(mark);
  // ASSERT rather than EXPECT, because the checks below index four lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("mac header eb 3 - 3 pads."), std::string::npos);
  EXPECT_NE(lines[1].find("10 11 12 "), std::string::npos);
  EXPECT_NE(lines[2].find("20 21 22 "), std::string::npos);
  EXPECT_NE(lines[3].find(".. .. .. "), std::string::npos);
}

}  // namespace
