// Synchronous operations over the request engine: the request each one
// builds (one table of cases, seen by the issue function), what the
// completion hands back (status, media address, failure mask), the
// arguments refused before a request is taken, -ENOMEM without a request,
// -EFAULT when the buffer cannot be mapped, and the request flags list.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "../pipeline/pipeline_fixture.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"

namespace {

// The layout shared by the packet cases. With a 64-byte header and a 520-byte stride, the second
// packet of an EB starts at 64 + 520 = 584, and four packets carry 4 * 512 = 2048 payload bytes.
// The table below relies on both sums, so changing a number here moves the expected addresses and
// lengths.
const brellan_packet_format kIdentity = {64, 1024, 512, 520};

// Bits the engine itself sets while a request travels; the rest of the
// flags word is what the builder chose.
constexpr uint64_t kEngineBits = REQ_FAILED | REQ_HEAD | REQ_TAIL | REQ_MAPPED_MASK | REQ_ISSUED | REQ_COMPLETED |
                                 REQ_QUEUED | REQ_EBO_BUF | REQ_EBF_BUF | REQ_EBI_BUFS;

// Runs each synchronous call to its end on the calling thread, with no worker. The submit hook
// dispatches, Snapshot stands in for the card, and CompleteAll finishes the request before the
// hook returns. A test sets the answer_ fields first, makes the call, then reads seen, issues and
// completed.
class Sync : public Pipe {
 public:
  void SetUp() override {
    Pipe::SetUp();
    Up();
    // Each request type goes to the same function, so one copy in seen serves every operation and
    // a request of the wrong type is still recorded and compared instead of being lost.
    for (int t = 0; t < BRELLAN_REQ_TYPE_COUNT; t++) e_.issue[t] = &Sync::Snapshot;
    // Submission runs the dispatcher and then completes whatever it issued
    // or failed, the way the worker would, before the submitter waits.
    e_.hooks.service_issue_only = [](void *c) {
      // The hook gets an untyped context and casts it straight to Sync, so it depends on the
      // engine handing back this fixture's own address.
      Sync *s = static_cast<Sync *>(c);
      brellan_dispatch_pipeline(&s->e_, 0, nullptr);
      // Counts requests that failed validation as well as issued ones. A refused request therefore
      // raises completed but not issues, which is how the tests tell the fail queue from a refusal
      // made before submission.
      s->completed += s->CompleteAll();
    };
    brellan_set_append_point(&e_, brellan_addr_make(2, 0));
    // The issue function receives the engine and the request but no cookie, so it finds the
    // fixture through this static pointer. It must be set before the first submission, and one
    // fixture can be active at a time.
    me_ = this;
    // The card operations are set without naming an engine, so they are not tied to e_. They are
    // cleared here and again in TearDown, so that a test which installed a table cannot change the
    // barriers of the next one.
    brellan_sync_set_card_ops(nullptr);
  }
  void TearDown() override {
    brellan_sync_set_card_ops(nullptr);
    Pipe::TearDown();
  }

  // What the issue function saw, and the card's answer it leaves behind.
  static int Snapshot(brellan_req_engine *, brellan_request *r) {
    Sync *s = me_;
    // Copied by value, because the record is back in the pool by the time the caller returns. The
    // copy is taken before the answers below are written, so seen.addr is the address the builder
    // chose and not the card's reply.
    s->seen = *r;
    // The copy in seen holds no more than a pointer to the list, which belongs to a record about
    // to be freed, so the mapped size has to be measured now.
    s->seen_sgl_bytes = r->sgl ? kqor_sgl_size(r->sgl) : 0;
    s->issues++;
    r->status = s->answer_status;
    // Zero means "leave the request alone" for the mask byte and the address. An answer of address
    // 0 can therefore not be expressed with these fields.
    if (s->answer_mask_byte) r->fail_mask[7] = s->answer_mask_byte;
    if (s->answer_addr) r->addr = s->answer_addr;
    // The issue itself succeeds even when answer_status is an error. The failure travels in
    // r->status, as a card's answer would, and so takes the completion path.
    return 0;
  }

  // Finds a leaked request or context by comparing free counts with totals. It is meaningful only
  // while the test holds no request of its own.
  void ExpectPoolFull() {
    brellan_pool_stats st;
    brellan_pool_get_stats(&e_, &st);
    EXPECT_EQ(st.requests_free, st.requests_total);
    EXPECT_EQ(st.ioctxs_free, st.ioctxs_total);
  }

  static inline Sync *me_ = nullptr;
  // Holds the last issued request and is not cleared between calls. Check issues before trusting
  // it, since a call that issued nothing leaves the previous request here.
  brellan_request seen = {};
  uint32_t seen_sgl_bytes = 0;
  int issues = 0;
  uint32_t completed = 0;
  // The answers stay in force until changed, so a test that sets a status, mask or address must
  // reset it before a call that expects a different one.
  int32_t answer_status = 0;
  uint8_t answer_mask_byte = 0;
  uint64_t answer_addr = 0;
};

// One expected row. An operation without a buffer has length and mapped both 0. lba is compared
// with the request's packet_seq, and identity with the four layout fields copied into the request.
struct Built {
  int32_t type;
  uint64_t flags;  // builder's flags (engine bits masked off)
  uint32_t urgency;
  uint64_t addr;
  uint32_t length;
  uint32_t kind;
  uint64_t lba;
  const brellan_packet_format *identity;  // NULL: left as initialised (all 0)
  uint32_t mapped;                        // bytes of buffer in the list
  uint8_t opcode;
  uint64_t packet_count;
};

// The rows also pin how arguments are carried. Advancing by 3 puts the count in the EB part of the
// address, brellan_addr_make(3, 0), and an append names BRELLAN_NO_EB because its place is not
// known until completion.
TEST_F(Sync, EachOperationBuildsTheRequestOfItsRow) {
  void *buf = Buffer(4 * kPageBytes);
  brellan_sync_channel chan = {&e_, kIdentity};
  // Static because the card operation is a plain function pointer: its lambda cannot capture, but
  // it may read a static variable.
  static int powercut;
  static const brellan_sync_card_ops card = {[](brellan_req_engine *) { return powercut; }};
  const uint64_t kTracked = REQ_FLUSH_TRACKED;
  struct Case {
    const char *name;
    std::function<int()> run;
    Built want;
  } cases[] = {
      {"append, class 1",
       [&] { return brellan_append_sync(&e_, &kIdentity, nullptr, buf, 2 * kPageBytes, 1); },
       {BRELLAN_REQ_APPEND, kTracked | REQ_SYNC_WAIT, 1, brellan_addr_make(BRELLAN_NO_EB, 0), 2 * kPageBytes,
        BRELLAN_DATA_RAW, 0, &kIdentity, 2 * kPageBytes, 0, 0}},
      {"append, class 3 is not flush tracked",
       [&] { return brellan_append_sync(&e_, &kIdentity, nullptr, buf, kPageBytes, 3); },
       {BRELLAN_REQ_APPEND, REQ_SYNC_WAIT, 1, brellan_addr_make(BRELLAN_NO_EB, 0), kPageBytes, BRELLAN_DATA_RAW, 0,
        &kIdentity, kPageBytes, 0, 0}},
      {"set append point",
       [&] { return brellan_sync_set_append_point(&e_, brellan_addr_make(5, 2 * kPageBytes), nullptr); },
       {BRELLAN_REQ_SET_APPEND_POINT, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(5, 2 * kPageBytes), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, nullptr, 0, 0, 0}},
      {"advance append point by 3",
       [&] { return brellan_sync_advance_append_point(&e_, &kIdentity, 3, nullptr); },
       {BRELLAN_REQ_ADVANCE_APPEND_POINT, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(3, 0), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, &kIdentity, 0, 0, 0}},
      {"close append point by 2",
       [&] { return brellan_sync_close_append_point(&e_, &kIdentity, 2, nullptr); },
       {BRELLAN_REQ_CLOSE_APPEND_POINT, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(2, 0), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, &kIdentity, 0, 0, 0}},
      {"barrier, always ordered",
       [&] { return brellan_sync_barrier(&chan, BRELLAN_SYNC_BARRIER_ALWAYS); },
       {BRELLAN_REQ_BARRIER, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(BRELLAN_NO_EB, 0), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, nullptr, 0, 0, 0}},
      {"barrier, ordered while the powercut flush is off",
       [&] {
         // Set inside the lambda, since the whole table is built before the first row runs.
         // Assigned outside, one value would hold for both powercut rows.
         powercut = 0;
         brellan_sync_set_card_ops(&card);
         return brellan_sync_barrier(&chan, BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT);
       },
       {BRELLAN_REQ_BARRIER, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(BRELLAN_NO_EB, 0), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, nullptr, 0, 0, 0}},
      {"barrier, unordered while the card flushes on power loss",
       [&] {
         // The same barrier flag as the row above, with the card now answering 1: the request
         // loses the flush tracking and its urgency drops from 2 to 1.
         powercut = 1;
         brellan_sync_set_card_ops(&card);
         return brellan_sync_barrier(&chan, BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT);
       },
       {BRELLAN_REQ_BARRIER, REQ_SYNC_WAIT, 1, brellan_addr_make(BRELLAN_NO_EB, 0), 0, BRELLAN_DATA_UNINITIALIZED, 0,
        nullptr, 0, 0, 0}},
      {"barrier without class flags",
       [&] { return brellan_sync_barrier(&chan, 0x3); },
       {BRELLAN_REQ_BARRIER, REQ_SYNC_WAIT, 1, brellan_addr_make(BRELLAN_NO_EB, 0), 0, BRELLAN_DATA_UNINITIALIZED, 0,
        nullptr, 0, 0, 0}},
      {"page program",
       [&] { return brellan_sync_page_program(&e_, brellan_addr_make(4, kPageBytes), buf, 2 * kPageBytes, nullptr); },
       {BRELLAN_REQ_PAGE_PROGRAM, kTracked | REQ_SYNC_WAIT, 2, brellan_addr_make(4, kPageBytes), 2 * kPageBytes,
        BRELLAN_DATA_RAW, 0, nullptr, 2 * kPageBytes, 0, 0}},
      {"erase with the caller's flags",
       [&] { return brellan_sync_erase_block(&e_, 6, nullptr, REQ_QUIET_FAIL); },
       {BRELLAN_REQ_ERASE, REQ_FRONT | REQ_GROOMER | REQ_QUIET_FAIL | REQ_SYNC_WAIT, 1, brellan_addr_make(6, 0), 0,
        BRELLAN_DATA_UNINITIALIZED, 0, nullptr, 0, 0, 0}},
      {"plain read",
       [&] { return brellan_read_sync(&e_, brellan_addr_make(1, kPageBytes), buf, 2 * kPageBytes, REQ_NO_RETRY); },
       {BRELLAN_REQ_READ, REQ_NO_RETRY | REQ_SYNC_WAIT, 1, brellan_addr_make(1, kPageBytes), 2 * kPageBytes,
        BRELLAN_DATA_RAW, 0, nullptr, 2 * kPageBytes, 0, 0}},
      {"probe read",
       [&] { return brellan_read_sync(&e_, brellan_addr_make(9, 0), buf, kPageBytes, REQ_NO_RETRY_MSG); },
       {BRELLAN_REQ_READ, REQ_NO_RETRY_MSG | REQ_SYNC_WAIT, 1, brellan_addr_make(9, 0), kPageBytes,
        BRELLAN_DATA_RAW, 0, nullptr, kPageBytes, 0, 0}},
      {"packet read",
       [&] { return brellan_read_packets_sync(&e_, brellan_addr_make(1, 64 + 520), &kIdentity, buf, 4, 777, 0x90); },
       {BRELLAN_REQ_READ, REQ_PACKETS_MASK | REQ_SYNC_WAIT, 1, brellan_addr_make(1, 64 + 520), 4 * 512,
        BRELLAN_DATA_PACKETS, 777, &kIdentity, 4 * 512, 0x90, 4}},
  };
  // Operations that take no packet format must leave these four fields at zero, so a row with a
  // null identity is compared with this one.
  const brellan_packet_format kNone = {0, 0, 0, 0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so the check after the call proves that this row issued exactly one
    // request. It is an ASSERT because the comparisons below would otherwise read the request of
    // an earlier row.
    issues = 0;
    ResetLog();
    ASSERT_EQ(c.run(), 0) << ::testing::PrintToString(Log());
    ASSERT_EQ(issues, 1);
    const Built &w = c.want;
    EXPECT_EQ(seen.type, w.type);
    // The engine adds its own travel bits before the issue function runs, so they are masked off.
    // A builder that wrongly set one of those bits would go unnoticed here.
    EXPECT_EQ(seen.flags & ~kEngineBits, w.flags);
    EXPECT_EQ(seen.flush_urgency, w.urgency);
    EXPECT_EQ(seen.addr, w.addr);
    EXPECT_EQ(seen.length, w.length);
    EXPECT_EQ(seen.data_kind, w.kind);
    EXPECT_EQ(seen.packet_seq, w.lba);
    const brellan_packet_format &id = w.identity ? *w.identity : kNone;
    EXPECT_EQ(seen.eb_header_bytes, id.eb_header_bytes);
    EXPECT_EQ(seen.eb_tail_bytes, id.eb_footer_bytes);
    EXPECT_EQ(seen.packet_size, id.packet_payload_bytes);
    EXPECT_EQ(seen.packet_span, id.packet_stride_bytes);
    EXPECT_EQ(seen_sgl_bytes, w.mapped);
    EXPECT_EQ(seen.opcode, w.opcode);
    EXPECT_EQ(seen.packet_count, w.packet_count);
    // A synchronous request has no callback; its waiter is signalled through REQ_SYNC_WAIT, which
    // each row expects.
    EXPECT_EQ(seen.callback, nullptr);
    ExpectPoolFull();
  }
}

TEST_F(Sync, CompletionHandsBackStatusAddressAndFailureMask) {
  void *buf = Buffer(kPageBytes);
  // A failed erase and page program: status and mask come back, the mask
  // first cleared.
  answer_status = -5;
  // Snapshot writes this into byte 7 alone. With the caller's mask filled with 0xEE beforehand, a
  // byte that was neither cleared nor copied shows up as 0xEE instead of 0.
  answer_mask_byte = 0x81;
  uint8_t mask[BRELLAN_FAIL_MASK_BYTES];
  std::memset(mask, 0xEE, sizeof mask);
  EXPECT_EQ(brellan_sync_erase_block(&e_, 3, mask, 0), -5);
  for (uint32_t i = 0; i < sizeof mask; i++) EXPECT_EQ(mask[i], i == 7 ? 0x81 : 0) << i;
  std::memset(mask, 0xEE, sizeof mask);
  EXPECT_EQ(brellan_sync_page_program(&e_, brellan_addr_make(3, 0), buf, kPageBytes, mask), -5);
  EXPECT_EQ(mask[7], 0x81);
  EXPECT_EQ(mask[0], 0);
  // A failed read answers its status.
  answer_status = -1024;
  // Cleared so that the failing read carries a status and no mask.
  answer_mask_byte = 0;
  EXPECT_EQ(brellan_read_sync(&e_, brellan_addr_make(1, 0), buf, kPageBytes, 0), -1024);

  // Where the append and the append-point moves ended up.
  answer_status = 0;
  // EB 7, page 3, differs from the address each call below asks for, so a function that echoed its
  // own argument would fail. Advance and close return just the EB part, hence 7 in a 16-bit
  // variable.
  answer_addr = brellan_addr_make(7, 3 * kPageBytes);
  uint64_t addr = 0;
  EXPECT_EQ(brellan_append_sync(&e_, &kIdentity, &addr, buf, kPageBytes, 1), 0);
  EXPECT_EQ(addr, answer_addr);
  addr = 0;
  EXPECT_EQ(brellan_sync_set_append_point(&e_, brellan_addr_make(7, 0), &addr), 0);
  EXPECT_EQ(addr, answer_addr);
  uint16_t eb = 0;
  EXPECT_EQ(brellan_sync_advance_append_point(&e_, &kIdentity, 1, &eb), 0);
  EXPECT_EQ(eb, 7);
  eb = 0;
  EXPECT_EQ(brellan_sync_close_append_point(&e_, &kIdentity, 1, &eb), 0);
  EXPECT_EQ(eb, 7);
  ExpectPoolFull();
}

// A request the engine refuses still completes through the fail queue:
// the caller gets the validation error, not a hang, and the pool is whole.
TEST_F(Sync, ValidationErrorComesBackAsTheStatus) {
  void *buf = Buffer(kPageBytes);
  // The two range errors differ: a page program beyond the last EB gives -5, an erase gives -22.
  // Neither reaches the issue function, yet both count as completed.
  EXPECT_EQ(brellan_sync_page_program(&e_, brellan_addr_make(kEbs + 4, 0), buf, kPageBytes, nullptr), -5);
  EXPECT_EQ(brellan_sync_erase_block(&e_, kEbs + 1, nullptr, 0), -22);
  EXPECT_EQ(issues, 0);
  EXPECT_EQ(completed, 2u);
  ExpectPoolFull();
}

// The messages print the address as EB and page, not as a byte offset: offset 8 in EB 3 shows as
// 3:0, and one page plus 512 in EB 5 as 5:1. Lengths print in bytes, so with 16384-byte pages a
// page less 8 is 16376 and one and a half pages are 24576.
TEST_F(Sync, ArgumentsThatCanNeverBeValidAreRefusedWithTheirMessage) {
  void *buf = Buffer(2 * kPageBytes);
  struct Case {
    const char *name;
    std::function<int()> run;
    const char *message;
  } cases[] = {
      {"read inside a page", [&] { return brellan_read_sync(&e_, brellan_addr_make(3, 8), buf, kPageBytes, 0); },
       "unaligned read: 3:0"},
      {"read inside the second page",
       [&] { return brellan_read_sync(&e_, brellan_addr_make(5, kPageBytes + 512), buf, kPageBytes, 0); },
       "unaligned read: 5:1"},
      {"read of part of a page", [&] { return brellan_read_sync(&e_, brellan_addr_make(3, 0), buf, 4096, 0); },
       "invalid size: 4096"},
      {"read of one and a half pages",
       [&] { return brellan_read_sync(&e_, brellan_addr_make(3, 0), buf, kPageBytes + kPageBytes / 2, 0); },
       "invalid size: 24576"},
      {"read of nothing", [&] { return brellan_read_sync(&e_, brellan_addr_make(3, 0), buf, 0, 0); },
       "invalid size: 0"},
      {"append of part of a page",
       [&] { return brellan_append_sync(&e_, &kIdentity, nullptr, buf, kPageBytes - 8, 1); },
       "wyc7: invalid length 16376 on message"},
      {"append of nothing", [&] { return brellan_append_sync(&e_, &kIdentity, nullptr, buf, 0, 1); },
       "wyc7: invalid length 0 on message"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    EXPECT_EQ(c.run(), -EINVAL);
    EXPECT_EQ(LogCount(c.message), 1u) << ::testing::PrintToString(Log());
  }
  EXPECT_EQ(issues, 0);
  // Unlike a validation error, these refusals never enter the pipeline, so nothing completes
  // either.
  EXPECT_EQ(completed, 0u);
  ExpectPoolFull();
}

// Every operation: a pool that gives no request (BAD channel) answers
// -ENOMEM; a buffer that cannot be mapped answers -EFAULT with the request
// back in the pool and nothing submitted.
TEST_F(Sync, NoRequestIsENOMEMAndAnUnmappableBufferIsEFAULT) {
  const uint32_t kHuge = 128 * kPageBytes;  // 2 MiB: more pieces than a context's list holds
  void *huge = Buffer(kHuge);
  void *buf = Buffer(kPageBytes);
  brellan_sync_channel chan = {&e_, kIdentity};
  struct Op {
    const char *name;
    std::function<int(const void *b, uint32_t n)> run;
    // False for operations that take no buffer. They skip the mapping round and take part in the
    // BAD channel round.
    bool maps;
  } ops[] = {
      {"append", [&](const void *b, uint32_t n) { return brellan_append_sync(&e_, &kIdentity, nullptr, b, n, 1); },
       true},
      {"page program",
       [&](const void *b, uint32_t n) {
         return brellan_sync_page_program(&e_, brellan_addr_make(3, 0), b, n, nullptr);
       },
       true},
      {"read",
       [&](const void *b, uint32_t n) {
         return brellan_read_sync(&e_, brellan_addr_make(3, 0), const_cast<void *>(b), n, 0);
       },
       true},
      {"packet read",
       [&](const void *b, uint32_t n) {
         // The byte count becomes a packet count: 2 MiB gives 4096 packets and one page gives 32.
         // Both are whole multiples of 512, so the mapped size matches the buffer offered.
         return brellan_read_packets_sync(&e_, brellan_addr_make(3, 64), &kIdentity, const_cast<void *>(b),
                                          n / 512, 0, 0x90);
       },
       true},
      {"asynchronous packet read",
       [&](const void *b, uint32_t n) {
         return brellan_read_packets_async(&e_, brellan_addr_make(3, 64), &kIdentity, const_cast<void *>(b), n / 512,
                                           0, 0x90, [](brellan_request *, brellan_link *, uint64_t) {}, nullptr, 0);
       },
       true},
      {"set append point", [&](const void *, uint32_t) { return brellan_sync_set_append_point(&e_, 0, nullptr); },
       false},
      {"advance", [&](const void *, uint32_t) { return brellan_sync_advance_append_point(&e_, &kIdentity, 1, nullptr); },
       false},
      {"close", [&](const void *, uint32_t) { return brellan_sync_close_append_point(&e_, &kIdentity, 1, nullptr); },
       false},
      {"barrier", [&](const void *, uint32_t) { return brellan_sync_barrier(&chan, 8); }, false},
      {"erase", [&](const void *, uint32_t) { return brellan_sync_erase_block(&e_, 3, nullptr, 0); }, false},
  };
  for (const Op &op : ops) {
    if (!op.maps) continue;
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(huge, kHuge), -EFAULT);
    // The length is an ordinary page here, so the null pointer alone causes the refusal.
    EXPECT_EQ(op.run(nullptr, kPageBytes), -EFAULT);
    ExpectPoolFull();
  }
  EXPECT_EQ(issues, 0);
  EXPECT_EQ(completed, 0u);

  // Must follow the mapping round: on a BAD channel no request is handed out, so the calls would
  // stop at -ENOMEM before they tried to map. The round below offers a mappable one-page buffer
  // for the same reason.
  SetBad();
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(buf, kPageBytes), -ENOMEM);
  }
  EXPECT_EQ(issues, 0);
  ExpectPoolFull();
}

TEST_F(Sync, AsynchronousPacketReadCompletesThroughItsCallbackAndFreesItself) {
  void *buf = Buffer(kPageBytes);
  // Statics, because the callback is a plain function without captures. calls is reset below since
  // a static keeps its value if the test is run again in the same process.
  static int calls;
  static uint32_t arg_seen;
  static void *ctx_seen;
  calls = 0;
  int token = 0;
  auto cb = [](brellan_request *head, brellan_link *, uint64_t) {
    calls++;
    arg_seen = head->cb_arg;
    ctx_seen = head->cb_context;
  };
  EXPECT_EQ(brellan_read_packets_async(&e_, brellan_addr_make(2, 64), &kIdentity, buf, 8, 40, 0x91, cb, &token, 77),
            0);
  // Already 1 when the call returns, as the hook completes the read inside the submission. A
  // caller must therefore have its context ready before it submits.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(arg_seen, 77u);
  EXPECT_EQ(ctx_seen, &token);
  EXPECT_EQ(seen.flags & ~kEngineBits, REQ_PACKETS_MASK);  // no waiter: the completion frees it
  EXPECT_EQ(seen.packet_count, 8u);
  EXPECT_EQ(seen.opcode, 0x91);
  ExpectPoolFull();

  // A read the engine refuses (no packets) is still the pipeline's: it
  // completes through the fail queue and its callback sees the error.
  static int32_t status_seen;
  auto cb2 = [](brellan_request *head, brellan_link *, uint64_t) {
    calls++;
    status_seen = head->chain_status;
  };
  // The error arrives twice, as the return value and through the callback. A failed mapping, by
  // contrast, returns -EFAULT with nothing completed, so an error return alone does not tell
  // whether the callback ran.
  EXPECT_EQ(brellan_read_packets_async(&e_, brellan_addr_make(2, 64), &kIdentity, buf, 0, 40, 0x91, cb2, nullptr, 0),
            -22);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(status_seen, -22);
  ExpectPoolFull();
}

// Written as literal numbers so that moving a bit in the list breaks the test. REQ_SYNC_WAIT, for
// example, is bit 7 (keep) plus bit 10 (signal_ioctx): 0x80 + 0x400 = 0x480.
TEST(RequestFlags, TheListGivesTheValuesCallersRelyOn) {
  struct Case {
    uint64_t flags;
    uint64_t value;
  } cases[] = {
      {REQ_SYNC_WAIT, 0x480},
      {REQ_PACKETS_MASK, 0x2040},
      {REQ_PACKETS_MASK | REQ_META_PACKET, 0x6040},
      {REQ_PACKETS_MASK | REQ_META_PACKET | REQ_FRONT, 0x6840},
      {REQ_GROOMER, 0x8000},
      {REQ_FRONT | REQ_GROOMER, 0x8800},
      {REQ_NO_RETRY_MSG | REQ_RETRY_PRESET, 0x11000},
      {REQ_SCAN, 0x20000},
      {REQ_NO_RETRY, 0x40000},
      {REQ_FLUSH_MARK, 0x100000},
      {REQ_HALF_SIZE, 0x600000},
      {REQ_MAPPED_MASK, 0x3000000},
      {REQ_NO_MERGE_MASK, (1ull << 9) | (1ull << 12) | (1ull << 15) | (1ull << 16) | (1ull << 17) | (1ull << 18) |
                              (1ull << 33) | (1ull << 34)},
      {REQ_EBI_BUFS | REQ_PRESET_USED, (1ull << 32) | (1ull << 35)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.flags, c.value) << std::hex << c.value;
  EXPECT_STREQ(brellan_req_flag_name(10), "signal_ioctx");
  EXPECT_EQ(brellan_req_flag_name(2), nullptr);
  EXPECT_EQ(brellan_req_flag_name(31), nullptr);
  char buf[64];
  // Names come out from the lowest bit up, and a bit without a name is printed by its number
  // rather than dropped.
  EXPECT_STREQ(brellan_request_flags_format(REQ_SYNC_WAIT | BRELLAN_BIT(2), buf, sizeof buf), "bit2|keep|signal_ioctx");
  EXPECT_STREQ(brellan_request_flags_format(0, buf, sizeof buf), "-");
  char tiny[6];
  // Six bytes hold five characters and the terminator, so "keep|signal_ioctx" is cut after the
  // separator and stays a valid string.
  EXPECT_STREQ(brellan_request_flags_format(REQ_SYNC_WAIT, tiny, sizeof tiny), "keep|");
}

TEST_F(Sync, DumpNamesTheFlagsSet) {
  norwyn_ioctx *io = brellan_alloc_request(&e_, 0);
  // Replaces whatever flags the allocation left, so the dump shows exactly 0x80 + 0x8000 = 0x8080.
  // The request is never submitted, so the test has to free it itself.
  io->request->flags = REQ_KEEP | REQ_GROOMER;
  brellan_request_dump(io->request, "x");
  EXPECT_EQ(LogCount("flags 0x8080 (keep|groomer)"), 1u) << ::testing::PrintToString(Log());
  brellan_free_request(io->request);
}

}  // namespace
