// Kill runs of the crash program: the module host in a child process,
// written through its disk file and killed with SIGKILL at a random moment,
// then the driver restarted over the same card and checked by the oracle.
//
// Contract:
// - kill_run(root, seed, shape, kill_after, cut_at, c, skip) formats a card under
//   `root` with the in-process driver (the card in <root>/cards/0, so the
//   host builds the same card), starts the module host, which attaches it
//   at start, writes the seeded workload through the disk file under
//   <root>/disks (pwrite, fdatasync for flushes, hole punching for trims;
//   detach cycles are flushes here), kills the host `kill_after` after the
//   first write (the host's groomer under pressure: its water-mark
//   settings a quarter EB of writes below the fresh log's free space,
//   measured once on an attach of the same card), restarts the driver in
//   this process over the card and
//   checks every LBA, then detaches cleanly, attaches again and checks
//   again. With `cut_at` (0: none) the host's card loses its power at that
//   media operation (a harsh cut: the operation torn), as the profile's
//   fault rule counts them from the host's start, and the kill follows.
//   Time is counted in operations (every submission and every
//   return is one tick), so the oracle's rules hold with the kill as the
//   crash point. The disk file promises more than the driver's flush rule:
//   its fsync succeeds without a cache flush, so every write that returned
//   must be durable (the oracle's ack_durable mode).
// - Answers false with `skip` set when the machine cannot show a disk file
//   (no FUSE); the counts are then untouched. A point whose restart answers
//   that a log scan is needed is counted as skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "crash_campaign.h"

namespace crash {

bool kill_run(const std::string &root, uint64_t seed, const workload_shape &shape, std::chrono::microseconds kill_after,
              uint64_t cut_at, counts *c, std::string *skip);

}  // namespace crash
