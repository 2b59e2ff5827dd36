// Driver locks, condition variables, atomics and bit operations.
//
// Spin locks (norwyn_spinlock) busy-wait and mark the thread atomic while
// held; the interrupt-saving variants keep the saved interrupt flags inside
// the lock, so a lock must be released by the matching call on the thread
// that took it. Sleeping locks (norwyn_mutex, norwyn_rwsem) are counting
// semaphores of count 1: readers of the rwsem exclude each other too.
//
// Condition variables: every wait is given a spin lock the caller holds; the
// wait queues the caller as an exclusive waiter *before* releasing the lock
// (the same way it was taken: interrupt-restoring when the lock says it
// saved interrupts, plainly otherwise), sleeps, and retakes the lock the
// same way before returning. A signal or broadcast issued after the waiter
// released the lock but before it slept is therefore never lost. Signal
// wakes exactly one waiter, broadcast all; callers re-check their condition
// in a loop. Time-outs are microseconds rounded up to 100 Hz ticks.
//
// Atomics and bit operations work on 32-bit words; bit nr lives in word
// nr / 32 at bit nr % 32. Every name keeps the lock's name for reports.
#pragma once

#include <cstdint>

#include "platform/sync.h"

// ---- spin locks ----
#define NORWYN_SPIN_FREE_OWNER 0xbadc0dedU
#define NORWYN_SPIN_NO_RESTORE UINT64_MAX

struct norwyn_spinlock {
  int32_t lock;            // 1 free, 0 or less held
  uint32_t owner_cpu;      // NORWYN_SPIN_FREE_OWNER while free
  uint64_t ret_addr;       // caller that last took it
  uint64_t saved_flags;    // interrupt flags saved by the disabling variants
  uint64_t restore_flags;  // flags to restore on release; all ones when none saved
  const char *name;        // kept for reports
};

void norwyn_init_spin(norwyn_spinlock *lock, const char *name);
void norwyn_destroy_spin(norwyn_spinlock *lock);
void norwyn_spin_lock(norwyn_spinlock *lock);
void norwyn_spin_lock_irqsave(norwyn_spinlock *lock);
void norwyn_spin_lock_irqsave_nested(norwyn_spinlock *lock, int level);
void norwyn_spin_lock_irq(norwyn_spinlock *lock);
void norwyn_spin_lock_irqdisabled(norwyn_spinlock *lock);
int norwyn_spin_trylock(norwyn_spinlock *lock);          // 1 taken, 0 busy
int norwyn_spin_trylock_irqsave(norwyn_spinlock *lock);  // 1 taken, 0 busy
void norwyn_spin_unlock(norwyn_spinlock *lock);
void norwyn_spin_unlock_irqrestore(norwyn_spinlock *lock);
void norwyn_spin_unlock_irq(norwyn_spinlock *lock);
int norwyn_spin_is_locked(norwyn_spinlock *lock);
int norwyn_spin_is_irqsaved(norwyn_spinlock *lock);

// ---- reader/writer spin locks ----
#define NORWYN_RW_SPIN_BIAS 0x1000000

struct norwyn_rw_spinlock {
  int32_t counter;  // NORWYN_RW_SPIN_BIAS when free
  uint32_t owner;   // NORWYN_SPIN_FREE_OWNER
  uint64_t word0;
  uint64_t word1;
  const char *name;
};

void norwyn_init_rw_spin(norwyn_rw_spinlock *lock, const char *name);
void norwyn_destroy_rw_spin(norwyn_rw_spinlock *lock);
void norwyn_spin_read_lock(norwyn_rw_spinlock *lock);
void norwyn_spin_read_unlock(norwyn_rw_spinlock *lock);
void norwyn_spin_write_lock(norwyn_rw_spinlock *lock);
void norwyn_spin_write_unlock(norwyn_rw_spinlock *lock);

// ---- sleeping mutex and reader/writer semaphore (count 1) ----
struct norwyn_mutex {
  platform_semaphore sem;  // count, sleeper count, named wait queue
};
typedef norwyn_mutex norwyn_rwsem;

int norwyn_mutex_init(norwyn_mutex *m, const char *name);  // 0
void norwyn_mutex_lock(norwyn_mutex *m);
int norwyn_mutex_trylock(norwyn_mutex *m);  // 1 taken, 0 busy
void norwyn_mutex_unlock(norwyn_mutex *m);
void norwyn_mutex_destroy(norwyn_mutex *m);

void norwyn_rwsem_init(norwyn_rwsem *s, const char *name);
void norwyn_rwsem_down_read(norwyn_rwsem *s);
void norwyn_rwsem_up_read(norwyn_rwsem *s);
void norwyn_rwsem_down_write(norwyn_rwsem *s);
void norwyn_rwsem_up_write(norwyn_rwsem *s);
void norwyn_rwsem_delete(norwyn_rwsem *s);

// ---- condition variables ----
struct norwyn_condvar {
  platform_waitqueue wq;
};

void norwyn_condvar_init(norwyn_condvar *cv, const char *name);
void norwyn_condvar_destroy(norwyn_condvar *cv);
void norwyn_condvar_wait(norwyn_condvar *cv, norwyn_spinlock *lock);
// 1 when woken before the time-out, 0 on time-out.
int norwyn_condvar_timedwait(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec);
int norwyn_condvar_timedwait_noload(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec);
// Microseconds waited: the time-out less the remaining ticks, between 0 and
// the time-out.
int64_t norwyn_condvar_timedwait_noload_elapsed(norwyn_condvar *cv, norwyn_spinlock *lock, uint64_t usec);
void norwyn_condvar_signal(norwyn_condvar *cv);
void norwyn_condvar_broadcast(norwyn_condvar *cv);

void norwyn_cond_resched(void);
void norwyn_schedule_yield(void);

// ---- atomics (32-bit; answer the new value) ----
int32_t kqor_atomic_add(int32_t n, int32_t *p);
int32_t kqor_atomic_sub(int32_t n, int32_t *p);
uint32_t kqor_atomic_add(uint32_t n, uint32_t *p);
uint32_t kqor_atomic_sub(uint32_t n, uint32_t *p);
// Helpers beyond add and sub.
int32_t kqor_atomic_read(const int32_t *p);
void kqor_atomic_set(int32_t *p, int32_t v);
// Stores `desired` when *p equals `expected`; answers the value found.
int32_t kqor_atomic_cmpxchg(int32_t *p, int32_t expected, int32_t desired);
int64_t kqor_atomic_add64(int64_t n, int64_t *p);
int64_t kqor_atomic_sub64(int64_t n, int64_t *p);
int64_t kqor_atomic_read64(const int64_t *p);
void kqor_atomic_set64(int64_t *p, int64_t v);

// ---- bits of a string of 32-bit words ----
void kqor_set_bit(uint32_t nr, uint32_t *words);
void kqor_clear_bit(uint32_t nr, uint32_t *words);
// The old bit: 0 or all ones (-1).
int32_t kqor_test_and_set_bit(uint32_t nr, uint32_t *words);
int32_t kqor_test_and_clear_bit(uint32_t nr, uint32_t *words);
// Unlocked read of the bit: 0 or 1.
int kqor_test_bit(uint32_t nr, const uint32_t *words);

int kqor_current_cpu(void);
