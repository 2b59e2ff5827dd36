// Validation and preparation rules, costs, and I/O control buffers.
#include <functional>

#include "pipeline_fixture.h"

namespace {

constexpr uint32_t kCap = Pipe::kPageBytes * Pipe::kPages;  // 1 MiB per EB

// Brings the engine up before each test, with one unusable block and the append point at the start
// of block 2, so appends have somewhere to go. Teardown first completes what a test left queued,
// since that returns requests to the pool that Pipe::TearDown destroys.
class PrepTest : public Pipe {
 public:
  void SetUp() override {
    Pipe::SetUp();
    Up();
    // EB 5 lies inside the map but is not usable.
    e_.media.eb_mapped = [](void *, uint16_t eb) { return int(eb < kEbs && eb != 5); };
    brellan_set_append_point(&e_, brellan_addr_make(2, 0));
  }
  void TearDown() override {
    CompleteAll();
    Pipe::TearDown();
  }
};

// One row of the rule table. `tweak` runs after the request is built and before validation, so it
// can change the request, the geometry or the pipeline flags; `rc` is what brellan_validate_chain
// must return.
struct Rule {
  const char *what;
  int32_t type;
  uint32_t kind;
  uint64_t addr;
  uint32_t length;
  uint32_t buffer;  // host bytes mapped (~0: length)
  std::function<void(Pipe *, brellan_request *)> tweak;
  int rc;
  const char *message;  // nullptr: no message expected beyond the generic one
};

const uint64_t A0 = brellan_addr_make(2, 0);

TEST_F(PrepTest, EveryPreparationRuleGivesItsMessageAndCode) {
  auto none = [](Pipe *, brellan_request *) {};
  // Each packet spans 520 bytes on the media, 512 of payload and 8 of header. The opcode is
  // non-zero because an append without one is refused by a rule of its own.
  auto packets512 = [](Pipe *, brellan_request *r) {
    r->packet_size = 512;
    r->packet_span = 520;
    r->opcode = 0x90;
  };
  // Static so that the captureless lambdas in the table can name it. The masked rows need a
  // non-null mask to get to the rule they test.
  static uint8_t zero_mask[128];
  // A refused row has to satisfy the rules checked before the one it breaks, so the order of
  // checks matters when a row is added. The packet rows count headers: 65536 / 512 = 128 packets
  // add 128 x 8 = 1024 bytes, giving 66560. The packet read at the block's end covers its last
  // 8192 bytes, and its 16 headers add 128 more, which cross the end.
  const Rule rules[] = {
      // erase
      {"erase unmapped", BRELLAN_REQ_ERASE, 0, brellan_addr_make(20, 0), 0, 0, none, -22,
       "attempt to erase unmapped LEB 20"},
      {"erase ok", BRELLAN_REQ_ERASE, 0, brellan_addr_make(3, 0), 0, 0, none, 0, nullptr},
      // append-point moves
      {"ap none", BRELLAN_REQ_SET_APPEND_POINT, 0, brellan_addr_make(0xFFFF, 0), 0, 0, none, 0, nullptr},
      {"ap beyond count", BRELLAN_REQ_SET_APPEND_POINT, 0, brellan_addr_make(16, 0), 0, 0, none, -22, nullptr},
      {"ap unmapped", BRELLAN_REQ_ADVANCE_APPEND_POINT, 0, brellan_addr_make(5, 0), 0, 0, none, -5,
       "SET_APPEND_POINT failed - LEB 5 not mapped"},
      {"ap past capacity", BRELLAN_REQ_CLOSE_APPEND_POINT, 0, brellan_addr_make(2, kCap + 16384), 0, 0, none, -22,
       "SET_APPEND_POINT failed - invalid offset 1064960"},
      {"ap mid page", BRELLAN_REQ_SET_APPEND_POINT, 0, brellan_addr_make(2, 100), 0, 0, none, -22,
       "SET_APPEND_POINT failed -- invalid offset 100 -- must be at page boundary"},
      // append
      {"append zero", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 0, 0, none, -22,
       "append message failed - bad size (zero)"},
      {"append packets no packet size", BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, A0, 512, ~0u, none, -22, nullptr},
      {"append no opcode", BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, A0, 512, ~0u,
       [](Pipe *, brellan_request *r) { r->packet_size = 512; }, -22, "APPEND without opcode"},
      {"append above L", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 2u << 20, 0, none, -22,
       "Append failed - size 2097152 greater than max 1048576"},
      {"append half size", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 32768, 0,
       [](Pipe *p, brellan_request *r) {
         // The limit is half the write buffer here, 32768 / 2 = 16384, so 32768 bytes are refused
         // though they equal the buffer size. The loop restores the geometry for the next row.
         r->flags |= BRELLAN_BIT(22);
         p->e_.geo.write_buffer_bytes = 32768;
       },
       -22, "Append failed - size 32768 greater than max 16384"},
      {"append above M", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 131072, 0, none, -22,
       "Append failed - size 131072 greater than max 65536"},
      {"append packets headers above M", BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, A0, 65536, 0, packets512, -22,
       "Append failed - size 66560 greater than max 65536"},
      {"append raw misaligned", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 1001, 0, none, -22,
       "append raw data failed - bad size alignment (1001)"},
      {"append packets misaligned", BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, A0, 1000, 0, packets512, -22,
       "append packets failed - bad size alignment (1000)"},
      {"append raw-packets misaligned", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW_PACKETS, A0, 1000, 0, packets512, -22,
       "append raw-packets failed - bad size alignment (1000)"},
      {"append no append point", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 4096, ~0u,
       [](Pipe *p, brellan_request *) { brellan_set_append_point(&p->e_, brellan_addr_make(0xFFFF, 0)); }, -28,
       "append raw data failed - no append point set"},
      {"append short buffer", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 4096, 2048, none, -22,
       "append failed - size on NAND 4096 > size of RAM 2048 buffers"},
      {"append zeros without buffer", BRELLAN_REQ_APPEND, BRELLAN_DATA_ZEROS, A0, 4096, 0, none, 0, nullptr},
      {"append raw ok", BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 4096, ~0u, none, 0, nullptr},
      // page program
      {"pp packets", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_PACKETS, A0, 16384, ~0u, packets512, -22,
       "Page program request failed - packet writes not supported."},
      {"pp unmapped", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, brellan_addr_make(5, 0), 16384, ~0u, none, -5,
       "Write request failed - LEB 5 not mapped."},
      {"pp mid page", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, brellan_addr_make(2, 100), 16384, ~0u, none, -22,
       "not on a page boundary."},
      {"pp past the EB", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, brellan_addr_make(2, kCap - 16384), 32768, ~0u,
       none, -22, "not inside erase block."},
      {"pp ragged end", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, brellan_addr_make(2, 16384), 8192, ~0u, none, -22,
       "end address 16384+8192 not aligned to a page boundary."},
      {"pp above M is not refused", BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, brellan_addr_make(2, 16384), 131072,
       ~0u, [](Pipe *p, brellan_request *) { brellan_set_append_point(&p->e_, brellan_addr_make(0xFFFF, 0)); }, 0,
       nullptr},
      // read
      {"read bad kind", BRELLAN_REQ_READ, BRELLAN_DATA_RAW_PACKETS, A0, 4096, ~0u, none, -22,
       "read has bad op type raw-packets."},
      {"read zero", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, A0, 0, 0, none, -22, "read raw data failed - bad size (0)"},
      {"read too many packets", BRELLAN_REQ_READ, BRELLAN_DATA_PACKETS, A0, 2049 * 8, ~0u,
       [](Pipe *, brellan_request *r) { r->packet_size = 8; }, -22, "read packets failed - bad size (16392)"},
      {"read misaligned", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, A0, 1001, ~0u, none, -22,
       "read raw data failed - bad size alignment (1001)"},
      {"read above L", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, A0, 2u << 20, 0, none, -22,
       "read message failed - bad size 2097152 greater than max 1048576"},
      {"check read not one sector", BRELLAN_REQ_READ, BRELLAN_DATA_CHECK_READ, A0, 8, 16, none, -22, nullptr},
      {"read unmapped", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(5, 0), 4096, ~0u, none, -5,
       "Read request failed - LEB 5 not mapped"},
      {"read odd offset", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(2, 4), 4096, ~0u, none, -22,
       "Read request failed - invalid offset 4"},
      {"read across the EB end", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(2, kCap - 4096), 8192, ~0u,
       none, -22, "spans LEBs"},
      {"packet read whose headers cross the EB end", BRELLAN_REQ_READ, BRELLAN_DATA_PACKETS,
       brellan_addr_make(2, kCap - 8192), 8192, ~0u, [](Pipe *, brellan_request *r) { r->packet_size = 512; }, -22,
       "spans LEBs"},
      {"read short buffer", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, A0, 8192, 4096, none, -22,
       "read failed - size on NAND 8192 > size of RAM buffers 4096"},
      {"read ok to the EB end", BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(2, kCap - 8192), 8192, ~0u,
       none, 0, nullptr},
      // masked page read
      {"masked unmapped", BRELLAN_REQ_MASKED_READ, BRELLAN_DATA_PACKETS, brellan_addr_make(5, 0), 4096, ~0u,
       [](Pipe *, brellan_request *r) { r->packet_count = uintptr_t(zero_mask); }, -5,
       "masked page read request failed - LEB 5 not mapped"},
      {"masked mid page", BRELLAN_REQ_MASKED_READ, BRELLAN_DATA_PACKETS, brellan_addr_make(2, 512), 4096, ~0u,
       [](Pipe *, brellan_request *r) { r->packet_count = uintptr_t(zero_mask); }, -22,
       "masked page read request failed: read is not page aligned."},
      {"masked no mask", BRELLAN_REQ_MASKED_READ, BRELLAN_DATA_PACKETS, A0, 4096, ~0u, none, -22,
       "masked page read request must specify valid packet mask."},
      // common rules
      {"bad type", 12, 0, A0, 0, 0, none, -22, "request failed bad type 12"},
      {"uninitialised type", -1, 0, A0, 0, 0, none, -22, "request failed bad type -1"},
      {"stopping pipeline", BRELLAN_REQ_BARRIER, 0, A0, 0, 0,
       [](Pipe *p, brellan_request *) { p->flags_ |= 1u << BRELLAN_PF_STOP_WORKER; }, -5, nullptr},
  };
  for (const Rule &rule : rules) {
    SCOPED_TRACE(rule.what);
    // Rows change the pipeline flags, the write buffer size and the append point, so these are
    // reset each time; without it one row would decide the result of the next.
    flags_ = 0;
    e_.geo.write_buffer_bytes = DefaultGeometry().write_buffer_bytes;
    brellan_set_append_point(&e_, brellan_addr_make(2, 0));
    brellan_request *r = NewRequest(0, rule.kind, rule.addr, rule.length, rule.buffer == ~0u ? rule.length : rule.buffer);
    ASSERT_NE(r, nullptr);
    r->type = rule.type;
    rule.tweak(this, r);
    // Marked after the request is built and changed, so the counts below cover validation alone.
    ResetLog();
    int rc = brellan_validate_chain(r);
    EXPECT_EQ(rc, rule.rc);
    if (rule.message) {
      EXPECT_EQ(LogCount(rule.message), 1u) << ::testing::PrintToString(Log());
    }
    // Chain validation turns a refused request into a failed no-op that carries the error.
    if (rc) {
      EXPECT_TRUE(r->flags & REQ_FAILED);
      EXPECT_EQ(r->type, BRELLAN_REQ_NOOP);
      EXPECT_EQ(r->status, rc);
    }
    // Accepted rows may hold a DMA mapping, which has to go before the record returns to the pool;
    // the call runs for refused rows too.
    brellan_request_dma_unmap(r);
    brellan_free_request(r);
  }
}

// A raw append of 0 bytes and a raw-packets append without packet_size both set REQ_BAD_SIZE, so a
// caller can tell a bad size from other causes of -22.
TEST_F(PrepTest, BadSizeFlagMarksZeroAndMissingPacketSizes) {
  brellan_request *r = NewRequest(BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 0, 0);
  EXPECT_EQ(brellan_validate_request(r), -22);
  EXPECT_TRUE(r->flags & REQ_BAD_SIZE);
  brellan_free_request(r);
  r = NewRequest(BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW_PACKETS, A0, 520, 0);
  EXPECT_EQ(brellan_validate_request(r), -22);
  EXPECT_TRUE(r->flags & REQ_BAD_SIZE);
  // A single validation reports but does not turn the request into a noop.
  EXPECT_EQ(r->type, BRELLAN_REQ_APPEND);
  brellan_free_request(r);
}

TEST_F(PrepTest, AppendCostFollowsTheFormula) {
  struct Case {
    const char *what;
    uint32_t bytes, kind, multiplane, extra_eq, shift;
    uint32_t flush, pkt, cmd, param, dma_write;
  } cases[] = {
      // H = 27,848, O = 520, S = 8, W = 256 KiB, M = 64 KiB, X = 1, B = 4.
      // t = 60,304 < W: P = 1, n = 2; p = ((2 + 3) >> 2) + 1 = 2.
      // Parameters: p page programs of 8 (one plane) or 16 (two planes).
      {"small raw", 4096, BRELLAN_DATA_RAW, 0, 0, 2, 3, 31, 4, 16, 33},
      {"small zeros", 4096, BRELLAN_DATA_ZEROS, 0, 0, 2, 3, 17, 4, 16, 0},
      // t = 356,208 >= W: P = 3, n = 3 + 2 + 1 = 6; p = ((6 + 3) >> 1) + 1 = 5.
      {"large multiplane", 300000, BRELLAN_DATA_RAW, 1, 2, 1, 7, 51, 10, 80, 33},
      {"large zeros", 300000, BRELLAN_DATA_ZEROS, 1, 2, 1, 7, 25, 10, 80, 0},
      // append-point move: 0 bytes, t = 56,208: P = 1, n = 2.
      {"no bytes", 0, BRELLAN_DATA_RAW, 0, 0, 2, 3, 31, 4, 16, 33},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e_.geo.multiplane = c.multiplane;
    e_.geo.extra_eq_cmds = c.extra_eq;
    e_.geo.bank_shift = c.shift;
    // Checks brellan_append_cost alone, on a zeroed request outside the pool: the case supplies
    // the data kind, the byte count and the engine geometry.
    brellan_request r = {};
    r.data_kind = c.kind;
    brellan_append_cost(&e_, &r, c.bytes);
    // One page more than n: 2 gives 3 and 6 gives 7.
    EXPECT_EQ(r.need[BRELLAN_RES_FLUSH_PAGES], c.flush);
    EXPECT_EQ(r.need[BRELLAN_RES_PKT_CMD], c.pkt);
    // The four banks are charged alike. Commands are 2 x p, so p = 2 gives 4 and p = 5 gives 10;
    // parameters are 8 x 2 = 16 or 16 x 5 = 80.
    for (uint32_t b = 0; b < 4; b++) {
      EXPECT_EQ(r.need[BRELLAN_RES_BANK_CMD + b], c.cmd);
      EXPECT_EQ(r.need[BRELLAN_RES_BANK_PARAM + b], c.param);
    }
    EXPECT_EQ(r.need[BRELLAN_RES_BANK_CMD + 4], 0u);  // banks beyond B cost nothing
    // Zeros have no host data to fetch, so they take no DMA write units; the raw cases take 33
    // whatever the size.
    EXPECT_EQ(r.need[BRELLAN_RES_DMA_WRITE], c.dma_write);
  }
}

TEST_F(PrepTest, PacketAppendAddsHeaderBytesAndWrapCommands) {
  brellan_request *r = NewRequest(BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, A0, 4096);
  r->packet_size = 512;
  r->packet_span = 520;
  r->opcode = 0x90;
  r->packet_seq = 0xFFFFFFFCull;  // 8 packets cross 2^32
  r->flags |= REQ_EXTRA_PKT_CMD;
  ASSERT_EQ(brellan_validate_chain(r), 0);
  // 4096 / 512 = 8 packets, each with 520 - 512 = 8 bytes of header, make 4160 bytes on the media.
  EXPECT_EQ(r->nand_bytes, 4096u + 8 * 8);
  // raw-cost of 4,160 bytes (31) + 1 wrap + 1 extra; one more DMA write
  // descriptor for the packets and one per mapped vector.
  EXPECT_EQ(r->need[BRELLAN_RES_PKT_CMD], 33u);
  EXPECT_EQ(r->need[BRELLAN_RES_DMA_WRITE], 33u + 1 + 1);
  // The host buffer is now mapped for DMA, hence the unmap before the free.
  EXPECT_TRUE(r->flags & REQ_MAPPED_WRITE);
  brellan_request_dma_unmap(r);
  brellan_free_request(r);
}

// The read covers offsets 16392 to 49159: the rest of page 1, page 2 whole, and the first 8 bytes
// of page 3. Three pages are charged though 32 KiB would fit in two, and page number modulo 4
// gives the bank, so bank 0 costs nothing.
TEST_F(PrepTest, ReadCostsEveryPageOnItsBankAndPresetsStoredRetrySteps) {
  e_.geo.eq_enabled = 1;
  e_.geo.eq_queue_entries = 4;
  e_.geo.eq_mode = (1u << 29) | (1u << 30);
  // Only block 2 on bank 2 has a stored step; the others answer BRELLAN_NO_RETRY_STEP.
  e_.media.stored_retry_step = [](void *, uint16_t eb, uint32_t bank) {
    return eb == 2 && bank == 2 ? 17u : BRELLAN_NO_RETRY_STEP;
  };
  // 32 KiB from 8 bytes into page 1: pages 1, 2 and 3 (banks 1, 2, 3).
  for (uint64_t extra : {uint64_t(0), uint64_t(REQ_NO_RETRY_MSG)}) {
    brellan_request *r = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(2, 16384 + 8), 32768);
    r->flags |= extra;
    ASSERT_EQ(brellan_validate_chain(r), 0);
    EXPECT_EQ(r->issue_class, BRELLAN_CLASS_MEDIA_READ);
    EXPECT_EQ(r->bank, 1u);
    for (uint32_t b = 0; b < 4; b++) {
      uint32_t on = b >= 1 ? 1 : 0;
      EXPECT_EQ(r->need[BRELLAN_RES_BANK_CMD + b], 2 * on) << b;
      // Address cycles (5), the plane's triple, length and chip mask with
      // the two-plane reserve (6), the equalization's address cycles (5).
      EXPECT_EQ(r->need[BRELLAN_RES_BANK_PARAM + b], 16 * on) << b;
      EXPECT_EQ(r->need[BRELLAN_RES_BANK_EQ + b], 4 * on) << b;
    }
    EXPECT_EQ(r->need[BRELLAN_RES_DEPKT_CMD], 4u);
    // One unit per request however many pages it reads, and `used` shows it as already counted
    // after validation.
    EXPECT_EQ(r->need[BRELLAN_RES_NAND_BUSY], 1u);
    EXPECT_EQ(r->used[BRELLAN_RES_NAND_BUSY], 1u);
    EXPECT_EQ(r->result_addr, r->addr);
    // REQ_NO_RETRY_MSG suppresses the preset, even though a stored step exists for bank 2.
    if (extra) {
      EXPECT_FALSE(r->flags & REQ_RETRY_PRESET);
    } else {
      EXPECT_TRUE(r->flags & REQ_RETRY_PRESET);
      EXPECT_EQ(r->retry_step[2], 17u);
      EXPECT_EQ(r->retry_eb[2], 2);
      EXPECT_EQ(r->retry_step[1], BRELLAN_NO_RETRY_STEP);
    }
    brellan_request_dma_unmap(r);
    brellan_free_request(r);
  }
}

TEST_F(PrepTest, ZeroReadNeedsNoMediaButOneNandBusyUnit) {
  brellan_request *r = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_ZEROS, brellan_addr_make(5, 0), 4096);
  ASSERT_EQ(brellan_validate_chain(r), 0);  // EB 5 is unmapped, a zero read does not care
  EXPECT_EQ(r->issue_class, BRELLAN_CLASS_ZERO_READ);
  EXPECT_EQ(r->need[BRELLAN_RES_DEPKT_CMD], 3u);
  // BRELLAN_RES_NAND_BUSY is sized from read_pipe_depth, so a zero read still counts against that
  // limit although it costs no bank commands and moves 0 media bytes.
  EXPECT_EQ(r->need[BRELLAN_RES_NAND_BUSY], 1u);
  for (uint32_t b = 0; b < 8; b++) EXPECT_EQ(r->need[BRELLAN_RES_BANK_CMD + b], 0u);
  EXPECT_EQ(r->nand_bytes, 0u);
  brellan_request_dma_unmap(r);
  brellan_free_request(r);
}

// Changes are counted in bit order, lowest bit of byte 0 first, starting from an imagined clear
// bit. Bits 0-9 change at 0 and again at 10, which makes 2; an all-set mask changes once, as its
// end is not counted; 64 set bytes alternating with clear ones make 128.
TEST_F(PrepTest, MaskedReadCountsMaskChanges) {
  struct Case {
    const char *what;
    std::function<void(uint8_t *)> fill;
    uint32_t changes;
  } cases[] = {
      {"bits 0-9", [](uint8_t *m) { m[0] = 0xFF, m[1] = 0x03; }, 2},
      {"all set", [](uint8_t *m) { std::memset(m, 0xFF, 128); }, 1},
      {"all clear", [](uint8_t *) {}, 0},
      {"alternating bytes", [](uint8_t *m) { for (int i = 0; i < 128; i += 2) m[i] = 0xFF; }, 128},
      {"last bit only", [](uint8_t *m) { m[127] = 0x80; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t mask[128] = {};
    c.fill(mask);
    EXPECT_EQ(brellan_mask_changes(mask), c.changes);
    brellan_request *r = NewRequest(BRELLAN_REQ_MASKED_READ, BRELLAN_DATA_PACKETS, brellan_addr_make(2, 3 * 16384), 4096);
    // packet_count carries the mask's address for this request type, so the mask must stay alive
    // through validation.
    r->packet_count = uintptr_t(mask);
    ASSERT_EQ(brellan_validate_chain(r), 0);
    // Two commands per change and two fixed: 2 changes cost 6, 128 cost 258.
    EXPECT_EQ(r->need[BRELLAN_RES_DEPKT_CMD], 2 * c.changes + 2);
    EXPECT_EQ(r->bank, 3u);
    EXPECT_EQ(r->need[BRELLAN_RES_BANK_CMD + 3], 1u);
    // A whole page is read from the media even though the request asks for 4096 bytes.
    EXPECT_EQ(r->nand_bytes, kPageBytes);
    brellan_request_dma_unmap(r);
    brellan_free_request(r);
  }
}

// An append may share a chain with no-ops if the head carries REQ_SPAN_CHAIN, whichever of them is
// the head; a barrier in such a chain, or a missing flag, gets it refused. Three barriers pass
// without the flag.
TEST_F(PrepTest, ChainTypeRules) {
  struct Case {
    const char *what;
    int32_t head_type;
    std::vector<int32_t> members;
    bool span;
    int rc;
  } cases[] = {
      {"append and two noops spanning", BRELLAN_REQ_APPEND, {BRELLAN_REQ_NOOP, BRELLAN_REQ_NOOP}, true, 0},
      {"noop head and an append spanning", BRELLAN_REQ_NOOP, {BRELLAN_REQ_APPEND}, true, 0},
      {"append and a barrier spanning", BRELLAN_REQ_APPEND, {BRELLAN_REQ_NOOP, BRELLAN_REQ_BARRIER}, true, -22},
      {"append and a noop not spanning", BRELLAN_REQ_APPEND, {BRELLAN_REQ_NOOP}, false, -22},
      {"three barriers", BRELLAN_REQ_BARRIER, {BRELLAN_REQ_BARRIER, BRELLAN_REQ_BARRIER}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    brellan_request *head = nullptr;
    // Appends are given zeros as data, which need no host buffer, so a refusal points to the type
    // rule.
    auto fill = [&](brellan_request *r, int32_t type) {
      r->type = type;
      if (type == BRELLAN_REQ_APPEND) {
        r->data_kind = BRELLAN_DATA_ZEROS;
        r->length = 4096;
      }
    };
    fill(brellan_alloc_chained_request(&e_, 0, &head), c.head_type);
    for (int32_t t : c.members) fill(brellan_alloc_chained_request(&e_, 0, &head), t);
    if (c.span) head->flags |= REQ_SPAN_CHAIN;
    ResetLog();
    EXPECT_EQ(brellan_validate_chain(head), c.rc);
    // Head and tail marks, member count and head pointers are filled in for refused chains as
    // well, so these can still be walked.
    EXPECT_TRUE(head->flags & REQ_HEAD);
    EXPECT_EQ(head->member_total, 1 + c.members.size());
    brellan_request *last = head;
    for (brellan_request *r = head; r; r = brellan_chain_next(head, r)) {
      EXPECT_EQ(r->head, head);
      // One bad combination fails the whole chain: each member becomes a failed no-op with the
      // same error.
      if (c.rc) {
        EXPECT_EQ(r->type, BRELLAN_REQ_NOOP);
        EXPECT_TRUE(r->flags & REQ_FAILED);
        EXPECT_EQ(r->status, c.rc);
      }
      last = r;
    }
    EXPECT_TRUE(last->flags & REQ_TAIL);
    if (c.rc) {
      EXPECT_EQ(LogCount("related:"), c.members.size());
    }
    EXPECT_EQ(LogCount(" failed -"), 0u);  // refused by the type rule, not by a preparation
    brellan_free_request_chain(head);
  }
}

// Validation goes on after the first error: a passes, b is refused with -22 for its callback, and
// c, on the unmapped block 5, gives -5. The last error is the result, and both messages appear.
TEST_F(PrepTest, MemberCallbackAndLastErrorWin) {
  brellan_request *head = nullptr;
  brellan_request *a = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *b = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *c = brellan_alloc_chained_request(&e_, 0, &head);
  a->type = b->type = c->type = BRELLAN_REQ_SET_APPEND_POINT;
  a->addr = brellan_addr_make(0xFFFF, 0);
  b->addr = brellan_addr_make(0xFFFF, 0);
  b->callback = [](brellan_request *, brellan_link *, uint64_t) {};
  c->addr = brellan_addr_make(5, 0);  // unmapped: -5 after b's -22
  EXPECT_EQ(brellan_validate_chain(head), -5);
  EXPECT_EQ(LogCount("subordinate request should not have callback function"), 1u);
  EXPECT_EQ(LogCount("SET_APPEND_POINT failed - LEB 5 not mapped"), 1u);
  brellan_free_request_chain(head);
}

TEST_F(PrepTest, NeedsAtTheMaximumFitAndOneMoreIsRefusedWithTheTables) {
  for (uint32_t max : {1u, 0u}) {
    SCOPED_TRACE(max);
    // The 4096-byte read needs one unit, so a limit of 1 is just enough and a limit of 0 is
    // exceeded by one.
    e_.res_max[BRELLAN_RES_NAND_BUSY] = max;
    brellan_request *r = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, A0, 4096);
    ResetLog();
    int rc = brellan_validate_chain(r);
    if (max == 1) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -22);
      EXPECT_EQ(LogCount("brellan: too many (1) NAND busy resources requested (0 max)"), 1u);
      EXPECT_EQ(LogCount("qorinf req: "), 30u);
      EXPECT_EQ(LogCount("qorinf chan: "), 30u);
      EXPECT_EQ(LogCount("failed (takes too many resources)"), 1u);
      // The needs are cleared on refusal, so a failed request has nothing left to be charged for.
      for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) EXPECT_EQ(r->need[i], 0u);
    }
    brellan_request_dma_unmap(r);
    brellan_free_request(r);
  }
  // Back to the 32 that SetUp's read_pipe_depth gave.
  e_.res_max[BRELLAN_RES_NAND_BUSY] = 32;
}

TEST_F(PrepTest, BadChannelFailsValidation) {
  // Taken before SetBad(), since a bad channel hands out no request. The barrier itself is valid,
  // so -5 comes from the channel state.
  brellan_request *r = NewRequest(BRELLAN_REQ_BARRIER, 0, A0, 0, 0);
  SetBad();
  EXPECT_EQ(brellan_validate_chain(r), -5);
  brellan_free_request(r);
}

TEST_F(PrepTest, IocPoolsHandOutSlotsAndReleaseMasks) {
  EXPECT_EQ(brellan_ebo_buffer_bytes(512), 17408u);  // (17,095 / 512) x 512 + 512
  EXPECT_EQ(brellan_ebi_buffer_bytes(8, 131072), 27848u);
  EXPECT_EQ(brellan_ioc_pages_of(18200), 7u);
  ASSERT_EQ(brellan_req_engine_alloc_ioc(&e_), 0);
  EXPECT_EQ(e_.ebo.slots, 8u);
  EXPECT_EQ(e_.ebf.slots, 10u);
  EXPECT_EQ(e_.ebi.slots, 32u);
  // The lowest free slot is handed out first; after eight the pool is empty and the marker value
  // comes back instead of a wait.
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(brellan_ioc_take(&e_.ebo), i);
  EXPECT_EQ(brellan_ioc_take(&e_.ebo), BRELLAN_IOC_NO_SLOT);
  // A taken but never mapped slot is released without an unmap.
  brellan_ioc_release(&e_.ebo, 3);
  EXPECT_EQ(e_.ebo.slot_flags[3], 0u);
  EXPECT_EQ(brellan_ioc_take(&e_.ebo), 3u);
  brellan_ioc_release(&e_.ebo, -1);  // ignored
  // A mapped slot is unmapped on release.
  brellan_request *r = NewRequest(BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, A0, 0, 0);
  int hooked = 0;
  // The hook cannot capture `hooked`, so it gets at it through this static pointer, set anew on
  // each run.
  static int *hooked_p;
  hooked_p = &hooked;
  // Stands in for the real mapping and accepts the map only with at least one vector and the 4096
  // bytes asked for.
  e_.hooks.map_request_dma = [](void *, brellan_request *, kqor_dma_map *map, uint32_t bytes) {
    (*hooked_p)++;
    return kqor_dma_map_nvecs(map) > 0 && bytes == 4096 ? 0 : -22;
  };
  EXPECT_EQ(brellan_ioc_map_for_request(r, &e_.ebo, 5, 4096), 0);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(e_.ebo.slot_flags[5], BRELLAN_IOC_IN_USE | BRELLAN_IOC_MAPPED);
  brellan_ioc_release(&e_.ebo, 5);
  EXPECT_EQ(e_.ebo.slot_flags[5], 0u);
  // The slot's list must hold no mapped vectors, so its next user starts fresh.
  EXPECT_EQ(kqor_sgl_num_mapped(e_.ebo.sgl[5]), 0u);
  brellan_ioc_release_mask(&e_.ebo, 0xFFu);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(e_.ebo.slot_flags[i], 0u);
  // Mask with bits 0 and 31 frees exactly those two.
  for (uint32_t i = 0; i < 32; i++) brellan_ioc_take(&e_.ebi);
  // With the 32 slots taken, the next two takes can only return the slots named by the mask, 0 and
  // then 31.
  brellan_ioc_release_mask(&e_.ebi, 0x80000001u);
  EXPECT_EQ(brellan_ioc_take(&e_.ebi), 0u);
  EXPECT_EQ(brellan_ioc_take(&e_.ebi), 31u);
  EXPECT_EQ(brellan_ioc_take(&e_.ebi), BRELLAN_IOC_NO_SLOT);
  brellan_free_request(r);
}

}  // namespace
