// Logical units and their submit thread, driven through the mid-layer:
// many outstanding commands over a shadow of the LBA space, aborts of
// commands in flight and still unsubmitted, resets, quiesce and destroy
// with commands held, and lack of resources ending retryably. Every
// request's completion must come exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../platform_core/test_util.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/fault_point.h"
#include "target_fixture.h"

using namespace scsi_target;
using test_util::eventually;

namespace {

// Has to match the default sector in unit_options, which the tests below leave unchanged.
constexpr uint32_t kBlock = 512;

// One request in flight, with its buffer and its completion count.
struct op {
  // The mid-layer and the inbox know a request by this address, so an op must not move or be freed
  // before it completes. Tests that keep ops in a growing vector therefore hold them by
  // unique_ptr.
  platform_scsi_request req;
  std::vector<uint8_t> buf;
  int kind = 0;  // 0 write, 1 read, 2 unmap, 3 lba status
  uint64_t lba = 0;
  uint32_t blocks = 0;
  int chunk = -1;
  int dones = 0;
};

// Collects completions from whichever threads deliver them. The ready list hands requests to a
// waiting test in completion order, while the map counts the calls per request, so a second
// completion shows up as a count of 2 instead of being lost.
class inbox {
 public:
  static void complete(platform_scsi_request *r, void *ctx) {
    auto *self = static_cast<inbox *>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->done_[r]++;
    self->ready_.push_back(r);
    self->cv_.notify_all();
  }
  // Returns the oldest completion not yet taken, or null once the time is up. The predicate is
  // checked before sleeping, so a completion that arrived before the call is not missed.
  platform_scsi_request *wait_one(double seconds = 20) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return !ready_.empty(); })) return nullptr;
    platform_scsi_request *r = ready_.front();
    ready_.erase(ready_.begin());
    return r;
  }
  // Looking up an unknown request inserts a zero, so even this read changes the map and needs the
  // lock.
  int count(platform_scsi_request *r) {
    std::lock_guard<std::mutex> g(mu_);
    return done_[r];
  }
  bool finished(platform_scsi_request *r) { return count(r) > 0; }
  // Needed between rounds of a looping test: an op on the stack may get the same address again,
  // and its old count would make finished() true before the new request completes.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    ready_.clear();
    done_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform_scsi_request *> ready_;
  std::map<platform_scsi_request *, int> done_;
};

}  // namespace

class Units : public TargetFixture {
 protected:
  // Faults are disarmed first, so one left armed by a test that ended early cannot fire during the
  // detach or in the next test.
  void TearDown() override {
    platform_fault_disarm_all();
    TargetFixture::TearDown();
  }

  // Fills `o` as READ(16) / WRITE(16) of blocks, submitted asynchronously.
  void prepare_rw(op *o, bool write, uint64_t lba, uint32_t blocks, uint8_t seed = 0) {
    platform_scsi_request_init(&o->req);
    std::vector<uint8_t> c = rw16(write, lba, blocks);
    memcpy(o->req.cdb, c.data(), c.size());
    o->req.cdb_len = 16;
    o->buf.assign(blocks * kBlock, 0);
    // i * 13 alone repeats every 256 bytes, which would make all blocks alike. Adding i >> 9
    // raises the pattern by one per 512-byte block: block 0 starts at seed, block 1 at seed + 1,
    // so swapped blocks are noticed.
    if (write)
      for (size_t i = 0; i < o->buf.size(); i++) o->buf[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    // Taken only after the buffer has its final size, because resizing may move the bytes.
    o->req.data = o->buf.data();
    o->req.data_len = static_cast<uint32_t>(o->buf.size());
    o->req.data_dir = write ? PLATFORM_SCSI_DATA_TO_DEVICE : PLATFORM_SCSI_DATA_FROM_DEVICE;
    o->req.complete = inbox::complete;
    o->req.ctx = &box_;
    o->kind = write ? 0 : 1;
    o->lba = lba;
    o->blocks = blocks;
  }
  void prepare_unmap(op *o, uint64_t lba, uint32_t blocks) {
    platform_scsi_request_init(&o->req);
    // The buffer carries the parameter list, 24 bytes for one descriptor, not block contents. The
    // range itself is kept in lba and blocks for the shadow check.
    o->buf = unmap_params({{lba, blocks}});
    std::vector<uint8_t> c = unmap_cdb(static_cast<uint32_t>(o->buf.size()));
    memcpy(o->req.cdb, c.data(), c.size());
    o->req.cdb_len = 10;
    o->req.data = o->buf.data();
    o->req.data_len = static_cast<uint32_t>(o->buf.size());
    o->req.data_dir = PLATFORM_SCSI_DATA_TO_DEVICE;
    o->req.complete = inbox::complete;
    o->req.ctx = &box_;
    o->kind = 2;
    o->lba = lba;
    o->blocks = blocks;
  }
  // alloc is both the CDB's allocation length and the buffer size. 64 bytes hold the 8-byte header
  // and three whole descriptors. blocks stays 0, as the command names only a starting LBA.
  void prepare_gls(op *o, uint64_t lba, uint32_t alloc) {
    platform_scsi_request_init(&o->req);
    std::vector<uint8_t> c = gls_cdb(lba, alloc);
    memcpy(o->req.cdb, c.data(), c.size());
    o->req.cdb_len = 16;
    o->buf.assign(alloc, 0);
    o->req.data = o->buf.data();
    o->req.data_len = alloc;
    o->req.data_dir = PLATFORM_SCSI_DATA_FROM_DEVICE;
    o->req.complete = inbox::complete;
    o->req.ctx = &box_;
    o->kind = 3;
    o->lba = lba;
  }
  kqor_scsi_queue_stats qstats() {
    kqor_scsi_queue_stats q{};
    kqor_scsi_lu_get_stats(lu(), &q, nullptr);
    return q;
  }
  uint32_t on_submit_list() {
    uint32_t s = 0, f = 0;
    kqor_scsi_lu_list_counts(lu(), &s, &f);
    return s;
  }
  inbox box_;
};

// Random WRITE, READ, UNMAP and GET LBA STATUS, up to 48 outstanding on
// distinct chunks of the LBA space, with irregular scatter lists; every
// answer agrees with a shadow of the LBA space.
TEST_F(Units, ManyOutstandingCommandsAgreeWithAShadowOfTheLbaSpace) {
  unit_options uo;
  uo.formatted = 4096;
  start(uo);
  // 64 chunks of 64 blocks cover exactly the 4096 formatted blocks. At most one command runs per
  // chunk, so commands in flight never overlap and the shadow is well defined in whatever order
  // they complete. With a depth of 48, a free chunk is always left.
  constexpr int kChunks = 64, kChunkBlocks = 64, kOps = 2500, kDepth = 48;
  std::vector<uint8_t> shadow(uo.formatted * kBlock, 0);
  std::vector<uint8_t> mapped(uo.formatted, 0);
  std::vector<bool> busy(kChunks, false);
  // The fixed seed repeats the draws, but completion order still varies between runs and with it
  // which chunks are free.
  std::mt19937 rng(77);
  std::vector<std::unique_ptr<op>> all;
  int issued = 0, outstanding = 0, done = 0;
  uint64_t bad = 0;
  auto issue = [&]() {
    int chunk = static_cast<int>(rng() % kChunks);
    // Probes onward from the random chunk to the next free one, wrapping at the end, for at most
    // one full round.
    for (int k = 0; k < kChunks && busy[chunk]; k++) chunk = (chunk + 1) % kChunks;
    if (busy[chunk]) return false;
    auto o = std::make_unique<op>();
    uint32_t blocks = 1 + rng() % 16;
    // Keeps the range inside its chunk: 16 blocks may start at offsets 0 to 48, so the last block
    // is at most 63.
    uint64_t lba = static_cast<uint64_t>(chunk) * kChunkBlocks + rng() % (kChunkBlocks - blocks + 1);
    // Of ten values, 0 to 3 write, 4 to 7 read, 8 unmaps and 9 asks for LBA status. The status
    // query starts at the chunk's first block and has room for 65 descriptors, so even 64 blocks
    // alternating between mapped and unmapped fit in one answer.
    int kind = static_cast<int>(rng() % 10);
    if (kind < 4)
      prepare_rw(o.get(), true, lba, blocks, static_cast<uint8_t>(rng()));
    else if (kind < 8)
      prepare_rw(o.get(), false, lba, blocks);
    else if (kind < 9)
      prepare_unmap(o.get(), lba, blocks);
    else
      prepare_gls(o.get(), static_cast<uint64_t>(chunk) * kChunkBlocks, 8 + 16 * (kChunkBlocks + 1));
    // Half of the reads and writes get a scatter list of 1 to 7 pieces; the | 1 keeps the split
    // seed from being zero.
    if (o->kind <= 1 && rng() % 2) {
      o->req.pieces = 1 + rng() % 7;
      o->req.split_seed = rng() | 1;
    }
    o->chunk = chunk;
    busy[chunk] = true;
    EXPECT_EQ(platform_scsi_submit(sdev_, &o->req), 0);
    // Moving the unique_ptr leaves the op where it is, so the submitted pointer stays valid.
    // Finished ops are kept to the end, so no address is reused and the final counts belong to one
    // request each.
    all.push_back(std::move(o));
    issued++;
    outstanding++;
    return true;
  };
  // Runs while the op's chunk is still marked busy. Writes and unmaps enter the shadow only here,
  // at completion, and a later command on the same chunk is compared with that state.
  auto check = [&](op *o) {
    const platform_scsi_request &r = o->req;
    // A failed command counts as bad and leaves the shadow alone, so it can cause further
    // mismatches later.
    if (r.status != 0 || r.host_byte != 0 || r.error != 0) {
      bad++;
      return;
    }
    uint64_t off = o->lba * kBlock;
    switch (o->kind) {
      case 0:
        memcpy(&shadow[off], o->buf.data(), o->buf.size());
        std::fill(mapped.begin() + o->lba, mapped.begin() + o->lba + o->blocks, 1);
        break;
      case 1:
        if (memcmp(&shadow[off], o->buf.data(), o->buf.size()) != 0) bad++;
        break;
      case 2:
        memset(&shadow[off], 0, o->blocks * kBlock);
        std::fill(mapped.begin() + o->lba, mapped.begin() + o->lba + o->blocks, 0);
        break;
      case 3: {
        // Only the chunk's own blocks are settled; others may be in flux.
        uint32_t n = static_cast<uint32_t>(o->buf.size() - r.resid);
        uint64_t end = o->lba + kChunkBlocks, next = o->lba;
        // Descriptors must join without gaps, and the walk stops once the chunk is covered. For
        // the chunk at 128 to 191, a descriptor of 100 blocks from 128 is compared only up to 191,
        // then next is 228 and the loop ends.
        for (uint32_t d = 8; d + 16 <= n && next < end; d += 16) {
          uint64_t lba = get_be(&o->buf[d], 8), cnt = get_be(&o->buf[d + 8], 4);
          uint8_t st = o->buf[d + 12];
          if (lba != next) bad++;
          for (uint64_t b = lba; b < lba + cnt && b < end; b++)
            if ((st == 0) != (mapped[b] != 0)) bad++;
          next = lba + cnt;
        }
        // The answer ended before it described the whole chunk.
        if (next < end) bad++;
        break;
      }
    }
  };
  while (done < kOps) {
    // Refills to the full depth before each wait, so about 48 commands stay outstanding until all
    // 2500 are issued.
    while (outstanding < kDepth && issued < kOps && issue()) {
    }
    platform_scsi_request *r = box_.wait_one();
    ASSERT_NE(r, nullptr) << "a request never completed";
    op *o = nullptr;
    for (auto &p : all)
      if (&p->req == r) o = p.get();
    ASSERT_NE(o, nullptr);
    check(o);
    busy[o->chunk] = false;
    outstanding--;
    done++;
  }
  EXPECT_EQ(bad, 0u);
  for (auto &o : all) EXPECT_EQ(box_.count(&o->req), 1);
  // Nothing is in flight any more, which direct access to the backend requires.
  EXPECT_EQ(backend_->read_direct(0, uo.formatted), shadow);
  for (uint64_t b = 0; b < uo.formatted; b++) ASSERT_EQ(backend_->mapped(b), mapped[b] != 0) << b;
  expect_done_once();
  // Guards the test itself: if commands ran nearly one at a time, the agreement above would say
  // little about concurrency.
  EXPECT_GT(mid().max_outstanding, 8u);
  RecordProperty("max_outstanding", static_cast<int>(mid().max_outstanding));
  kqor_scsi_class_stats cs[KQOR_SCSI_CLASS_COUNT];
  kqor_scsi_queue_stats q{};
  kqor_scsi_lu_get_stats(lu(), &q, cs);
  EXPECT_EQ(cs[KQOR_SCSI_CLASS_READ].failed + cs[KQOR_SCSI_CLASS_WRITE].failed, 0u);
  // Every queued command must end in exactly one class; one that is missed or counted twice breaks
  // the sum.
  EXPECT_EQ(q.queued, cs[KQOR_SCSI_CLASS_READ].completions + cs[KQOR_SCSI_CLASS_WRITE].completions +
                          cs[KQOR_SCSI_CLASS_UNMAP].completions + cs[KQOR_SCSI_CLASS_OTHER].completions);
}

TEST_F(Units, AbortOfAnUnsubmittedCommandReturnsAtOnceAndIsRetried) {
  start();
  backend_->gate_submit(true);
  op a, b;
  prepare_rw(&a, true, 0, 4, 1);
  prepare_rw(&b, true, 8, 4, 2);
  ASSERT_EQ(platform_scsi_submit(sdev_, &a.req), 0);
  // b is sent only once a is blocked inside the backend. Otherwise a could be the one counted on
  // the submit list, and the abort of b might meet a different state.
  ASSERT_TRUE(eventually([&] { return backend_->in_submit() == 1; }));
  ASSERT_EQ(platform_scsi_submit(sdev_, &b.req), 0);
  ASSERT_TRUE(eventually([&] { return on_submit_list() == 1; }));
  // The submit thread is stuck in the backend: b can only be unsubmitted.
  EXPECT_EQ(platform_scsi_error_handler(sdev_, PLATFORM_SCSI_EH_ABORT, &b.req), KQOR_SCSI_EH_SUCCESS);
  EXPECT_EQ(qstats().aborted_unsubmitted, 1u);
  // Opened only after the abort has returned, which shows that it did not wait for the stalled
  // submit thread. The retry of b needs the gate open to get through.
  backend_->gate_submit(false);
  ASSERT_TRUE(eventually([&] { return box_.finished(&a.req) && box_.finished(&b.req); }));
  EXPECT_EQ(a.req.status, 0);
  EXPECT_EQ(b.req.status, 0);
  EXPECT_EQ(b.req.host_byte, 0);
  // The first attempt ended with the abort; the data checked below was written by a later one.
  EXPECT_GE(b.req.attempts, 2u);
  EXPECT_EQ(backend_->read_direct(8, 4), b.buf);
  EXPECT_EQ(box_.count(&a.req), 1);
  EXPECT_EQ(box_.count(&b.req), 1);
  expect_done_once();
}

TEST_F(Units, AbortOfACommandInFlightWaitsForItAndEndsItAborted) {
  start();
  backend_->hold = true;
  op a;
  prepare_rw(&a, true, 100, 2, 9);
  ASSERT_EQ(platform_scsi_submit(sdev_, &a.req), 0);
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  // The value -1 means the handler has not returned yet. It runs on its own thread because it
  // blocks until the held request is released below.
  std::atomic<int> rc{-1};
  std::thread t([&] { rc = platform_scsi_error_handler(sdev_, PLATFORM_SCSI_EH_ABORT, &a.req); });
  // The delay can only err towards passing: on a slow machine an early return might be missed, but
  // a handler that waits correctly never fails the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rc.load(), -1) << "the abort did not wait for the command in flight";
  backend_->release_held();
  t.join();
  EXPECT_EQ(rc.load(), KQOR_SCSI_EH_SUCCESS);
  ASSERT_TRUE(eventually([&] { return box_.finished(&a.req); }));
  // Ended ABORTED COMMAND, retried by the mid-layer, then done.
  EXPECT_EQ(a.req.status, 0);
  EXPECT_GE(a.req.attempts, 2u);
  EXPECT_EQ(box_.count(&a.req), 1);
  kqor_scsi_class_stats cs[KQOR_SCSI_CLASS_COUNT];
  kqor_scsi_queue_stats q{};
  kqor_scsi_lu_get_stats(lu(), &q, cs);
  // The same abort appears in the queue counters and in the write class.
  EXPECT_EQ(q.aborted_inflight, 1u);
  EXPECT_EQ(cs[KQOR_SCSI_CLASS_WRITE].aborts, 1u);
  expect_done_once();
}

// Device, bus and host reset: each waits for every command in flight,
// which ends ABORTED COMMAND and is retried.
TEST_F(Units, ResetsWaitForEveryCommandInFlight) {
  const int kinds[] = {PLATFORM_SCSI_EH_DEVICE_RESET, PLATFORM_SCSI_EH_BUS_RESET, PLATFORM_SCSI_EH_HOST_RESET};
  for (int kind : kinds) {
    SCOPED_TRACE(kind);
    // ops may land on the same stack addresses each round, so the counts of the previous round
    // have to go.
    box_.clear();
    // Each reset kind gets a fresh unit, so the exact counts of one reset and three aborts below
    // start from zero.
    start();
    backend_->hold = true;
    op ops[3];
    for (int i = 0; i < 3; i++) {
      prepare_rw(&ops[i], false, 16 * i, 4);
      ASSERT_EQ(platform_scsi_submit(sdev_, &ops[i].req), 0);
    }
    ASSERT_TRUE(eventually([&] { return backend_->held() == 3; }));
    std::atomic<int> rc{-1};
    // A reset is aimed at the unit or wider, so no request is passed.
    std::thread t([&] { rc = platform_scsi_error_handler(sdev_, kind, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rc.load(), -1) << "the reset did not wait for the commands in flight";
    backend_->release_held();
    t.join();
    EXPECT_EQ(rc.load(), KQOR_SCSI_EH_SUCCESS);
    for (op &o : ops) {
      ASSERT_TRUE(eventually([&] { return box_.finished(&o.req); }));
      EXPECT_EQ(o.req.status, 0);
      EXPECT_GE(o.req.attempts, 2u);
      EXPECT_EQ(box_.count(&o.req), 1);
    }
    kqor_scsi_queue_stats q = qstats();
    EXPECT_EQ(q.resets, 1u);
    EXPECT_EQ(q.aborted_inflight, 3u);
    expect_done_once();
    stop();
  }
}

TEST_F(Units, AQuiescedUnitIsNoLongerFound) {
  start();
  ASSERT_EQ(kqor_scsi_lu_lookup_from_tid_lun(opts_.tid, 0), lu());
  // The unit is quiesced but not yet detached, so lu() can still be asked for its state; TearDown
  // detaches it.
  kqor_scsi_lu_quiesce(lu());
  EXPECT_EQ(kqor_scsi_lu_lookup_from_tid_lun(opts_.tid, 0), nullptr);
  EXPECT_FALSE(kqor_scsi_lu_is_running(lu()));
  // The mid-layer finds no unit: host byte 3 (time out), which it retries.
  answer a = exec(rw16(false, 0, 1), PLATFORM_SCSI_DATA_FROM_DEVICE, 512, {}, 0);
  // With retries set to 0, exec() returns this first answer instead of repeating the command.
  EXPECT_EQ(a.host, KQOR_SCSI_DID_TIME_OUT);
}

// Destroying a unit whose submit list still holds commands ends them as
// unsubmitted aborts; the one in the backend is waited for and ends
// ABORTED COMMAND.
TEST_F(Units, DestroyEndsCommandsStillOnTheSubmitList) {
  start();
  platform_scsi_device *keep = sdev_;
  // detach() drops the fixture's reference while requests are still being completed; this extra
  // one keeps the device until the checks are done.
  platform_scsi_device_hold(keep);
  backend_->gate_submit(true);
  op ops[3];
  for (int i = 0; i < 3; i++) {
    prepare_rw(&ops[i], true, 32 * i, 2, static_cast<uint8_t>(i));
    ops[i].req.retries = 0;
    ASSERT_EQ(platform_scsi_submit(sdev_, &ops[i].req), 0);
  }
  ASSERT_TRUE(eventually([&] { return backend_->in_submit() == 1 && on_submit_list() == 2; }));
  // Set while the first write is still stuck at the gate. Once the gate opens, that write is
  // parked in the backend instead of completing, so the wait in detach() can be observed.
  backend_->hold = true;
  std::atomic<bool> gone{false};
  // detach() blocks, so it runs on its own thread. It also clears sdev_, which the test must
  // therefore not touch until the join.
  std::thread t([&] {
    detach();
    gone = true;
  });
  // Gives the detach time to begin before the gate opens; if the submit thread ran on first, it
  // could pass the other two writes to the backend.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  backend_->gate_submit(false);
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(gone.load()) << "destroy did not wait for the command in the backend";
  backend_->release_held();
  t.join();
  for (op &o : ops) ASSERT_TRUE(eventually([&] { return box_.finished(&o.req); }));
  // Status 2 is CHECK CONDITION, and sense key 0x0B below is ABORTED COMMAND.
  EXPECT_EQ(ops[0].req.status, 2);
  EXPECT_EQ(ops[0].req.host_byte, 0);
  uint8_t key = 0, asc = 0, ascq = 0;
  platform_scsi_sense_decode(ops[0].req.sense, sizeof ops[0].req.sense, &key, &asc, &ascq);
  EXPECT_EQ(key, 0x0B);
  // The backend did carry out the write, although the command was answered as aborted.
  EXPECT_EQ(backend_->read_direct(0, 2), ops[0].buf);
  for (int i = 1; i < 3; i++) {
    // Ended -EAGAIN: host byte 3, not retried here (retries 0).
    EXPECT_EQ(ops[i].req.host_byte, KQOR_SCSI_DID_TIME_OUT);
  }
  for (op &o : ops) EXPECT_EQ(box_.count(&o.req), 1);
  // The two writes taken from the submit list never reached the backend.
  EXPECT_EQ(backend_->submitted(), 1u);
  platform_scsi_device_put(keep);
}

// Lack of memory anywhere ends a command retryably, never without done.
TEST_F(Units, LackOfResourcesIsRetriedAndNeverLeftWithoutDone) {
  struct row {
    const char *name;
    const char *fault;       // fault point armed once
    int refuse;              // backend refuses the submission (-ENOMEM)
    int fail;                // backend completes with -ENOMEM
    int kind;                // 0 write, 2 unmap, 3 lba status, 4 report luns
  };
  const row rows[] = {
      {"unmap parameter list in queuecommand", "scsi_unmap_param_alloc", 0, 0, 2},
      {"report luns answer in queuecommand", "scsi_report_luns_alloc", 0, 0, 4},
      {"lba status answer on the submit thread", "scsi_lba_status_alloc", 0, 0, 3},
      {"backend refuses the request", nullptr, 1, 0, 0},
      {"backend request fails for memory", nullptr, 0, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    box_.clear();
    start();
    // The braces keep the macro's own if/else from pairing with this if.
    if (r.fault) { ASSERT_EQ(platform_fault_arm(r.fault, 0, 1, -12), 0); }
    // The knobs are set after start(), because each round creates a new backend. Rows that do not
    // use one store 0, which leaves it off.
    backend_->refuse_next = r.refuse;
    backend_->refuse_error = -12;
    backend_->fail_next = r.fail;
    backend_->fail_status = -12;
    op o;
    if (r.kind == 0) prepare_rw(&o, true, 40, 3, 5);
    if (r.kind == 2) prepare_unmap(&o, 40, 3);
    if (r.kind == 3) prepare_gls(&o, 0, 64);
    // Borrows the buffer and callback setup of prepare_gls, then replaces the whole CDB. 0xA0 is
    // REPORT LUNS, with the allocation length of 64 in bytes 6 to 9. Clearing first removes what
    // the 16-byte CDB left past byte 11.
    if (r.kind == 4) {
      prepare_gls(&o, 0, 64);
      std::vector<uint8_t> c = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
      memset(o.req.cdb, 0, sizeof o.req.cdb);
      memcpy(o.req.cdb, c.data(), c.size());
      o.req.cdb_len = 12;
    }
    platform_scsi_host_stats before = mid();
    ASSERT_EQ(platform_scsi_submit(sdev_, &o.req), 0);
    ASSERT_TRUE(eventually([&] { return box_.finished(&o.req); }, 20));
    EXPECT_EQ(o.req.status, 0);
    EXPECT_EQ(o.req.host_byte, 0);
    EXPECT_EQ(box_.count(&o.req), 1);
    if (r.fault) { EXPECT_EQ(platform_fault_fired(r.fault), 1u); }
    platform_scsi_host_stats after = mid();
    // Host busy (in queuecommand) or a BUSY status (later) brought it back.
    EXPECT_GE(after.host_busy - before.host_busy + (o.req.attempts - 1), 1u);
    if (r.kind == 0) { EXPECT_EQ(backend_->read_direct(40, 3), o.buf); }
    // The LUN list length is 8, one 8-byte entry for the single unit.
    if (r.kind == 4) { EXPECT_EQ(get_be(o.buf.data(), 4), 8u); }
    expect_done_once();
    platform_fault_disarm_all();
    stop();
  }
}

TEST_F(Units, ExhaustedCommandStatesAnswerHostBusy) {
  unit_options uo;
  // Only two commands can be in the driver at once, so four of the six writes below find no
  // command state.
  uo.io_contexts = 2;
  start(uo);
  backend_->hold = true;
  std::vector<std::unique_ptr<op>> ops;
  for (int i = 0; i < 6; i++) {
    ops.push_back(std::make_unique<op>());
    prepare_rw(ops.back().get(), true, 8 * i, 1, static_cast<uint8_t>(i));
    // Submission succeeds even for a command the driver turns away; the mid-layer holds on to it
    // and tries again.
    ASSERT_EQ(platform_scsi_submit(sdev_, &ops.back()->req), 0);
  }
  ASSERT_TRUE(eventually([&] { return backend_->held() == 2 && mid().host_busy > 0; }));
  // Completing the two held writes frees the states that the waiting ones need, so all six must
  // end with good status.
  backend_->release_held();
  for (auto &o : ops) {
    ASSERT_TRUE(eventually([&] { return box_.finished(&o->req); }, 20));
    EXPECT_EQ(o->req.status, 0);
    EXPECT_EQ(box_.count(&o->req), 1);
  }
  for (int i = 0; i < 6; i++) EXPECT_EQ(backend_->read_direct(8 * i, 1), ops[i]->buf);
  expect_done_once();
}

namespace {

// Looks up and renders under one hold of the information lock, so the node cannot go away in
// between. A path that is not found and a failed render both give "<missing>".
std::string render(const char *path) {
  kqor_info_lock();
  kqor_info_node *n = kqor_info_lookup_locked(path, strlen(path), '.');
  std::string out = "<missing>";
  char *buf = nullptr;
  uint32_t len = 0;
  if (n && kqor_info_render_locked(n, &buf, &len) == 0) {
    out.assign(buf, len);
    // The size passed is one more than the text length and must match what the renderer allocated.
    kqor_free(buf, len + 1);
  }
  kqor_info_unlock();
  return out;
}

}  // namespace

// The counters show in the unit's information nodes, and a read resets them.
TEST_F(Units, InformationNodesShowTheCountersAndAReadResetsThem) {
  // The root is shared by the process and may already exist from another test.
  if (!kqor_info_get_root()) { ASSERT_EQ(kqor_info_create_root(), 0); }
  unit_options uo;
  uo.info_parent = kqor_info_get_root();
  start(uo);
  std::vector<uint8_t> d(4 * kBlock, 3);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(exec(rw16(true, 8 * i, 4), PLATFORM_SCSI_DATA_TO_DEVICE, 4 * kBlock, d, 0).status, 0);
  // With no retries the failure stays final: one error and no extra success, which the exact
  // counts below depend on.
  backend_->fail_next = 1;
  EXPECT_EQ(exec(rw16(true, 64, 4), PLATFORM_SCSI_DATA_TO_DEVICE, 4 * kBlock, d, 0).status, 2);
  EXPECT_EQ(render("norwyn.SCSI.iostats.hdr"),
            "Type  Aborts Errors            Successes                Bytes Tot-Dur(us) Avg-Dur(us) Max-Dur(us)   "
            "IOPs MB/s\n");
  std::string w = render("norwyn.SCSI.iostats.write");
  // The names and numbers start with values the row should not contain, so a field left unparsed
  // is noticed.
  char name[8] = {};
  unsigned aborts = 9;
  unsigned long errors = 9, ok = 9, bytes = 9;
  ASSERT_EQ(sscanf(w.c_str(), "%5s %u %lu %lu %lu", name, &aborts, &errors, &ok, &bytes), 5) << w;
  EXPECT_STREQ(name, "write");
  EXPECT_EQ(aborts, 0u);
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(ok, 3u);
  // 3 writes of 4 blocks make 6144 bytes; the failed write adds none.
  EXPECT_EQ(bytes, 3u * 4 * kBlock);
  // The render above already reset this row, so the second one shows zeros.
  EXPECT_EQ(render("norwyn.SCSI.iostats.write"),
            "write      0      0                    0                    0           0           0           0      0    0\n");
  std::string v = render("norwyn.SCSI.qstats.values");
  // rfind from position 0 tests for a prefix. The 4 is three good writes plus the failed one,
  // which also shows that reading the iostats rows left the queue counters alone.
  EXPECT_EQ(v.rfind(".tot_queued                    4\n", 0), 0u) << v;
  EXPECT_NE(v.find(".tot_resets                    0\n"), std::string::npos) << v;
  EXPECT_EQ(render("norwyn.SCSI.qstats.values").rfind(".tot_queued                    0\n", 0), 0u);
  detach();
  // Detaching takes the unit's nodes away with it.
  EXPECT_EQ(render("norwyn.SCSI.iostats.hdr"), "<missing>");
}
