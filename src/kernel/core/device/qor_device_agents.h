// The storage device's side of the log's agents: the groomer control
// object with its groomer and groom selector threads, started at the end
// of an attach and stopped before the detach quiesces the log.
//
// Contract:
// - qor_device_agents_start(d): with the log RUNNING and its forward map
//   set up, allocates the gc of the device's log, initialises it from the
//   attach flags and starts the groomer thread (its writes go through the
//   request engine as appends of the groomer, its reads through the
//   channel, its emptied EBs to the reclaim) and the groom selector.
//   0, or an error with nothing left behind.
// - On a cache-format log the destager's thread starts last (after the
//   gc) and stops first (bounded: a thread still inside a read or the
//   caching product's handler frees itself later); the selector skips
//   the LEB it reads and the groomer claims a LEB from it before grooming
//   it. qor_device_agents_destager(d) answers the destager (null when
//   none runs).
// - The scanner and scan selector start with them (their page reads go
//   through the pipeline, their clock is the card's), and the log's
//   information nodes are published last (an attach goes on without them).
// - qor_device_agents_stop(d): removes the nodes, stops the scanner and
//   its selector (each wait bounded; a scanner inside a read that does not
//   come back is left to free itself), the groom selector and the groomer
//   (each waits for its thread; the groomer at most its I/O time-out for a
//   write that never completes), takes the gc out of the log and frees it.
//   Nothing when no agents run; safe to call twice.
// - qor_device_agents_wait_room(d, units, limit_us): while the log cannot
//   admit a write of `units` now (its reservation would refuse it without
//   waiting) and the groomer can make room (the agents run with grooming
//   enabled and not paused, the log RUNNING), kicks the groomer and waits
//   for an EB to be erased, at most `limit_us` in all. 1 when the write
//   fits now, 0 when it still does not (the caller's write then fails as
//   it would have). Takes nothing: the write's own reservation follows.
#pragma once

#include <cstdint>

struct qor_device;
struct qor_destager;

int qor_device_agents_start(struct qor_device *d);
void qor_device_agents_stop(struct qor_device *d);
struct qor_destager *qor_device_agents_destager(struct qor_device *d);
int qor_device_agents_wait_room(struct qor_device *d, uint64_t units, uint64_t limit_us);
