// A data log's metadata block writes through the pipeline's side of its
// channel, end to end over the card model: the log's block append goes
// through brellan_log_pipe's record append into the request pipeline, and
// the record lands on the media as one tagged packet (opcode 0x8A, the
// block's address in its 8-byte header, the 4096 block bytes behind it),
// records back to back. They read back byte-equal raw, as tagged packets,
// and through the log's own reader walking the EB. An append ending in
// stride fill completes on an idle pipeline. Refused records never
// call their completion; records queued when the channel goes BAD each
// complete once with an error. The rig is tests/e2e_pipeline.
#include <gtest/gtest.h>

#include <cerrno>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/brellan/engine/brellan_record_append.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/log/qor_log.h"

namespace {

using namespace e2e;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kRec = 8 + kBlock;  // a record on the media: header and block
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
// records back to back, each one header with the block's address and the
// block's bytes behind it; both read back byte-equal as tagged packets.
TEST_F(LogPipe, MetadataBlocksLandAsRecordsAndReadBack) {
  OpenEb(kEb);
  constexpr uint64_t kA = 0x00123456789ABCull, kB = 0x00FEDCBA000001ull;
  uint8_t *a = Bytes(kBlock), *b = Bytes(kBlock);
  Fill(a, kBlock, 21);
  Fill(b, kBlock, 22);
  Count ca, cb;
  ASSERT_EQ(qor_log_append_block(&log_, kA, a, Counted, &ca), 0);
  ASSERT_EQ(qor_log_append_block(&log_, kB, b, Counted, &cb), 0);
  // Completes before any close: the pipeline is idle after the records.
  ASSERT_TRUE(WaitCounts({&ca, &cb})) << packet_->first_error() << nand_->first_error();
  ASSERT_EQ(qor_log_wait_block_writes(&log_), 0);
  EXPECT_EQ(ca.calls.load(), 1);
  EXPECT_EQ(cb.calls.load(), 1);
  EXPECT_EQ(ca.status.load(), 0);
  EXPECT_EQ(cb.status.load(), 0);
  ASSERT_NO_FATAL_FAILURE(Close(kEb));

  // The logical image of the EB's start, decoded here.
  const uint32_t span = ((kH + 2 * kRec + kChunkData - 1) / kChunkData) * kChunkData;
  uint8_t *image = Bytes(span);
  Done dr;
  ReadRaw(&dr, image, kEb, 0, span);
  ASSERT_TRUE(Wait({&dr}));
  ASSERT_EQ(dr.status.load(), 0);
  struct Want {
    uint64_t addr;
    const uint8_t *data;
  } want[] = {{kA, a}, {kB, b}};
  for (uint32_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const uint8_t *rec = image + kH + i * kRec;
    Header h = Decode(rec);
    EXPECT_EQ(h.opcode, kRecordOp);
    EXPECT_EQ(h.addr, want[i].addr);
    EXPECT_TRUE(std::equal(rec + 8, rec + kRec, want[i].data));
  }

  // Read back through the pipeline as tagged packets of the record's size.
  brellan_packet_format one{kH, 0, kBlock, kRec};
  for (uint32_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    uint8_t *out = Bytes(kBlock);
    ASSERT_EQ(brellan_read_packets_sync(&e_, brellan_addr_make(kEb, kH + i * kRec), &one, out, 1, want[i].addr,
                                        kRecordOp),
              0);
    EXPECT_TRUE(std::equal(out, out + kBlock, want[i].data));
  }
  EXPECT_TRUE(packet_->tag_failures(0).empty());
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  EXPECT_EQ(packet_->total_errors(), 0u) << packet_->first_error();
}

// A packet longer than the stride grid (8 + 4096 bytes on a 520-byte
// grid) is followed by fill to the next stride. On an idle pipeline that
// append and the close queued after it both complete (bounded waits): the
// card reports only at commands that ask, so the request's last command,
// the fill, must ask.
TEST_F(LogPipe, AnAppendEndingInStrideFillCompletesOnAnIdlePipeline) {
  OpenEb(kEb);
  uint8_t *data = Bytes(kBlock);
  Fill(data, kBlock, 5);
  Done d;
  brellan_request *r = New(BRELLAN_REQ_APPEND, &d);
  r->data_kind = BRELLAN_DATA_PACKETS;
  r->packet_size = kBlock;
  r->packet_span = kRec;
  r->length = kBlock;
  r->packet_seq = 0x4242;
  r->opcode = kRecordOp;
  r->flags |= REQ_PACKETS_MASK;
  ASSERT_EQ(Submit(r, data, kBlock), 0);
  ASSERT_TRUE(Wait({&d}, 3000)) << "the append never completed";
  EXPECT_EQ(d.status.load(), 0);
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  EXPECT_EQ(ap.offset, kH + (kRec + kS - 1) / kS * kS) << "filled to the stride";
  Done c;
  CloseAppend(&c, kEb);
  ASSERT_TRUE(Wait({&c}, 3000)) << "the close never completed";
  EXPECT_EQ(c.status.load(), 0);
}

// The log's reader over the rig's EBs: each page read raw through the
// pipeline, synchronously.
struct PipelinePages {
  LogPipe *rig;
  uint8_t *bounce;
  static int start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *, int),
                        void *cookie) {
    auto *p = static_cast<PipelinePages *>(ctx);
    PipelineRig::Done d;
    p->rig->ReadRaw(&d, p->bounce, eb, page * kPageLogical, kPageLogical);
    if (!PipelineRig::Wait({&d})) return -EIO;
    std::memcpy(buffer, p->bounce, kPageLogical);
    done(cookie, d.status.load());
    return 0;
  }
  static uint32_t pages(void *, uint16_t) { return kEbPages; }
};

// Blocks written through the real append after an EB's whole opener area
// are found by the log's own reader walking the EB: one 0x8A entry per
// block, in order, back to back, each with the block's address in its
// header and the block's bytes behind it, also where a record runs over a
// page end.
TEST_F(LogPipe, TheLogsReaderWalksTheRecordsTheAppendWrote) {
  qor_log_layout layout;
  ASSERT_EQ(qor_log_layout_init(&layout, kEbPages * kPageLogical, kChunkData, 512, 0, 0), 0);
  ASSERT_EQ(layout.opener_area % kChunkData, 0u);
  // The opener area: a lead chunk, the opener's opcode at the chunk offset.
  ASSERT_EQ(Erase(kEb), 0);
  AppendAt(kEb);
  uint8_t *opener = Bytes(layout.opener_area);
  std::memset(opener, 0xFA, kChunkData);
  opener[kChunkData] = 0x84;
  Done od;
  Raw(&od, opener, layout.opener_area);
  ASSERT_TRUE(Wait({&od}));
  ASSERT_EQ(od.status.load(), 0);

  constexpr uint32_t kBlocks = 6;  // over pages 1 to 3, two records across a page end
  static_assert(kBlocks * kRec > 2 * kPageLogical - 17920);
  std::vector<uint8_t *> blocks;
  std::vector<Count> counts(kBlocks);
  for (uint32_t i = 0; i < kBlocks; i++) {
    blocks.push_back(Bytes(kBlock));
    Fill(blocks[i], kBlock, 40 + i);
    ASSERT_EQ(qor_log_append_block(&log_, 0xEFFFFF00000000ull + 7 * i, blocks[i], Counted, &counts[i]), 0);
  }
  for (auto &c : counts) ASSERT_TRUE(WaitCounts({&c})) << packet_->first_error() << nand_->first_error();
  ASSERT_EQ(qor_log_wait_block_writes(&log_), 0);
  ASSERT_NO_FATAL_FAILURE(Close(kEb));

  // A log of that one EB.
  constexpr uint32_t kSpan = 16;
  std::vector<qor_eb_row> rows(kSpan);
  for (auto &r : rows) r.usable_bytes = kEbPages * kPageLogical;
  qor_log_info info{};
  info.format_number = 7;
  info.sector_size = 512;
  info.capacity_sectors = 1000;
  qor_log_lebs lebs;
  ASSERT_EQ(qor_log_lebs_init(&lebs, &log_, "wyc3", &layout, &info, rows.data(), kSpan, nullptr, nullptr), 0);
  for (uint32_t e = lebs.first_eb; e < uint32_t(lebs.first_eb) + lebs.eb_count; e++)
    lebs.lebs[e].func_state = QOR_LEB_FUNC_ERASED;
  lebs.lebs[kEb].func_state = QOR_LEB_FUNC_CLOSED;
  lebs.lebs[kEb].sequence = 64;
  lebs.lebs[kEb].format_number = info.format_number;
  ASSERT_EQ(qor_relink_leb_headers(&lebs, 0), 0);
  ASSERT_EQ(lebs.head, kEb);

  PipelinePages pages{this, Bytes(kPageLogical)};
  qor_log_page_source src{&PipelinePages::start_read, &PipelinePages::pages, &pages, kPageLogical};
  qor_log_file reader{};
  ASSERT_EQ(qor_log_file_create(&reader, &lebs, &src), 0);
  ASSERT_EQ(qor_log_file_begin(&reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
  std::vector<uint8_t> rec(kRec);
  for (uint32_t i = 0; i < kBlocks; i++) {
    SCOPED_TRACE(i);
    uint32_t op = 0;
    uint64_t pos = 0;
    ASSERT_EQ(qor_log_get_next_entry(&reader, &op, &pos), 0);
    ASSERT_EQ(op, kRecordOp);
    EXPECT_EQ(qor_log_media_pos_eb(pos), kEb);
    EXPECT_EQ(qor_log_media_pos_offset(pos), layout.opener_area + i * kRec);
    ASSERT_EQ(qor_log_file_copy_out(&reader, rec.data(), kRec), 0);
    Header h = Decode(rec.data());
    EXPECT_EQ(h.addr, 0xEFFFFF00000000ull + 7 * i);
    EXPECT_TRUE(std::equal(rec.begin() + 8, rec.end(), blocks[i]));
    ASSERT_EQ(qor_log_file_skip_entry(&reader, reader.last_opcode), 0);
  }
  // Nothing after the last record is taken for another one.
  uint32_t op = 0;
  uint64_t pos = 0;
  const int rc = qor_log_get_next_entry(&reader, &op, &pos);
  EXPECT_TRUE(rc != 0 || op != kRecordOp) << rc << " " << op;
  qor_log_file_destroy(&reader);
  qor_log_lebs_destroy(&lebs);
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
      {"not whole words", kRecordOp, buf, 100, true},
      {"one byte over a block", kRecordOp, buf, kBlock + 1, true},
      {"more than one packet carries", kRecordOp, buf, BRELLAN_RECORD_MAX_BYTES + 8, true},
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
