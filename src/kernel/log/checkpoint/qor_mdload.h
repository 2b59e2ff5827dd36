// The metadata load scan: the walk of a checkpoint's EBs that reads every
// metadata block record into the log's block cache, run on the log scan
// core with its own callback table.
//
// Contract:
// - qor_mdload_ops refuses what may not lie inside a checkpoint: data
//   packets, VSU and parameter-store packets, trim notes, validity-bitmap
//   records and discard records (-EINVAL, the attach then rescans); a
//   checkpoint start met on the way is only reported. The version record
//   must carry the metadata version the loader knows; block records count
//   only behind it. A later record for a metadata address overwrites the
//   earlier image.
// - qor_metadata_load_scan walks from the opener area of `first_eb` to the
//   end of the log entry by entry (never through the footers: the
//   checkpoint's records are not in the index) and answers 0 when a version
//   record was seen and every block loaded, else a negative error. The
//   scan stops (-EINTR) when the log leaves SCANNING or the pipeline's
//   client turns to ABORT_ATTACH.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_log_file;
struct qor_log_scan_ops;

extern const struct qor_log_scan_ops qor_mdload_ops;

int qor_metadata_load_scan(struct qor_log *log, struct qor_log_file *reader, uint16_t first_eb, const char *name);
