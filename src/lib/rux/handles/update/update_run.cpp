// The run of a planned firmware update (see update_run.h).
#include "lib/rux/handles/update/update_run.h"

#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/handles/update/update_programmers.h"

namespace rux {

namespace {

constexpr int32_t kProgressInterval = 200;  // processor-time ticks

// One step: its number and percentage published, its result recorded.
template <typename Work>
qor_error_code_t step(step_progress *progress, uint16_t number, bool pretend, uint64_t *result, Work work) {
  if (progress) {
    progress->step.store(number);
    progress->percent.store(0);
  }
  // A pretended step never calls its work and records 1, as a real success does. The percentage
  // goes to 100 after a failure too, so only the result tells the two apart.
  qor_error_code_t r = pretend ? 0 : work();
  if (progress) progress->percent.store(100);
  *result = r ? 2 : 1;
  return r;
}

bool wipes_version_record(reg_port &port) { return (fw_get_config(port) & 0x7F) == 3; }

}  // namespace

run_outcome run_update(run_context &ctx, step_progress *progress, lock_held_fn lock_held, void *lock_context) {
  run_outcome out;
  const bool pretend = ctx.request.pretend;
  // Asked before the firmware-update flag is raised, so this return has no flag to lower. Without
  // a callback the run goes on as if the lock were held.
  if (!pretend && lock_held && !lock_held(lock_context)) {
    fprintf(stderr, "Error: the device lock is no longer held; nothing was programmed.\n");
    out.error = QOR_ERR_IOCTL_LOCK_FAILED;
    return out;
  }
  if (!pretend) {
    // The driver keeps off the board's bus and link while the flag is up;
    // a pass of its monitor that had begun ends first.
    fw_update_flag_set(ctx.port);
    const uint32_t settle = options_of(ctx.options).bus_settle_ms;
    if (settle) usleep(useconds_t(settle) * 1000);
  }
  if (!pretend && ctx.plan.vc_change) {
    const qor_error_code_t r =
        ctx.change_controllers ? ctx.change_controllers(ctx.change_context) : qor_error_code_t(QOR_ERR_FW_PROGRAMMING_FAILED);
    if (r) {
      // Nothing is programmed for a card whose controllers are not what
      // the plan's images were chosen for.
      fw_update_flag_clear(ctx.port);
      out.error = r;
      return out;
    }
  }
  rux_progress_t record{0, 0, step_progress::notify, kProgressInterval, progress};
  const rux_progress_t *p = progress ? &record : nullptr;
  // Only the first failure is kept: if one step answers 57 and a later one 59, the run answers 57,
  // while each step's own result still shows its failure.
  auto keep = [&out](qor_error_code_t r) {
    if (r && !out.error) out.error = r;
  };
  for (uint32_t i = 0; i < UPDATE_COMPONENT_COUNT; i++) {
    component_plan &c = ctx.plan.c[i];
    const component_info &info = component(i);
    if (c.unsupported) {
      fprintf(stderr, "Error: %s images cannot be programmed by this qor-update (not supported).\n",
              fw_kind_name(info.kind));
      // Pretend is passed as false, so a pretended run also fails an unsupported component with 58
      // instead of recording a success for it.
      keep(step(progress, info.step, false, &c.result, [] { return qor_error_code_t(QOR_ERR_FW_TYPE_NOT_SUPPORTED); }));
      continue;
    }
    if (!c.planned) continue;
    keep(step(progress, info.step, pretend, &c.result, [&] { return info.program(ctx, c, p); }));
  }
  if (ctx.plan.wipe) keep(step(progress, kStepOptromWipe, pretend, &out.wipe_result, [&] { return optrom_wipe(ctx, p); }));
  if (wipes_version_record(ctx.port)) {
    keep(step(progress, kStepVersionRecord, pretend, &out.version_result, [&]() -> qor_error_code_t {
      nor_access_enable(ctx.port);
      qor_error_code_t r = 0;
      // A card without a record answers 0, and the step counts as succeeded. Otherwise all 168
      // bytes are overwritten with 0xFF; both paths reach the disable below.
      if (nor_version_record_present(ctx.port)) {
        std::vector<uint8_t> erased(kVersionRecordBytes, 0xFF);
        if (nor_program_image(ctx.port, erased.data(), kVersionRecordBytes, kNorVersionRecord, nullptr) != 0)
          r = QOR_ERR_FW_VERSION_PROGRAMMING_FAILED;
      }
      nor_access_disable(ctx.port);
      return r;
    }));
  }
  if (!pretend) fw_update_flag_clear(ctx.port);
  return out;
}

uint8_t update_percent(const update_plan &plan, uint16_t current, uint16_t step_percent) {
  if (current == 0) return 0;
  std::vector<uint16_t> steps;
  for (uint32_t i = 0; i < UPDATE_COMPONENT_COUNT; i++)
    if (plan.c[i].planned || plan.c[i].unsupported) steps.push_back(component(i).step);
  if (plan.wipe) steps.push_back(kStepOptromWipe);
  // Counted even when the card needs no version wipe, so n is at least 1 and neither division by
  // it can fail.
  steps.push_back(kStepVersionRecord);
  const uint32_t n = uint32_t(steps.size()), share = 100 / n;
  uint32_t before = 0;
  for (uint16_t s : steps) {
    if (s == current) break;
    before++;
  }
  // A step that is not in the list leaves before equal to n and is counted as the last one.
  if (before == n) before = n - 1;
  // Both divisions round down. With three steps the share is 33, so the second step at 50 gives 33
  // + 16 = 49, and the last at 100 gives 66 + 33 = 99.
  uint32_t v = share * before + step_percent / n;
  return uint8_t(v > 100 ? 100 : v);
}

}  // namespace rux
