// Progress of a programming step read by another thread while the worker
// reports it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/rux/handles/update/padded_copy.h"
#include "lib/rux/handles/update/progress.h"

namespace {

TEST(StepProgress, AReaderSeesOnlyValuesTheWorkerWrote) {
  rux::step_progress progress;
  rux_progress_t record = {0, 0, rux::step_progress::notify, 0, &progress};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (uint16_t step = 1; step <= 6; step++) {
      progress.step.store(step);
      // Runs past 100 on purpose: the reader's bound and the final 100 hold only if nothing larger
      // is stored.
      for (uint32_t p = 0; p <= 120; p++) rux_progress_notify(&record, p);
    }
    done = true;
  });
  uint16_t last_step = 0;
  while (!done) {
    uint16_t s = progress.step.load();
    uint16_t p = progress.percent.load();
    // The step only rises, while percent starts again from 0 with each step, so percent gets a
    // bound and no order check.
    EXPECT_GE(s, last_step);
    EXPECT_LE(p, 100u);
    last_step = s;
  }
  // The loop may not run at all if the worker finishes first; the checks after the join hold
  // either way.
  worker.join();
  EXPECT_EQ(progress.step.load(), 6u);
  EXPECT_EQ(progress.percent.load(), 100u);
}

// Length 5 in units of 4 takes two units, hence three 0xFF bytes; exact multiples gain none, and
// unit 0 copies unpadded.
TEST(PaddedCopy, FillsThePartialLastUnitWithTheErasedValue) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  struct {
    size_t length, unit;
    std::vector<uint8_t> want;
  } cases[] = {
      {5, 2, {1, 2, 3, 4, 5, 0xFF}},
      {4, 2, {1, 2, 3, 4}},
      {5, 4, {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}},
      {0, 64, {}},
      {3, 0, {1, 2, 3}},
  };
  for (auto &c : cases) EXPECT_EQ(rux::padded_copy(data, c.length, c.unit), c.want) << c.length << "/" << c.unit;
}

}  // namespace
