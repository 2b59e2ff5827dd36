// The run of a maintenance tool that starts one operation per device at
// once: the devices' rows, the progress display over them, the results
// and the teardown. Each tool keeps only what differs: how an operation
// is set up and started, the label, and the report lines.
//
// Contract:
// - operation_row: one device named on the command line; `skipped` marks
//   a device whose set-up or start failed (its record says why); a new
//   row has a cleared record.
// - operation_rows_from_command_line: the checks every tool makes on its
//   device list (at least one, at most kOperationMaxDevices; a failure
//   prints the usage, an excess also says so, both answer 2), then the
//   library start (its exit status, see rux_tool_sdk_start), then a row per
//   path from argv[first] on. 0 when the rows are ready.
// - operation_progress_show: every 200 ms each device's percentage is
//   taken (a running operation's rux_operation_percent; an operation that
//   no longer runs 100; a skipped device `skipped_value`, or the value it
//   had when that is negative), then drawn: with one device the bar of
//   qor_progress_percent, with more the one-line display of
//   qor_progress_spinner. The loop ends after the first pass in which
//   nothing ran, with a newline. When `interrupted` is set, `please_wait`
//   is printed and the flag cleared. For the tool's main thread.
// - operation_report_results: takes each started row's result into its
//   record, in row order; a success or an "already in state" answer goes
//   to `ok(row, already)`, anything else to `fail(row)`. Standard output is
//   flushed after the last row. Answers the tools' exit status of the last
//   failing row (qor_exit_status_of), 0 when none failed.
// - operation_rows_destroy: destroys each row's operation and device
//   object; a refused destroy prints a warning naming the handle ("<what>
//   handle", "hvl handle") and the device.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib/qor/qor_error.h"
#include "lib/qor/qor_exit_status.h"
#include "lib/rux/handles/rux_api.h"

namespace rux {

constexpr size_t kOperationMaxDevices = 255;

struct operation_row {
  std::string path;
  rux_handle_t device = nullptr;
  rux_handle_t operation = nullptr;
  bool skipped = false;
  qor_error_t err;
  operation_row() { qor_error_clear(&err); }
};

// The list checks and the library start; 0, or the exit status.
int operation_tool_start(int argc, int first, const char *program, void (*usage)(FILE *, const char *));

void operation_progress_show(const char *label, operation_row *const *rows, size_t count, int skipped_value,
                             volatile sig_atomic_t *interrupted = nullptr, const char *please_wait = nullptr);

// Takes a started row's result; 0 success, 1 already in state, -1 failed.
int operation_take_result(operation_row &row);

void operation_row_destroy(operation_row &row, const char *what);

template <class Row>
int operation_rows_from_command_line(int argc, char **argv, int first, const char *program,
                                     void (*usage)(FILE *, const char *), std::vector<Row> *rows) {
  if (int code = operation_tool_start(argc, first, program, usage)) return code;
  rows->assign(size_t(argc - first), Row());
  for (size_t i = 0; i < rows->size(); ++i) (*rows)[i].path = argv[first + int(i)];
  return 0;
}

template <class Row>
void operation_progress_show(const char *label, std::vector<Row> &rows, int skipped_value,
                             volatile sig_atomic_t *interrupted = nullptr, const char *please_wait = nullptr) {
  std::vector<operation_row *> p;
  for (Row &r : rows) p.push_back(&r);
  operation_progress_show(label, p.data(), p.size(), skipped_value, interrupted, please_wait);
}

template <class Row, class Ok, class Fail>
int operation_report_results(std::vector<Row> &rows, Ok ok, Fail fail) {
  int code = 0;
  for (Row &r : rows) {
    const int outcome = operation_take_result(r);
    if (outcome >= 0) {
      ok(r, outcome == 1);
      continue;
    }
    fail(r);
    code = qor_exit_status_of(&r.err);
  }
  fflush(stdout);
  return code;
}

template <class Row>
void operation_rows_destroy(std::vector<Row> &rows, const char *what) {
  for (Row &r : rows) operation_row_destroy(r, what);
}

}  // namespace rux
