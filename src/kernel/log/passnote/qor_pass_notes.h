// Pass-over notes of a data log: written by the attach for the pages its
// rescan passed over, kept valid while the EB they name lives, and carried
// by the groomer out of an EB it reclaims (the record: log/entry/qor_pass_note.h).
//
// Contract:
// - qor_log_write_pass_notes(log, prepare, submit, ctx): for every LEB of
//   the log order whose record holds a page passed over in its current
//   incarnation (qor_leb_record `passed`): a note already found in the
//   log gets its unit marked valid; otherwise a note is appended (one unit
//   of the log's sector size, waited for, marked valid) and its position
//   recorded. Run by the attach after the rescan and before anything else
//   is written, so no data ever follows a passed-over page without a note
//   on the media before it. 0 or the first error.
// - qor_log_carry_pass_note(log, unit, prepare, submit, ctx): `unit` is
//   one unit read from the log (header and sector). 1 when it is no
//   pass-over note or the EB it names no longer holds its sequence (the
//   caller drops it); 0 when a copy was appended and marked valid (the
//   caller drops the old one; the LEB record points at the copy); a
//   negative error when the copy failed (the caller keeps the old one).
// - Appends use the hooks of qor_enum_ranges.h (the groomer's and the
//   device's append hooks have that form).
#pragma once

#include <cstdint>

#include "kernel/log/enumrange/qor_enum_ranges.h"

struct qor_log;

int qor_log_write_pass_notes(struct qor_log *log, qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit,
                             void *ctx);
int qor_log_carry_pass_note(struct qor_log *log, const void *unit, qor_enum_ranges_prepare_fn prepare,
                            qor_enum_ranges_submit_fn submit, void *ctx);
