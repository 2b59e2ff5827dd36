// The groomer's information nodes: the "groomer" directory of a log's
// information directory with the groomer's texts ("internals", "stats",
// "state", "effectiveness") and its value nodes (qor_gc_info_nodes.def),
// read and written through the information tree.
//
// Contract:
// - qor_gc_info_create(log_dir, gc, out) makes "groomer" under `log_dir`
//   with every node; 0, or the tree's error with nothing left behind.
//   qor_gc_info_remove removes the directory and frees what the nodes
//   point at; nothing when *info is null. The gc must outlive the nodes.
// - Writes check their value as the set handlers say (every write
//   answers 0; a refused value is logged and not stored): a water-mark
//   delta below the units per EB is refused (the reserve is recomputed
//   after a stored one); "groom-harder-threshold" is stored as at most
//   98; "max-vbm-ranges" takes 1..100; "groom-buffer-size" the groomer's
//   range; the oldest-LEB count is ignored on cache-format logs; the
//   oldest-LEB interval is stored in any case, with a warning up to
//   100 ms. Values of the groomer (buffer size, run limit) read 0 and
//   ignore writes while no groomer exists.
#pragma once

#include <cstdint>

struct kqor_info_node;
struct qor_gc;
struct qor_gc_info;

int qor_gc_info_create(struct kqor_info_node *log_dir, struct qor_gc *gc, struct qor_gc_info **out);
void qor_gc_info_remove(struct qor_gc_info **info);
