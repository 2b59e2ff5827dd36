// Progress of a firmware programming step.
//
// rux_progress_t is the record a caller hands to a programmer: two values
// passed through unchanged, a notify function, the least processor time
// (clock() ticks) between two reports, and a context. rux_progress_notify
// clamps the percentage to 100 and does nothing without a record or a
// function. rux::progress_pacer applies the interval rule for a programmer.
//
// rux::step_progress is the step and percentage of a long update that a
// worker thread writes and any other thread reads: both are atomic, so a
// reader never races the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

extern "C" {

typedef void (*rux_update_progress_fn)(uint32_t a, uint32_t b, uint16_t percent, void *context);

typedef struct rux_progress {
  uint32_t a;
  uint32_t b;
  rux_update_progress_fn notify;
  int32_t interval;  // processor-time ticks between reports
  void *context;
} rux_progress_t;

void rux_progress_notify(const rux_progress_t *progress, uint32_t percent);
}

namespace rux {

// Reports through a record no more often than its interval allows.
class progress_pacer {
 public:
  explicit progress_pacer(const rux_progress_t *p) : p_(p), last_(clock()) {}
  void report(uint64_t numerator, uint64_t denominator);

 private:
  const rux_progress_t *p_;
  clock_t last_;
};

struct step_progress {
  std::atomic<uint16_t> step{0};
  std::atomic<uint16_t> percent{0};
  // A notify function for rux_progress_t whose context is a step_progress.
  static void notify(uint32_t a, uint32_t b, uint16_t percent, void *context);
};

}  // namespace rux
