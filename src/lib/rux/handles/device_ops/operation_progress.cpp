// The maintenance tools' progress display (see operation_progress.h).
#include "lib/rux/handles/device_ops/operation_progress.h"

#include <stdio.h>
#include <unistd.h>

#include "lib/qor/qor_tool.h"

namespace rux {

void operation_progress_show(const char *label, const operation_progress_rows &rows, int skipped_value,
                             volatile sig_atomic_t *interrupted, const char *please_wait) {
  for (;;) {
    bool finished = true;
    for (size_t i = 0; i < rows.count; ++i) {
      if (interrupted && *interrupted) {
        if (please_wait) fputs(please_wait, stdout);
        *interrupted = 0;
      }
      if (rows.skipped[i]) {
        if (skipped_value >= 0) rows.percents[i] = (uint16_t)skipped_value;
      } else if (rux_operation_running(rows.operations[i], nullptr)) {
        rows.percents[i] = rux_operation_percent(rows.operations[i], nullptr);
        finished = false;
      } else {
        rows.percents[i] = 100;
      }
    }
    if (rows.count == 1)
      qor_progress_percent(label, rows.percents[0]);
    else
      qor_progress_spinner(label, rows.paths, rows.percents);
    if (finished) {
      fputc('\n', stdout);
      fflush(stdout);
      return;
    }
    usleep(200000);
  }
}

}  // namespace rux
