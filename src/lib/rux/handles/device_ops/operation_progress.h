// The progress display of a maintenance tool that runs one operation per
// device at once: every 200 ms each device's percentage is taken (a running
// operation's rux_operation_percent; an operation that no longer runs 100;
// a skipped device `skipped_value`, or the value it had when that is
// negative), then drawn: with one device the bar of qor_progress_percent,
// with more the one-line display of qor_progress_spinner. The loop ends
// after the first pass in which nothing ran, with a newline. When
// `interrupted` is set, `please_wait` is printed and the flag cleared. For
// the tool's main thread.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/rux/handles/rux_api.h"

namespace rux {

struct operation_progress_rows {
  const char *const *paths = nullptr;  // null-terminated, one per device
  const rux_handle_t *operations = nullptr;
  const bool *skipped = nullptr;
  uint16_t *percents = nullptr;
  size_t count = 0;
};

void operation_progress_show(const char *label, const operation_progress_rows &rows, int skipped_value,
                             volatile sig_atomic_t *interrupted = nullptr, const char *please_wait = nullptr);

}  // namespace rux
