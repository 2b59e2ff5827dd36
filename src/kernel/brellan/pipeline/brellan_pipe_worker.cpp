// The bounded wait for the worker; see brellan_pipe_worker.h.
#include "kernel/brellan/pipeline/brellan_pipe_worker.h"

#include "kernel/port/shim/kqor_log.h"

// Loops over an exit check, a kick and a timed wait until the worker has left or the round limit
// is reached.
bool brellan_pipe_wait_worker(const brellan_pipe_worker_ops *ops, const char *dev_name, uint32_t rounds,
                              uint32_t wait_us, uint32_t give_up_rounds) {
  // Keeps the modulo below from dividing by zero.
  if (rounds == 0) rounds = 1;
  for (uint64_t round = 0;; round++) {
    if (ops->exited(ops->ctx)) return true;
    if (round > 0 && round % rounds == 0) {
      if (round == rounds)
        kqor_err("%s: Timed out waiting for WORKER1 to exit\n", dev_name);
      else
        kqor_err("%s: still waiting for the worker to exit\n", dev_name);
    }
    // Looks once more, since the worker may have left after the check at the top of this round.
    if (give_up_rounds != 0 && round >= give_up_rounds) return ops->exited(ops->ctx);
    if (ops->kick) ops->kick(ops->ctx);
    ops->wait_exit(ops->ctx, wait_us);
  }
}
