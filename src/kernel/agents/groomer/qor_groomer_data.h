// The groomer's slot data buffer, counted: the groomer holds one
// reference, and every write that maps slot data into its request holds
// another until that write's completion has run. A write let go unwaited
// on hung hardware thus never reads freed memory, whenever the card gets
// to it; and a buffer such a write may still read is retired from the
// ring (the next pass takes a fresh one), so none of its slots is filled
// again under it.
//
// Contract:
// - qor_groomer_data_ensure(g): a groomer without a buffer gets a fresh
//   one (16 MiB + 4 KiB from the virtual-memory heap, its 4 KiB-aligned
//   start in g->data): 0 or -ENOMEM. A groomer with one keeps it.
// - qor_groomer_data_hold(g): the current buffer with a reference taken
//   (null without one). qor_groomer_data_put(buf) lets a reference go
//   from any thread; the last one frees the buffer.
// - qor_groomer_data_retire(g): the groomer lets its own reference go and
//   forgets the buffer (g->data null); writes still mapping it keep it.
// - qor_groomer_data_refs(buf): references held, for checks.
#pragma once

struct qor_groomer;
struct qor_groomer_data;

int qor_groomer_data_ensure(struct qor_groomer *g);
struct qor_groomer_data *qor_groomer_data_hold(struct qor_groomer *g);
void qor_groomer_data_put(struct qor_groomer_data *buf);
void qor_groomer_data_retire(struct qor_groomer *g);
int qor_groomer_data_refs(const struct qor_groomer_data *buf);
