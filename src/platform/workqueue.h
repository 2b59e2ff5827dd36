// Work queues: deferred functions run in order on a worker thread.
//
// A work item is queued at most once at a time: scheduling a pending item
// does nothing and answers 0. Its function runs on the queue's worker thread
// in thread context (it may sleep); the item may be scheduled again from its
// own function. A delayed item is queued by a timer when its deadline
// (platform clock time) passes. The shared queue (worker "events") is created
// on first use and lives for the process. Cancel takes a pending item off;
// the _sync forms and flush also wait for a running function to return.
// Records may live in zero-filled memory; init before first use.
#pragma once

#include <cstdint>

#include "platform/timer.h"

struct platform_workqueue;

struct platform_work_link {
  platform_work_link *next, *prev;
};

struct platform_work {
  uint64_t pending;  // 0 idle, 1 queued
  platform_work_link entry;  // points at itself while not queued
  void (*func)(platform_work *w);
  int32_t cpu;  // -1: no preferred processor
  platform_workqueue *queue;  // the queue it was last scheduled on
};

struct platform_delayed_work {
  platform_work work;
  platform_timer timer;
  platform_workqueue *target;
};

void platform_work_init(platform_work *w, void (*func)(platform_work *));
void platform_delayed_work_init(platform_delayed_work *dw, void (*func)(platform_work *));

platform_workqueue *platform_workqueue_shared(void);
// A queue of its own with one worker thread named `name`; NULL on failure.
platform_workqueue *platform_workqueue_create(const char *name);
// Runs what is queued, stops the worker and frees the queue.
void platform_workqueue_destroy(platform_workqueue *wq);
// Waits until everything queued before the call has run.
void platform_workqueue_flush(platform_workqueue *wq);

// Answer 1 when queued (or the timer armed), 0 when already pending.
int platform_work_schedule(platform_workqueue *wq, platform_work *w);
int platform_delayed_work_schedule(platform_workqueue *wq, platform_delayed_work *dw, uint64_t deadline_ns);
// Answer 1 when a pending item was taken off.
int platform_work_cancel(platform_work *w);
int platform_work_cancel_sync(platform_work *w);
int platform_delayed_work_cancel(platform_delayed_work *dw);
int platform_delayed_work_cancel_sync(platform_delayed_work *dw);
// Waits until the item is neither queued nor running.
void platform_work_flush(platform_work *w);
int platform_work_pending(platform_work *w);
// Container of a work item inside a delayed work item.
platform_delayed_work *platform_to_delayed_work(platform_work *w);
