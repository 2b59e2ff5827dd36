// Sleeping locks taken without contention: every way of taking one is still
// checked for atomic context, and readers and writers of a reader/writer
// semaphore exclude each other under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../platform_core/test_util.h"
#include "kernel/port/shim/kqor_sync.h"
#include "platform/atomic_check.h"

using test_util::ViolationRecorder;

TEST(SleepingLock, FreeLockTakenInAtomicContextIsReported) {
  // The lock is free each time, so taking it never sleeps; taking it where
  // sleeping is forbidden is a bug all the same and must be reported.
  struct Entry {
    const char *what;
    void (*take)(norwyn_mutex *);
    void (*give)(norwyn_mutex *);
  };
  const Entry entries[] = {
      {"mutex_lock", norwyn_mutex_lock, norwyn_mutex_unlock},
      {"rwsem_down_read", norwyn_rwsem_down_read, norwyn_rwsem_up_read},
      {"rwsem_down_write", norwyn_rwsem_down_write, norwyn_rwsem_up_write},
  };
  struct Context {
    const char *what;
    void (*enter)(norwyn_spinlock *);
    void (*leave)(norwyn_spinlock *);
    const char *seen;  // expected in the report
  };
  const Context contexts[] = {
      {"spin lock", norwyn_spin_lock, norwyn_spin_unlock, "fast~lck"},
      {"interrupts off", [](norwyn_spinlock *) { platform_irq_disable(); },
       [](norwyn_spinlock *) { platform_irq_enable(); }, "interrupts disabled"},
  };
  for (const Entry &e : entries)
    for (const Context &c : contexts) {
      SCOPED_TRACE(std::string(e.what) + " under " + c.what);
      ViolationRecorder rec;
      norwyn_spinlock l;
      norwyn_init_spin(&l, "fast~lck");
      norwyn_mutex m;
      norwyn_mutex_init(&m, "fast_sem");
      c.enter(&l);
      e.take(&m);
      e.give(&m);
      c.leave(&l);
      EXPECT_EQ(rec.violations(), 1);
      EXPECT_NE(rec.last_context().find(c.seen), std::string::npos) << rec.last_context();
      EXPECT_NE(rec.last_context().find("fast_sem"), std::string::npos) << rec.last_context();
      // Outside atomic context the same calls are fine, and trylock never
      // sleeps, so it is fine anywhere.
      e.take(&m);
      e.give(&m);
      c.enter(&l);
      EXPECT_EQ(norwyn_mutex_trylock(&m), 1);
      norwyn_mutex_unlock(&m);
      c.leave(&l);
      EXPECT_EQ(rec.violations(), 1);
    }
}

TEST(SleepingLock, ReadersAndWritersExcludeUnderContention) {
  // Readers of this semaphore exclude each other as writers do: a plain
  // counter read and written by both races (and ThreadSanitizer reports it)
  // as soon as two holders overlap.
  norwyn_rwsem s;
  norwyn_rwsem_init(&s, "qor_mdtree");
  long value = 0, reads = 0;
  std::atomic<int> holders{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 4000; r++) {
        bool write = (r + t) % 3 == 0;
        if (write)
          norwyn_rwsem_down_write(&s);
        else
          norwyn_rwsem_down_read(&s);
        if (++holders > 1) overlaps++;
        if (write)
          value++;
        else
          reads += value >= 0;
        holders--;
        if (write)
          norwyn_rwsem_up_write(&s);
        else
          norwyn_rwsem_up_read(&s);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(value + reads, 6L * 4000);
  EXPECT_EQ(norwyn_mutex_trylock(&s), 1);
  norwyn_mutex_unlock(&s);
}
