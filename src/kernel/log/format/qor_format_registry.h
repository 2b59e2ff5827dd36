// Module-wide registry of running low-level formats.
//
// A list of formatters under the spin lock "formatters_lock" and a counter
// that numbers every started format (the first one after module start gets
// 101). Module start creates the registry; module stop cancels whatever
// still runs and destroys the lock. The format itself registers through
// qor_formatters_add/remove.
#pragma once

#include <cstdint>

struct qor_formatter_link {
  struct qor_formatter_link *next;
  struct qor_formatter_link *prev;
  volatile uint8_t *cancel; // set to 1 by a cancel of all formats
};

int qor_formatters_init(void);
// Cancels every registered format and destroys the registry; 0.
int qor_formatters_cleanup(void);
// Links a formatter and answers its registry number.
uint32_t qor_formatters_add(struct qor_formatter_link *link);
void qor_formatters_remove(struct qor_formatter_link *link);
uint32_t qor_formatters_running(void);
