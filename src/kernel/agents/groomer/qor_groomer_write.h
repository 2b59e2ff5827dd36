// The write side of the groomer's slot ring: the open write request, the
// adding of slot ranges to it within its page budget, closing it for
// submission, and the slot iteration the packetizer uses when it builds a
// groomer write.
//
// Contract:
// - A run is a set of consecutive slots one write re-records together; a
//   run's first slot holds the index just behind it (run end). When a run
//   joins a request its run end and overwritten flag are copied into the
//   frozen fields, which nothing changes afterwards: the packetizer reads
//   them without the lock.
// - qor_groomer_add_to_write maps at most the open request's page budget
//   (cutting slots off the end of the range first by whole pages, then one
//   by one), and answers the new next-write slot; the request stays open
//   only when the whole range fit, `force` is 0 and budget remains. A
//   mapping failure keeps what was mapped before it (an empty request is
//   given back to the prepared list).
// - qor_groomer_write_next_slot answers each live run of a request once,
//   in ring order, then -ENOENT; it never loops on a malformed link.
// - Callers hold "qor_gtd" except for the packetizer's iteration.
#pragma once

#include <cstdint>

#include "kernel/agents/groomer/qor_groomer.h"

// Takes a prepared request as the open one (budget = the pipeline's pages
// per request). false when none is prepared.
bool qor_groomer_open_write(struct qor_groomer *g);
uint32_t qor_groomer_add_to_write(struct qor_groomer *g, uint32_t from, uint32_t to, uint32_t run_start, int force);
void qor_groomer_close_write(struct qor_groomer *g);

void qor_groomer_write_rewind(struct qor_groomer_req *req);
int qor_groomer_write_next_slot(struct qor_groomer_req *req, uint8_t *opcode, uint64_t *logical, uint32_t *slots);
// Live runs of a groomer request (cached once counted); 0 for others.
int32_t qor_groomer_write_count_slots(struct qor_groomer_req *req);
