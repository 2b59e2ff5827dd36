// The run of a planned firmware update over the card's registers.
//
// run_update performs the planned components in run order
// (update_components.def), each through its programmer with a progress
// record that writes the step's percentage into `progress`; a failed step
// does not stop the later ones and every step's outcome lands in its
// component's result (1 succeeded, 2 failed). A component planned as
// unsupported fails with 58 and a line naming it. Then the option-ROM erase
// and the version-record wipe (on cards whose firmware configuration reads
// 3 in its low seven bits, when a record is present). The firmware-update
// flag is set for the run and cleared after it. With `pretend` every planned
// step records success and nothing is written. `lock_held`, when given, is
// asked before the first write: false ends the run with 30 before anything
// is programmed (the device lock was lost, e.g. a failed re-acquire).
// Answers the first failing step's code, else 0.
//
// update_percent gives the overall percentage of a run from the current
// step and its percentage: every planned step and the version record have
// an equal share. Safe to call from another thread while the run goes on.
#pragma once

#include <cstdint>

#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/update_plan.h"

namespace rux {

constexpr uint16_t kStepOptromWipe = 6, kStepVersionRecord = 7;
constexpr uint32_t kVersionRecordBytes = 168;

struct run_outcome {
  qor_error_code_t error = 0;
  uint64_t version_result = 0;
  uint64_t wipe_result = 0;
};

typedef bool (*lock_held_fn)(void *context);

run_outcome run_update(run_context &ctx, step_progress *progress, lock_held_fn lock_held = nullptr,
                       void *lock_context = nullptr);

uint8_t update_percent(const update_plan &plan, uint16_t step, uint16_t step_percent);

}  // namespace rux
