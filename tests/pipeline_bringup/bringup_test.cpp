// Pipeline bring-up pieces over small doubles: a step table recording the
// order of ups and downs, a worker that leaves after a number of kicks (or
// never), a controller whose flush records complete after a number of
// sleeps (or never, or whose channel goes BAD), and the LEB map start over
// probe and load results.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel/brellan/pipeline/brellan_pipe_lebmap.h"
#include "kernel/brellan/pipeline/brellan_pipe_quiesce.h"
#include "kernel/brellan/pipeline/brellan_pipe_startup.h"
#include "kernel/brellan/pipeline/brellan_pipe_steps.h"
#include "kernel/brellan/pipeline/brellan_pipe_worker.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/klog.h"

namespace {

// Checks the ordering, waiting, register and error rules of pipeline start-up and teardown by
// running the real routines against scripted state. The step table reaches its recorder through a
// global pointer, while the worker, start-up, LEB map and quiesce routines receive a table of
// callbacks whose ctx points at a double on the test's stack, so that double must outlive the
// call. The callbacks count kicks, sleeps or service passes, and those counts decide when a
// condition turns true, so outcomes do not depend on real time except in one worker case that uses
// a thread. The tests then compare the result with the recorded calls and, where a message
// matters, with the log lines added since a mark.
struct StepLog {
  std::vector<std::string> calls;
  int fail_at = -1;
};
StepLog *g_log = nullptr;

// The index is a template argument because the table holds plain function pointers: each
// instantiation is a separate function that knows its own number. The call is recorded before the
// result is chosen, so a failing step still shows its up in the log. With fail_at 2, up<2> records
// "up2" and returns -102.
template <int I>
int up(void *) {
  g_log->calls.push_back("up" + std::to_string(I));
  return g_log->fail_at == I ? -(100 + I) : 0;
}
template <int I>
void down(void *) {
  g_log->calls.push_back("down" + std::to_string(I));
}

// The third entry has no down function, so an undo that passes over it must skip the null pointer
// and carry on with the steps before it.
const brellan_pipe_step kSteps[] = {
    {"rings", up<0>, down<0>}, {"queues", up<1>, down<1>}, {"channel reset", up<2>, nullptr}, {"allocator", up<3>, down<3>}};

// A failed step is not itself undone, since only the steps that finished have something to take
// back. When step 3 fails, the log has up0 to up3 and then down1 and down0: down3 is missing
// because step 3 failed, and down2 because that step has none.
TEST(PipelineSteps, AFailingStepUndoesTheEarlierOnesInReverse) {
  struct Row {
    int fail_at;
    int result;
    std::vector<std::string> calls;
  } rows[] = {
      {-1, 0, {"up0", "up1", "up2", "up3"}},
      {0, -100, {"up0"}},
      {2, -102, {"up0", "up1", "up2", "down1", "down0"}},
      {3, -103, {"up0", "up1", "up2", "up3", "down1", "down0"}},
  };
  for (const Row &r : rows) {
    StepLog log;
    log.fail_at = r.fail_at;
    g_log = &log;
    // The starting value matches neither expected count, 0 nor 4, so the checks below prove that
    // the routine wrote the count on both success and failure.
    uint32_t done = 99;
    // The log is shared by all rows, so counting from a mark taken just before the call keeps
    // messages of earlier rows out.
    const uint64_t mark = platform_klog_mark();
    EXPECT_EQ(brellan_pipe_run_steps(kSteps, 4, nullptr, "wyc0", &done), r.result);
    EXPECT_EQ(log.calls, r.calls) << "failing step " << r.fail_at;
    if (r.fail_at >= 0) {
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(platform_klog_count_since(mark, (std::string("wyc0: ") + kSteps[r.fail_at].name + " failed").c_str()), 1u);
    } else {
      EXPECT_EQ(done, 4u);
      // The ups are cleared first so that the comparison below sees only what the explicit undo
      // calls.
      log.calls.clear();
      brellan_pipe_undo_steps(kSteps, done, nullptr);
      EXPECT_EQ(log.calls, (std::vector<std::string>{"down3", "down1", "down0"}));
    }
  }
  // The recorder lived on the stack of the loop body, so the global must not keep pointing at it.
  g_log = nullptr;
}

// A worker thread that leaves `after` kicks after it was asked to stop
// (negative: never).
struct Worker {
  std::atomic<bool> exited{false};
  std::atomic<int> kicks{0};
  int after = 0;
  static Worker *of(void *c) { return static_cast<Worker *>(c); }
  brellan_pipe_worker_ops ops() {
    brellan_pipe_worker_ops o{};
    o.ctx = this;
    o.exited = [](void *c) { return of(c)->exited.load(); };
    o.kick = [](void *c) {
      Worker *w = of(c);
      // The count is raised before the comparison, so after = 5 sets exited during the fifth kick.
      // A negative value is never matched because the count starts at 1 and rises.
      if (++w->kicks == w->after) w->exited = true;
    };
    // Waiting returns at once, so hundreds of rounds cost no real time and progress depends on
    // kicks alone.
    o.wait_exit = [](void *, uint32_t) {};
    return o;
  }
};

TEST(PipelineWorker, TeardownWaitsForTheWorkerAndKeepsWaitingWithMessages) {
  {
    Worker w;
    w.after = 5;
    auto o = w.ops();
    EXPECT_TRUE(brellan_pipe_wait_worker(&o, "wyc0", 302, 100000, 0));
    // Exactly five kicks means that the exit is noticed before a sixth is sent.
    EXPECT_EQ(w.kicks.load(), 5);
  }
  {
    // Still running after the first 302 rounds: it is waited for further
    // (with the time-out message once and a reminder every 302 rounds)
    // rather than having its memory freed under it.
    Worker w;
    // This is 614 kicks: the time-out message falls due after 302 rounds and one reminder after
    // 604, and the worker leaves before a second reminder would come at 906.
    w.after = 302 * 2 + 10;
    auto o = w.ops();
    const uint64_t mark = platform_klog_mark();
    EXPECT_TRUE(brellan_pipe_wait_worker(&o, "wyc0", 302, 100000, 0));
    EXPECT_EQ(platform_klog_count_since(mark, "wyc0: Timed out waiting for WORKER1 to exit"), 1u);
    EXPECT_EQ(platform_klog_count_since(mark, "wyc0: still waiting for the worker to exit"), 1u);
  }
  {
    Worker w;
    w.after = -1;
    auto o = w.ops();
    // The last argument caps the total number of rounds, where 0 in the other cases means no cap.
    // The 40 kicks include the first 4 rounds before the time-out, and false tells the caller that
    // the worker may still be using its memory.
    EXPECT_FALSE(brellan_pipe_wait_worker(&o, "wyc0", 4, 10, 40)) << "a worker that never leaves: keep the memory";
    EXPECT_EQ(w.kicks.load(), 40);
  }
  {
    // A real thread that leaves when it sees the stop flag, waited with a
    // real sleep.
    std::atomic<bool> stop{false}, left{false};
    // The thread leaves only after a kick sets stop, and the extra 20 ms makes the waiter go
    // through several rounds between the request and the exit.
    std::thread t([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = true;
    });
    struct Ctx {
      std::atomic<bool> *stop, *left;
    } ctx{&stop, &left};
    brellan_pipe_worker_ops o{};
    o.ctx = &ctx;
    o.exited = [](void *c) { return static_cast<Ctx *>(c)->left->load(); };
    o.kick = [](void *c) { *static_cast<Ctx *>(c)->stop = true; };
    o.wait_exit = [](void *, uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
    // A non-fatal check is needed here: returning from the test before the join would destroy a
    // joinable thread, which terminates the program.
    EXPECT_TRUE(brellan_pipe_wait_worker(&o, "wyc0", 302, 1000, 0));
    t.join();
  }
}

// The controller side of start-up programming.
struct Startup {
  // The mask starts with other bits set so that the test can tell a change of the start-up bit
  // alone from an overwrite of the whole register.
  std::map<uint32_t, uint32_t> regs{{BRELLAN_REG_INTR_MASK, 0x11u}, {BRELLAN_REG_STARTUP_ENABLE, 0xFFFFFFFFu}};
  std::vector<std::pair<uint32_t, uint32_t>> programs;  // (eb, page)
  std::vector<uint32_t> enable_writes;
  uint32_t usable_from = 1, usable_to = 62;  // usable EBs [from, to]
  int done_after = 0;                         // sleeps until the flushes complete (-1: never)
  int bad_after = -1;                         // sleeps until the channel goes BAD
  bool fail_program = false;
  int sleeps = 0;
  // The second flag latches, so the test can see that the in-progress state was entered even
  // though it is off again at the end.
  bool in_progress = false, was_in_progress = false;
  uint32_t mask_during = 0;

  static Startup *of(void *c) { return static_cast<Startup *>(c); }
  brellan_startup_ops ops(uint32_t bytes) {
    brellan_startup_ops o{};
    o.ctx = this;
    o.bytes = bytes;
    o.eb_count = 64;
    o.pages_per_eb = 16;
    o.flush_wait_ms = 50;
    o.eb_usable = [](void *c, uint32_t eb) { return eb >= of(c)->usable_from && eb <= of(c)->usable_to; };
    // Page sizes alternate, so the number of pages must come from adding up each page's own size.
    // For 6500 bytes, pages 0 and 1 give 3000 + 2000 = 5000, which is short, and page 2 brings it
    // to 8000, hence three programs.
    o.page_bytes = [](void *, uint32_t, uint32_t page) { return page % 2 ? 2000u : 3000u; };
    o.program = [](void *c, uint32_t eb, uint32_t page, const void *, uint32_t) {
      Startup *s = of(c);
      s->programs.push_back({eb, page});
      // Sampled inside the program call because the mask is back to its old value by the time the
      // routine returns.
      s->mask_during = s->regs[BRELLAN_REG_INTR_MASK];
      return s->fail_program ? -5 : 0;
    };
    o.flushes_done = [](void *c) { return of(c)->done_after >= 0 && of(c)->sleeps >= of(c)->done_after; };
    // A value of 0 makes the channel BAD from the first query, before any sleep.
    o.channel_bad = [](void *c) { return of(c)->bad_after >= 0 && of(c)->sleeps >= of(c)->bad_after; };
    o.reg_read = [](void *c, uint32_t r) { return of(c)->regs[r]; };
    o.reg_write = [](void *c, uint32_t r, uint32_t v) {
      of(c)->regs[r] = v;
      if (r == BRELLAN_REG_STARTUP_ENABLE) of(c)->enable_writes.push_back(v);
    };
    o.sleep_ms = [](void *c, uint32_t) { of(c)->sleeps++; };
    o.in_progress = [](void *c, bool on) {
      of(c)->in_progress = on;
      of(c)->was_in_progress |= on;
    };
    return o;
  }
};

// A program failure gives -EAGAIN after a single attempt, whatever code the callback returned, and
// it takes precedence over a BAD channel, whose message is still logged. A flush time-out or a
// channel going BAD alone gives -EIO. With no usable EB the routine returns -EINVAL before it
// writes the enable register.
TEST(PipelineStartup, ProgramsTheAskedBytesAndAlwaysRestoresTheRegisters) {
  struct Row {
    const char *name;
    uint32_t bytes;
    int done_after, bad_after;
    bool fail_program;
    uint32_t usable_to;
    int result;
    size_t programs;
    const char *message;
  } rows[] = {
      {"nothing_asked", 0, 3, -1, false, 62, 0, 0, nullptr},
      {"two_and_a_half_pages", 6500, 2, -1, false, 62, 0, 3, nullptr},
      {"exactly_one_page", 3000, 0, -1, false, 62, 0, 1, nullptr},
      {"program_fails", 3000, 0, -1, true, 62, -EAGAIN, 1, nullptr},
      {"flushes_never_complete", 3000, -1, -1, false, 62, -EIO, 1, "wyc0: flush records did not complete at start"},
      {"channel_goes_bad", 3000, -1, 4, false, 62, -EIO, 1, "wyc0: channel failed during start-up programming"},
      {"program_fails_and_channel_bad", 3000, -1, 0, true, 62, -EAGAIN, 1, "channel failed during start-up"},
      {"no_usable_eb", 3000, 0, -1, false, 0, -EINVAL, 0, "wyc0: cannot find any mapped EBs"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Startup s;
    s.done_after = r.done_after;
    s.bad_after = r.bad_after;
    s.fail_program = r.fail_program;
    s.usable_to = r.usable_to;
    auto o = s.ops(r.bytes);
    const uint64_t mark = platform_klog_mark();
    EXPECT_EQ(brellan_startup_program(&o, "wyc0"), r.result);
    EXPECT_EQ(s.programs.size(), r.programs);
    for (size_t i = 0; i < s.programs.size(); i++) {
      EXPECT_EQ(s.programs[i].first, 62u) << "the last usable EB";
      EXPECT_EQ(s.programs[i].second, i);
    }
    // A null message means that the row makes no claim about the log, not that the log must stay
    // quiet.
    if (r.message) {
      EXPECT_EQ(platform_klog_count_since(mark, r.message), 1u) << r.message;
    }
    if (r.usable_to == 0) {
      EXPECT_TRUE(s.enable_writes.empty()) << "nothing was touched";
      continue;
    }
    // The enable register is written exactly twice, to 0 and then back to its starting value, on
    // failing rows as well and even when no bytes were asked for.
    EXPECT_EQ(s.enable_writes, (std::vector<uint32_t>{0u, 0xFFFFFFFFu}));
    EXPECT_EQ(s.regs[BRELLAN_REG_INTR_MASK], 0x11u) << "bit 22 cleared again, the rest kept";
    if (!s.programs.empty()) {
      EXPECT_EQ(s.mask_during, 0x11u | BRELLAN_STARTUP_INTR_BIT);
    }
    EXPECT_TRUE(s.was_in_progress);
    EXPECT_FALSE(s.in_progress);
    // The double counts sleep calls and ignores their length, so this bounds the polling rounds
    // against the 50 ms wait set in the callbacks.
    EXPECT_LE(s.sleeps, 51) << "the wait has a limit";
  }
}

struct LebStart {
  int probe = 0, load = 0, openers = 0;
  bool old = false;
  std::vector<std::string> calls;
  static LebStart *of(void *c) { return static_cast<LebStart *>(c); }
};

// Calls stop at the first failure: a failed probe prevents the load, and a failed load prevents
// reading the openers. Only probe result -1026 marks the map absent, and it is ignored when no
// probe is needed. Among the failing loads here, -EIO alone leaves attach enabled. An openers
// failure disables attach but still returns 0, because the map itself was loaded.
TEST(PipelineLebmapStart, AttachDecisions) {
  struct Row {
    bool probe_needed;
    int probe, load, openers;
    bool old;
    int result;
    bool disabled, absent;
    const char *message;
    std::vector<std::string> calls;
  } rows[] = {
      {true, 0, 0, 0, false, 0, false, false, nullptr, {"probe", "load", "openers"}},
      {false, -1026, 0, 0, false, 0, false, false, nullptr, {"load", "openers"}},
      {true, -1026, 0, 0, false, -1026, true, true, nullptr, {"probe"}},
      {true, -5, 0, 0, false, -5, true, false, nullptr, {"probe"}},
      {true, 0, -ENOENT, 0, false, -ENOENT, true, false, "wyc0: Unable to read LEB map.  Disabling attach.", {"probe", "load"}},
      {true, 0, -1024, 0, false, -1024, true, false, "Unable to read LEB map.  Disabling attach.", {"probe", "load"}},
      {true, 0, -1030, 0, false, -1030, true, false, nullptr, {"probe", "load"}},
      {true, 0, -EIO, 0, false, -EIO, false, false, nullptr, {"probe", "load"}},
      {true, 0, -EINVAL, 0, true, -EINVAL, true, false, "wyc0: Upgrade: attach disabled.", {"probe", "load"}},
      {true, 0, 0, -5, false, 0, true, false, "wyc0: Adaptive initialization problem.", {"probe", "load", "openers"}},
  };
  for (const Row &r : rows) {
    LebStart s;
    s.probe = r.probe;
    s.load = r.load;
    s.openers = r.openers;
    s.old = r.old;
    brellan_lebmap_start_ops o{};
    o.ctx = &s;
    o.probe_needed = r.probe_needed;
    o.probe = [](void *c) {
      LebStart::of(c)->calls.push_back("probe");
      return LebStart::of(c)->probe;
    };
    o.load = [](void *c) {
      LebStart::of(c)->calls.push_back("load");
      return LebStart::of(c)->load;
    };
    o.old_format_found = [](void *c) { return LebStart::of(c)->old; };
    o.read_openers = [](void *c) {
      LebStart::of(c)->calls.push_back("openers");
      return LebStart::of(c)->openers;
    };
    const uint64_t mark = platform_klog_mark();
    auto res = brellan_start_load_lebmap(&o, "wyc0");
    SCOPED_TRACE(testing::Message() << r.probe << "/" << r.load << "/" << r.openers << "/" << r.old);
    EXPECT_EQ(res.result, r.result);
    EXPECT_EQ(res.attach_disabled, r.disabled);
    EXPECT_EQ(res.lebmap_absent, r.absent);
    EXPECT_EQ(s.calls, r.calls);
    if (r.message) {
      EXPECT_EQ(platform_klog_count_since(mark, r.message), 1u) << r.message;
    }
  }
}

// Whole 4096-byte pieces share one word and the remainder gets its own, with its length divided by
// 8, rounded down, and shifted left by 18. For 6000 the first word covers 4096 and the second 1904
// / 8 = 238, giving 0x13B8000B. For 8192 there is still one word, larger by 8 than the one for
// 4096. Nothing pending gives no words.
TEST(PipelineQuiesce, DropWordsOfThePendingDiscard) {
  struct Row {
    uint32_t pending;
    std::vector<uint32_t> words;
  } rows[] = {{6000, {0x1800000Bu, 0x13B8000Bu}},
              {4096, {0x1800000Bu}},
              {8192, {0x18000013u}},
              {100, {(12u << 18) | 0x1000000Bu}},
              {4095, {(511u << 18) | 0x1000000Bu}},
              {0, {}}};
  for (const Row &r : rows) {
    uint32_t out[2] = {};
    const uint32_t n = brellan_quiesce_drop_words(r.pending, 8, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), r.words) << r.pending;
  }
}

struct Quiesce {
  bool bad = false;
  int busy_for = 0;  // service passes until idle (-1: never)
  int services = 0, drops = 0, sleeps = 0;
  static Quiesce *of(void *c) { return static_cast<Quiesce *>(c); }
  brellan_quiesce_ops ops() {
    brellan_quiesce_ops o{};
    o.ctx = this;
    o.channel_bad = [](void *c) { return of(c)->bad; };
    // Idleness depends on service passes alone, so a drain that only slept would never end.
    o.busy = [](void *c) { return of(c)->busy_for < 0 || of(c)->services < of(c)->busy_for; };
    o.service = [](void *c) {
      of(c)->services++;
      // A nonzero result lets the tests tell two endings apart: it is returned when the rounds run
      // out, and it must not leak into the 0 of a drain that reached idle.
      return 7;
    };
    o.sleep_ms = [](void *c, uint32_t) { of(c)->sleeps++; };
    o.drop = [](void *c) {
      of(c)->drops++;
      return 0;
    };
    return o;
  }
};

TEST(PipelineQuiesce, ServesUntilIdleThenDropsAndGivesUpAfterItsRounds) {
  {
    Quiesce q;
    q.busy_for = 3;
    auto o = q.ops();
    EXPECT_EQ(brellan_pipeline_quiesce(&o, BRELLAN_QUIESCE_ROUNDS), 0);
    EXPECT_EQ(q.services, 3);
    EXPECT_EQ(q.sleeps, 3);
    EXPECT_EQ(q.drops, 1);
  }
  {
    Quiesce q;
    q.bad = true;
    q.busy_for = -1;
    auto o = q.ops();
    EXPECT_EQ(brellan_pipeline_quiesce(&o, BRELLAN_QUIESCE_ROUNDS), 0);
    EXPECT_EQ(q.services, 0) << "a BAD channel skips the drain";
    EXPECT_EQ(q.drops, 1) << "and goes straight to the drop";
  }
  {
    Quiesce q;
    q.busy_for = -1;
    auto o = q.ops();
    EXPECT_EQ(brellan_pipeline_quiesce(&o, BRELLAN_QUIESCE_ROUNDS), 7) << "the service result";
    EXPECT_EQ(q.services, int(BRELLAN_QUIESCE_ROUNDS));
    // Giving up skips the drop, as the pipeline is still busy at that point.
    EXPECT_EQ(q.drops, 0);
  }
}

struct DriverMemory : ::testing::Environment {
  void SetUp() override { iqor_init_memory(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start
// and its SetUp runs ahead of the first of them. The framework owns and deletes the object, so
// nothing here may free it.
const auto *const kMemory = ::testing::AddGlobalTestEnvironment(new DriverMemory);

}  // namespace
