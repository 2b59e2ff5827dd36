// An atomic group of the crash workload run through the in-process driver
// and told to the oracle.
//
// Contract:
// - run_atomic_group(rig, run, op) writes op's vectors as one atomic write
//   (each write vector's sectors of its generation) and records the group
//   in run->truth with the journal sizes before and after (done kNever
//   when the write failed). A device without atomic writes runs nothing and
//   records nothing; without persistent trims the group's trim vectors are
//   left out (such a trim could not be part of the group). A failed write
//   is counted in run->failed_writes.
#pragma once

#include "crash_campaign.h"
#include "crash_workload.h"

namespace crash {

class driver_rig;

void run_atomic_group(driver_rig &rig, run_record *run, const workload_op &op);

}  // namespace crash
