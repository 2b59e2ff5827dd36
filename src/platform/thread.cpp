// Named threads with a registry of the live ones.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/atomic_check.h"
#include "platform/fault_point.h"

// Starts threads through a trampoline and keeps a record of each in a circular list guarded by
// g_lock. Creation links the record and then starts the thread; the trampoline names the thread,
// runs the entry, unlinks the record and stores the result. From there a detached thread deletes
// its own record, while a joinable one leaves it for platform_thread_join(), which must therefore
// be called just once.
struct platform_thread {
  pthread_t tid;
  int (*entry)(void *);
  void *arg;
  int detached;
  int result;
  char name[PLATFORM_THREAD_NAME_MAX + 1];
  platform_thread *prev, *next;
};

namespace {

std::mutex g_lock;
platform_thread g_head = {};
// The sentinel's links are null until the first thread is linked, so each walk of the list checks
// this flag before following them.
bool g_head_ready = false;

thread_local char t_name[PLATFORM_THREAD_NAME_MAX + 1];

void link_locked(platform_thread *t) {
  if (!g_head_ready) {
    g_head.prev = g_head.next = &g_head;
    g_head_ready = true;
  }
  t->next = &g_head;
  t->prev = g_head.prev;
  g_head.prev->next = t;
  g_head.prev = t;
}

void unlink_locked(platform_thread *t) {
  // A null next marks a record that is not in the list, which makes a second unlink do nothing.
  if (!t->next) return;
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

void copy_name(char *dst, const char *src) {
  // A null source gives "", and a name of 45 characters is cut to 39 plus the terminator. dst must
  // hold PLATFORM_THREAD_NAME_MAX + 1 bytes.
  snprintf(dst, PLATFORM_THREAD_NAME_MAX + 1, "%s", src ? src : "");
}

void set_system_name(const char *name) {
  // The system keeps 15 characters of a thread's name: cut it there.
  char sys[16];
  size_t n = strnlen(name, sizeof(sys) - 1);
  memcpy(sys, name, n);
  sys[n] = '\0';
  // pthread_setname_np() refuses a longer name with ERANGE instead of shortening it, hence the cut
  // above.
  pthread_setname_np(pthread_self(), sys);
}

void *trampoline(void *p) {
  platform_thread *t = static_cast<platform_thread *>(p);
  copy_name(t_name, t->name);
  set_system_name(t->name);
  int result = t->entry(t->arg);
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Unlinking under the lock before any delete keeps a walk of the list from meeting a freed
    // record. A joinable thread thus leaves the counts when its entry returns, not when it is
    // joined.
    unlink_locked(t);
    t->result = result;
  }
  if (t->detached) delete t;
  return nullptr;
}

}  // namespace

int platform_thread_create(platform_thread **out, int (*entry)(void *), void *arg, const char *name, int detached) {
  if (out) *out = nullptr;
  if (!entry) return -EINVAL;
  if (int err = platform_fault_check("thread.create")) return err;
  platform_thread *t = new (std::nothrow) platform_thread();
  if (!t) return -ENOMEM;
  t->entry = entry;
  t->arg = arg;
  t->detached = detached ? 1 : 0;
  copy_name(t->name, name);
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Linked before the thread starts, because a short entry may reach the unlink in trampoline()
    // before pthread_create() has even returned here.
    link_locked(t);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The record may be freed by a detached thread at any time after creation.
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  // A joinable record lives until the join, so it can still be written here.
  if (rc == 0 && !detached) t->tid = tid;
  if (rc != 0) {
    std::lock_guard<std::mutex> g(g_lock);
    unlink_locked(t);
    delete t;
    // pthread_create() returns a positive error number and does not report through errno.
    return -rc;
  }
  if (out && !detached) *out = t;
  return 0;
}

int platform_thread_join(platform_thread *t) {
  if (!t || t->detached) return -EINVAL;
  platform_might_sleep("platform_thread_join");
  pthread_join(t->tid, nullptr);
  // The trampoline stored this before its thread ended, so it is read only after pthread_join()
  // and before the record goes.
  int result = t->result;
  delete t;
  return result;
}

const char *platform_thread_name(void) { return t_name; }

void platform_thread_set_name(const char *name) {
  // Changes the calling thread's own copy and the system name; the registry record keeps the
  // creation name, which is what the list, count and name_of calls use.
  copy_name(t_name, name);
  set_system_name(t_name);
}

const char *platform_thread_name_of(const platform_thread *t) { return t ? t->name : ""; }

int platform_thread_count_named(const char *name) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_head_ready) return 0;
  int n = 0;
  for (platform_thread *t = g_head.next; t != &g_head; t = t->next)
    if (strcmp(t->name, name) == 0) n++;
  return n;
}

int platform_thread_count(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_head_ready) return 0;
  int n = 0;
  for (platform_thread *t = g_head.next; t != &g_head; t = t->next) n++;
  return n;
}

int platform_thread_list(char (*names)[PLATFORM_THREAD_NAME_MAX + 1], int max) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_head_ready) return 0;
  int n = 0;
  for (platform_thread *t = g_head.next; t != &g_head; t = t->next) {
    // Counting goes on past max: with 5 live threads and max 3, names[0] to names[2] are filled
    // and the answer is 5.
    if (n < max) copy_name(names[n], t->name);
    n++;
  }
  return n;
}

void platform_thread_yield(void) { sched_yield(); }
