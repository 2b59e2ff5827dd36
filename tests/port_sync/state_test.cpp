// State objects: table-driven transitions, listed moves, waits, counters,
// and the state name tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../platform_core/test_util.h"
#include "kernel/port/util/kqor_state.h"
#include "platform/atomic_check.h"

using test_util::eventually;

namespace {

// The groomer's table: {1, 4} -> 6 giving 2; 2..5 -> 6 giving 1; 6..9 kept
// giving 0.
const qor_state_transition_row kGroomerTable[] = {
    {QOR_STATE_BIT(1) | QOR_STATE_BIT(4), 6, 2},
    {QOR_STATE_BIT(2) | QOR_STATE_BIT(3) | QOR_STATE_BIT(4) | QOR_STATE_BIT(5), 6, 1},
    {QOR_STATE_BIT(6) | QOR_STATE_BIT(7) | QOR_STATE_BIT(8) | QOR_STATE_BIT(9), QOR_STATE_KEEP, 0},
    {0, 0, QOR_STATE_TABLE_END},
};
// The mask matches any state, but the end marker in the result field stops the search before the
// row can apply. State 3 therefore gives -1 and stays 3.
const qor_state_transition_row kEmptyTable[] = {{0xFFFFFFFFu, 3, QOR_STATE_TABLE_END}};

// Watches one wake-up of a state's condition variable.
class WakeWatch {
 public:
  // Returns only once the thread is queued on the condition variable. Signals are not stored, so a
  // transition made before that point would be missed and look like one that wakes nobody. The
  // state must have no other waiter, since the count has to be exactly 1.
  explicit WakeWatch(qor_state *s) : s_(s) {
    t_ = std::thread([this] {
      norwyn_spin_lock_irqsave(&s_->lock);
      // Waits once without a condition, so that any wake-up counts, whatever the value is.
      norwyn_condvar_wait(&s_->cv, &s_->lock);
      norwyn_spin_unlock_irqrestore(&s_->lock);
      woken_ = true;
    });
    EXPECT_TRUE(eventually([this] { return platform_wq_waiters(&s_->cv.wq) == 1; }));
  }
  // Allows a wake-up 30 ms to arrive before answering no. An answer of false therefore means none
  // was seen in that time.
  bool woken() {
    if (!woken_) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return woken_;
  }
  // The broadcast releases a thread that the test has not woken; without it the join would hang.
  // The state must outlive the watch, so tests declare the state first and the watch after it.
  ~WakeWatch() {
    norwyn_condvar_broadcast(&s_->cv);
    t_.join();
  }

 private:
  qor_state *s_;
  std::atomic<bool> woken_{false};
  // Started in the constructor body, when s_ and woken_ are already initialised.
  std::thread t_;
};

// The first value of seen, 99, is a result that none of the tables gives, so a callback that did
// not run can be told apart.
struct callback_probe {
  int seen = 99;
  bool lock_held = false;
  qor_state *state = nullptr;
};
// Adds 100 so that the caller can tell the callback's answer from the table's: -1 becomes 99 and 1
// becomes 101.
int record_callback(int result, void *arg) {
  auto *p = static_cast<callback_probe *>(arg);
  p->seen = result;
  p->lock_held = norwyn_spin_is_locked(&p->state->lock);
  return result + 100;
}

}  // namespace

// Runs each starting state through the table on a fresh object and checks the result, the new
// value, the wake-up and that the lock is free again.
TEST(StateTransition, GroomerTable) {
  struct row {
    int32_t from;
    int expected;
    int32_t after;
    bool wakes;
  };
  // State 4 is in the masks of the first two rows and gets 2 from the first. State 33 is tested as
  // bit 33 % 32 = 1 and so also takes the first row.
  const row rows[] = {
      {4, 2, 6, true},   // first matching row wins over the second
      {1, 2, 6, true},
      {3, 1, 6, true},
      {5, 1, 6, true},
      {6, 0, 6, false},  // kept
      {7, 0, 7, false},
      {10, -1, 10, false},  // no row
      {33, 2, 6, true},     // values count modulo 32
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.from);
    qor_state s;
    qor_state_init(&s, "qor_ggc", r.from);
    WakeWatch watch(&s);
    EXPECT_EQ(qor_state_transition(&s, kGroomerTable, nullptr, nullptr), r.expected);
    EXPECT_EQ(qor_state_value(&s), r.after);
    EXPECT_EQ(watch.woken(), r.wakes);
    EXPECT_EQ(norwyn_spin_is_locked(&s.lock), 0);
  }
}

// A table without a matching row still calls the callback, with -1, and leaves the value alone.
TEST(StateTransition, EndRowFirstAndCallbacks) {
  qor_state s;
  qor_state_init(&s, "qor_ggc", 3);
  EXPECT_EQ(qor_state_transition(&s, kEmptyTable, nullptr, nullptr), -1);
  EXPECT_EQ(qor_state_value(&s), 3);
  callback_probe p;
  p.state = &s;
  EXPECT_EQ(qor_state_transition(&s, kEmptyTable, record_callback, &p), 99);
  EXPECT_EQ(p.seen, -1);
  EXPECT_EQ(qor_state_value(&s), 3);
  // The callback runs under the lock and its answer is the result.
  EXPECT_EQ(qor_state_transition(&s, kGroomerTable, record_callback, &p), 101);
  EXPECT_EQ(p.seen, 1);
  EXPECT_TRUE(p.lock_held);
  EXPECT_EQ(qor_state_value(&s), 6);
}

TEST(StateTransition, NegativeTargetsAreSignExtended) {
  // The target and result fields are read as signed 16-bit numbers: 0xFFFE is -2 and 0xFFFD is -3.
  const qor_state_transition_row table[] = {{QOR_STATE_BIT(2), 0xFFFE, 0xFFFD}, {0, 0, QOR_STATE_TABLE_END}};
  qor_state s;
  qor_state_init(&s, "neg", 2);
  EXPECT_EQ(qor_state_transition(&s, table, nullptr, nullptr), -3);
  EXPECT_EQ(qor_state_value(&s), -2);
}

// Covers moves with and without a list of permitted starting states. An empty list permits any
// start.
TEST(StateMove, ListedAndUnlistedMoves) {
  struct row {
    const char *name;
    int32_t from;
    int n;
    int32_t s1, s2;
    int expected;
    int32_t after;
    bool wakes;
  };
  // At the target already, the answer depends on the list: 0 with no list, 1 if the target is
  // itself listed. Neither case wakes a waiter, because the value does not change.
  const row rows[] = {
      {"no list, already at target", 5, 0, 0, 0, 0, 5, false},
      {"no list, elsewhere", 4, 0, 0, 0, 1, 5, true},
      {"listed value equal to target", 5, 2, 5, 7, 1, 5, false},
      {"listed value", 7, 2, 5, 7, 1, 5, true},
      {"value not listed", 3, 2, 5, 7, 0, 3, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    qor_state s;
    qor_state_init(&s, "qor_log_state", r.from);
    WakeWatch watch(&s);
    // The count tells the callee how many variable arguments to read, so it must agree with the
    // states that follow it.
    int got = r.n == 0 ? qor_transition_state(&s, 5, 0) : qor_transition_state(&s, 5, 2, r.s1, r.s2);
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(qor_state_value(&s), r.after);
    EXPECT_EQ(watch.woken(), r.wakes);
  }
}

namespace {
// Turns a plain argument list into the va_list that the tested function takes. The list is ended
// here, after the call has returned.
int move_va(qor_state *s, int32_t *old, int32_t target, int n, ...) {
  va_list ap;
  va_start(ap, n);
  int r = qor_transition_state_va(s, old, target, n, ap);
  va_end(ap);
  return r;
}
int in_va(qor_state *s, int n, ...) {
  va_list ap;
  va_start(ap, n);
  int r = __qor_state_in_one_of(s, n, ap);
  va_end(ap);
  return r;
}
}  // namespace

TEST(StateMove, ArgumentListFormReportsOldValue) {
  qor_state s;
  qor_state_init(&s, "qor_clnt_state", QOR_CLIENT_ATTACHING);
  int32_t old = 0;
  // The client is attaching, not scanning, so the move is refused. The old value is reported even
  // then.
  EXPECT_EQ(move_va(&s, &old, QOR_CLIENT_ATTACHED, 1, QOR_CLIENT_SCANNING_DATA), 0);
  EXPECT_EQ(old, QOR_CLIENT_ATTACHING);
  EXPECT_EQ(move_va(&s, &old, QOR_CLIENT_FAILED, 2, QOR_CLIENT_SCANNING_DATA, QOR_CLIENT_ATTACHING), 1);
  EXPECT_EQ(old, QOR_CLIENT_ATTACHING);
  EXPECT_EQ(qor_state_value(&s), QOR_CLIENT_FAILED);
  // The old value may be left out by passing null, and the count of 0 permits the move from any
  // state.
  EXPECT_EQ(move_va(&s, nullptr, QOR_CLIENT_DETACHED, 0), 1);
}

// With an empty list the state is in none of the states, so the first query gives 0 and its
// opposite gives 1. This differs from a move, where an empty list permits everything.
TEST(StateQuery, MembershipWithAndWithoutList) {
  qor_state s;
  qor_state_init(&s, "qor_dev_state", QOR_DEV_RUNNING);
  EXPECT_EQ(qor_state_in_one_of(&s, 2, QOR_DEV_STOPPED, QOR_DEV_RUNNING), 1);
  EXPECT_EQ(qor_state_in_one_of(&s, 1, QOR_DEV_STOPPED), 0);
  EXPECT_EQ(qor_state_in_one_of(&s, 0), 0);
  EXPECT_EQ(in_va(&s, 1, QOR_DEV_RUNNING), 1);
  EXPECT_EQ(in_va(&s, 0), 0);
  EXPECT_EQ(qor_state_not_in_one_of(&s, 1, QOR_DEV_RUNNING), 0);
  EXPECT_EQ(qor_state_not_in_one_of(&s, 2, QOR_DEV_STOPPED, QOR_DEV_ATTACHING), 1);
  EXPECT_EQ(qor_state_not_in_one_of(&s, 0), 1);
}

// The wait hands the lock to its caller, who can act on the state before it changes again and then
// has to release it with the irqrestore form.
TEST(StateWait, ReturnsWithLockHeldOnceInOneOfTheStates) {
  qor_state s;
  qor_state_init(&s, "qor_log_state", QOR_LOG_UNRECOVERABLE_ERROR);
  // Already there: at once, lock held with interrupts saved.
  EXPECT_EQ(qor_wait_on_states(&s, 3, QOR_LOG_RUNNING, QOR_LOG_AGENTS_QUIESCING, QOR_LOG_UNRECOVERABLE_ERROR), 1);
  EXPECT_EQ(norwyn_spin_is_locked(&s.lock), 1);
  EXPECT_EQ(norwyn_spin_is_irqsaved(&s.lock), 1);
  EXPECT_EQ(platform_irqs_disabled(), 1);
  norwyn_spin_unlock_irqrestore(&s.lock);
  EXPECT_EQ(platform_irqs_disabled(), 0);

  // Woken by a move through states it does not wait for, then the one it does.
  qor_transition_state(&s, QOR_LOG_SCANNING, 0);
  // Starts at 0, which is neither of the states waited for, so it shows whether the wait has
  // returned.
  std::atomic<int32_t> seen{0};
  std::thread w([&] {
    qor_wait_on_states(&s, 2, QOR_LOG_RUNNING, QOR_LOG_AGENTS_QUIESCING);
    seen = s.value;  // read under the lock the wait returned with
    norwyn_spin_unlock_irqrestore(&s.lock);
  });
  // The waiter has to be asleep before the first move; otherwise it might not see the intermediate
  // state at all.
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.cv.wq) == 1; }));
  qor_transition_state(&s, QOR_LOG_COMPACTING, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen.load(), 0);
  // Lists the compacting state as the only permitted start, so this move depends on the one before
  // it.
  qor_transition_state(&s, QOR_LOG_RUNNING, 1, QOR_LOG_COMPACTING);
  w.join();
  EXPECT_EQ(seen.load(), QOR_LOG_RUNNING);
}

// Uses the value as a count of pending work: waiting for state 0 means waiting until the count has
// drained.
TEST(StateCounter, UpAndDownWakeWaiters) {
  qor_state s;
  qor_state_init(&s, "pending_attach", 0);
  qor_state_up(&s);
  qor_state_up(&s);
  EXPECT_EQ(qor_state_value(&s), 2);
  std::atomic<bool> back{false};
  std::thread waiter([&] {
    qor_wait_on_states(&s, 1, 0);
    norwyn_spin_unlock_irqrestore(&s.lock);
    back = true;
  });
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.cv.wq) == 1; }));
  qor_state_down(&s);
  // Woken, re-checked, asleep again: the count is still 1.
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.cv.wq) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(back.load());
  // The last decrement comes from another thread, as the count has no owner.
  std::thread([&] { qor_state_down(&s); }).join();
  waiter.join();
  EXPECT_TRUE(back.load());
  EXPECT_EQ(qor_state_value(&s), 0);
}

// Tries each name table at both ends and beyond them. A number outside the table gives the same
// text as entry 0.
TEST(StateNames, TablesAndBoundedLookup) {
  struct row {
    const char *(*lookup)(int64_t);
    int count;
    int value;
    const char *name;
  };
  const row rows[] = {
      {qor_dev_state_name, QOR_DEV_STATE_NAMES, QOR_DEV_UNRECOVERABLE_ERROR, "QOR_DEV_UNRECOVERABLE_ERROR"},
      {qor_client_state_name, QOR_CLIENT_STATE_NAMES, QOR_CLIENT_STOPPED, "QOR_CLIENT_STOPPED"},
      {norwyn_channel_state_name, NORWYN_CHANNEL_STATE_NAMES, NORWYN_CHANNEL_BAD, "NORWYN_CHANNEL_BAD"},
      {qor_log_state_name, QOR_LOG_STATE_NAMES, QOR_LOG_RUNNING, "QOR_LOG_RUNNING"},
      {qor_leb_func_state_name, QOR_LEB_FUNC_STATE_NAMES, QOR_LEB_FUNC_ERASED, "QOR_LEB_FUNC_ERASED"},
      {qor_leb_proc_state_name, QOR_LEB_PROC_STATE_NAMES, QOR_LEB_PROC_BRICK, "QOR_LEB_PROC_BRICK"},
      {qor_grm_state_name, QOR_GRM_STATE_NAMES, QOR_GRM_WAITING, "QOR_GRM_WAITING"},
      {qor_gcs_state_name, QOR_GCS_STATE_NAMES, QOR_GCS_ENDING, "QOR_GCS_ENDING"},
      {qor_df_state_name, QOR_DF_STATE_NAMES, QOR_DF_SHUTTING_DOWN, "QOR_DF_SHUTTING_DOWN"},
      {qor_dcs_state_name, QOR_DCS_STATE_NAMES, QOR_DCS_INIT, "QOR_DCS_INIT"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.lookup(0), "INVALID");
    EXPECT_STREQ(r.lookup(r.value), r.name);
    // The count includes entry 0, so the last valid index is one less than the count.
    EXPECT_STRNE(r.lookup(r.count - 1), "INVALID");  // the last state has its name
    EXPECT_STREQ(r.lookup(r.count), "INVALID");       // beyond the table
    EXPECT_STREQ(r.lookup(-1), "INVALID");
    EXPECT_STREQ(r.lookup(1LL << 40), "INVALID");
  }
  // Numbers fixed by position.
  EXPECT_EQ(QOR_LOG_RUNNING, 5);
  EXPECT_EQ(QOR_LOG_AGENTS_QUIESCING, 7);
  EXPECT_EQ(QOR_LOG_UNRECOVERABLE_ERROR, 10);
  EXPECT_EQ(QOR_CLIENT_DETACHED, 1);
  EXPECT_EQ(QOR_CLIENT_STOPPED, 9);
  // Also counts entry 0: 10 names stand for nine states and "INVALID".
  EXPECT_EQ(QOR_DEV_STATE_NAMES, 10);
  EXPECT_EQ(QOR_LEB_FUNC_STATE_NAMES, 8);
  EXPECT_EQ(QOR_LEB_PROC_STATE_NAMES, 10);
  EXPECT_EQ(NORWYN_CHANNEL_STATE_NAMES, 5);
  // With a count of 0 any value is out of bounds, so the null table is not read.
  EXPECT_STREQ(qor_state_name(nullptr, 0, 1), "INVALID");
}
