// Scatter-gather lists to DMA descriptors: merging, the 4 GiB split,
// stopping inside a vector, bad vectors that fail the request with nothing
// queued, the transfer check, interrupt coalescing, and whole transfers
// through the card model in both directions with every byte counted.
#include <cstring>
#include <vector>

#include "ring_fixture.h"

namespace {

struct Vec {
  uint64_t bus;
  uint32_t length;
};
// A descriptor as read back from the command ring, where it takes three entries: length, low
// address, high address. Equality includes the interrupt flag, so an expected list also fails when
// only that flag differs.
struct Desc {
  uint64_t bus;
  uint32_t length;
  bool interrupt;
  bool operator==(const Desc &o) const { return bus == o.bus && length == o.length && interrupt == o.interrupt; }
};

// A request over a hand-made list of bus-address vectors (never mapped:
// these cases only look at the descriptors the host queues).
struct HandRequest {
  // Fills in by hand the list and the DMA map that a real mapping would provide. The request
  // points at the map inside this object and the destructor destroys the list, so an instance must
  // not be copied or moved. The list is allocated with a size of 16, so keep the vectors within
  // that.
  explicit HandRequest(RingTest &t, const std::vector<Vec> &vecs) {
    std::memset(&r, 0, sizeof r);
    EXPECT_EQ(kqor_sgl_alloc_nvec(t.dev_, -1, &list, 16), 0);
    uint32_t size = 0;
    for (size_t i = 0; i < vecs.size(); i++) {
      list->vecs[i] = {};
      list->vecs[i].bus_address = vecs[i].bus;
      list->vecs[i].length = vecs[i].length;
      size += vecs[i].length;
    }
    list->num_vecs = uint32_t(vecs.size());
    // The last two fields point at the first and last vector. For an empty list both are the
    // first, because size() - 1 would wrap around.
    map = {0, size, uint32_t(vecs.size()), 0, 0, list->vecs, list->vecs + (vecs.empty() ? 0 : vecs.size() - 1)};
    r.sgl = list;
    r.dma_map = &map;
    r.length = size;
    r.engine = &t.e_;
    // A budget large enough that these short lists stay within it; the greedy case below lowers
    // one entry to 1 to exceed it.
    for (auto &n : r.need) n = 64;
  }
  ~HandRequest() {
    // The vectors hold invented addresses with no pages behind them, so the list is emptied before
    // it is destroyed.
    list->num_vecs = 0;
    kqor_sgl_destroy(list);
  }
  brellan_request r;
  kqor_sgl *list = nullptr;
  kqor_dma_map map;
};

// The descriptors written to the ring from index `first` on.
std::vector<Desc> Queued(RingTest &t, uint32_t first, uint32_t queue) {
  std::vector<Desc> out;
  const uint32_t eng = queue ? RingTest::ReadEngine(0) : RingTest::WriteEngine(0);
  // Steps over complete triples only: from 10 with the ring index at 16 it decodes the entries at
  // 10 and 13. Other commands queued after `first` would trip the offset checks.
  for (uint32_t i = first; i + 2 < t.e_.hw.cmd_ring_index; i += 3) {
    brellan_cmd_entry len = brellan_ring_entry(&t.ring_, i), lo = brellan_ring_entry(&t.ring_, i + 1),
                      hi = brellan_ring_entry(&t.ring_, i + 2);
    EXPECT_EQ(len.offset, eng + BRELLAN_ENG_DESC_LENGTH);
    EXPECT_EQ(lo.offset, eng + BRELLAN_ENG_DESC_ADDR_LOW);
    EXPECT_EQ(hi.offset, eng + BRELLAN_ENG_DESC_ADDR_HIGH);
    // Bit 31 of the length word is the interrupt request and the low 31 bits are the byte count,
    // so 0x80001000 reads as 4096 bytes with an interrupt.
    out.push_back({uint64_t(lo.value) | uint64_t(hi.value) << 32, len.value & 0x7FFFFFFFu, (len.value >> 31) != 0});
  }
  return out;
}

using DmaMap = RingTest;

// Each case maps `bytes` from a fresh cursor. In the merge case the first two vectors end at B +
// 0x3000 and become one descriptor of 12288 bytes, while the gap before B + 0x4000 starts another.
// The vectors meeting at 0x100000000 are contiguous too, yet stay apart. In the failing cases a
// good first vector must leave no descriptor behind when a later one is bad.
TEST_F(DmaMap, VectorsBecomeDescriptorsOrFailTheRequestWithNothingQueued) {
  constexpr uint64_t B = 0x10000000ull;
  struct Case {
    const char *name;
    std::vector<Vec> vecs;
    uint64_t bytes;
    int rc;
    std::vector<Desc> descs;
  } cases[] = {
      {"one vector", {{B, 4096}}, 4096, 0, {{B, 4096, false}}},
      {"contiguous vectors merge", {{B, 4096}, {B + 4096, 8192}, {B + 0x4000, 4096}}, 16384, 0,
       {{B, 12288, false}, {B + 0x4000, 4096, false}}},
      {"contiguous across 4 GiB split", {{0xFFFFF000ull, 4096}, {0x100000000ull, 4096}}, 8192, 0,
       {{0xFFFFF000ull, 4096, false}, {0x100000000ull, 4096, false}}},
      {"stops inside a vector", {{B, 4096}, {B + 8192, 4096}}, 6144, 0, {{B, 4096, false}, {B + 8192, 2048, false}}},
      {"no bytes, no descriptor", {{B, 4096}}, 0, 0, {}},
      {"zero address", {{B, 4096}, {0, 4096}}, 8192, -22, {}},
      {"zero length", {{B, 4096}, {B + 8192, 0}, {B + 16384, 8}}, 4104, -22, {}},
      {"unaligned address", {{B + 4, 4096}}, 4096, -22, {}},
      {"unaligned length", {{B, 4096}, {B + 8192, 4092}}, 8188, -22, {}},
      {"list shorter than asked", {{B, 4096}}, 8192, -22, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HandRequest h(*this, c.vecs);
    const uint32_t first = e_.hw.cmd_ring_index, seq = e_.hw.dma_write_seq;
    brellan_dma_map_state cur;
    brellan_dma_cursor_open(&cur, &ring_, &h.r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
    EXPECT_EQ(brellan_map_request_dma(&cur, c.bytes), c.rc);
    EXPECT_EQ(Queued(*this, first, 0), c.descs);
    // Every descriptor takes one sequence number, so a rejected request must leave the counter
    // where it was.
    EXPECT_EQ(e_.hw.dma_write_seq - seq, c.descs.size());
    EXPECT_EQ(h.r.used[BRELLAN_RES_DMA_WRITE], c.descs.size());
    if (c.rc) {
      EXPECT_EQ(h.r.status, -22);
      EXPECT_TRUE(h.r.flags & REQ_FAILED);
    } else {
      // Holds for the case of zero bytes as well: the request then records the current sequence
      // number although it queued nothing.
      EXPECT_EQ(h.r.dma_write_last, e_.hw.dma_write_seq);
      EXPECT_FALSE(h.r.flags & REQ_FAILED);
    }
  }
  // These counts cover the whole table, so adding a failing case can change them.
  EXPECT_EQ(LogCount("BAD SGL"), 2u);
  EXPECT_EQ(LogCount("Unaligned DMA addr"), 2u);
  // With nothing queued, a bad list costs only its own request; the channel stays up.
  EXPECT_EQ(channel_failures, 0);
  // Never announced: the model has nothing to check.
  e_.hw.cmd_ring_rung = e_.hw.cmd_ring_index;
}

TEST_F(DmaMap, MappingResumesWhereTheLastCallStoppedAndChecksTheTransfer) {
  HandRequest h(*this, {{0x20000000ull, 8192}, {0x20004000ull, 8192}});
  const uint32_t first = e_.hw.cmd_ring_index;
  brellan_dma_map_state cur;
  brellan_dma_cursor_open(&cur, &ring_, &h.r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  brellan_dma_cursor_skip(&cur, 1024);
  ASSERT_EQ(brellan_map_request_dma(&cur, 4096), 0);
  // The first call covers 0x20000400 to 0x20001400. This one asks for the remaining 11264 bytes:
  // 3072 to the end of the first vector, then all 8192 of the second. The pieces meeting at
  // 0x20001400 are not merged, since they come from separate calls.
  ASSERT_EQ(brellan_map_request_dma(&cur, 16384 - 1024 - 4096), 0);
  EXPECT_EQ(Queued(*this, first, 0), (std::vector<Desc>{{0x20000400ull, 4096, false},
                                                        {0x20001400ull, 3072, false},
                                                        {0x20004000ull, 8192, false}}));
  // Passes although the descriptors carry only 15360 of the 16384 bytes; the other 1024 were
  // skipped.
  EXPECT_EQ(brellan_check_request_transfer(&cur), 0);

  // Too many resources: logged, the channel fails quietly, all descriptors go out.
  HandRequest greedy(*this, {{0x30000000ull, 4096}, {0x30002000ull, 4096}});
  // The two vectors have a gap between them and need two descriptors, one more than this allows.
  greedy.r.need[BRELLAN_RES_DMA_WRITE] = 1;
  brellan_dma_cursor_open(&cur, &ring_, &greedy.r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  EXPECT_EQ(brellan_map_request_dma(&cur, 8192), 0);
  EXPECT_EQ(greedy.r.used[BRELLAN_RES_DMA_WRITE], 2u);
  EXPECT_EQ(LogCount("used too many resources 1+1 of type dma write descriptors used, 1 max"), 1u);
  EXPECT_EQ(channel_failures, 1);

  // A request whose size differs from what was mapped fails, and so does
  // the channel, since descriptors are out.
  HandRequest odd(*this, {{0x40000000ull, 8192}});
  // Only the request's length changes; the map still describes 8192 bytes, so mapping succeeds and
  // the disagreement first shows in the transfer check.
  odd.r.length = 4096;
  brellan_dma_cursor_open(&cur, &ring_, &odd.r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  EXPECT_EQ(brellan_map_request_dma(&cur, 8192), 0);
  EXPECT_EQ(brellan_check_request_transfer(&cur), -5);
  EXPECT_EQ(odd.r.status, -5);
  EXPECT_TRUE(odd.r.flags & REQ_FAILED);
  // The count is cumulative: one failure from the greedy request and one from this one.
  EXPECT_EQ(channel_failures, 2);
  EXPECT_EQ(LogCount("Mismatch in request transferred versus size: sent: 8192 size: 4096"), 1u);
  // A check-read may differ.
  HandRequest check(*this, {{0x50000000ull, 8192}});
  check.r.length = 4096;
  // The sizes disagree exactly as in the request before, 8192 against 4096; the data kind is what
  // lets the check pass.
  check.r.data_kind = 6;
  brellan_dma_cursor_open(&cur, &ring_, &check.r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  EXPECT_EQ(brellan_map_request_dma(&cur, 8192), 0);
  EXPECT_EQ(brellan_check_request_transfer(&cur), 0);
  e_.hw.cmd_ring_rung = e_.hw.cmd_ring_index;
}

TEST_F(DmaMap, FinalReadDescriptorsAskForInterruptsOneInFiveWithTheOldSchedulerAndChains) {
  struct Case {
    int new_sched;
    uint32_t unissued;
    const char *pattern;  // interrupt flag of ten successive final read descriptors
  } cases[] = {
      {1, 1, "IIIIIIIIII"},
      {0, 0, "IIIIIIIIII"},
      {0, 1, "....I....I"},
  };
  for (const auto &c : cases) {
    use_new_io_sched = c.new_sched;
    // The count carries over from request to request, so each case starts it at zero; a remainder
    // from an earlier case would shift the pattern.
    ring_.pipe[BRELLAN_DMA_QUEUE_READ].coalesce = 0;
    std::string got;
    for (int i = 0; i < 10; i++) {
      // The gap between the vectors forces two descriptors, which shows that the first one does
      // not ask for an interrupt and only the final one may.
      HandRequest h(*this, {{0x60000000ull, 4096}, {0x60002000ull, 4096}});
      // With the old scheduler, a count of zero makes every final descriptor ask for an interrupt,
      // while a count of one leaves only the fifth and the tenth of the ten asking.
      h.r.unissued = c.unissued;
      const uint32_t first = e_.hw.cmd_ring_index;
      brellan_dma_map_state cur;
      brellan_dma_cursor_open(&cur, &ring_, &h.r, nullptr, BRELLAN_DMA_QUEUE_READ);
      ASSERT_EQ(brellan_map_request_dma(&cur, 8192), 0);
      auto d = Queued(*this, first, 1);
      ASSERT_EQ(d.size(), 2u);
      EXPECT_FALSE(d[0].interrupt);
      got += d[1].interrupt ? 'I' : '.';
      EXPECT_EQ(h.r.dma_read_last, e_.hw.dma_read_seq);
    }
    EXPECT_EQ(got, c.pattern) << "new scheduler " << c.new_sched << " unissued " << c.unissued;
  }
  e_.hw.cmd_ring_rung = e_.hw.cmd_ring_index;
}

// A real list (pages mapped one by one through the platform) moved by the
// model: written data arrives at the card, read data lands in the buffer.
TEST_F(DmaMap, TransfersThroughTheModelMoveAndCountEveryByte) {
  // Three pages and a part of one, so the transfer does not end on a page boundary.
  const uint32_t bytes = 3 * 4096 + 512;
  auto *out = static_cast<uint8_t *>(Buffer(bytes));
  for (uint32_t i = 0; i < bytes; i++) out[i] = uint8_t(i * 7 + 1);
  brellan_request w = {};
  kqor_dma_map wmap = {};
  // The map is a local of the test and has to outlive the request's use of it, up to the unmap.
  w.own_dma_map = &wmap;
  w.engine = &e_;
  w.length = bytes;
  for (auto &n : w.need) n = 16;
  ASSERT_EQ(kqor_sgl_map_kernel_buffer(dev_, &w.sgl, out, bytes), 0);
  ASSERT_GE(brellan_request_sgl_dma_map(&w, KQOR_SGL_DIR_TO_DEVICE), 0);
  Sink(bytes);
  brellan_dma_map_state cur;
  brellan_dma_cursor_open(&cur, &ring_, &w, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  ASSERT_EQ(brellan_map_request_dma(&cur, bytes), 0);
  ASSERT_EQ(brellan_check_request_transfer(&cur), 0);
  // The descriptors are announced to the card only here, so a failed transfer check above ends the
  // test before any data moves.
  Doorbell();
  ASSERT_TRUE(model_->wait_idle(0));
  std::vector<uint8_t> got = model_->take_sink(0);
  ASSERT_EQ(got.size(), bytes);
  EXPECT_EQ(std::memcmp(got.data(), out, bytes), 0);
  EXPECT_EQ(model_->bytes_moved(0, 0), bytes);
  EXPECT_EQ(model_->descriptors_done(0, 0), e_.hw.dma_write_seq);
  EXPECT_EQ(w.dma_write_last, e_.hw.dma_write_seq);
  brellan_request_sgl_dma_unmap(&w);
  kqor_sgl_destroy(w.sgl);

  auto *in = static_cast<uint8_t *>(Buffer(bytes));
  std::vector<uint8_t> card(bytes);
  for (uint32_t i = 0; i < bytes; i++) card[i] = uint8_t(i * 13 + 5);
  model_->feed_source(0, card);
  brellan_request r = {};
  kqor_dma_map rmap = {};
  r.own_dma_map = &rmap;
  r.engine = &e_;
  r.length = bytes;
  for (auto &n : r.need) n = 16;
  ASSERT_EQ(kqor_sgl_map_kernel_buffer(dev_, &r.sgl, in, bytes), 0);
  ASSERT_GE(brellan_request_sgl_dma_map(&r, KQOR_SGL_DIR_FROM_DEVICE), 0);
  Source(bytes);
  brellan_dma_cursor_open(&cur, &ring_, &r, nullptr, BRELLAN_DMA_QUEUE_READ);
  ASSERT_EQ(brellan_map_request_dma(&cur, bytes), 0);
  Doorbell();
  ASSERT_TRUE(model_->wait_idle(0));
  // The buffer is unmapped before it is compared, because the CPU may rely on data from the device
  // only once the mapping is released.
  brellan_request_sgl_dma_unmap(&r);
  EXPECT_EQ(std::memcmp(in, card.data(), bytes), 0);
  EXPECT_EQ(model_->bytes_moved(0, 1), bytes);
  EXPECT_EQ(model_->descriptors_done(0, 1), e_.hw.dma_read_seq);
  auto log = model_->descriptor_log(0, 1);
  ASSERT_FALSE(log.empty());
  // The request has no unissued remainder, so its final descriptor asks for an interrupt whichever
  // scheduler is in use.
  EXPECT_TRUE(log.back().interrupt);
  kqor_sgl_destroy(r.sgl);
}

}  // namespace

// Streams of several MiB, larger than what the model keeps before it drops
// a consumed front, arrive whole and in order however they are cut: host
// bytes carried by descriptors queued in two halves and taken in odd
// pieces between them; card bytes put before any read descriptor is there
// and moved by descriptors of another size.
TEST_F(DmaMap, LongStreamsCutAnyWayArriveWholeAndInOrder) {
  const uint32_t bytes = (3u << 20) + 4096, desc = 256u << 10, piece = 65521;
  // The product repeats every 256 bytes; adding the 64 KiB block number makes data displaced by
  // whole blocks show up as a mismatch.
  auto byte_at = [](uint32_t i, uint32_t salt) { return uint8_t(i * salt + (i >> 16) + 1); };
  // Writes a descriptor straight to the card's registers, bypassing the command ring, in the order
  // the driver queues it: length, low address, high address.
  auto queue = [&](uint32_t window, uint64_t bus, uint32_t len) {
    card_->bar_write32(window + cardsim::kDescLength, len);
    card_->bar_write32(window + cardsim::kDescAddrLow, uint32_t(bus));
    card_->bar_write32(window + cardsim::kDescAddrHigh, uint32_t(bus >> 32));
  };

  auto *out = static_cast<uint8_t *>(Buffer(bytes));
  for (uint32_t i = 0; i < bytes; i++) out[i] = byte_at(i, 7);
  const uint64_t wbus = kqor_dma_map_single(dev_, out, bytes, KQOR_DMA_TO_DEVICE);
  ASSERT_FALSE(kqor_dma_mapping_error(wbus));
  model_->want_host(0, bytes);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(piece);
  // Takes pieces until `upto` bytes have arrived in total. The assertion keeps a dry stream from
  // looping forever, but it only leaves the lambda, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  auto take = [&](size_t upto) {
    while (got.size() < upto) {
      const size_t n = model_->take_host(0, buf.data(), std::min<size_t>(piece, upto - got.size()));
      ASSERT_GT(n, 0u) << "host stream dry at " << got.size();
      got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
  };
  // Rounded down to whole descriptors: 3149824 / 262144 gives 12, so half is 6 descriptors or
  // 1572864 bytes.
  const uint32_t half = bytes / desc / 2 * desc;
  for (uint32_t at = 0; at < half; at += desc) queue(WriteEngine(0), wbus + at, desc);
  // Stops 196563 bytes short of what is queued, so the second half is added behind data not yet
  // taken.
  ASSERT_NO_FATAL_FAILURE(take(half - 3 * piece));
  EXPECT_EQ(model_->host_owed(0), bytes - got.size());
  // The last descriptor carries only the 4096 bytes left over.
  for (uint32_t at = half; at < bytes; at += desc) queue(WriteEngine(0), wbus + at, std::min(desc, bytes - at));
  ASSERT_NO_FATAL_FAILURE(take(bytes));
  EXPECT_EQ(model_->take_host(0, buf.data(), buf.size()), 0u);
  EXPECT_EQ(model_->host_owed(0), 0u);
  ASSERT_EQ(got.size(), size_t(bytes));
  EXPECT_EQ(std::memcmp(got.data(), out, bytes), 0);
  kqor_dma_unmap(dev_, wbus, bytes, KQOR_DMA_TO_DEVICE);

  std::vector<uint8_t> card(bytes);
  for (uint32_t i = 0; i < bytes; i++) card[i] = byte_at(i, 13);
  for (uint32_t at = 0; at < bytes; at += piece)
    model_->put_card(0, card.data() + at, std::min(piece, bytes - at));
  auto *in = static_cast<uint8_t *>(Buffer(bytes));
  const uint64_t rbus = kqor_dma_map_single(dev_, in, bytes, KQOR_DMA_FROM_DEVICE);
  ASSERT_FALSE(kqor_dma_mapping_error(rbus));
  const uint64_t before = model_->bytes_moved(0, 1);
  // Descriptors of 786432 bytes, four full ones and a last one of 4096, so their edges do not
  // follow the 65521-byte pieces put before.
  for (uint32_t at = 0; at < bytes; at += 3 * desc) queue(ReadEngine(0), rbus + at, std::min(3 * desc, bytes - at));
  // Read without waiting, so the test relies on the bytes having moved by the time the register
  // writes return.
  EXPECT_EQ(model_->bytes_moved(0, 1) - before, bytes);
  kqor_dma_unmap(dev_, rbus, bytes, KQOR_DMA_FROM_DEVICE);
  EXPECT_EQ(std::memcmp(in, card.data(), bytes), 0);
}
