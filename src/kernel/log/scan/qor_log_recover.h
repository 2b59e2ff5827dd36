// Recovery of the previous log by the format: the old log is rebuilt from
// its openers in a temporary log and walked from its head to its end, and
// every EB note found is handed to the caller, so the erase counts and time
// stamps it holds survive the new format.
//
// Contract:
// - The openers are read with four log-description slots through the
//   caller's opener source; the first slot's format number is reported
//   (0 when none) before anything else can fail. A pipeline flag of
//   unsupported or interrupted formats is raised and printed, not refused.
// - Only a first slot of fast-rescan level 1 or 2 is walked; otherwise, and
//   when the tolerant relink finds no order, the answer is -ENOENT.
// - The walk reads pages through the caller's page source with the log
//   reader; the end of the log ends it with 0, a read error or a callback's
//   non-zero answer ends it with that value.
// - Everything built (the temporary log on the pipeline, its records, the
//   reader) is released on every path; the pipeline has no log afterwards.
#pragma once

#include <cstdint>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/object/qor_log_channel.h"

struct qor_log_recover_media {
  const struct qor_log_channel *pipeline;
  struct qor_eb_row *rows;                    // the pipeline's EB information rows
  const struct qor_eb_opener_source *openers; // reads with the recovery read option
  const struct qor_log_page_source *pages;    // the same
};

// Called for every EB note in log order: the EB the note is about, the
// note, and the media position of the entry.
typedef int (*qor_log_eb_note_fn)(void *ctx, uint16_t eb, const struct qor_eb_note *note, uint64_t position);

int qor_log_recover_for_format(const struct qor_log_recover_media *media, qor_log_eb_note_fn on_eb_note, void *ctx,
                               uint32_t *format_number);
