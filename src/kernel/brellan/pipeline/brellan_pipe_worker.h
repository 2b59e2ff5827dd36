// The wait for a pipeline's worker thread to leave before its memory goes.
//
// brellan_pipe_wait_worker kicks the worker and waits up to `wait_us` on
// its exit condition, `rounds` times, while it has not marked itself
// exited. It answers true once the worker left. When it is still running
// after the last round it prints "%s: Timed out waiting for WORKER1 to
// exit" and keeps waiting in rounds of the same length, printing
// "%s: still waiting for the worker to exit" every `rounds` rounds, up to
// `give_up_rounds` rounds in all (0: without end); false then means the
// caller must keep the rings, requests and every table the worker may
// touch (they are leaked, never freed under a running thread).
#pragma once

#include <cstdint>

#define BRELLAN_WORKER_EXIT_ROUNDS 302u
#define BRELLAN_WORKER_EXIT_WAIT_US 100000u

struct brellan_pipe_worker_ops {
  void *ctx;
  bool (*exited)(void *ctx);
  void (*kick)(void *ctx);
  // Waits up to us microseconds for the exit signal (or less).
  void (*wait_exit)(void *ctx, uint32_t us);
};

bool brellan_pipe_wait_worker(const brellan_pipe_worker_ops *ops, const char *dev_name, uint32_t rounds,
                              uint32_t wait_us, uint32_t give_up_rounds);
