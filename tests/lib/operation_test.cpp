// Long-operation protocol: step order, threads, polling, result and
// destruction while the worker runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/rux/handles/rux_operation.h"

namespace {

// Drives rux::operation_handle through test_op, a subclass whose steps only count their calls,
// fail on demand or wait. Each test sets the switches first, calls start() and then polls with
// percent() and running() or collects the outcome with result(). The counters live in a steps
// object outside the operation, so they can still be read after the operation is deleted. They are
// atomic because the worker thread writes them while the test thread may be reading.
struct steps {
  std::atomic<int> prepare{0}, begin{0}, run{0}, end{0}, cleanup{0};
  std::atomic<bool> end_got_record{false}, cleanup_got_record{false};
};

class test_op : public rux::operation_handle {
 public:
  explicit test_op(steps &s) : s_(s) {}
  // Shutdown belongs in this destructor, not only in the base one: the worker calls the virtual
  // steps and touches payload and s_, which no longer exist once this class has been destroyed.
  ~test_op() override { shutdown(); }

  // Zero lets the step succeed; any other value is the code it fails with. These are plain fields
  // that the worker may read, so set them before start().
  uint32_t fail_prepare = 0, fail_begin = 0, fail_run = 0;
  bool spawn_fails = false;
  std::atomic<bool> hold{false};       // the run step waits while set
  std::atomic<bool> poll_inside{false};  // steps call percent()/running()
  std::atomic<int> progress{0};
  std::string payload = "derived data";  // touched by run() after waiting
  std::thread::id run_thread;

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_FORMAT; }
  const char *type_name() const override { return "hvl_format"; }
  qor_error_code_t load_group(uint16_t, qor_error_t *) override { return 0; }
  qor_error_code_t group_of(uint32_t, uint16_t *, qor_error_t *err) override {
    return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  }
  qor_error_code_t prepare(qor_error_t *r) override {
    s_.prepare++;
    return fail_prepare ? qor_error_set(fail_prepare, 0, r) : 0;
  }
  qor_error_code_t begin(qor_error_t *r) override {
    s_.begin++;
    return fail_begin ? qor_error_set(fail_begin, 0, r) : 0;
  }
  qor_error_code_t run(qor_error_t *r) override {
    run_thread = std::this_thread::get_id();
    s_.run++;
    // Polling from inside a step would hang if the base class held a non-recursive lock around the
    // step and took the same lock in percent() or running().
    if (poll_inside) {
      percent();
      running();
    }
    while (hold) {
      // The value 42 tells the polling thread that the run step has reached this loop.
      progress = 42;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    payload += "!";  // a use after free here if the object were gone
    return fail_run ? qor_error_set(fail_run, 0, r) : 0;
  }
  qor_error_code_t end(qor_error_t *r) override {
    s_.end++;
    // Only whether a record was passed is kept, since that is how a step can tell a normal close
    // from one after a failure.
    s_.end_got_record = r != nullptr;
    if (poll_inside) {
      percent();
      running();
    }
    return 0;
  }
  qor_error_code_t cleanup(qor_error_t *r) override {
    s_.cleanup++;
    s_.cleanup_got_record = r != nullptr;
    if (poll_inside) {
      percent();
      running();
    }
    return 0;
  }
  uint8_t percent_complete() override {
    // Nests a running() call inside the progress query, so a lock held around this callback would
    // show up as a hang.
    if (poll_inside) running();
    return (uint8_t)progress.load();
  }

 protected:
  bool spawn_worker(void (*fn)(operation_handle *), operation_handle *arg) override {
    // Returning false stands for a thread that could not be created.
    if (spawn_fails) return false;
    return operation_handle::spawn_worker(fn, arg);
  }

 private:
  steps &s_;
};

TEST(Operation, BeforeStartNothingRuns) {
  steps s;
  test_op op(s);
  EXPECT_EQ(op.percent(), 0);
  EXPECT_FALSE(op.running());
}

TEST(Operation, SuccessfulRunOnAWorkerAndResultTwice) {
  steps s;
  test_op op(s);
  // Set before start() so that the run step cannot finish before the running() check below.
  op.hold = true;
  EXPECT_EQ(op.start(), 0u);
  EXPECT_TRUE(op.running());  // start returns only after the worker began
  while (op.percent() != 42) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  op.hold = false;
  qor_error_t err;
  memset(&err, 0x41, sizeof err);
  EXPECT_EQ(op.result(&err), 0u);
  EXPECT_EQ(err.code, 0x41414141u);  // untouched on success
  EXPECT_NE(op.run_thread, std::this_thread::get_id());
  EXPECT_FALSE(op.running());
  // progress still holds 42 here, so the 100 has to come from the finished state and not from
  // percent_complete().
  EXPECT_EQ(op.percent(), 100);
  // Asking again must return the stored outcome without closing again, which the counts of 1 below
  // confirm.
  EXPECT_EQ(op.result(nullptr), 0u);
  EXPECT_EQ(s.end.load(), 1);
  EXPECT_EQ(s.cleanup.load(), 1);
  EXPECT_TRUE(s.end_got_record);
  EXPECT_TRUE(s.cleanup_got_record);
}

TEST(Operation, FailedStepsCloseOnlyWhatSucceeded) {
  struct Case {
    uint32_t prepare, begin, run;
    int runs, ends, cleanups;
    bool cleanup_record;
    uint32_t result;
  } cases[] = {
      {13, 0, 0, 0, 0, 0, false, 13},  // prepare fails: nothing to close
      {0, 32, 0, 0, 0, 1, false, 32},  // begin fails: cleanup with null
      {0, 0, 35, 1, 1, 1, false, 35},  // run fails: both closed with null
  };
  for (const Case &c : cases) {
    steps s;
    test_op op(s);
    op.fail_prepare = c.prepare;
    op.fail_begin = c.begin;
    op.fail_run = c.run;
    // start() returns 0 even when a step fails; the failure is reported by result().
    EXPECT_EQ(op.start(), 0u);
    // Checked only when run is never reached. In the third case the worker may still be busy at
    // this point, so either answer would be possible.
    if (c.runs == 0) {
      EXPECT_FALSE(op.running());
      EXPECT_EQ(op.percent(), 0);
    }
    qor_error_t err;
    EXPECT_EQ(op.result(&err), c.result);
    EXPECT_EQ(err.code, c.result);
    EXPECT_EQ(op.result(nullptr), c.result);
    EXPECT_EQ(s.run.load(), c.runs);
    EXPECT_EQ(s.end.load(), c.ends);
    EXPECT_EQ(s.cleanup.load(), c.cleanups);
    EXPECT_EQ(s.cleanup_got_record.load(), c.cleanup_record);
  }
}

TEST(Operation, WithoutAThreadTheRunHappensInsideStart) {
  steps s;
  test_op op(s);
  op.spawn_fails = true;
  op.start();
  // hold must stay false in this test: the run step executes on this thread, and nobody else would
  // clear the flag.
  EXPECT_EQ(op.run_thread, std::this_thread::get_id());
  EXPECT_FALSE(op.running());
  EXPECT_EQ(op.percent(), 100);
  EXPECT_EQ(op.result(nullptr), 0u);
}

TEST(Operation, StepsThatPollDoNotDeadlock) {
  steps s;
  test_op op(s);
  op.poll_inside = true;
  op.hold = true;
  op.start();
  for (int i = 0; i < 20; ++i) op.percent();
  op.hold = false;
  EXPECT_EQ(op.result(nullptr), 0u);
  EXPECT_EQ(s.cleanup.load(), 1);
}

TEST(Operation, DestroyWhileTheWorkerRunsWaitsForIt) {
  steps s;
  auto *op = new test_op(s);
  op->hold = true;
  op->start();
  std::thread release([op] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    op->hold = false;
  });
  // The release thread writes op->hold about 30 ms from now, which is valid only because the
  // destructor is still blocked in shutdown().
  delete op;  // must wait for run() to finish before freeing
  release.join();
  EXPECT_EQ(s.run.load(), 1);
  EXPECT_EQ(s.end.load(), 1);
  EXPECT_EQ(s.cleanup.load(), 1);
}

TEST(Operation, FlatEntryPointsRefuseOtherObjects) {
  qor_error_t err;
  EXPECT_EQ(rux_operation_result(nullptr, &err), 1u);
  EXPECT_EQ(err.code, 1u);
  EXPECT_FALSE(rux_operation_running(nullptr, &err));
  steps s;
  test_op op(s);
  rux_handle_t h = rux::to_handle(&op);
  EXPECT_EQ(rux_operation_start(h, &err), 0u);
  EXPECT_EQ(rux_operation_result(h, &err), 0u);
  // result() has already waited for the end, so 100 does not depend on timing.
  EXPECT_EQ(rux_operation_percent(h, &err), 100);
}

}  // namespace
