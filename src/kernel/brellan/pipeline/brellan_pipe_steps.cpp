// Ordered bring-up with undo; see brellan_pipe_steps.h.
#include "kernel/brellan/pipeline/brellan_pipe_steps.h"

#include "kernel/port/shim/kqor_log.h"

// Brings a pipeline up from a table of callbacks that share one ctx, and unwinds through the undo
// function on failure; the caller uses the same function later with the count stored in done.
int brellan_pipe_run_steps(const brellan_pipe_step *steps, uint32_t count, void *ctx, const char *dev_name,
                           uint32_t *done) {
  for (uint32_t i = 0; i < count; i++) {
    const int rc = steps[i].up ? steps[i].up(ctx) : 0;
    if (rc != 0) {
      kqor_err("%s: %s failed (%d)\n", dev_name, steps[i].name, rc);
      // Passing i leaves out the failed step: when step 2 fails, 1 and then 0 are undone, so a
      // failing up must release what it took itself.
      brellan_pipe_undo_steps(steps, i, ctx);
      if (done) *done = 0;
      return rc;
    }
  }
  if (done) *done = count;
  return 0;
}

void brellan_pipe_undo_steps(const brellan_pipe_step *steps, uint32_t done, void *ctx) {
  for (uint32_t i = done; i-- > 0;)
    if (steps[i].down) steps[i].down(ctx);
}
