// The groomer's tunables as its information nodes set them, and its text
// views: the internals text and the state dump.
//
// Contract:
// - Every setter answers 0: an invalid value leaves the tunable as it was
//   and says so in the log; a valid one is stored and logged.
// - "max-vbm-ranges": 1..100 (a value equal to the current one is ignored
//   silently). "groom-buffer-size" (KiB): from 3 pages' worth up to the
//   largest buffer of the EB size; it takes effect at the next EB reset.
// - qor_groomer_internals writes at most `size` bytes (always ended by a
//   NUL when size > 0) under "qor_gtd" and answers the length it wanted.
#pragma once

#include <cstddef>
#include <cstdint>

struct qor_groomer;

int qor_groomer_set_max_vbm_runs(struct qor_groomer *g, uint32_t value);
int qor_groomer_set_buffer_kib(struct qor_groomer *g, uint32_t kib);
int qor_groomer_internals(struct qor_groomer *g, char *out, size_t size);
// Prints the groomer's state (a failed submission, a partial bitmap
// overwrite); the caller holds "qor_gtd".
void qor_groomer_dump(struct qor_groomer *g);
