// The crash program's campaign size, from its command line:
//   test_crash [--seed N] [--points K] [--ops N] [--kills K] [--ack-durable 0|1]
//              [--only P [--torn T]] [--groomer 0|1] [--pressure N] [--trims 0|1] [--ptrim 0|1]
//              [gtest options]
// --seed: the workload's seed (each run of a campaign adds its number);
// --points: crash points replayed from the journal; --ops: operations of
// the recorded run; --kills: kill runs of the module host. The defaults are
// the sized campaign CI runs (fewer points in the sanitizer build, whose
// build sets CRASH_DEFAULT_POINTS).
#pragma once

#include <cstdint>

#ifndef CRASH_DEFAULT_POINTS
#define CRASH_DEFAULT_POINTS 100
#endif

namespace crash {

struct options {
  uint64_t seed = 1;
  uint32_t points = CRASH_DEFAULT_POINTS;
  uint32_t ops = 400;
  uint32_t kills = 12;
  bool ack_durable = false;  // --ack-durable 1: the prefix replay's oracle takes returned writes as durable
  // --only P [--torn 1]: replays just the crash point P (torn: its last
  // record cut), with the road comparison, to look at one finding again.
  uint64_t only = 0;
  // --groomer 0: the recorded run and its replays without the groomer (the
  // setting disable_groomer), to tell its part in a finding.
  bool groomer = true;
  bool torn = false;
  // --pressure N: the recorded run sets the groomer's water marks N tenths
  // of an EB below the fresh log's free space, so that it grooms and
  // reclaims during the run (about 25 reclaims with 15). 0, the default:
  // the default marks, under which the run reclaims little or nothing.
  uint32_t pressure_tenths = 0;
  // --trims 0: the recorded run's workload without trims (the reclaim
  // carries the trim notes that may still matter out of an EB, so trims
  // hold under groomer pressure too).
  bool trims = true;
  // --ptrim 0: the format asks for no persistent trim, so the log has the
  // fast-rescan level alone: rescans replay the EBs from their footers, and
  // each road comparison also rescans by the page scan (footers unused).
  bool ptrim = true;
};

options &campaign_options();

}  // namespace crash
