// The maintenance tools' run over several devices (see operation_progress.h).
#include "lib/rux/handles/device_ops/operation_progress.h"

#include <unistd.h>


#include "lib/qor/qor_tool.h"
#include "lib/rux/handles/rux_sdk.h"

namespace rux {

// Carries a multi-device tool from its argument checks to teardown. After the library start, the
// display loop polls the rows until none is running, then results are taken and handles destroyed.
// The row's error record links these steps: it holds a set-up failure or the operation's result
// until teardown reuses it, so results must be reported before rows are destroyed.
int operation_tool_start(int argc, int first, const char *program, void (*usage)(FILE *, const char *)) {
  if (first >= argc) {
    usage(stderr, program);
    return 2;
  }
  if (size_t(argc - first) > kOperationMaxDevices) {
    fprintf(stderr, "Error: At most %zu devices may be given.\n", kOperationMaxDevices);
    usage(stderr, program);
    return 2;
  }
  return rux_tool_sdk_start(program, 0);
}

void operation_progress_show(const char *label, operation_row *const *rows, size_t count, int skipped_value,
                             volatile sig_atomic_t *interrupted, const char *please_wait) {
  std::vector<const char *> paths;
  // These pointers borrow the rows' strings, so the paths must stay unchanged until the loop
  // returns.
  for (size_t i = 0; i < count; ++i) paths.push_back(rows[i]->path.c_str());
  paths.push_back(nullptr);
  std::vector<uint16_t> percents(count, 0);
  for (;;) {
    bool finished = true;
    for (size_t i = 0; i < count; ++i) {
      if (interrupted && *interrupted) {
        if (please_wait) fputs(please_wait, stdout);
        *interrupted = 0;
      }
      if (rows[i]->skipped) {
        // A negative value leaves the entry as it was, which is the initial 0 since nothing else
        // writes a skipped row's percentage.
        if (skipped_value >= 0) percents[i] = (uint16_t)skipped_value;
      } else if (rux_operation_running(rows[i]->operation, nullptr)) {
        percents[i] = rux_operation_percent(rows[i]->operation, nullptr);
        finished = false;
      } else {
        percents[i] = 100;
      }
    }
    if (count == 1)
      qor_progress_percent(label, percents[0]);
    else
      qor_progress_spinner(label, paths.data(), percents.data());
    // Tested after drawing, so the last pass still shows the finished rows at 100.
    if (finished) {
      fputc('\n', stdout);
      fflush(stdout);
      return;
    }
    usleep(200000);
  }
}

int operation_take_result(operation_row &row) {
  // A skipped row has no result to fetch; its record keeps the set-up error, which is then
  // classified like any other.
  if (!row.skipped) rux_operation_result(row.operation, &row.err);
  const qor_error_t &e = row.err;
  if (e.domain == 0 && e.code == QOR_ERR_ALREADY_IN_STATE) return 1;
  return e.code == 0 && e.domain == 0 ? 0 : -1;
}

void operation_row_destroy(operation_row &row, const char *what) {
  // The operation goes before its device, and a refusal is only a warning, so the device is still
  // attempted.
  if (row.operation && rux_destroy(&row.operation, &row.err) != 0)
    fprintf(stderr, "Warning: failed to destroy %s handle for device '%s'. %s\n", what, row.path.c_str(),
            row.err.message);
  if (row.device && rux_destroy(&row.device, &row.err) != 0)
    fprintf(stderr, "Warning: failed to destroy hvl handle for device '%s'. %s\n", row.path.c_str(),
            row.err.message);
}

}  // namespace rux
