// The log's side of a die lost under its append stream.
//
// When a page program of the append stream fails on some dies, the
// pipeline's flush-failure handling marks those dies in the EB's
// information row and sets two row bits atomically: QOR_EB_ROW_LOST_DIE
// (the EB lost a die since it was opened) and the deferred-groom bit (the
// EB must be groomed out). The data on the page stays readable while every
// row of dies lost at most one (the parity pad rebuilds it on a retried
// read); the groom then moves it to good pages and the reclaim retires the
// failed chips.
//
// Contract:
// - qor_log_lost_die_replay (the pipeline's worker thread, after a failed
//   flush): when the log runs, the agents replay their deferred requests
//   (an urgent groom of every usable EB whose row carries the deferred-groom
//   bit). Otherwise nothing happens here: the bit stays in the row and the
//   groom selector replays it when it starts. NULL-safe.
// - qor_log_lost_die_open / qor_log_lost_die_close: the agents' replay slot
//   is live from open (the agents set their table) to close (the agents go):
//   close shuts the slot and waits until no replay is inside it, so the
//   worker never calls into agents being freed by a detach. A log starts
//   shut until its agents open it.
// - qor_log_lost_die_forget: an EB opened for appending starts with no lost
//   die (its failed chips stay marked in the row).
// - qor_log_lost_die_between: the first EB whose row says it lost a die
//   among `single` and the log order from `first` to `last` (both
//   included, following each LEB's successor; `last` not met: up to the
//   tail). QOR_LOG_NO_EB for none; EBs outside the log's range and 65535
//   are skipped. Reads the order under "qor_leb".
#pragma once

#include <cstdint>

struct qor_log;

void qor_log_lost_die_replay(void *log);
void qor_log_lost_die_open(struct qor_log *log);
void qor_log_lost_die_close(struct qor_log *log);
void qor_log_lost_die_forget(struct qor_log *log, uint16_t eb);
uint16_t qor_log_lost_die_between(struct qor_log *log, uint16_t single, uint16_t first, uint16_t last);
