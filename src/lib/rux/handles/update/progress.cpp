// Progress records of the programmers (see progress.h).
#include "lib/rux/handles/update/progress.h"

extern "C" void rux_progress_notify(const rux_progress_t *progress, uint32_t percent) {
  if (progress == nullptr || progress->notify == nullptr) return;
  uint16_t p = uint16_t(percent);
  if (p > 100) p = 100;
  progress->notify(progress->a, progress->b, p, progress->context);
}

namespace rux {

// The pacer's clock starts at construction, so the first report waits one interval too, and a
// final 100 percent that comes too soon is dropped.
void progress_pacer::report(uint64_t numerator, uint64_t denominator) {
  if (p_ == nullptr || denominator == 0) return;
  clock_t now = clock();
  if (int64_t(now - last_) <= int64_t(p_->interval)) return;
  last_ = now;
  // Multiplying first keeps the fraction: 1 of 3 gives 33, not 0.
  rux_progress_notify(p_, uint32_t(numerator * 100 / denominator));
}

void step_progress::notify(uint32_t, uint32_t, uint16_t percent, void *context) {
  auto *s = static_cast<step_progress *>(context);
  if (s) s->percent.store(percent, std::memory_order_relaxed);
}

}  // namespace rux
