// The scanner's information nodes: the directory "scanner" of a log's
// information directory with "stats" (bits examined, bit errors and
// uncorrectable reads over all passes, then per die its bits and errors),
// "data" (the scanner's counters in one line, led by the format number 3)
// and "active-eb" (read-only: the EB being scanned, 65535 when none).
//
// Contract:
// - qor_scanner_info_setup(log_dir, gc, out) makes the directory under
//   `log_dir`; 0, -EINVAL without a directory or gc, or the tree's error
//   with nothing left behind. qor_scanner_info_teardown removes it and
//   clears *info; nothing when it is null. The nodes read the scanner the
//   gc holds at each read (none: zeros and 65535); they go before the
//   scanner is stopped and before the gc.
#pragma once

struct kqor_info_node;
struct qor_gc;
struct qor_scanner_info;

int qor_scanner_info_setup(struct kqor_info_node *log_dir, struct qor_gc *gc, struct qor_scanner_info **out);
void qor_scanner_info_teardown(struct qor_scanner_info **info);
