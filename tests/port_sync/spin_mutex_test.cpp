// Driver spin locks (words, interrupt flags kept in the lock), reader/writer
// spin locks, sleeping mutexes and reader/writer semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../platform_core/test_util.h"
#include "kernel/port/shim/kqor_sync.h"
#include "platform/atomic_check.h"

using test_util::eventually;
using test_util::ViolationRecorder;

// Follows the fields of one lock through init, take, failed try and release. A free lock holds 1
// in its lock word and the free marker as owner; both must be back after the release.
TEST(SpinLock, WordsAcrossTakeAndRelease) {
  norwyn_spinlock l;
  norwyn_init_spin(&l, "qor_layer");
  EXPECT_EQ(l.lock, 1);
  EXPECT_EQ(l.owner_cpu, NORWYN_SPIN_FREE_OWNER);
  EXPECT_EQ(l.saved_flags, 0u);
  EXPECT_EQ(norwyn_spin_is_locked(&l), 0);

  norwyn_spin_lock(&l);
  // Taken means zero or below, so the check does not depend on one exact value.
  EXPECT_LE(l.lock, 0);
  EXPECT_NE(l.owner_cpu, NORWYN_SPIN_FREE_OWNER);
  EXPECT_NE(l.ret_addr, 0u);
  EXPECT_EQ(norwyn_spin_is_locked(&l), 1);
  EXPECT_EQ(norwyn_spin_is_irqsaved(&l), 0);
  // A try on a lock the same thread already holds fails at once instead of spinning on itself.
  EXPECT_EQ(norwyn_spin_trylock(&l), 0);
  // The depth is 1, not 2: the failed try above has not been counted as a held lock.
  EXPECT_EQ(platform_atomic_depth(PLATFORM_ATOMIC_SPINLOCK), 1);
  norwyn_spin_unlock(&l);
  EXPECT_EQ(l.lock, 1);
  EXPECT_EQ(l.owner_cpu, NORWYN_SPIN_FREE_OWNER);
  EXPECT_EQ(platform_in_atomic(), 0);

  EXPECT_EQ(norwyn_spin_trylock(&l), 1);
  norwyn_spin_unlock(&l);
}

// Pairs each way of taking the lock with its release and checks the interrupt state before, during
// and after. The state to restore is kept in the lock itself, so the release functions need no
// flags argument.
TEST(SpinLock, InterruptVariantsRestoreWhatTheyFound) {
  // Each row: how the lock is taken and released, whether it counts as
  // irqsaved while held, and whether interrupts are off while held.
  struct row {
    const char *name;
    void (*take)(norwyn_spinlock *);
    void (*release)(norwyn_spinlock *);
    int irqsaved;
    int irqs_off_held;
  };
  // The table holds plain function pointers. A lambda without captures converts to one and here
  // supplies the extra argument of the nested variant.
  const row rows[] = {
      {"plain", norwyn_spin_lock, norwyn_spin_unlock, 0, 0},
      {"irqsave", norwyn_spin_lock_irqsave, norwyn_spin_unlock_irqrestore, 1, 1},
      {"irqsave_nested", [](norwyn_spinlock *l) { norwyn_spin_lock_irqsave_nested(l, 1); },
       norwyn_spin_unlock_irqrestore, 1, 1},
      {"irq", norwyn_spin_lock_irq, norwyn_spin_unlock_irq, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    norwyn_spinlock l;
    norwyn_init_spin(&l, "row_lock");
    r.take(&l);
    EXPECT_EQ(norwyn_spin_is_irqsaved(&l), r.irqsaved);
    EXPECT_EQ(platform_irqs_disabled(), r.irqs_off_held);
    r.release(&l);
    EXPECT_EQ(platform_irqs_disabled(), 0);
    EXPECT_EQ(norwyn_spin_is_locked(&l), 0);
  }

  // Nested irqsave: the inner release keeps interrupts off, the outer one
  // brings them back.
  norwyn_spinlock a, b;
  norwyn_init_spin(&a, "outer");
  norwyn_init_spin(&b, "inner");
  norwyn_spin_lock_irqsave(&a);
  norwyn_spin_lock_irqsave(&b);
  // The inner lock was taken with interrupts already off, so off is the state it saved and now
  // restores.
  norwyn_spin_unlock_irqrestore(&b);
  EXPECT_EQ(platform_irqs_disabled(), 1);
  norwyn_spin_unlock_irqrestore(&a);
  EXPECT_EQ(platform_irqs_disabled(), 0);

  // irqdisabled: the caller disabled interrupts; the lock leaves them alone.
  platform_irq_disable();
  norwyn_spin_lock_irqdisabled(&a);
  // Nothing was saved in the lock, so the plain unlock is the matching release.
  EXPECT_EQ(norwyn_spin_is_irqsaved(&a), 0);
  norwyn_spin_unlock(&a);
  EXPECT_EQ(platform_irqs_disabled(), 1);
  platform_irq_enable();

  // A failed irqsave trylock gives interrupts back.
  norwyn_spin_lock(&a);
  // The try runs on a second thread while this one holds the lock, so it must fail. Joining at
  // once keeps the lock held for the whole attempt.
  std::thread([&] {
    EXPECT_EQ(norwyn_spin_trylock_irqsave(&a), 0);
    EXPECT_EQ(platform_irqs_disabled(), 0);
  }).join();
  norwyn_spin_unlock(&a);
  EXPECT_EQ(norwyn_spin_trylock_irqsave(&a), 1);
  EXPECT_EQ(platform_irqs_disabled(), 1);
  norwyn_spin_unlock_irqrestore(&a);
  EXPECT_EQ(platform_irqs_disabled(), 0);
}

// Two threads use the irqsave form and two the plain form on the same lock. The counter is not
// atomic, so any overlap between holders could lose an increment and leave less than 4 * 20000.
TEST(SpinLock, ExcludesUnderContention) {
  norwyn_spinlock l;
  norwyn_init_spin(&l, "contended");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 20000; r++) {
        if (i % 2) {
          norwyn_spin_lock_irqsave(&l);
          counter++;
          norwyn_spin_unlock_irqrestore(&l);
        } else {
          norwyn_spin_lock(&l);
          counter++;
          norwyn_spin_unlock(&l);
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(RwSpinLock, ReadersShareWritersExclude) {
  norwyn_rw_spinlock l;
  norwyn_init_rw_spin(&l, "rw");
  // The counter stands at the bias while nobody holds the lock. Finding it there again later shows
  // that takes and releases have balanced.
  EXPECT_EQ(l.counter, NORWYN_RW_SPIN_BIAS);
  norwyn_spin_read_lock(&l);
  std::atomic<bool> second_reader{false}, writer_in{false};
  std::thread r2([&] {
    norwyn_spin_read_lock(&l);
    second_reader = true;
    norwyn_spin_read_unlock(&l);
  });
  // This join happens while the main thread still holds its read lock. If readers excluded each
  // other, the test would hang here.
  r2.join();
  EXPECT_TRUE(second_reader.load());  // readers do not wait for each other
  std::thread w([&] {
    norwyn_spin_write_lock(&l);
    writer_in = true;
    norwyn_spin_write_unlock(&l);
  });
  // Gives the writer time to reach the lock. A writer that starts late cannot make the next check
  // fail, it only makes that check weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_in.load());  // the reader still holds it
  norwyn_spin_read_unlock(&l);
  w.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(l.counter, NORWYN_RW_SPIN_BIAS);

  // Mixed stress: writers see no reader inside, counts stay exact.
  long value = 0;
  std::atomic<int> readers_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      // Thread 0 is the only writer, so value must end at exactly its 5000 rounds. The other three
      // only read it under the read lock.
      for (int r = 0; r < 5000; r++) {
        if (i == 0) {
          norwyn_spin_write_lock(&l);
          EXPECT_EQ(readers_inside.load(), 0);
          value++;
          norwyn_spin_write_unlock(&l);
        } else {
          norwyn_spin_read_lock(&l);
          readers_inside++;
          EXPECT_GE(value, 0);
          readers_inside--;
          norwyn_spin_read_unlock(&l);
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(value, 5000);
  EXPECT_EQ(l.counter, NORWYN_RW_SPIN_BIAS);
}

TEST(Mutex, TrylockAndExclusion) {
  norwyn_mutex m;
  EXPECT_EQ(norwyn_mutex_init(&m, "qor_throttle"), 0);
  EXPECT_EQ(norwyn_mutex_trylock(&m), 1);
  // The mutex is not recursive: a second try fails even on the thread that holds it.
  EXPECT_EQ(norwyn_mutex_trylock(&m), 0);
  norwyn_mutex_unlock(&m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int r = 0; r < 2000; r++) {
        norwyn_mutex_lock(&m);
        counter++;
        norwyn_mutex_unlock(&m);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  // A count-1 semaphore may be released by another thread than its taker.
  norwyn_mutex_lock(&m);
  std::thread([&] { norwyn_mutex_unlock(&m); }).join();
  EXPECT_EQ(norwyn_mutex_trylock(&m), 1);
  norwyn_mutex_unlock(&m);
}

// Unlike the reader/writer spin lock, this semaphore admits one reader at a time, so code that
// takes it for reading twice at once on two paths waits for itself.
TEST(RwSem, ReadersExcludeEachOther) {
  norwyn_rwsem s;
  norwyn_rwsem_init(&s, "qor_mdtree");
  norwyn_rwsem_down_read(&s);
  std::atomic<bool> second{false};
  std::thread t([&] {
    // Blocks until the main thread calls norwyn_rwsem_up_read, and only then can second become
    // true.
    norwyn_rwsem_down_read(&s);
    second = true;
    norwyn_rwsem_up_read(&s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(second.load());
  norwyn_rwsem_up_read(&s);
  t.join();
  EXPECT_TRUE(second.load());
  // Would hang if one of the readers had left the semaphore taken.
  norwyn_rwsem_down_write(&s);
  norwyn_rwsem_up_write(&s);
}

// The mutex is free throughout, so the lock call has no need to sleep. It is reported all the
// same, because the check looks at the context and not at whether a wait takes place.
TEST(AtomicContext, SleepingLockUnderSpinLockIsCaught) {
  ViolationRecorder rec;
  norwyn_spinlock l;
  norwyn_init_spin(&l, "kc~lck");
  norwyn_mutex m;
  norwyn_mutex_init(&m, "vmem_mtx");
  norwyn_spin_lock_irqsave(&l);
  norwyn_mutex_lock(&m);  // sleeping primitive under a spin lock
  norwyn_mutex_unlock(&m);
  norwyn_spin_unlock_irqrestore(&l);
  // One report for the pair: taking the mutex counts, releasing it does not.
  EXPECT_EQ(rec.violations(), 1);
  EXPECT_NE(rec.last_context().find("kc~lck"), std::string::npos) << rec.last_context();
  norwyn_mutex_lock(&m);
  norwyn_mutex_unlock(&m);
  // The same calls with no spin lock held add no report.
  EXPECT_EQ(rec.violations(), 1);
}
