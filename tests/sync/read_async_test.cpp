// The engine's byte-range read without waiting: the whole-page requests a
// range becomes (one table of ranges, seen by the issue function), the one
// completion with the first failing piece's status, and the ranges and
// pool states refused before anything is submitted (done never runs).
#include <cerrno>
#include <cstring>
#include <vector>

#include "../pipeline/pipeline_fixture.h"
#include "kernel/brellan/engine/brellan_read_async.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"

namespace {

struct Piece {
  uint64_t addr;
  uint32_t length;
};

class ReadAsync : public Pipe {
 public:
  void SetUp() override { Pipe::SetUp(); }
  void UpWith(uint32_t max_request_bytes) {
    brellan_req_geometry g = DefaultGeometry();
    g.max_request_bytes = max_request_bytes;
    Up(&g);
    for (int t = 0; t < BRELLAN_REQ_TYPE_COUNT; t++) e_.issue[t] = &ReadAsync::Snapshot;
    // Submission dispatches and completes at once, as the worker would:
    // done may run before the call returns.
    e_.hooks.service_issue_only = [](void *c) {
      auto *s = static_cast<ReadAsync *>(c);
      brellan_dispatch_pipeline(&s->e_, 0, nullptr);
      s->CompleteAll();
    };
    me_ = this;
  }
  static int Snapshot(brellan_req_engine *, brellan_request *r) {
    ReadAsync *s = me_;
    s->pieces.push_back({r->addr, r->length});
    s->flags_seen = r->flags;
    const size_t i = s->pieces.size() - 1;
    r->status = i < s->answers.size() ? s->answers[i] : 0;
    return 0;
  }
  static void Done(void *cookie, int status) {
    auto *s = static_cast<ReadAsync *>(cookie);
    s->calls++;
    s->status = status;
  }
  void ExpectPoolFull() {
    brellan_pool_stats st;
    brellan_pool_get_stats(&e_, &st);
    EXPECT_EQ(st.requests_free, st.requests_total);
  }

  static inline ReadAsync *me_ = nullptr;
  std::vector<Piece> pieces;
  std::vector<int32_t> answers;  // status of the i-th piece issued
  uint64_t flags_seen = 0;
  int calls = 0;
  int status = 1;
};

// Each range becomes the whole pages it touches, cut at the engine's
// largest request (64 KiB here: four pages).
TEST_F(ReadAsync, ARangeBecomesItsWholePagesInRequestsOfAtMostTheLargestSize) {
  UpWith(4 * kPageBytes);
  const uint32_t P = kPageBytes;
  struct Case {
    const char *name;
    uint32_t off, len;
    std::vector<Piece> want;
  } cases[] = {
      {"two whole pages", 2 * P, 2 * P, {{brellan_addr_make(5, 2 * P), 2 * P}}},
      {"inside one page", 3 * P + 100, 1000, {{brellan_addr_make(5, 3 * P), P}}},
      {"across a page end", P - 8, 16, {{brellan_addr_make(5, 0), 2 * P}}},
      {"longer than one request", 100, 5 * P, {{brellan_addr_make(5, 0), 4 * P}, {brellan_addr_make(5, 4 * P), 2 * P}}},
      {"the EB's last page", 63 * P + 7, P - 7, {{brellan_addr_make(5, 63 * P), P}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pieces.clear();
    calls = 0;
    status = 1;
    void *buf = Buffer(c.len);
    ASSERT_EQ(brellan_read_range_async(&e_, 5, c.off, buf, c.len, REQ_NO_RETRY, BRELLAN_ALLOC_WAIT, Done, this), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(pieces.size(), c.want.size());
    for (size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(pieces[i].addr, c.want[i].addr) << i;
      EXPECT_EQ(pieces[i].length, c.want[i].length) << i;
    }
    EXPECT_TRUE(flags_seen & REQ_NO_RETRY);
    ExpectPoolFull();
  }
}

// One completion, with the first failure of any piece; a page read
// uncorrectable with a decodable header (an erased page) counts as read.
TEST_F(ReadAsync, TheOneCompletionCarriesTheFirstFailingPiece) {
  UpWith(kPageBytes);
  struct Case {
    const char *name;
    std::vector<int32_t> answers;
    int want;
  } cases[] = {
      {"all good", {0, 0, 0}, 0},
      {"the second piece fails", {0, -EIO, 0}, -EIO},
      {"first failure wins", {0, BRELLAN_ERETRY, -EIO}, BRELLAN_ERETRY},
      {"an erased page reads", {BRELLAN_EECC_HDR_OK, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pieces.clear();
    answers = c.answers;
    calls = 0;
    void *buf = Buffer(3 * kPageBytes);
    ASSERT_EQ(brellan_read_range_async(&e_, 2, 10, buf, 2 * kPageBytes, 0, BRELLAN_ALLOC_WAIT, Done, this), 0);
    EXPECT_EQ(pieces.size(), 3u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, c.want);
    ExpectPoolFull();
  }
}

// Refused before anything is submitted: the caller hears it and done
// never runs.
TEST_F(ReadAsync, RefusalsAtSubmitNeverCallDone) {
  UpWith(1u << 20);
  void *buf = Buffer(2 * kPageBytes);
  struct Case {
    const char *name;
    uint32_t off, len;
    int want;
  } cases[] = {
      {"nothing to read", 0, 0, -EINVAL},
      {"past the EB's last page", 63 * kPageBytes, 2 * kPageBytes, -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    EXPECT_EQ(brellan_read_range_async(&e_, 2, c.off, buf, c.len, 0, BRELLAN_ALLOC_WAIT, Done, this), c.want);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(brellan_read_range_async(&e_, 2, 0, buf, 10, 0, BRELLAN_ALLOC_WAIT, nullptr, this), -EINVAL);

  // An empty pool: a caller that may not wait hears -EAGAIN at once.
  std::vector<norwyn_ioctx *> held;
  while (norwyn_ioctx *io = brellan_alloc_request(&e_, 0)) held.push_back(io);
  ASSERT_FALSE(held.empty());
  calls = 0;
  EXPECT_EQ(brellan_read_range_async(&e_, 2, 0, buf, 10, 0, 0, Done, this), -EAGAIN);
  EXPECT_EQ(calls, 0);
  for (norwyn_ioctx *io : held) brellan_free_request(io->request);
  ExpectPoolFull();

  // A BAD channel gives no request.
  SetBad();
  EXPECT_EQ(brellan_read_range_async(&e_, 2, 0, buf, 10, 0, BRELLAN_ALLOC_WAIT, Done, this), -ENOMEM);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(pieces.empty());
}

}  // namespace
