// Creation, destruction and the attach steps of a data log, the append EB,
// and the channel slots a pipeline calls.
//
// Contract:
// - qor_log_create builds a log over a pipeline (given as its channel:
//   handle, operations, geometry) and the pipeline's EB information rows:
//   the range (lowest to highest EB the LEB map lets the log use, never EB
//   0), the layout (handed to the pipeline), the LEB records, the metadata
//   block cache, the held-read lists and a page buffer; registers the
//   channel table with the pipeline; leaves the log in SETUP. 0 or an error,
//   after which nothing is left built. The description's sector size 0
//   means the pipeline's default; every formula that divides by the sector
//   size uses the size the log really has.
// - qor_log_destroy waits for the log's block writes, resumes every held
//   read with -EIO, sets the pipeline's append point to none, unlinks the
//   log from the pipeline and frees everything; the state is SETUP (with a
//   broadcast) before the state object goes. A log never created is left
//   alone. Answers 0.
// - The attach steps move SETUP -> READING_EBS -> LINKING_EBS around the
//   relink of the LEB records read from the openers, and link the erased
//   LEBs into the free list; the order is handed to the core record.
// - qor_log_open_append_eb (channel slot 1) takes the least-worn erased EB,
//   closes the old append EB, links the new one as the tail (sequence + 64)
//   and writes its opener area into the caller's buffer. -ENOSPC with an
//   empty free list, -EIO when the old append EB cannot be closed; in both
//   cases the log order, the free list and the old append EB are as before.
// - The write-mode reason of the reserve check is QOR_LOG_WRITE_MODE_RESERVE.
// - qor_log_set_append_point moves the EBs' states with the pipeline's
//   append point; a refused state move fails the log (reason 7).
// - qor_log_hw_failure (slot 6) acts only on a BAD channel: the log fails
//   (reason 9), the owner is told, and every read held on a frozen LEB is
//   completed with -EIO.
#pragma once

#include <cstdint>

#include "kernel/log/qor_log.h"

#define QOR_LOG_WRITE_MODE_RESERVE 5 // reason: the reserve is depleted

int qor_log_create(struct qor_log *log, const char *name, const struct qor_log_channel *pipeline,
                   struct qor_eb_row *rows, const struct qor_log_info *info, void *owner);
int qor_log_destroy(struct qor_log *log);
void qor_log_set_callbacks(struct qor_log *log, const struct qor_log_owner_ops *ops);

int qor_log_attach_relink(struct qor_log *log);
int qor_log_attach_link_erased(struct qor_log *log);

int qor_log_open_append_eb(void *log, uint64_t *append_point, void *opener, uint32_t *len);
// Checks the reserve after the free list changed: asks for read-only or
// reduced-write mode below their thresholds (warns once below the warning
// threshold), tells the groomer the free units, and while the owner runs
// raises or clears the write hold-off around 5 EBs' worth of units plus
// the metadata reserve. Takes "qor_leb" itself; calls out without it.
void qor_log_update_reserve(struct qor_log *log);
int qor_log_set_append_point(struct qor_log *log, uint64_t media_pos);
void qor_log_hw_failure(void *log);
// Capacity units of every EB of the pipeline the LEB map lets a log use,
// for a log of `sector_size` (0: the pipeline's default): the same count
// of data units per EB as the log's own (qor_log_layout_data_units). 0 when
// the geometry leaves no unit.
uint64_t qor_eb_total_capacity(const struct qor_log_channel *pipeline, const struct qor_eb_row *rows,
                               uint32_t sector_size);
// Attach and detach progress in percent, -1 outside attach and detach.
int qor_log_progress(void *log);
