// A data log's metadata block writes through the pipeline's side of its
// channel, end to end over the card model: the log's block append goes
// through brellan_log_pipe's record append into the request pipeline, and
// the record lands on the media as tagged packets of the log's format
// (opcode 0x8A, the block's address in the first 8-byte header and counted
// on in the next ones, the 4096 block bytes in their payloads),
// read back byte-equal both raw and as a tagged packet. Refused records
// never call their completion; records queued when the channel goes BAD
// each complete once with an error. The rig is tests/e2e_pipeline.
#include <gtest/gtest.h>

#include <cerrno>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/qor_log.h"

namespace {

using namespace e2e;

constexpr uint32_t kBlock = 4096;
constexpr uint8_t kRecordOp = 0x8A;

struct Count {
  std::atomic<int> calls{0};
  std::atomic<int> status{1};
};

void Counted(void *cookie, int status) {
  Count *c = static_cast<Count *>(cookie);
  c->status.store(status);
  c->calls.fetch_add(1);
}

bool WaitCounts(std::initializer_list<Count *> all, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (Count *c : all)
    while (c->calls.load() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  return true;
}

// A packet header as the log's reader decodes it.
struct Header {
  uint8_t opcode;
  uint64_t addr;
};
Header Decode(const uint8_t *p) {
  uint64_t a = uint64_t(p[1]) << 48 | uint64_t(p[2] | p[3] << 8) << 32 |
               uint64_t(uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24);
  return {p[0], a};
}

// The rig with a log whose channel is the pipeline's side over the rig's
// engine (no LEB map object: eb_usable is not offered).
class LogPipe : public PipelineRig {
 public:
  void SetUp() override {
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    brellan_packet_format f{kH, 0, kP, kS};
    ASSERT_EQ(brellan_log_pipe_init(&pipe_, &e_, nullptr, &f, 3), 0);
    pipe_up_ = true;
    ASSERT_EQ(qor_log_basic_init(&log_, "log0", "wyc3", 10, 64, 100), 0);
    log_up_ = true;
    log_.channel.pipe = &pipe_;
    log_.channel.ops = brellan_log_pipe_ops(&pipe_);
  }
  void TearDown() override {
    if (log_up_) qor_log_basic_destroy(&log_);
    if (pipe_up_) brellan_log_pipe_destroy(&pipe_);
    PipelineRig::TearDown();
  }
  // Erases the EB, writes its opener and sets the append point past it.
  void OpenEb(uint16_t eb) {
    ASSERT_EQ(Erase(eb), 0);
    AppendAt(eb);
    uint8_t *opener = Bytes(kH);
    Fill(opener, kH, 9);
    Done d;
    Raw(&d, opener, kH);
    ASSERT_TRUE(Wait({&d}));
    ASSERT_EQ(d.status.load(), 0);
  }
  void Close(uint16_t eb) {
    Done d;
    CloseAppend(&d, eb);
    ASSERT_TRUE(Wait({&d}));
    ASSERT_EQ(d.status.load(), 0);
  }

  brellan_log_pipe pipe_{};
  qor_log log_{};
  bool pipe_up_ = false, log_up_ = false;
};

// The table offers what the object can answer and nothing else.
TEST_F(LogPipe, TableOffersOnlyWhatItCanAnswer) {
  const qor_log_pipe_ops *o = brellan_log_pipe_ops(&pipe_);
  EXPECT_EQ(o->eb_usable, nullptr);  // no LEB map given
  EXPECT_EQ(o->nv_data, nullptr);
  EXPECT_EQ(o->eq_reset, nullptr);
  EXPECT_EQ(o->update_bank_layout, nullptr);
  ASSERT_NE(o->append_record, nullptr);
  ASSERT_NE(o->channel_state, nullptr);
  EXPECT_EQ(o->channel_state(&pipe_), qor_state_value(e_.env.channel));
  ASSERT_NE(o->client_state, nullptr);
  EXPECT_EQ(o->client_state(&pipe_), QOR_CLIENT_DETACHED);
  // A failing log marks the client FAILED through the table.
  qor_log_fail(&log_, QOR_LOG_FAIL_HARDWARE, 0, 0);
  EXPECT_EQ(o->client_state(&pipe_), QOR_CLIENT_FAILED);
  o->register_log(&pipe_, &qor_log_channel_table, &log_);
  const qor_log_channel_ops *ops = nullptr;
  qor_log *log = nullptr;
  brellan_log_pipe_registered(&pipe_, &ops, &log);
  EXPECT_EQ(ops, &qor_log_channel_table);
  EXPECT_EQ(log, &log_);
  o->register_log(&pipe_, nullptr, nullptr);
  brellan_log_pipe_registered(&pipe_, &ops, &log);
  EXPECT_EQ(ops, nullptr);
  EXPECT_EQ(log, nullptr);
  // Moving the append point answers the EB appended before.
  ASSERT_EQ(Erase(kEb), 0);
  AppendAt(kEb);
  uint16_t prev = 0;
  ASSERT_EQ(o->set_append_point(&pipe_, brellan_addr_make(kEb + 1, 0), &prev), 0);
  EXPECT_EQ(prev, kEb);
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  EXPECT_EQ(ap.eb, kEb + 1);
}

// Two metadata blocks written by the log land after the opener as two 0x8A
// records of the log's packets, numbered from the block's address, the
// block's bytes in their payloads; both read back byte-equal as tagged
// packets.
TEST_F(LogPipe, MetadataBlocksLandAsRecordsAndReadBack) {
  OpenEb(kEb);
  const uint64_t mark = platform_klog_mark();
  constexpr uint64_t kA = 0x00123456789ABCull, kB = 0x00FEDCBA000001ull;
  uint8_t *a = Bytes(kBlock), *b = Bytes(kBlock);
  Fill(a, kBlock, 21);
  Fill(b, kBlock, 22);
  Count ca, cb;
  ASSERT_EQ(qor_log_append_block(&log_, kA, a, Counted, &ca), 0);
  ASSERT_EQ(qor_log_append_block(&log_, kB, b, Counted, &cb), 0);
  ASSERT_TRUE(WaitCounts({&ca, &cb})) << packet_->first_error() << nand_->first_error() << [&] {
    std::string all;
    for (auto &l : platform_klog_lines_since(mark)) all += l;
    return all;
  }();
  ASSERT_EQ(qor_log_wait_block_writes(&log_), 0);
  EXPECT_EQ(ca.calls.load(), 1);
  EXPECT_EQ(cb.calls.load(), 1);
  EXPECT_EQ(ca.status.load(), 0);
  EXPECT_EQ(cb.status.load(), 0);
  ASSERT_NO_FATAL_FAILURE(Close(kEb));

  // The logical image of the EB's start, decoded here: after the opener,
  // a packet every stride, the first of each record with the block's
  // address, the others numbered on from it, the block's bytes in their
  // payloads.
  constexpr uint32_t kPackets = kBlock / kP;
  const uint32_t span = ((kH + 2 * kPackets * kS + kChunkData - 1) / kChunkData) * kChunkData;
  uint8_t *image = Bytes(span);
  Done dr;
  ReadRaw(&dr, image, kEb, 0, span);
  ASSERT_TRUE(Wait({&dr}));
  ASSERT_EQ(dr.status.load(), 0);
  struct Want {
    uint64_t addr;
    const uint8_t *data;
  } want[] = {{kA, a}, {kB, b}};
  for (uint32_t i = 0; i < 2; i++)
    for (uint32_t j = 0; j < kPackets; j++) {
      SCOPED_TRACE(std::to_string(i) + ":" + std::to_string(j));
      const uint8_t *pk = image + kH + (i * kPackets + j) * kS;
      Header h = Decode(pk);
      EXPECT_EQ(h.opcode, kRecordOp);
      EXPECT_EQ(h.addr, want[i].addr + j);
      EXPECT_TRUE(std::equal(pk + 8, pk + 8 + kP, want[i].data + j * kP));
    }

  // Read back through the pipeline as tagged packets, tags checked.
  brellan_packet_format f{kH, 0, kP, kS};
  for (uint32_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    uint8_t *out = Bytes(kBlock);
    ASSERT_EQ(brellan_read_packets_sync(&e_, brellan_addr_make(kEb, kH + i * kPackets * kS), &f, out, kPackets,
                                        want[i].addr, kRecordOp),
              0);
    EXPECT_TRUE(std::equal(out, out + kBlock, want[i].data));
  }
  EXPECT_TRUE(packet_->tag_failures(0).empty());
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  EXPECT_EQ(packet_->total_errors(), 0u) << packet_->first_error();
}

// Records that can never be valid are refused before a request is taken,
// and their completion is never called.
TEST_F(LogPipe, RefusedRecordsNeverCallDone) {
  OpenEb(kEb);
  uint8_t *buf = Bytes(2 * kBlock);
  struct Case {
    const char *what;
    uint8_t opcode;
    const void *data;
    uint32_t len;
    bool with_done;
  } cases[] = {
      {"zero length", kRecordOp, buf, 0, true},
      {"less than a payload", kRecordOp, buf, 100, true},
      {"not whole payloads", kRecordOp, buf, kBlock - 8, true},
      {"one byte over", kRecordOp, buf, kP + 1, true},
      {"no data", kRecordOp, nullptr, kBlock, true},
      {"no opcode", 0, buf, kBlock, true},
      {"no completion", kRecordOp, buf, kBlock, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Count n;
    EXPECT_EQ(qor_log_channel_append(&log_.channel, c.opcode, 0x42, c.data, c.len, c.with_done ? Counted : nullptr,
                                     &n),
              -EINVAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(n.calls.load(), 0);
  }
  // A valid record afterwards still goes through.
  Count ok;
  ASSERT_EQ(qor_log_channel_append(&log_.channel, kRecordOp, 0x42, buf, kBlock, Counted, &ok), 0);
  ASSERT_NO_FATAL_FAILURE(Close(kEb));
  ASSERT_TRUE(WaitCounts({&ok}));
  EXPECT_EQ(ok.status.load(), 0);
  EXPECT_EQ(ok.calls.load(), 1);
}

// Records queued when the channel goes BAD each complete once with an
// error, the log's block-write counter reaches zero with the first error,
// and a BAD channel takes no new record (refused, no completion).
TEST_F(LogPipe, BadChannelFailsQueuedRecordsEachOnce) {
  OpenEb(kEb);
  constexpr int kN = 5;
  uint8_t *bufs[kN];
  Count counts[kN];
  brellan_hold_requests(&e_);
  for (int i = 0; i < kN; i++) {
    bufs[i] = Bytes(kBlock);
    Fill(bufs[i], kBlock, 30 + uint32_t(i));
    ASSERT_EQ(qor_log_append_block(&log_, 0x1000 + uint64_t(i), bufs[i], Counted, &counts[i]), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto &c : counts) EXPECT_EQ(c.calls.load(), 0) << "a held record completed";
  qor_transition_state(&channel_, BRELLAN_CHANNEL_BAD, 0);
  brellan_release_held_requests(&e_);
  brellan_engine_wake_worker(&e_);
  EXPECT_LT(qor_log_wait_block_writes(&log_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto &c : counts) {
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_LT(c.status.load(), 0);
  }
  EXPECT_EQ(log_.channel.ops->channel_state(&pipe_), NORWYN_CHANNEL_BAD);
  Count late;
  EXPECT_EQ(qor_log_append_block(&log_, 0x2000, bufs[0], Counted, &late), -ENOMEM);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(late.calls.load(), 0);
  EXPECT_EQ(qor_log_wait_block_writes(&log_), 0);
}

// A record the pipeline refuses at validation (no append point set yet)
// was submitted: the append answers 0 and the error reaches `done` once,
// so the log never sees both an error answer and a completion.
TEST_F(LogPipe, RecordRefusedAtValidationCompletesOnceWithTheError) {
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  ASSERT_EQ(ap.eb, BRELLAN_NO_EB);
  uint8_t *buf = Bytes(kBlock);
  Count c;
  ASSERT_EQ(qor_log_append_block(&log_, 0x77, buf, Counted, &c), 0);
  EXPECT_EQ(qor_log_wait_block_writes(&log_), -ENOSPC);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.calls.load(), 1);
  EXPECT_EQ(c.status.load(), -ENOSPC);
}

}  // namespace
