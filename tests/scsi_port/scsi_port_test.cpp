// The SCSI mid-layer stand-in and the driver's host glue, driven through the
// initiator over a fake target: many outstanding commands against a shadow
// of the LBA space, queue limits, host busy, error handling, the result
// word, and done exactly once per command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../platform_core/test_util.h"
#include "fake_target.h"
#include "kernel/port/scsi/kqor_port_scsi.h"
#include "kernel/port/shim/kqor_config.h"
#include "platform/clock.h"
#include "platform/dma.h"
#include "platform/klog.h"
#include "platform/scsi.h"
#include "platform/scsi_initiator.h"

namespace {

// The adapter name "qorhvl3" in the lookups below ends in this number, so the two must change
// together.
constexpr uint32_t kTid = 3;
// 4096 blocks of 512 bytes, 2 MiB; the shadow test divides them evenly among its four threads.
constexpr uint64_t kBlocks = 4096;

// Stores the low n bytes of v, highest first, as SCSI fields are laid out. It fills from the end:
// put_be(p, 22, 2) writes 0x16 to p[1], then 0x00 to p[0].
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Builds a 16-byte READ or WRITE with the LBA in bytes 2 to 9 and the block count in bytes 10 to
// 13. `buf` must hold blocks * 512 bytes and outlive the request. As this initialises the request,
// callers set completion, timeout and splitting only afterwards.
void rw16(platform_scsi_request *r, bool write, uint64_t lba, uint32_t blocks, void *buf) {
  platform_scsi_request_init(r);
  r->cdb[0] = write ? 0x8A : 0x88;
  put_be(r->cdb + 2, lba, 8);
  put_be(r->cdb + 10, blocks, 4);
  r->cdb_len = 16;
  r->data = buf;
  r->data_len = blocks * 512;
  r->data_dir = write ? PLATFORM_SCSI_DATA_TO_DEVICE : PLATFORM_SCSI_DATA_FROM_DEVICE;
}

// UNMAP of one range; `param` must hold 24 bytes and outlive the request.
void unmap(platform_scsi_request *r, uint64_t lba, uint32_t blocks, uint8_t *param) {
  platform_scsi_request_init(r);
  memset(param, 0, 24);
  // The list is an 8-byte header and one 16-byte range. The first length counts what follows its
  // own two bytes, 24 - 2 = 22, and the second counts the range descriptors alone, 16.
  put_be(param, 22, 2);
  put_be(param + 2, 16, 2);
  put_be(param + 8, lba, 8);
  put_be(param + 16, blocks, 4);
  r->cdb[0] = 0x42;
  // The parameter list length in the command, the full 24 bytes.
  put_be(r->cdb + 7, 24, 2);
  r->cdb_len = 10;
  r->data = param;
  r->data_len = 24;
  r->data_dir = PLATFORM_SCSI_DATA_TO_DEVICE;
}

// A command without data. The length follows the opcode group: 0x00 gets 6 bytes and 0x5A gets 10.
// Opcodes of the 16-byte group need rw16 instead.
void simple(platform_scsi_request *r, uint8_t op) {
  platform_scsi_request_init(r);
  r->cdb[0] = op;
  r->cdb_len = op >= 0x20 ? 10 : 6;
}

// Holds one unit behind the real glue and a reference to its device. Set-up and clean-up are
// separate methods so that a test can stop and start again with another queue depth. The two
// statistics helpers read the mid-layer's and the glue's own counts, which tests compare with each
// other.
class ScsiPort : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(int depth = 256) {
    // This is a global of the driver, so it must be set before add_unit brings up the host that
    // reads it.
    scsi_queue_depth = depth;
    target_ = std::make_unique<fake_scsi::target>();
    int rc = -1;
    unit_ = target_->add_unit(kTid, kBlocks, &rc);
    ASSERT_EQ(rc, 0);
    // Takes a reference that stop() gives back; both statistics and commands go through this
    // device.
    sdev_ = platform_scsi_device_get("qorhvl3", 0, kTid, 0);
    ASSERT_NE(sdev_, nullptr);
  }
  // May run after a start() that failed halfway or after an earlier stop(), hence the null check.
  // The device reference goes before the target, and the depth returns to 256 so that no later
  // test inherits a changed one.
  void stop() {
    if (sdev_) platform_scsi_device_put(sdev_);
    sdev_ = nullptr;
    target_.reset();
    scsi_queue_depth = 256;
  }

  // Reaches the host through sdev_, so it can be used only while the fixture holds the device.
  platform_scsi_host_stats mid() {
    platform_scsi_host_stats s{};
    platform_scsi_get_host_stats(sdev_->host, &s);
    return s;
  }
  // The glue finds its host by target id. An id without a host answers -ENOENT, which would fail
  // the check here and is tested on purpose in the last test.
  kqor_port_host_stats glue() {
    kqor_port_host_stats s{};
    EXPECT_EQ(kqor_port_scsi_host_stats(kTid, &s), 0);
    return s;
  }
  // Every done the driver gave was accepted once, none twice or late.
  void expect_done_once() {
    // Call this only when no command is in flight, since it wants outstanding to be 0. Calls that
    // were turned away as busy get no done and are subtracted: a command refused three times and
    // then accepted makes 4 calls, 3 host_busy and 1 completed.
    platform_scsi_host_stats s = mid();
    EXPECT_EQ(s.double_done, 0u);
    EXPECT_EQ(s.late_done, 0u);
    EXPECT_EQ(s.completed, s.queuecommand_calls - s.host_busy - s.device_busy);
    EXPECT_EQ(s.outstanding, 0u);
  }
  // Byte i becomes seed + 7 * i modulo 256, so seed 9 gives 9, 16, 23 and so on, which readers can
  // compute again without keeping the buffer. The return value packs the host byte above the
  // status, and 0 means both are good.
  int write_pattern(uint64_t lba, uint32_t blocks, uint8_t seed) {
    std::vector<uint8_t> buf(blocks * 512);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(seed + i * 7);
    platform_scsi_request r;
    rw16(&r, true, lba, blocks, buf.data());
    EXPECT_EQ(platform_scsi_execute(sdev_, &r), 0);
    return r.status | r.host_byte << 16;
  }

  std::unique_ptr<fake_scsi::target> target_;
  fake_scsi::unit *unit_ = nullptr;
  platform_scsi_device *sdev_ = nullptr;
};

// Completion queue of one initiator thread.
struct inbox {
  // Guards both containers below; completions arrive on other threads than the one that waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform_scsi_request *> done;
  // Completions per request address, so a second completion shows as a count of 2 or as an entry
  // left over.
  std::map<platform_scsi_request *, int> calls;
  static void complete(platform_scsi_request *r, void *ctx) {
    auto *b = static_cast<inbox *>(ctx);
    std::lock_guard<std::mutex> g(b->mu);
    b->calls[r]++;
    b->done.push_back(r);
    // Notified with the lock held: a waiter cannot see the last entry, return and destroy the
    // inbox before this call is made.
    b->cv.notify_all();
  }
};

// One command in flight together with all memory it points to. The tests keep it behind a
// unique_ptr, because the initiator holds the address of req and the list of live commands moves
// its elements as it grows.
struct op {
  platform_scsi_request req;
  int kind = 0;  // 0 write, 1 read, 2 unmap
  uint64_t lba = 0;
  uint32_t blocks = 0;
  std::vector<uint8_t> storage;
  // Points into storage, either at its start or 3 bytes in; it owns nothing.
  uint8_t *buf = nullptr;
  uint8_t param[24];
};

// Four threads each run 600 random writes, reads and unmaps, up to 24 at a time, on a quarter of
// the disk of their own. Because no block is shared between threads, each can keep its shadow
// without a lock, and the results meet only in the atomic counters.
TEST_F(ScsiPort, ManyOutstandingCommandsAgreeWithAShadowOfTheLbaSpace) {
  test_util::ViolationRecorder rec;
  // Holds each command for a while so that commands pile up; the check on max_outstanding below
  // relies on it.
  target_->delay_us = 200;
  constexpr int kThreads = 4;
  constexpr uint64_t kRegion = kBlocks / kThreads;
  constexpr int kOps = 600;
  constexpr int kDepth = 24;
  std::atomic<int> mismatches{0}, failures{0}, multi_calls{0};
  auto run = [&](int t) {
    std::mt19937 rng(1234 + t);
    uint64_t base = kRegion * t;
    std::vector<std::vector<uint8_t>> shadow(kRegion, std::vector<uint8_t>(512, 0));
    // Marks the blocks that a live command covers. Commands may end in any order, so two live ones
    // on the same block would leave its content undefined.
    std::vector<bool> busy(kRegion, false);
    inbox box;
    std::vector<std::unique_ptr<op>> live;
    int issued = 0, finished = 0;
    // Runs once for each finished command, and only then does a write or unmap change the shadow.
    // A read can be compared this late because its blocks stayed busy, so nothing else altered
    // them since it was sent. An unmapped block is expected to read as zeros.
    auto settle = [&](op *o) {
      if (o->req.status != 0 || o->req.host_byte != 0 || o->req.error) failures++;
      for (uint32_t b = 0; b < o->blocks; b++) {
        // Turns the disk's block number into the thread's own: with base 1024 and lba 1030, the
        // third block gives 1030 - 1024 + 2 = 8.
        uint64_t i = o->lba - base + b;
        if (o->kind == 0) memcpy(shadow[i].data(), o->buf + b * 512, 512);
        if (o->kind == 2) shadow[i].assign(512, 0);
        if (o->kind == 1 && memcmp(shadow[i].data(), o->buf + b * 512, 512) != 0) mismatches++;
        busy[i] = false;
      }
    };
    while (finished < kOps) {
      while (issued < kOps && static_cast<int>(live.size()) < kDepth) {
        auto o = std::make_unique<op>();
        o->kind = std::uniform_int_distribution<int>(0, 9)(rng);
        // Of the ten equally likely values, 0 to 4 become writes, 5 to 8 reads and 9 an unmap: 50,
        // 40 and 10 percent.
        o->kind = o->kind < 5 ? 0 : o->kind < 9 ? 1 : 2;
        o->blocks = std::uniform_int_distribution<uint32_t>(1, 16)(rng);
        // The upper bound is inclusive, so a command of 16 blocks starts at 1008 at the latest and
        // ends with the region's last block, 1023.
        o->lba = base + std::uniform_int_distribution<uint64_t>(0, kRegion - o->blocks)(rng);
        bool clash = false;
        for (uint32_t b = 0; b < o->blocks; b++) clash |= busy[o->lba - base + b];
        // Drops the new command and goes on to wait. That wait cannot hang, because a clash means
        // that a live command holds the block and will complete.
        if (clash) break;
        for (uint32_t b = 0; b < o->blocks; b++) busy[o->lba - base + b] = true;
        // Buffers at odd offsets too, so pieces start unaligned.
        size_t skew = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 3 : 0;
        o->storage.resize(o->blocks * 512 + skew);
        o->buf = o->storage.data() + skew;
        if (o->kind == 0)
          for (uint32_t i = 0; i < o->blocks * 512; i++) o->buf[i] = static_cast<uint8_t>(rng());
        if (o->kind == 2)
          unmap(&o->req, o->lba, o->blocks, o->param);
        else
          rw16(&o->req, o->kind == 0, o->lba, o->blocks, o->buf);
        if (o->kind != 2 && rng() % 2) {
          // At most four pieces per block: a command of one block gets 1 to 4, and one of 8 blocks
          // or more up to 32. Unmaps are left whole.
          o->req.pieces = std::min<uint32_t>(o->blocks * 4, 1 + rng() % 32);
          // The low bit is set so that the seed is never 0.
          o->req.split_seed = rng() | 1;
        }
        // Set only now, because rw16 and unmap initialise the whole request first.
        o->req.complete = inbox::complete;
        o->req.ctx = &box;
        ASSERT_EQ(platform_scsi_submit(sdev_, &o->req), 0);
        live.push_back(std::move(o));
        issued++;
      }
      std::vector<platform_scsi_request *> got;
      {
        std::unique_lock<std::mutex> lk(box.mu);
        box.cv.wait(lk, [&] { return !box.done.empty(); });
        // Takes the whole batch under the lock and settles it after releasing, so that comparing
        // data does not hold up further completions.
        got.swap(box.done);
        // A request's memory is used again after it settles: count per life.
        for (auto *r : got) {
          if (box.calls[r] != 1) multi_calls++;
          box.calls.erase(r);
        }
      }
      for (auto *r : got) {
        auto it = std::find_if(live.begin(), live.end(), [&](auto &o) { return &o->req == r; });
        ASSERT_NE(it, live.end());
        settle(it->get());
        live.erase(it);
        finished++;
      }
    }
    // All counts were erased as their commands settled, so anything here is a completion that came
    // a second time.
    std::lock_guard<std::mutex> g(box.mu);
    if (!box.calls.empty() || !box.done.empty()) multi_calls++;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(run, t);
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(multi_calls, 0);
  expect_done_once();
  platform_scsi_host_stats s = mid();
  EXPECT_GE(s.max_outstanding, 16u) << "the commands did not overlap";
  EXPECT_EQ(rec.violations(), 0) << rec.last_context();
  // Each command must have released its DMA mappings by the time all are done.
  EXPECT_EQ(platform_dma_live_mappings(unit_->pdev), 0u);
  kqor_port_host_stats g = glue();
  EXPECT_EQ(g.errors, 0u);
  // Glue and mid-layer count separately, and must agree on how many commands ended.
  EXPECT_EQ(g.completed, s.completed);
}

TEST_F(ScsiPort, QueueDepthTheDriverSetsIsHonoured) {
  // SetUp has already brought up a host with depth 256, and the depth is read only when a host
  // comes up, so the fixture is built anew.
  stop();
  start(8);
  // Long enough for all 64 requests to be submitted while the first ones are still held, so the
  // limit is really reached.
  target_->delay_us = 3000;
  std::vector<uint8_t> buf(64 * 512);
  // Sized once up front, since the initiator keeps the addresses of these requests.
  std::vector<platform_scsi_request> reqs(64);
  inbox box;
  for (int i = 0; i < 64; i++) {
    rw16(&reqs[i], false, i, 1, &buf[i * 512]);
    reqs[i].complete = inbox::complete;
    reqs[i].ctx = &box;
    // Submitting beyond the depth is not an error: the requests over the limit wait in the
    // mid-layer, and all 64 are accepted here.
    ASSERT_EQ(platform_scsi_submit(sdev_, &reqs[i]), 0);
  }
  std::unique_lock<std::mutex> lk(box.mu);
  box.cv.wait(lk, [&] { return box.done.size() == 64; });
  lk.unlock();
  EXPECT_EQ(platform_scsi_device_queue_depth(sdev_), 8);
  // Exactly 8: more would break the limit, fewer would mean that it was never reached.
  EXPECT_EQ(mid().max_outstanding, 8u);
  EXPECT_EQ(platform_scsi_device_max_outstanding(sdev_), 8u);
  expect_done_once();
}

// Out of resources at each point a command can meet it: it is sent again
// and ends well, never without done.
TEST_F(ScsiPort, LackOfResourcesIsRetriedAndNeverLeftWithoutDone) {
  struct row {
    const char *name;
    // The fault counter of the target that this row arms, as a pointer to member, so that one loop
    // body serves all rows.
    std::atomic<int> fake_scsi::target::*knob;
    int times;
    uint64_t host_busy;   // queuecommand answered host busy
    size_t messages;      // lack-of-resources lines
  };
  // In the first two rows queuecommand itself turns the command away, once for each armed failure.
  // In the third it accepts the command, which then ends for lack of resources, so host_busy stays
  // 0 and the retries show in attempts instead.
  const row rows[] = {
      {"allocation", &fake_scsi::target::fail_alloc, 3, 3, 3},
      {"receipt", &fake_scsi::target::enomem_at_rcvd, 2, 2, 0},
      {"completion", &fake_scsi::target::enomem_at_end, 2, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Puts a known pattern on the disk before any fault is armed, so the later read can prove that
    // the retried command carried real data.
    ASSERT_EQ(write_pattern(100, 4, 9), 0);
    platform_scsi_host_stats before = mid();
    // Only log lines written after this point are counted, which keeps the rows apart.
    uint64_t mark = platform_klog_mark();
    (target_.get()->*r.knob) = r.times;
    std::vector<uint8_t> buf(4 * 512);
    platform_scsi_request q;
    rw16(&q, false, 100, 4, buf.data());
    ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.host_byte, 0);
    for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], static_cast<uint8_t>(9 + i * 7)) << i;
    platform_scsi_host_stats after = mid();
    EXPECT_EQ(after.host_busy - before.host_busy, r.host_busy);
    EXPECT_EQ(platform_klog_count_since(mark, "was not be handled due to lack of resources"), r.messages);
    // Two failed ends and the good one make 1 + 2 = 3 attempts.
    if (r.knob == &fake_scsi::target::enomem_at_end) { EXPECT_EQ(q.attempts, 1u + r.times); }
    expect_done_once();
  }
}

// A command that hangs in the target, ended by each error handler on
// demand, by its deadline, or not at all.
TEST_F(ScsiPort, ErrorHandlersEndHangingCommandsAndTheyAreRetried) {
  struct row {
    const char *name;
    // Which handler to call, how many commands hang, and whether the handler is given a request or
    // null.
    int kind;
    int hanging;
    bool by_request;
    uint64_t kqor_port_host_stats::*counter;
  };
  // The abort deals with a single command, while each reset must end all three that hang on the
  // unit. The last column is the glue counter that has to grow by exactly one.
  const row rows[] = {
      {"abort", PLATFORM_SCSI_EH_ABORT, 1, true, &kqor_port_host_stats::aborts},
      {"device reset", PLATFORM_SCSI_EH_DEVICE_RESET, 3, false, &kqor_port_host_stats::device_resets},
      {"bus reset", PLATFORM_SCSI_EH_BUS_RESET, 3, false, &kqor_port_host_stats::bus_resets},
      {"host reset", PLATFORM_SCSI_EH_HOST_RESET, 3, true, &kqor_port_host_stats::host_resets},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kqor_port_host_stats g0 = glue();
    uint64_t aborted0 = target_->aborted_in_flight();
    // Covers as many commands as are sent below and no more, so their retries get through and can
    // succeed.
    target_->hang = r.hanging;
    std::vector<std::vector<uint8_t>> bufs(r.hanging, std::vector<uint8_t>(512));
    std::vector<platform_scsi_request> reqs(r.hanging);
    inbox box;
    for (int i = 0; i < r.hanging; i++) {
      rw16(&reqs[i], false, 10 + i, 1, bufs[i].data());
      reqs[i].complete = inbox::complete;
      reqs[i].ctx = &box;
      ASSERT_EQ(platform_scsi_submit(sdev_, &reqs[i]), 0);
    }
    // The handler must not run before all commands have reached the target, or it would miss those
    // still on their way.
    ASSERT_TRUE(test_util::eventually([&] { return target_->hanging() == size_t(r.hanging); }));
    int rc = platform_scsi_error_handler(sdev_, r.kind, r.by_request ? &reqs[0] : nullptr);
    EXPECT_EQ(rc, PLATFORM_SCSI_SUCCESS);
    std::unique_lock<std::mutex> lk(box.mu);
    // Bounded, so that a command the handler failed to end makes the test fail instead of hang.
    ASSERT_TRUE(box.cv.wait_for(lk, std::chrono::seconds(10), [&] { return box.done.size() == size_t(r.hanging); }));
    lk.unlock();
    for (auto &q : reqs) {
      EXPECT_EQ(q.status, 0);
      EXPECT_EQ(q.host_byte, 0);
      EXPECT_EQ(q.attempts, 2u) << "an aborted command is sent again";
    }
    EXPECT_EQ(target_->aborted_in_flight() - aborted0, uint64_t(r.hanging));
    EXPECT_EQ(glue().*r.counter - g0.*r.counter, 1u);
    expect_done_once();
  }
  // Nothing to abort: the request has ended.
  platform_scsi_request q;
  std::vector<uint8_t> buf(512);
  rw16(&q, false, 1, 1, buf.data());
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  // The request completed normally just before, so the handler no longer finds a command for it.
  EXPECT_EQ(platform_scsi_error_handler(sdev_, PLATFORM_SCSI_EH_ABORT, &q), -ENOENT);
}

// Lets one command pass its deadline and counts how far the error handling has to go. The abort is
// tried in each row; a reset follows only if the step before it failed; when all fail, the device
// goes offline and the request ends without a connection.
TEST_F(ScsiPort, ADeadlineEscalatesUntilAHandlerSucceeds) {
  struct row {
    const char *name;
    bool abort_fails;
    bool reset_fails;
    uint64_t device_resets;
    uint64_t host_resets;
    bool offline;
  };
  // The order matters: the last row leaves the device offline, so no row may follow it.
  const row rows[] = {
      {"abort succeeds", false, false, 0, 0, false},
      {"abort fails, device reset succeeds", true, false, 1, 0, false},
      {"every handler fails", true, true, 1, 1, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    platform_scsi_host_stats m0 = mid();
    target_->abort_fails = r.abort_fails;
    target_->reset_fails = r.reset_fails;
    target_->hang = 1;
    std::vector<uint8_t> buf(512);
    platform_scsi_request q;
    rw16(&q, false, 7, 1, buf.data());
    q.timeout_ms = 1000;
    inbox box;
    q.complete = inbox::complete;
    q.ctx = &box;
    ASSERT_EQ(platform_scsi_submit(sdev_, &q), 0);
    ASSERT_TRUE(test_util::eventually([&] { return target_->hanging() == 1; }));
    // Moves the test clock past the 1000 ms deadline rather than waiting. This comes only after
    // the command is known to hang, so the timeout hits a command the target really holds.
    platform_clock_advance(2000000);
    std::unique_lock<std::mutex> lk(box.mu);
    ASSERT_TRUE(box.cv.wait_for(lk, std::chrono::seconds(10), [&] { return box.done.size() == 1; }));
    lk.unlock();
    platform_scsi_host_stats m = mid();
    EXPECT_EQ(m.timeouts - m0.timeouts, 1u);
    EXPECT_EQ(m.aborts - m0.aborts, 1u);
    EXPECT_EQ(m.device_resets - m0.device_resets, r.device_resets);
    EXPECT_EQ(m.host_resets - m0.host_resets, r.host_resets);
    if (!r.offline) {
      EXPECT_EQ(q.status, 0);
      EXPECT_EQ(q.host_byte, 0);
      EXPECT_EQ(q.attempts, 2u);
      expect_done_once();
      continue;
    }
    EXPECT_EQ(q.host_byte, PLATFORM_DID_NO_CONNECT);
    EXPECT_EQ(platform_scsi_device_online(sdev_), 0);
    // An absolute count, not a difference, because no earlier row takes the device offline.
    EXPECT_EQ(m.offlined, 1u);
    platform_scsi_request t;
    simple(&t, 0x00);
    // An offline device refuses the request at once: the error comes back from the call and not in
    // the request's result bytes.
    EXPECT_EQ(platform_scsi_execute(sdev_, &t), -ENODEV);
    // The target ends the command at last: accepted as a late done.
    target_->reset_fails = false;
    // The request was already completed as unconnected, so the done that this reset releases has
    // no one waiting. It must be counted as late, not as double, which is why expect_done_once
    // cannot be used in this row.
    EXPECT_EQ(target_->reset_target(kTid), 0);
    EXPECT_TRUE(test_util::eventually([&] { return mid().late_done == 1; }));
    EXPECT_EQ(mid().double_done, 0u);
  }
}

// How the glue turns the target's end of a command into the result word.
TEST_F(ScsiPort, ResultWordTranslation) {
  struct row {
    const char *name;
    fake_scsi::script s;
    uint8_t status, host, driver;
    int32_t resid;
    bool error_counted;
  };
  // The first row leaves 512 - 200 = 312 bytes as residue. Sense is passed on only for the illegal
  // request in the 0x70 format; the hardware error and the same key in format 0x72 both become no
  // connect. Of the two error codes, -EAGAIN becomes a time out and -EIO no connect.
  const row rows[] = {
      {"good, 200 of 512 bytes", {0, 0, 0x70, 0, 200}, 0, 0, 0, 312, false},
      {"check condition, illegal request", {2, 5, 0x70, 0, 0}, 2, 0, PLATFORM_DRIVER_SENSE, 0, true},
      {"check condition, hardware error", {2, 4, 0x70, 0, 0}, 2, PLATFORM_DID_NO_CONNECT, 0, 0, true},
      {"check condition, descriptor sense", {2, 5, 0x72, 0, 0}, 2, PLATFORM_DID_NO_CONNECT, 0, 0, true},
      {"aborted by the target", {0, 0, 0x70, -EAGAIN, 0}, 0, PLATFORM_DID_TIME_OUT, 0, 0, true},
      {"failed", {0, 0, 0x70, -EIO, 0}, 0, PLATFORM_DID_NO_CONNECT, 0, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t errors0 = glue().errors;
    // Queued before the command is sent, since the target takes the command's ending from it.
    target_->push_script(r.s);
    std::vector<uint8_t> buf(512);
    platform_scsi_request q;
    platform_scsi_request_init(&q);
    q.cdb[0] = 0xC1;
    q.cdb_len = 10;
    q.data = buf.data();
    q.data_len = 512;
    q.data_dir = PLATFORM_SCSI_DATA_FROM_DEVICE;
    // Without retries the first ending is the final one, so the result bytes stay as the glue set
    // them and attempts is 1.
    q.retries = 0;
    ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
    EXPECT_EQ(q.status, r.status);
    EXPECT_EQ(q.host_byte, r.host);
    EXPECT_EQ(q.driver_byte, r.driver);
    EXPECT_EQ(q.resid, r.resid);
    EXPECT_EQ(q.attempts, 1u);
    EXPECT_EQ(glue().errors - errors0, r.error_counted ? 1u : 0u);
  }
  expect_done_once();
}

TEST_F(ScsiPort, CommandsWithoutAUnitFailAtOnce) {
  // An opcode the target does not know: CHECK CONDITION with valid sense.
  platform_scsi_request q;
  simple(&q, 0x5A);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  EXPECT_EQ(q.status, 2);
  EXPECT_EQ(q.driver_byte, PLATFORM_DRIVER_SENSE);
  uint8_t key, asc, ascq;
  platform_scsi_sense_decode(q.sense, sizeof q.sense, &key, &asc, &ascq);
  EXPECT_EQ(key, 5);
  EXPECT_EQ(asc, 0x20);

  // A device at a target id the host does not serve: no connect, final.
  ASSERT_EQ(platform_scsi_add_device(sdev_->host, 0, kTid + 1, 0), 0);
  platform_scsi_device *other = platform_scsi_device_get("qorhvl3", 0, kTid + 1, 0);
  ASSERT_NE(other, nullptr);
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(other, &q), 0);
  EXPECT_EQ(q.host_byte, PLATFORM_DID_NO_CONNECT);
  // A missing target id is final: the command is not sent a second time, although its retries were
  // left at their default.
  EXPECT_EQ(q.attempts, 1u);
  // Removed while the reference is still held; the put afterwards gives up the last use of the
  // pointer.
  platform_scsi_remove_device(other);
  platform_scsi_device_put(other);

  // The unit stops running and is hidden: time out, retried, then given up.
  target_->set_running(unit_, false);
  kqor_port_scsi_lu_hidden(&unit_->port);
  simple(&q, 0x00);
  // Two retries after the first try make the 3 attempts expected below. Unlike the unknown target
  // id above, this time out is retried.
  q.retries = 2;
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  EXPECT_EQ(q.host_byte, PLATFORM_DID_TIME_OUT);
  EXPECT_EQ(q.attempts, 3u);
  // Running again: the next command finds it by target id and LUN.
  target_->set_running(unit_, true);
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  EXPECT_EQ(q.result, 0u);
  expect_done_once();
}

TEST_F(ScsiPort, ASecondUnitOnTheTargetSharesItsHostAndItsQueueDepth) {
  platform_scsi_request q;
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  // A single unit has the whole depth of 256; with two units on the host each is given 256 / 2 =
  // 128.
  EXPECT_EQ(platform_scsi_device_queue_depth(sdev_), 256);
  int rc = -1;
  fake_scsi::unit *second = target_->add_unit(kTid, 1024, &rc, 1);
  ASSERT_EQ(rc, 0);
  // The second unit joins the host of its target id, so there is still one host while the glue
  // counts two units.
  EXPECT_EQ(platform_scsi_host_count(), 1);
  EXPECT_EQ(glue().lu_count, 2u);
  platform_scsi_device *d2 = platform_scsi_device_get("qorhvl3", 0, kTid, 1);
  ASSERT_NE(d2, nullptr);
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(d2, &q), 0);
  EXPECT_EQ(q.result, 0u);
  EXPECT_EQ(platform_scsi_device_queue_depth(d2), 128);
  // The first unit's device was unhooked: looked up again, it gets its half.
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  EXPECT_EQ(platform_scsi_device_queue_depth(sdev_), 128);
  // Removing one of two units must leave the host standing for the other, as the checks below
  // confirm by sending a command to the first.
  target_->remove_unit(second);
  platform_scsi_device_put(d2);
  EXPECT_EQ(platform_scsi_host_count(), 1);
  EXPECT_EQ(glue().lu_count, 1u);
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  EXPECT_EQ(q.result, 0u);
  expect_done_once();
}

TEST_F(ScsiPort, QueuecommandRunsMarkedAtomic) {
  test_util::ViolationRecorder rec;
  // Makes the target sleep inside the call from queuecommand, which runs marked as atomic. The
  // recorder must see exactly one violation, and its context must name the caller.
  target_->sleep_in_rcvd = true;
  platform_scsi_request q;
  simple(&q, 0x00);
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  target_->sleep_in_rcvd = false;
  EXPECT_EQ(rec.violations(), 1);
  EXPECT_NE(rec.last_context().find("queuecommand"), std::string::npos) << rec.last_context();
}

TEST_F(ScsiPort, ASecondEndOfOneCommandIsIgnored) {
  // The target reports the end of each command twice. The glue has to absorb the second one, so
  // the mid-layer's double_done stays 0; the next test shows what the mid-layer does when a second
  // done gets through to it.
  target_->end_twice = true;
  ASSERT_EQ(write_pattern(0, 8, 1), 0);
  std::vector<uint8_t> buf(512);
  platform_scsi_request q;
  rw16(&q, false, 0, 1, buf.data());
  ASSERT_EQ(platform_scsi_execute(sdev_, &q), 0);
  target_->end_twice = false;
  EXPECT_EQ(q.result, 0u);
  expect_done_once();
}

// A driver that calls done twice, straight on the mid-layer.
TEST(ScsiMidLayer, ASecondDoneIsCountedAndIgnored) {
  // Static, so that it outlives the host made from it. The lambda below captures nothing and can
  // therefore serve as a plain function pointer.
  static platform_scsi_host_template t{};
  t.name = "twice";
  t.queuecommand = [](platform_scsi_cmnd *cmd, platform_scsi_done_fn done) {
    cmd->result = 0;
    done(cmd);
    done(cmd);
    return 0;
  };
  t.can_queue = 4;
  t.cmd_per_lun = 4;
  t.sg_tablesize = 8;
  t.max_sectors = 64;
  platform_scsi_host *h = platform_scsi_host_alloc(&t, 16);
  ASSERT_NE(h, nullptr);
  snprintf(h->adapter_name, sizeof h->adapter_name, "twice0");
  ASSERT_EQ(platform_scsi_add_host(h, nullptr), 0);
  ASSERT_EQ(platform_scsi_add_device(h, 0, 0, 0), 0);
  platform_scsi_device *d = platform_scsi_device_get("twice0", 0, 0, 0);
  ASSERT_NE(d, nullptr);
  inbox box;
  platform_scsi_request q;
  simple(&q, 0x00);
  q.complete = inbox::complete;
  q.ctx = &box;
  ASSERT_EQ(platform_scsi_submit(d, &q), 0);
  {
    std::unique_lock<std::mutex> lk(box.mu);
    box.cv.wait(lk, [&] { return !box.done.empty(); });
  }
  platform_scsi_host_stats s{};
  platform_scsi_get_host_stats(h, &s);
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.double_done, 1u);
  // The request's completion ran once although the driver called done twice.
  EXPECT_EQ(box.calls[&q], 1);
  platform_scsi_device_put(d);
  platform_scsi_remove_host(h);
  platform_scsi_host_put(h);
}

// Removing the only unit takes its host along, while the device reference held by the fixture
// stays usable: it reports offline and refuses requests with -ENODEV. New lookups find nothing,
// and the glue no longer knows the target id.
TEST_F(ScsiPort, ARemovedUnitsDeviceFailsItsRequests) {
  platform_scsi_host *host = sdev_->host;
  (void)host;
  EXPECT_EQ(platform_scsi_host_count(), 1);
  target_->remove_unit(unit_);
  unit_ = nullptr;
  EXPECT_EQ(platform_scsi_device_online(sdev_), 0);
  platform_scsi_request q;
  simple(&q, 0x00);
  EXPECT_EQ(platform_scsi_execute(sdev_, &q), -ENODEV);
  EXPECT_EQ(platform_scsi_device_get("qorhvl3", 0, kTid, 0), nullptr);
  EXPECT_EQ(platform_scsi_host_count(), 0);
  kqor_port_host_stats g{};
  EXPECT_EQ(kqor_port_scsi_host_stats(kTid, &g), -ENOENT);
}

}  // namespace
