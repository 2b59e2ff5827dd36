// Printers of a module's active information, warning and error messages.
//
// The base printer writes each condition's fixed message, wrapped as the
// text report lays it out (first line indented by a tab and four blanks,
// continuation lines by a tab and eight, every line ending in a blank).
// The report's printer adds, under the two temperature and two supply
// voltage errors, one line of the module's measured, alarm and allowed
// values in the current number format; a value whose attribute is not
// available reads "Unavailable". The dispatchers call the printer for each
// set bit with a message, in rising bit order; other bits print nothing.
#pragma once

#include <cstdint>

#include "tools/status/status_text_out.h"

namespace rux_status {

enum class condition { INFO, WARNING, ERROR };

class err_warn_printer_base {
 public:
  virtual ~err_warn_printer_base() = default;
  // "None" in place of a list.
  virtual void none(text_out &out, condition kind);
  // The message of one bit; bits without a message print nothing.
  virtual void message(text_out &out, condition kind, unsigned bit, rux_handle_t module);
};

class err_warn_printer : public err_warn_printer_base {
 public:
  void message(text_out &out, condition kind, unsigned bit, rux_handle_t module) override;
};

void print_active_info(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module);
void print_active_warnings(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module);
void print_active_errors(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module);

}  // namespace rux_status
