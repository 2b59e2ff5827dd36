// The pipeline's service routine, its worker thread "%s-worker" and the
// watchdog.
//
// brellan_service_pipeline(w, 0) only dispatches (submitters, the drain,
// quiesce). brellan_service_pipeline(w, 1), run by the worker alone,
// harvests what the card finished: reads from the read ring once the DMA
// read count and the bit-flip report count reached them (runs of
// contiguous reads complete together), ordered requests once every bank
// command, packetizer command and flush record they wait on completed, and
// the fail queue; hands them to the completion run (`completion`, which
// signals a synchronous waiter only after every step that touches the
// request); keeps the moving averages; then runs the watchdog, the dispatcher and a poll of
// the completion ring, and answers the next timeout in microseconds.
//
// Watchdog: when no ordered request completed for more than 10 s, the
// oldest issued read, ordered request and flush record are stuck if issued
// more than 300 s ago (hard limit), or more than 50 s ago while the last
// completion run is also more than 50 s ago (soft limit). A first finding
// only polls the completion ring and looks again; the second reports the
// item and fails the channel with the full state dump. Times come from the
// platform clock, so tests reach the limits by advancing it.
//
// The worker sleeps on "qor_work_cv" under "qor_work_lk" for at most the
// timeout the routine answered, yields the processor every 512 busy
// passes and leaves when STOP_WORKER is seen at the end of a pass, setting
// WORKER_EXITED under the exit lock and broadcasting the exit condvar.
// brellan_kick_worker wakes it only when it may be asleep (WORKER_AWAKE
// clear) and has work.
#pragma once

#include <cstdint>

#include "kernel/brellan/ring/brellan_complete.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/port/util/kqor_state.h"

#define BRELLAN_WATCHDOG_HARD_US 300000000ull
#define BRELLAN_WATCHDOG_SOFT_US 50000000ull
#define BRELLAN_WATCHDOG_IDLE_US 10000000ull
#define BRELLAN_WORKER_YIELD_PASSES 512u
#define BRELLAN_PF_WORKER_EXITED 17u
#define BRELLAN_PF_WORKER_AWAKE 29u
#define BRELLAN_REG_FIRMWARE_REVISION 0x120Cu

struct brellan_worker_ops {
  void *ctx;
  // The channel state changed since the last pass.
  void (*channel_state_changed)(void *ctx, int state);
  // The log's replay of deferred scan and groom requests.
  void (*replay_deferred)(void *ctx);
  // PCIe counters of the card (master pipeline only).
  void (*sample_pcie)(void *ctx);
};

struct brellan_worker {
  brellan_cring *cring;
  brellan_req_engine *e;
  qor_state *channel;
  brellan_worker_ops ops;
  // The completion run of harvested requests: own_completion (no read
  // retry) unless card management points it at one of its own.
  brellan_completion *completion;
  brellan_completion own_completion;
  bool master;
  uint8_t bus_enumerated;
  uint8_t startup_probe;        // card management runs its start-up page operations
  uint64_t last_completion;      // us; written by the worker, read by kicks (atomic)
  uint64_t last_completion_pass; // us: end of the last completion run
  int last_chan_state;  // written by the worker, read by kicks (atomic)
  uint64_t avg_passes, avg_done, avg_ratio;
  uint64_t read_bytes_done, ordered_bytes_done;
  uint64_t passes, watchdog_fired;
  norwyn_condvar work_cv;    // "qor_work_cv"
  norwyn_spinlock work_lock;  // "qor_work_lk"
  norwyn_condvar exit_cv;    // "qor_exit_cv"
  norwyn_spinlock exit_lock;  // "qor_exit_lk"
};

void brellan_worker_init(brellan_worker *w, brellan_cring *cring, qor_state *channel);
void brellan_worker_destroy(brellan_worker *w);

uint64_t brellan_service_pipeline(brellan_worker *w, int full);
bool brellan_worker_has_work(brellan_worker *w);
void brellan_kick_worker(brellan_worker *w);
void brellan_check_bus_enumeration(brellan_worker *w);

// Starts the thread "<name>-worker": 0 or the platform's error.
int brellan_worker_start(brellan_worker *w);
// Sets STOP_WORKER, kicks the worker and waits for WORKER_EXITED.
void brellan_worker_stop(brellan_worker *w);
