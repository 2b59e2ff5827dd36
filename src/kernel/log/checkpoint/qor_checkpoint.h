// The metadata checkpoint of a data log: writing it at a clean detach and
// loading it at the next attach (the fast road), and telling a freshly
// formatted log apart.
//
// Contract:
// - qor_log_write_checkpoint writes the start record, moves the append
//   point to a fresh EB (the first metadata EB), stores the per-LEB
//   statistics into their blocks, saves the tree roots, writes the version
//   record and every cached metadata block, and only when every block
//   write has completed without error the end record; then it closes the
//   append point at the first metadata EB. 0, or the first error: -EINVAL
//   without writing anything when a tree is in error; any later failure
//   leaves no end record, so the next load answers -ENOENT and the attach
//   rescans. `name` names the device in messages.
// - qor_log_write_metadata_blocks writes every cached block and waits for
//   all of them: 0, or the first error (queueing or completion).
// - qor_log_load_checkpoint: -ENOENT when the log does not end with a
//   checkpoint end record (nothing is touched). Otherwise the checkpoint's
//   EBs are checked (qor_log_check_metadata_sequence), their metadata
//   blocks read into the log's block cache (a later record for an address
//   overwrites an earlier one), the version checked, the tree roots loaded,
//   the statistics loaded, and the validity bitmap built over the loaded
//   blocks, each LEB's valid-unit count checked against its bits. 0 when
//   loaded. Any failure leaves nothing behind: the bitmap destroyed, the
//   trees without roots (ready for qor_mdtree_attach_roots), every block
//   freed; a negative error other than -ENOENT, and the caller may rescan.
// - qor_log_check_metadata_sequence: the start EB lies in the pipeline,
//   carries `sequence`, and every EB after it in log order up to `end_eb`
//   carries the previous one's sequence + 64. 0, -EINVAL, -EAGAIN.
// - qor_log_is_fresh_format: true when the log's last entry is the format
//   stamp or the log holds no entry at all; false otherwise (a read error
//   too). Asked after the attach has relinked the log order from the
//   openers: a log without order holds no entry.
// - Both walks of the log (load and fresh-format test) start from the log
//   order the attach relinked; the load expects the pipeline's client in
//   ATTACHING (or SCANNING_METADATA) and the log in LINKING_EBS (or
//   SCANNING), and leaves them in SCANNING_METADATA and SCANNING once the
//   checkpoint's EBs passed their check.
// - The log's pages are read through the channel's read_eb slot; the
//   append point moves through its advance, close and append-EB slots.
//   A channel without them answers -ENODEV.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_mdtree;
struct qor_log_page_source;

int qor_log_write_checkpoint(struct qor_log *log, struct qor_mdtree *md, const char *name);
int qor_log_write_metadata_blocks(struct qor_log *log);
int qor_log_load_checkpoint(struct qor_log *log, struct qor_mdtree *md, const char *name);
int qor_log_check_metadata_sequence(struct qor_log *log, uint16_t start_eb, uint64_t sequence, uint16_t end_eb);
bool qor_log_is_fresh_format(struct qor_log *log);
