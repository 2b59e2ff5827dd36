// The information nodes of an attached storage device's data log: the
// driver-wide directory "qor", and under it one directory per device with
// "discard", "lrbtree" (the range trees' nodes), the log's directory (its
// LEB counts and statistics, the LEB tables, the groomer's and the
// scanner's directories), "data_device", "request_stats" and
// "interval_request_stats".
//
// Contract:
// - qor_log_info_module_init / _exit create and remove "qor" under the
//   information root (nothing without a root; exit removes what is left).
// - qor_log_info_setup(src, out) publishes a device: 0, or an error with
//   nothing left behind (-ENOENT without "qor"). A "discard" directory
//   that cannot be made is skipped; a failed "lrbtree" removes the device
//   directory and answers the error. The source's pointers (log, gc, tree,
//   counters) must stay valid until qor_log_info_teardown(&nodes), which
//   removes everything in the reverse order and clears the pointer
//   (nothing when null). Teardown comes before the agents stop.
// - qor_log_info_device_dir(nodes): the device's directory, where the
//   device's other parts add theirs (null for null nodes).
// - "request_stats" prints the eight request columns the source's
//   callback answers (read under the device's lock by the callback);
//   "interval_request_stats" prints their differences from its previous
//   read and keeps the current ones as the new base.
// - Texts read their values without locks (a snapshot), except
//   "ptrim_stats": each reading takes its own snapshot of the bitmap write
//   list under "qor_leb" (the list in its order, at most the log's LEB
//   count of entries) and prints from it, so a list that changes meanwhile
//   never tears a row. It exists only on logs with persistent trim.
#pragma once

#include <cstdint>

struct kqor_info_node;
struct qor_gc;
struct qor_log;
struct qor_mdtree;
struct qor_vbm;
struct qor_log_info_nodes;

struct qor_log_info_source {
  const char *device_name;  // the directory's name
  const char *data_device;  // the pipeline's device
  struct qor_log *log;
  struct qor_gc *gc;        // null: no groomer or scanner directories
  struct qor_mdtree *md;    // null: phys_usage "Unknown", no tree nodes
  struct qor_vbm *vbm;      // the bitmaps on media; null or not enabled: no "ptrim_stats"
  const uint64_t *discard_count;
  const uint64_t *discard_sectors;
  const uint32_t *enable_discard;
  void *ctx;
  // Read requests, reads in progress, bytes read, 0, write requests,
  // writes in progress, bytes written, 0.
  void (*request_counters)(void *ctx, uint64_t out[8]);
};

int qor_log_info_module_init(void);
void qor_log_info_module_exit(void);
int qor_log_info_setup(const struct qor_log_info_source *src, struct qor_log_info_nodes **out);
void qor_log_info_teardown(struct qor_log_info_nodes **nodes);
struct kqor_info_node *qor_log_info_device_dir(const struct qor_log_info_nodes *nodes);
