// Work queues with one worker thread each.
#include "platform/workqueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <mutex>
#include <new>

#include "platform/atomic_check.h"
#include "platform/thread.h"

struct platform_workqueue {
  // Guards the list, running and stopping. It is released while a work function runs, so functions
  // may schedule, cancel or flush.
  std::mutex mu;
  std::condition_variable cv;       // work arrived or stop asked
  std::condition_variable done_cv;  // a function returned
  // Sentinel of a circular list: the queue is empty when it points at itself, the oldest item is
  // head.next and the newest head.prev.
  platform_work_link head;
  platform_work *running = nullptr;
  bool stopping = false;
  platform_thread *thread = nullptr;
  char name[PLATFORM_THREAD_NAME_MAX + 1] = {};
};

namespace {

// Set once by each worker thread. wait_not_running and flush compare against it, so a work
// function that waits on its own queue returns at once instead of waiting for itself forever.
thread_local platform_workqueue *t_current_queue = nullptr;

void self_link(platform_work *w) { w->entry.next = w->entry.prev = &w->entry; }
// A null link comes from zero-filled memory and a self link from an idle item; both count as not
// queued.
bool is_linked(platform_work *w) { return w->entry.next != nullptr && w->entry.next != &w->entry; }

platform_work *from_link(platform_work_link *l) {
  return reinterpret_cast<platform_work *>(reinterpret_cast<char *>(l) - offsetof(platform_work, entry));
}

// Worker body. Stopping is looked at only when the list is empty, so items still queued at destroy
// are run before the thread ends.
int worker_main(void *arg) {
  platform_workqueue *wq = static_cast<platform_workqueue *>(arg);
  t_current_queue = wq;
  std::unique_lock<std::mutex> g(wq->mu);
  for (;;) {
    if (wq->head.next == &wq->head) {
      if (wq->stopping) break;
      wq->cv.wait(g);
      continue;
    }
    platform_work_link *l = wq->head.next;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    platform_work *w = from_link(l);
    self_link(w);
    // Set under the same lock hold that unlinked the item, so a waiter never finds it neither
    // linked nor running before its function has been called.
    wq->running = w;
    // Cleared before the call, so the function may queue its item again.
    __atomic_store_n(&w->pending, 0, __ATOMIC_RELEASE);
    void (*fn)(platform_work *) = w->func;
    g.unlock();
    if (fn) fn(w);
    g.lock();
    // The item itself is not touched after its function returns, only the queue is, so a function
    // may free its own item.
    wq->running = nullptr;
    wq->done_cv.notify_all();
  }
  return 0;
}

// Appends at the tail, which gives first-in, first-out order. The caller must already have moved
// pending from 0 to 1, otherwise an item could be linked twice.
void enqueue(platform_workqueue *wq, platform_work *w) {
  __atomic_store_n(&w->queue, wq, __ATOMIC_RELEASE);
  std::lock_guard<std::mutex> g(wq->mu);
  w->entry.next = &wq->head;
  w->entry.prev = wq->head.prev;
  wq->head.prev->next = &w->entry;
  wq->head.prev = &w->entry;
  wq->cv.notify_one();
}

void delayed_fire(unsigned long data) {
  platform_delayed_work *dw = reinterpret_cast<platform_delayed_work *>(data);
  enqueue(dw->target, &dw->work);
}

struct barrier_work {
  platform_work work;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The cast relies on work being the first member of barrier_work.
void barrier_fn(platform_work *w) {
  barrier_work *b = reinterpret_cast<barrier_work *>(w);
  std::lock_guard<std::mutex> g(b->mu);
  b->done = true;
  b->cv.notify_all();
}

// Waits until the item is off the list and its function has returned. All waiters of a queue share
// done_cv, so each one rechecks its own item on every wakeup.
void wait_not_running(platform_workqueue *wq, platform_work *w) {
  if (!wq || t_current_queue == wq) return;
  std::unique_lock<std::mutex> g(wq->mu);
  while (wq->running == w || is_linked(w)) wq->done_cv.wait(g);
}

}  // namespace

void platform_work_init(platform_work *w, void (*func)(platform_work *)) {
  w->pending = 0;
  self_link(w);
  w->func = func;
  w->cpu = -1;
  w->queue = nullptr;
}

void platform_delayed_work_init(platform_delayed_work *dw, void (*func)(platform_work *)) {
  platform_work_init(&dw->work, func);
  platform_timer_init(&dw->timer, delayed_fire, reinterpret_cast<unsigned long>(dw));
  dw->target = nullptr;
}

platform_workqueue *platform_workqueue_create(const char *name) {
  platform_workqueue *wq = new (std::nothrow) platform_workqueue();
  if (!wq) return nullptr;
  // The list must be valid before the thread starts, because the worker reads head straight away.
  wq->head.next = wq->head.prev = &wq->head;
  snprintf(wq->name, sizeof(wq->name), "%s", name ? name : "");
  if (platform_thread_create(&wq->thread, worker_main, wq, wq->name, 0) != 0) {
    delete wq;
    return nullptr;
  }
  return wq;
}

platform_workqueue *platform_workqueue_shared(void) {
  // Initialised once even with concurrent first callers. If creation fails, the null result stays,
  // and scheduling on it answers 0.
  static platform_workqueue *shared = platform_workqueue_create("events");
  return shared;
}

void platform_workqueue_flush(platform_workqueue *wq) {
  if (!wq || t_current_queue == wq) return;
  platform_might_sleep("platform_workqueue_flush");
  // The barrier goes in at the tail, and the single worker runs items in order, so once it has run
  // everything queued earlier has returned. It lives on this stack frame, hence the second wait
  // below.
  barrier_work b;
  platform_work_init(&b.work, barrier_fn);
  __atomic_store_n(&b.work.pending, 1, __ATOMIC_RELEASE);
  enqueue(wq, &b.work);
  std::unique_lock<std::mutex> g(b.mu);
  while (!b.done) b.cv.wait(g);
  g.unlock();
  // The worker touches the barrier no more once it is no longer running.
  wait_not_running(wq, &b.work);
}

void platform_workqueue_destroy(platform_workqueue *wq) {
  if (!wq) return;
  {
    std::lock_guard<std::mutex> g(wq->mu);
    wq->stopping = true;
    wq->cv.notify_all();
  }
  // The worker uses the queue's lock until it exits, so the join must come before the delete. No
  // delayed item may still have its timer armed for this queue, as delayed_fire would then enqueue
  // on freed memory.
  platform_thread_join(wq->thread);
  delete wq;
}

int platform_work_schedule(platform_workqueue *wq, platform_work *w) {
  if (!wq) return 0;
  uint64_t expected = 0;
  // Only the caller that changes pending from 0 to 1 links the item; of two racing callers one
  // gets 1 and the other 0.
  if (!__atomic_compare_exchange_n(&w->pending, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 0;
  enqueue(wq, w);
  return 1;
}

int platform_delayed_work_schedule(platform_workqueue *wq, platform_delayed_work *dw, uint64_t deadline_ns) {
  if (!wq) return 0;
  uint64_t expected = 0;
  if (!__atomic_compare_exchange_n(&dw->work.pending, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return 0;
  // The target must be in place before the timer is armed, since delayed_fire reads it. Pending
  // stays 1 from here until the worker takes the item or a cancel succeeds.
  dw->target = wq;
  __atomic_store_n(&dw->work.queue, wq, __ATOMIC_RELEASE);
  platform_timer_mod(&dw->timer, deadline_ns);
  return 1;
}

int platform_work_cancel(platform_work *w) {
  platform_workqueue *wq = __atomic_load_n(&w->queue, __ATOMIC_ACQUIRE);
  if (!wq) return 0;
  std::lock_guard<std::mutex> g(wq->mu);
  // Not linked means idle, already taken by the worker, or still waiting on its timer; the answer
  // is then 0 and pending is left alone.
  if (!is_linked(w)) return 0;
  w->entry.prev->next = w->entry.next;
  w->entry.next->prev = w->entry.prev;
  self_link(w);
  __atomic_store_n(&w->pending, 0, __ATOMIC_RELEASE);
  return 1;
}

int platform_work_cancel_sync(platform_work *w) {
  int r = platform_work_cancel(w);
  wait_not_running(__atomic_load_n(&w->queue, __ATOMIC_ACQUIRE), w);
  return r;
}

int platform_delayed_work_cancel(platform_delayed_work *dw) {
  // A timer stopped in time means the item never reached the list, so pending is cleared here;
  // otherwise the item may already be queued and is cancelled there.
  if (platform_timer_del(&dw->timer)) {
    __atomic_store_n(&dw->work.pending, 0, __ATOMIC_RELEASE);
    return 1;
  }
  return platform_work_cancel(&dw->work);
}

int platform_delayed_work_cancel_sync(platform_delayed_work *dw) {
  if (platform_timer_del_sync(&dw->timer)) {
    __atomic_store_n(&dw->work.pending, 0, __ATOMIC_RELEASE);
    // An earlier run may still be going if the function rescheduled its own item, so stopping the
    // timer alone is not enough.
    wait_not_running(__atomic_load_n(&dw->work.queue, __ATOMIC_ACQUIRE), &dw->work);
    return 1;
  }
  return platform_work_cancel_sync(&dw->work);
}

// A delayed item whose timer has not fired is not linked yet, so this does not wait for it.
void platform_work_flush(platform_work *w) {
  platform_workqueue *wq = __atomic_load_n(&w->queue, __ATOMIC_ACQUIRE);
  if (!wq) return;
  platform_might_sleep("platform_work_flush");
  wait_not_running(wq, w);
}

int platform_work_pending(platform_work *w) { return __atomic_load_n(&w->pending, __ATOMIC_ACQUIRE) != 0; }

platform_delayed_work *platform_to_delayed_work(platform_work *w) {
  return reinterpret_cast<platform_delayed_work *>(reinterpret_cast<char *>(w) - offsetof(platform_delayed_work, work));
}
