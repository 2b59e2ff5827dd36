// The host decoder against syndromes the card model computes from error
// locations alone: exact write-back up to t errors in several codes,
// retries beyond, the edge cases of the locator (no error, roots outside the
// shortened code, location 0, chunk ids across the 24-bit wrap), the retry
// address, die attribution in both forms, histograms and the flags that
// silence them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ecc_rig.h"
#include "kernel/brellan/media/qor_gf.h"
#include "kernel/port/shim/kqor_config.h"

namespace {

cardsim::EccParams params(uint32_t poly, uint32_t n, uint32_t k, uint32_t t) {
  cardsim::EccParams p;
  p.mode = 1;
  p.poly = poly;
  p.code_bits = n;
  p.data_bits = k;
  p.t = t;
  return p;
}
const cardsim::EccParams kCode39 = params(0x201B, 7675, 7168, 39);

std::vector<uint32_t> random_positions(const cardsim::CheckbyteCode &code, uint32_t k, std::mt19937 &rng,
                                       uint32_t limit = 0) {
  const uint32_t span = limit ? limit : (code.params().code_bits + 63) / 64 * 64;
  std::set<uint32_t> s;
  while (s.size() < k) {
    uint32_t v = rng() % span;
    if (code.valid(v)) s.insert(v);
  }
  std::vector<uint32_t> out(s.begin(), s.end());
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct CodeCase {
  const char *name;
  cardsim::EccParams p;
};

class EccCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(EccCodes, UpToTErrorsAreWrittenBackExactlyAndMoreAreRetried) {
  const cardsim::EccParams p = GetParam().p;
  brellan_ecc_layout layout = test_layout();
  layout.chunk_bytes = (p.code_bits + 63) / 64 * 8;  // the codeword and its pad bits
  EccBench b(p, layout);
  ASSERT_EQ(b.init_rc, 0);
  ASSERT_TRUE(b.code.ok());
  EXPECT_EQ(b.d.p.record_bytes, b.code.record_bytes());
  std::mt19937 rng(p.t * 7919u);
  const uint32_t t = p.t;
  uint32_t id = 100;
  for (uint32_t k : {1u, 2u, t / 2, t - 1, t}) {
    for (int rep = 0; rep < 3; rep++) {
      brellan_request *r = b.Read(id, 1, 1, 0);
      std::vector<uint32_t> inj = random_positions(b.code, k, rng);
      b.Event(id++, inj);
      EXPECT_EQ(sorted(b.WrittenBack()), sorted(inj)) << "k " << k;
      EXPECT_EQ(r->status, 0);
    }
  }
  const uint64_t corrected = b.d.stats.corrected_bits;
  for (uint32_t k : {t + 1, t + 3, 2 * t + 1}) {
    brellan_request *r = b.Read(id, 1, 1, 0);
    b.Event(id++, random_positions(b.code, k, rng));
    EXPECT_TRUE(b.WrittenBack().empty()) << "k " << k;
    EXPECT_EQ(r->status, BRELLAN_ERETRY) << "k " << k;
    EXPECT_TRUE(r->flags & REQ_FAILED);
  }
  EXPECT_EQ(b.d.stats.corrected_bits, corrected);
  EXPECT_EQ(b.d.stats.undecodable, 3u);
}

INSTANTIATE_TEST_SUITE_P(Codes, EccCodes,
                         testing::Values(CodeCase{"t39_m13", kCode39},
                                         CodeCase{"t11_m11", params(0x805, 1913, 1792, 11)},
                                         CodeCase{"t73_m14", params(0x4443, 15351, 14336, 73)},
                                         CodeCase{"t4_m8_unshortened", params(0x11D, 255, 216, 4)}),
                         [](const testing::TestParamInfo<CodeCase> &i) { return std::string(i.param.name); });

TEST(EccDecode, ParametersComeFromTheEngineRegisters) {
  EccBench b(kCode39);
  ASSERT_EQ(b.init_rc, 0);
  EXPECT_EQ(b.d.p.m, 13u);
  EXPECT_EQ(b.d.p.n, 8191u);
  EXPECT_EQ(b.d.p.code_bits, 7675u);
  EXPECT_EQ(b.d.p.data_bits, 7168u);
  EXPECT_EQ(b.d.p.t, 39u);
  // ceil(13 x 39 / 8) = 64 bytes, already a multiple of 8, plus the header.
  EXPECT_EQ(b.d.p.record_bytes, 64u);
  EXPECT_EQ(brellan_ecc_record_block_bytes(&b.d), 68u);
  EXPECT_EQ(b.d.gf.antilog[1], 2u);
  EXPECT_EQ(b.d.gf.log[b.d.gf.antilog[4321]], 4321u);
}

TEST(EccDecode, NoHardwareEccSetsTheBypassAndBuildsNothing) {
  const int saved = bypass_ecc;
  bypass_ecc = 0;
  cardsim::EccParams p = kCode39;
  p.t = 0;
  EccBench b(p);
  EXPECT_EQ(b.init_rc, 0);
  EXPECT_EQ(bypass_ecc, 1);
  EXPECT_EQ(b.d.p.code_bits, 64u);
  EXPECT_EQ(b.d.p.data_bits, 64u);
  EXPECT_EQ(b.d.work, nullptr);
  EXPECT_EQ(b.d.gf.log, nullptr);
  uint32_t words[2] = {5, 0};
  brellan_ecc_record(&b.d, words, 2);  // dropped with a message, no crash
  EXPECT_EQ(b.LogCount("without a decoder"), 1u);
  bypass_ecc = saved;
}

TEST(EccDecode, ImpossibleParametersAreRefused) {
  struct Case {
    const char *what;
    cardsim::EccParams p;
  } cases[] = {
      {"polynomial not primitive", params(0x2011, 7675, 7168, 39)},
      {"codeword longer than the field", params(0x805, 4095, 3000, 11)},
      {"no polynomial", params(0, 7675, 7168, 39)},
  };
  for (const Case &c : cases) {
    EccBench b(c.p);
    EXPECT_EQ(b.init_rc, -22) << c.what;
    EXPECT_EQ(b.d.work, nullptr) << c.what;
  }
}

// An all-zero syndrome set is a codeword: no degree -1 histogram column, no
// retry, only the end of the event.
TEST(EccDecode, AllZeroSyndromesAreACleanChunk) {
  EccBench b(kCode39);
  brellan_request *r = b.Read(9, 2, 1, 0);
  b.Event(9, {});
  EXPECT_TRUE(b.WrittenBack().empty());
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->flags & REQ_FAILED);
  EXPECT_EQ(b.d.stats.clean_events, 1u);
  EXPECT_EQ(b.d.stats.corrected_bits, 0u);
  for (uint32_t row = 0; row < BRELLAN_ECC_HIST_ROWS; row++)
    for (uint32_t k = 1; k <= 39; k++) EXPECT_EQ(brellan_ecc_histogram(&b.d, row, k), 0u);
}

// Syndromes of errors at locations of the unshortened code (alpha^(j loc)
// summed): a location at or past N is no bit of the chunk.
std::vector<uint32_t> record_at_locations(const EccBench &b, uint32_t id, const std::vector<uint32_t> &locs) {
  qor_gf gf;
  EXPECT_EQ(qor_gf_init(&gf, b.d.p.poly), 0);
  const uint32_t t = b.d.p.t, m = b.d.p.m;
  std::vector<uint32_t> words(1 + b.d.p.record_bytes / 4, 0);
  words[0] = id;
  uint64_t bit = 0;
  for (uint32_t i = 0; i < t; i++) {
    uint32_t s = 0;
    for (uint32_t loc : locs) s ^= qor_gf_pow_alpha(&gf, uint64_t(2 * i + 1) * loc);
    for (uint32_t k = 0; k < m; k++, bit++)
      if ((s >> k) & 1) words[1 + bit / 32] |= 1u << (bit % 32);
  }
  qor_gf_free(&gf);
  return words;
}

TEST(EccDecode, RootOutsideTheShortenedCodeIsRetriedNeverWrittenBack) {
  EccBench b(kCode39);
  const uint32_t N = 7675;
  const std::vector<std::vector<uint32_t>> cases = {{N}, {8190}, {3, N + 100}, {10, 20, 8000}};
  uint32_t id = 40;
  for (const auto &locs : cases) {
    brellan_request *r = b.Read(id, 1, 2, 0);
    std::vector<uint32_t> w = record_at_locations(b, id++, locs);
    b.writes.clear();
    brellan_ecc_record(&b.d, w.data(), uint32_t(w.size()));
    EXPECT_TRUE(b.WrittenBack().empty()) << locs.size() << " errors";
    EXPECT_EQ(r->status, BRELLAN_ERETRY);
  }
  EXPECT_EQ(b.d.stats.outside_code, cases.size());
  EXPECT_EQ(b.d.stats.corrected_bits, 0u);
  // The same locations inside the code decode.
  brellan_request *r = b.Read(id, 1, 2, 0);
  std::vector<uint32_t> w = record_at_locations(b, id, {0, 1, N - 1});
  b.writes.clear();
  brellan_ecc_record(&b.d, w.data(), uint32_t(w.size()));
  // Location 0 is codeword bit N - 1: 7674 = 7616 + 58, reported 7616 + 5;
  // location 1 is bit 7673, reported 7616 + 6; location N - 1 is bit 0.
  EXPECT_EQ(sorted(b.WrittenBack()), sorted({7621u, 7622u, brellan_ecc_report_position(0)}));
  EXPECT_EQ(brellan_ecc_report_position(0), 63u);
  EXPECT_EQ(r->status, 0);
}

TEST(EccDecode, UnknownChunkFailsTheChannelQuietly) {
  EccBench b(kCode39);
  b.Read(10, 4, 1, 0);
  b.Event(14, {5});  // one past the read's last chunk
  EXPECT_TRUE(b.WrittenBack().empty());
  EXPECT_EQ(b.channel_failures, 1);
  EXPECT_EQ(b.quiet, 1);
  EXPECT_EQ(b.LogCount("read not found for ECC event at chunk 14."), 1u);
  EXPECT_EQ(b.d.stats.unknown_chunk, 1u);
}

TEST(EccDecode, ReadAlreadyRetryingIsLeftAlone) {
  EccBench b(kCode39);
  brellan_request *r = b.Read(10, 4, 1, 0);
  r->status = BRELLAN_ERETRY;
  r->retry_addr = 77;
  b.Event(11, {5, 6});
  EXPECT_TRUE(b.WrittenBack().empty());
  EXPECT_EQ(r->retry_addr, 77u);
  EXPECT_EQ(b.d.stats.corrected_bits, 0u);
}

// The retry starts at the failed chunk: its address is the read's start
// advanced chunk by chunk through the pages, and agc counts the chunks
// already good. Chunk ids wrap at 2^24.
TEST(EccDecode, RetryStartsAtTheFailedChunk) {
  struct Case {
    const char *what;
    uint32_t first, chunks, failed;
    uint32_t offset;           // read start in the EB
    uint32_t retry_offset;     // expected
    uint32_t agc;
  } cases[] = {
      {"first chunk", 50, 4, 50, 3 * kPageBytes, 3 * kPageBytes, 0},
      {"third chunk, same page", 50, 4, 52, 3 * kPageBytes, 3 * kPageBytes + 2 * kChunkData, 2},
      {"into the next page", 50, 8, 55, 3 * kPageBytes + kChunkData, 4 * kPageBytes + 2 * kChunkData, 5},
      {"ids across the wrap", 0xFFFFFE, 6, 0x000001, kPageBytes, kPageBytes + 3 * kChunkData, 3},
  };
  for (const Case &c : cases) {
    EccBench b(kCode39);
    brellan_request *r = b.Read(c.first, c.chunks, 6, c.offset);
    std::mt19937 rng(1);
    b.Event(c.failed, random_positions(b.code, 45, rng));
    EXPECT_EQ(r->status, BRELLAN_ERETRY) << c.what;
    EXPECT_EQ(r->retry_addr, test_phys(6, c.retry_offset)) << c.what;
    EXPECT_EQ(r->agc, c.agc) << c.what;
  }
}

TEST(EccDecode, FailedChunkOfAMergedRunRetriesTheRunFromIt) {
  EccBench b(kCode39);
  brellan_request *head = b.Read(20, 4, 3, 0);
  brellan_request *mid = b.Read(24, 4, 3, kPageBytes);
  brellan_request *tail = b.Read(28, 4, 3, 2 * kPageBytes);
  head->contig_head = mid->contig_head = tail->contig_head = head;
  head->contig_next = mid;
  mid->contig_next = tail;
  tail->status = BRELLAN_ERETRY;  // already retrying: its address stays
  tail->retry_addr = 1234;
  std::mt19937 rng(2);
  b.Event(26, random_positions(b.code, 40, rng));
  EXPECT_EQ(head->status, 0);
  EXPECT_EQ(mid->status, BRELLAN_ERETRY);
  EXPECT_EQ(mid->retry_addr, test_phys(3, kPageBytes + 2 * kChunkData));
  EXPECT_EQ(mid->agc, 0u);
  EXPECT_TRUE(tail->flags & REQ_FAILED);
  EXPECT_EQ(tail->retry_addr, 1234u);
}

TEST(EccDecode, ChunkPastTheEbEndIsAnOffsetFailure) {
  EccBench b(kCode39);
  // The read claims 8 chunks from the last page: chunk 5 lies past the EB.
  brellan_request *r = b.Read(70, 8, 4, (kPages - 1) * kPageBytes);
  b.Event(75, {8, 9});
  EXPECT_EQ(sorted(b.WrittenBack()), sorted({8u, 9u}));  // written before the address is sought
  EXPECT_EQ(b.LogCount("Unable to offset address (4,64,0): -22"), 1u);
  EXPECT_EQ(b.d.stats.offset_failures, 1u);
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 32, 2), 0u);  // the event is dropped
  std::mt19937 rng(3);
  b.Event(76, random_positions(b.code, 41, rng));
  EXPECT_EQ(r->status, BRELLAN_ERETRY);
  EXPECT_EQ(r->retry_addr, r->report_addr);  // retried from where the read starts
}

// Die of card bit position v in chunk `c` of a page of bank `bank` (the
// layout of ecc_rig.h, written out): physical byte, plane, data pad.
uint32_t die_of(uint32_t bank, uint32_t c, uint32_t v) {
  uint32_t phys = c * kChunkBytes + v / 8;
  uint32_t plane = phys / 1920, pad = (phys % 1920) % 4;
  return (bank * 2 + plane) * 5 + pad;
}

TEST(EccDecode, CorrectedBitsAreChargedToTheirDiesAndHistograms) {
  EccBench b(kCode39, test_layout(), 3);
  // Page 1 (bank 1), chunk 2 of the page: physical bytes 1920.. = plane 1.
  std::vector<uint32_t> result(2 + BRELLAN_ECC_DIES + 480, 0);
  brellan_request *r = b.Read(200, 4, 8, kPageBytes, REQ_SCAN);
  r->result_area = result.data();
  // Bytes 0, 4, 8 sit on pad 0; 1 on pad 1; 6 on pad 2.
  const std::vector<uint32_t> inj = {0 * 8 + 1, 4 * 8 + 7, 8 * 8 + 2, 1 * 8 + 0, 6 * 8 + 5};
  b.Event(202, inj);
  ASSERT_EQ(sorted(b.WrittenBack()), sorted(inj));
  std::vector<uint8_t> want(BRELLAN_ECC_DIES, 0);
  for (uint32_t v : inj) want[die_of(1, 2, v)]++;
  EXPECT_EQ(die_of(1, 2, 0), (1u * 2 + 1) * 5 + 0);
  EXPECT_EQ(std::vector<uint8_t>(b.d.die_counts, b.d.die_counts + BRELLAN_ECC_DIES), want);
  // Pad 0 had 3 corrected bits, pads 1 and 2 one each; the event 5.
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 0, 3), 1u);
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 1, 1), 1u);
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 2, 1), 1u);
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 3, 1), 0u);
  EXPECT_EQ(brellan_ecc_histogram(&b.d, 32, 5), 1u);
  // The scan's result area: per-die sums, the largest event and its top die.
  EXPECT_EQ(result[0], 5u);
  EXPECT_EQ(result[1], die_of(1, 2, 0));
  EXPECT_EQ(result[2 + die_of(1, 2, 0)], 3u);
  // More than the report threshold (3): the EB is reported.
  ASSERT_EQ(b.high.size(), 1u);
  EXPECT_EQ(b.high[0], std::make_pair(uint16_t(8), 5u));
  // A second, smaller event adds to the sums but keeps the largest.
  b.Event(203, {0 * 8 + 3});
  EXPECT_EQ(result[0], 5u);
  EXPECT_EQ(result[2 + die_of(1, 3, 3)], 1u + (die_of(1, 3, 3) == die_of(1, 2, 0) ? 3u : 0u));
  EXPECT_EQ(b.high.size(), 1u);
  EXPECT_EQ(b.d.stats.corrected_bits, 6u);
  EXPECT_EQ(b.d.stats.events, 2u);
}

TEST(EccDecode, ReadsThatOwnTheirOutcomeKeepHistogramsOut) {
  for (uint64_t flag : {REQ_CHECK_HEADER, REQ_NO_RETRY_MSG, REQ_NO_RETRY}) {
    EccBench b(kCode39, test_layout(), 1);
    b.Read(300, 1, 1, 0, flag);
    b.Event(300, {10, 20});
    EXPECT_EQ(sorted(b.WrittenBack()), sorted({10u, 20u}));
    EXPECT_EQ(b.d.stats.corrected_bits, 2u);
    EXPECT_EQ(brellan_ecc_histogram(&b.d, 32, 2), 0u) << flag;
    EXPECT_EQ(b.high.size(), flag == REQ_NO_RETRY_MSG ? 1u : 0u) << flag;
  }
}

TEST(EccDecode, CorrectionModeZeroWritesNothingBack) {
  cardsim::EccParams p = kCode39;
  p.mode = 0;
  EccBench b(p);
  brellan_request *r = b.Read(5, 1, 1, 0);
  b.Event(5, {1, 2, 3});
  EXPECT_TRUE(b.writes.empty());
  EXPECT_EQ(b.d.stats.corrected_bits, 3u);
  EXPECT_EQ(r->status, 0);
}

// The scanner's form, on a layout where chunks start and end inside rows:
// 7 data pads (0-6), header pad 7, one plane of 600 rows; pad 2 rebuilt
// from parity (its bytes carried by the header pad).
TEST(EccDecode, ScannerCheckReadFoldsFullRowsIntoTheHeaderPad) {
  brellan_ecc_layout l = {};
  l.banks = 2;
  l.planes = 1;
  l.pads = 8;
  l.plane_bytes = 7 * 600;
  l.chunk_data_bytes = kChunkData;
  l.chunk_bytes = kChunkBytes;
  for (uint32_t bk = 0; bk < BRELLAN_MAX_BANKS; bk++) {
    l.data_pads[bk] = 0x7F;
    l.header_pad[bk] = 7;
  }
  EccBench b(kCode39, l);
  // Chunk 1 of page 0: physical bytes 960..1919; row 137 (first, starts at
  // pad 1) and row 274 (last, ends at pad 1) are partial.
  brellan_request *r = b.Read(400, 4, 1, 0, REQ_RETRY_PRESET);
  r->retry_step[0] = 2;
  std::vector<uint32_t> pos = {
      17 * 8 + 5,  // byte 977: row 139, pad 4
      0 * 8 + 0,   // byte 960: row 137 (partial), pad 1
      8 * 8 + 3,   // byte 968: row 138, pad 2 -> header pad: folded, not charged
      3 * 8 + 0,   // byte 963: row 137 (partial), pad 4
      10 * 8 + 3,  // byte 970: row 138, pad 4; same bit as byte 968: they cancel
      959 * 8 + 1, // byte 1919: row 274 (partial), pad 1
  };
  uint8_t counts[BRELLAN_ECC_DIES] = {};
  ASSERT_TRUE(brellan_ecc_apply_corrections(&b.d, r, 401, uint32_t(pos.size()), pos.data(), counts));
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
  std::vector<uint8_t> want(BRELLAN_ECC_DIES, 0);
  want[1] = 2;  // bank 0, plane 0: die = pad
  want[4] = 3;
  want[7] = 1;  // row 139's parity byte, flushed after the last full row
  EXPECT_EQ(std::vector<uint8_t>(counts, counts + BRELLAN_ECC_DIES), want);
  // Without the substitute the same positions count per die plainly.
  r->flags = 0;
  uint8_t plain[BRELLAN_ECC_DIES] = {};
  brellan_ecc_apply_corrections(&b.d, r, 401, uint32_t(pos.size()), pos.data(), plain);
  EXPECT_EQ(plain[2], 1u);
  EXPECT_EQ(plain[7], 0u);
  EXPECT_EQ(plain[4], 3u);
}

}  // namespace
