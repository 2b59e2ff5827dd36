// Ordered bring-up of a pipeline as a table of steps, each with its undo.
//
// brellan_pipe_run_steps runs the steps in table order; when one fails, it
// runs the undo of every step that succeeded, in reverse order, prints
// "%s: <step> failed (<error>)" and answers the step's error. On success
// *done is the step count, and brellan_pipe_undo_steps(steps, done) takes
// the pipeline down again in reverse order. A step without an undo leaves
// nothing to take down; a step without an up is skipped.
#pragma once

#include <cstdint>

struct brellan_pipe_step {
  const char *name;
  int (*up)(void *ctx);
  void (*down)(void *ctx);
};

int brellan_pipe_run_steps(const brellan_pipe_step *steps, uint32_t count, void *ctx, const char *dev_name,
                           uint32_t *done);
void brellan_pipe_undo_steps(const brellan_pipe_step *steps, uint32_t done, void *ctx);
