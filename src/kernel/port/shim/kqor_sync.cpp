// Driver locks, condition variables, atomics and bit operations over the
// platform's lock words, semaphores and wait queues.
#include "kernel/port/shim/kqor_sync.h"

#include "kernel/port/shim/kqor_time.h"
#include "platform/atomic_check.h"
#include "platform/clock.h"
#include "platform/thread.h"

// ---- spin locks ----

namespace {

// The public lock functions pass in their own return address; taken in here, it could name the
// wrapper instead. Owner and address are written only after the word is won, as they belong to the
// holder.
inline void spin_take(norwyn_spinlock *lock, void *caller) {
  platform_raw_word_lock(&lock->lock);
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, lock->name);
  lock->owner_cpu = (uint32_t)platform_current_cpu();
  lock->ret_addr = (uint64_t)(uintptr_t)caller;
}

inline void spin_release(norwyn_spinlock *lock) {
  // Once released, the lock may be freed by a waiter that takes it next:
  // nothing of it is read after the unlock.
  const char *name = lock->name;
  // Cleared while still holding the lock; done later, it could wipe the owner written by the next
  // holder.
  lock->owner_cpu = NORWYN_SPIN_FREE_OWNER;
  platform_raw_word_unlock(&lock->lock);
  platform_atomic_exit(PLATFORM_ATOMIC_SPINLOCK, name);
}

}  // namespace

// Must not run on a lock in use. The word is stored last, with release order, so a thread that
// acquires the lock by seeing 1 (free) also sees the other fields set.
void norwyn_init_spin(norwyn_spinlock *lock, const char *name) {
  lock->owner_cpu = NORWYN_SPIN_FREE_OWNER;
  lock->ret_addr = 0;
  lock->saved_flags = 0;
  lock->restore_flags = 0;
  lock->name = name;
  __atomic_store_n(&lock->lock, 1, __ATOMIC_RELEASE);
}

void norwyn_destroy_spin(norwyn_spinlock *lock) {}

void norwyn_spin_lock(norwyn_spinlock *lock) {
  spin_take(lock, __builtin_return_address(0));
  // Marks the lock as taken without saved interrupt state, which norwyn_spin_unlock_irqrestore and
  // the condition variables check.
  lock->restore_flags = NORWYN_SPIN_NO_RESTORE;
}

void norwyn_spin_lock_irqsave(norwyn_spinlock *lock) {
  // Interrupts go off before the spin, so no handler on this CPU can interrupt the holder and spin
  // on the same lock. The flags wait in a local because the lock's fields still belong to the
  // current holder.
  unsigned long flags = platform_irq_save();
  spin_take(lock, __builtin_return_address(0));
  lock->saved_flags = flags;
  lock->restore_flags = flags;
}

// The level is ignored; this behaves like norwyn_spin_lock_irqsave.
void norwyn_spin_lock_irqsave_nested(norwyn_spinlock *lock, int level) {
  unsigned long flags = platform_irq_save();
  spin_take(lock, __builtin_return_address(0));
  lock->saved_flags = flags;
  lock->restore_flags = flags;
}

// Saves the previous interrupt state rather than assuming interrupts were on, so its unlock leaves
// them off for a caller that already had them off.
void norwyn_spin_lock_irq(norwyn_spinlock *lock) {
  unsigned long flags = platform_irq_save();
  spin_take(lock, __builtin_return_address(0));
  lock->saved_flags = flags;
  lock->restore_flags = flags;
}

// For callers that have interrupts off already: nothing is saved, so either norwyn_spin_unlock or
// the irqrestore form leaves them as they are.
void norwyn_spin_lock_irqdisabled(norwyn_spinlock *lock) {
  spin_take(lock, __builtin_return_address(0));
  lock->restore_flags = NORWYN_SPIN_NO_RESTORE;
}

// Answers 1 when taken and 0 when not; a failed try writes none of the holder's fields.
int norwyn_spin_trylock(norwyn_spinlock *lock) {
  if (!platform_raw_word_trylock(&lock->lock)) return 0;
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, lock->name);
  lock->owner_cpu = (uint32_t)platform_current_cpu();
  lock->ret_addr = (uint64_t)(uintptr_t)__builtin_return_address(0);
  lock->restore_flags = NORWYN_SPIN_NO_RESTORE;
  return 1;
}

int norwyn_spin_trylock_irqsave(norwyn_spinlock *lock) {
  unsigned long flags = platform_irq_save();
  if (!platform_raw_word_trylock(&lock->lock)) {
    // A failed try must leave the caller's interrupt state as it was.
    platform_irq_restore(flags);
    return 0;
  }
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, lock->name);
  lock->owner_cpu = (uint32_t)platform_current_cpu();
  lock->ret_addr = (uint64_t)(uintptr_t)__builtin_return_address(0);
  lock->saved_flags = flags;
  lock->restore_flags = flags;
  return 1;
}

void norwyn_spin_unlock(norwyn_spinlock *lock) { spin_release(lock); }

void norwyn_spin_unlock_irqrestore(norwyn_spinlock *lock) {
  // Read before the release, since the next holder may overwrite the field at once. Interrupts
  // come back only after the word is free.
  uint64_t flags = lock->restore_flags;
  spin_release(lock);
  if (flags != NORWYN_SPIN_NO_RESTORE) platform_irq_restore((unsigned long)flags);
}

void norwyn_spin_unlock_irq(norwyn_spinlock *lock) {
  // Only the irqsave and irq variants set saved_flags, so this must pair with one of them; after a
  // plain lock it would restore flags from an earlier hold.
  uint64_t flags = lock->saved_flags;
  spin_release(lock);
  platform_irq_restore((unsigned long)flags);
}

// A relaxed snapshot: it may be out of date on return and does not say who holds the lock.
int norwyn_spin_is_locked(norwyn_spinlock *lock) { return __atomic_load_n(&lock->lock, __ATOMIC_RELAXED) <= 0; }

// Meaningful only to the holder, because the field keeps its last value after an unlock.
int norwyn_spin_is_irqsaved(norwyn_spinlock *lock) { return lock->restore_flags != NORWYN_SPIN_NO_RESTORE; }

// ---- reader/writer spin locks ----

void norwyn_init_rw_spin(norwyn_rw_spinlock *lock, const char *name) {
  lock->owner = NORWYN_SPIN_FREE_OWNER;
  lock->word0 = 0;
  lock->word1 = 0;
  lock->name = name;
  // The full bias means free. Each reader takes 1 and a writer takes the whole bias, so two
  // readers leave bias - 2 and a writer leaves 0.
  __atomic_store_n(&lock->counter, NORWYN_RW_SPIN_BIAS, __ATOMIC_RELEASE);
}

void norwyn_destroy_rw_spin(norwyn_rw_spinlock *lock) {}

void norwyn_spin_read_lock(norwyn_rw_spinlock *lock) {
  unsigned spins = 0;
  // A negative result means a writer has taken the bias: 0 - 1 gives -1.
  while (__atomic_sub_fetch(&lock->counter, 1, __ATOMIC_ACQUIRE) < 0) {
    // A writer holds it: give the unit back and wait until readers may enter.
    __atomic_add_fetch(&lock->counter, 1, __ATOMIC_RELAXED);
    while (__atomic_load_n(&lock->counter, __ATOMIC_RELAXED) <= 0) platform_cpu_relax(spins++);
  }
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, lock->name);
}

void norwyn_spin_read_unlock(norwyn_rw_spinlock *lock) {
  __atomic_add_fetch(&lock->counter, 1, __ATOMIC_RELEASE);
  platform_atomic_exit(PLATFORM_ATOMIC_SPINLOCK, lock->name);
}

// A thread holding the read side must not call this, as it would wait for its own unit for ever.
void norwyn_spin_write_lock(norwyn_rw_spinlock *lock) {
  unsigned spins = 0;
  // The result is 0 only if the full bias was there. With two readers inside it is -2, and the
  // bias is put back before waiting.
  while (__atomic_sub_fetch(&lock->counter, NORWYN_RW_SPIN_BIAS, __ATOMIC_ACQUIRE) != 0) {
    __atomic_add_fetch(&lock->counter, NORWYN_RW_SPIN_BIAS, __ATOMIC_RELAXED);
    while (__atomic_load_n(&lock->counter, __ATOMIC_RELAXED) != NORWYN_RW_SPIN_BIAS) platform_cpu_relax(spins++);
  }
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, lock->name);
}

void norwyn_spin_write_unlock(norwyn_rw_spinlock *lock) {
  // Adds instead of storing the bias, because spinning readers or writers may have subtracted
  // units for a moment; a plain store would lose those and break the count.
  __atomic_add_fetch(&lock->counter, NORWYN_RW_SPIN_BIAS, __ATOMIC_RELEASE);
  platform_atomic_exit(PLATFORM_ATOMIC_SPINLOCK, lock->name);
}

// ---- sleeping locks ----

int norwyn_mutex_init(norwyn_mutex *m, const char *name) {
  // A semaphore with a count of 1 serves as the mutex.
  platform_sem_init(&m->sem, name, 1);
  return 0;
}
void norwyn_mutex_lock(norwyn_mutex *m) { platform_sem_down(&m->sem); }
int norwyn_mutex_trylock(norwyn_mutex *m) { return platform_sem_trydown(&m->sem); }
void norwyn_mutex_unlock(norwyn_mutex *m) { platform_sem_up(&m->sem); }
void norwyn_mutex_destroy(norwyn_mutex *m) {}

// Readers and writers share one semaphore of count 1, so readers exclude each other too. A thread
// that already holds the read side must not take it again, or it blocks on itself.
void norwyn_rwsem_init(norwyn_rwsem *s, const char *name) { platform_sem_init(&s->sem, name, 1); }
void norwyn_rwsem_down_read(norwyn_rwsem *s) { platform_sem_down(&s->sem); }
void norwyn_rwsem_up_read(norwyn_rwsem *s) { platform_sem_up(&s->sem); }
void norwyn_rwsem_down_write(norwyn_rwsem *s) { platform_sem_down(&s->sem); }
void norwyn_rwsem_up_write(norwyn_rwsem *s) { platform_sem_up(&s->sem); }
void norwyn_rwsem_delete(norwyn_rwsem *s) {}

// ---- condition variables ----

namespace {

// How the caller's lock is dropped and retaken around the sleep.
struct held_lock {
  norwyn_spinlock *lock;
  bool irqsaved;
};

// Called by platform_wq_wait together with retake_lock. The choice of unlock comes from held_lock,
// as the lock's own fields may change hands during the sleep.
void drop_lock(void *arg) {
  held_lock *h = static_cast<held_lock *>(arg);
  if (h->irqsaved)
    norwyn_spin_unlock_irqrestore(h->lock);
  else
    norwyn_spin_unlock(h->lock);
}

// Takes the lock the same way it was held, so the caller's matching unlock still finds the right
// restore state.
void retake_lock(void *arg) {
  held_lock *h = static_cast<held_lock *>(arg);
  if (h->irqsaved)
    norwyn_spin_lock_irqsave(h->lock);
  else
    norwyn_spin_lock(h->lock);
}

// Deadline `ticks` ticks from now; the longest wait has none.
uint64_t tick_deadline(int64_t ticks) {
  // Caps the wait at a quarter of the 64-bit nanosecond range, so the product below cannot
  // overflow.
  const int64_t max_ticks = (int64_t)(UINT64_MAX / 4 / (NORWYN_USEC_PER_TICK * 1000ULL));
  if (ticks >= max_ticks) return PLATFORM_NO_DEADLINE;
  uint64_t now = platform_clock_now_ns();
  // Negative ticks count as 0, giving a deadline of now.
  return now + (uint64_t)(ticks < 0 ? 0 : ticks) * NORWYN_USEC_PER_TICK * 1000ULL;
}

// The caller must hold the lock, since its restore state is read here. The deadline is fixed
// before the lock is dropped, so time spent going to sleep counts towards the timeout.
int timed_wait(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec, uint64_t *remaining_ns) {
  held_lock h = {lock, norwyn_spin_is_irqsaved(lock) != 0};
  uint64_t deadline = tick_deadline(norwyn_usectohz(usec));
  return platform_wq_wait(&cv->wq, 1, deadline, drop_lock, retake_lock, &h, remaining_ns);
}

}  // namespace

void norwyn_condvar_init(norwyn_condvar *cv, const char *name) { platform_wq_init(&cv->wq, name); }

void norwyn_condvar_destroy(norwyn_condvar *cv) {}

// Between the wake and the retaking of the lock another thread may change the condition, so
// callers must test it again in a loop.
void norwyn_condvar_wait(norwyn_condvar *cv, norwyn_spinlock *lock) {
  held_lock h = {lock, norwyn_spin_is_irqsaved(lock) != 0};
  platform_wq_wait(&cv->wq, 1, PLATFORM_NO_DEADLINE, drop_lock, retake_lock, &h, nullptr);
}

int norwyn_condvar_timedwait(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec) {
  return timed_wait(cv, lock, usec, nullptr);
}

int norwyn_condvar_timedwait_noload(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec) {
  // No signals reach driver threads here, so the interruptible sleep is the
  // same sleep.
  return timed_wait(cv, lock, usec, nullptr);
}

int64_t norwyn_condvar_timedwait_noload_elapsed(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec) {
  int64_t ticks = norwyn_usectohz(usec);
  uint64_t start = platform_clock_now_ns();
  // Starts at 0, so a wait that reports no remaining time counts as the full usec.
  uint64_t remaining_ns = 0;
  timed_wait(cv, lock, usec, &remaining_ns);
  // The longest timeout has no deadline to measure remaining time against, so the clock is used
  // instead, capped at usec.
  if (ticks == NORWYN_MAX_TIMEOUT_TICKS) {
    uint64_t waited_us = (platform_clock_now_ns() - start) / 1000;
    return (int64_t)(waited_us < usec ? waited_us : usec);
  }
  // Remaining time in whole ticks (rounded up), converted back; a wait
  // woken inside its first tick reports 0, never a negative time.
  uint64_t tick_ns = NORWYN_USEC_PER_TICK * 1000ULL;
  // Rounding up makes the elapsed time err on the short side. With a 1,000 µs tick, a 5,000 µs
  // wait woken with 3.2 ms left counts 4 ticks remaining and reports 1,000 µs.
  int64_t remaining_ticks = (int64_t)((remaining_ns + tick_ns - 1) / tick_ns);
  int64_t elapsed = (int64_t)usec - norwyn_hztousec(remaining_ticks);
  // The timeout itself may have been rounded up to whole ticks, so the remaining time can exceed
  // usec.
  if (elapsed < 0) elapsed = 0;
  if (elapsed > (int64_t)usec) elapsed = (int64_t)usec;
  return elapsed;
}

// Change the condition under the waiters' lock before signalling; otherwise a waiter that has just
// tested it may go to sleep after the wake.
void norwyn_condvar_signal(norwyn_condvar *cv) { platform_wq_wake(&cv->wq, 1); }

void norwyn_condvar_broadcast(norwyn_condvar *cv) { platform_wq_wake(&cv->wq, 0); }

void norwyn_cond_resched(void) {
  // The host scheduler preempts on its own; this stays a point where the
  // caller must be allowed to sleep.
  platform_might_sleep("norwyn_cond_resched");
}

void norwyn_schedule_yield(void) {
  platform_might_sleep("norwyn_schedule_yield");
  platform_thread_yield();
}

// ---- atomics ----

int32_t kqor_atomic_add(int32_t n, int32_t *p) { return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST); }
// Like the other add and sub functions, answers the new value, not the old one.
int32_t kqor_atomic_sub(int32_t n, int32_t *p) { return __atomic_sub_fetch(p, n, __ATOMIC_SEQ_CST); }
uint32_t kqor_atomic_add(uint32_t n, uint32_t *p) { return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST); }
uint32_t kqor_atomic_sub(uint32_t n, uint32_t *p) { return __atomic_sub_fetch(p, n, __ATOMIC_SEQ_CST); }
int32_t kqor_atomic_read(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void kqor_atomic_set(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
// Always answers the value found. On failure the builtin writes it into the local expected; on
// success the two are equal. With *p at 5, (5, 7) stores 7 and answers 5; with *p at 6 it answers
// 6 and stores nothing. The exchange worked exactly when the answer equals the expected argument.
int32_t kqor_atomic_cmpxchg(int32_t *p, int32_t expected, int32_t desired) {
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
int64_t kqor_atomic_add64(int64_t n, int64_t *p) { return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST); }
int64_t kqor_atomic_sub64(int64_t n, int64_t *p) { return __atomic_sub_fetch(p, n, __ATOMIC_SEQ_CST); }
int64_t kqor_atomic_read64(const int64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void kqor_atomic_set64(int64_t *p, int64_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// ---- bits ----

void kqor_set_bit(uint32_t nr, uint32_t *words) {
  // Bit 37 is bit 5 of words[1]. The atomic OR keeps concurrent changes to other bits of the same
  // word.
  __atomic_fetch_or(&words[nr / 32], 1U << (nr % 32), __ATOMIC_SEQ_CST);
}

void kqor_clear_bit(uint32_t nr, uint32_t *words) {
  __atomic_fetch_and(&words[nr / 32], ~(1U << (nr % 32)), __ATOMIC_SEQ_CST);
}

// Answers -1, not 1, when the bit was already set, so test for nonzero. Of several threads setting
// a clear bit at once, just one gets 0.
int32_t kqor_test_and_set_bit(uint32_t nr, uint32_t *words) {
  uint32_t mask = 1U << (nr % 32);
  return (__atomic_fetch_or(&words[nr / 32], mask, __ATOMIC_SEQ_CST) & mask) ? -1 : 0;
}

// Here -1 means this call cleared the bit, and 0 that it was clear already.
int32_t kqor_test_and_clear_bit(uint32_t nr, uint32_t *words) {
  uint32_t mask = 1U << (nr % 32);
  return (__atomic_fetch_and(&words[nr / 32], ~mask, __ATOMIC_SEQ_CST) & mask) ? -1 : 0;
}

int kqor_test_bit(uint32_t nr, const uint32_t *words) {
  // Answers 0 or 1, unlike the test-and-change functions. The relaxed load orders nothing, so it
  // must not be used to guard other data.
  return (__atomic_load_n(&words[nr / 32], __ATOMIC_RELAXED) >> (nr % 32)) & 1U;
}

// A thread that can migrate may be on another CPU by the time it uses the answer.
int kqor_current_cpu(void) { return platform_current_cpu(); }
