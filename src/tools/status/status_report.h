// Report of the collected tree: the summary and module lines of the text
// form. The full text, XML and JSON layouts are built on the same tree.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tools/status/status_tree.h"

namespace rux_status {

// format: 0 text, 1 XML, 2 JSON (the last two print the text form for now).
void print_report(FILE *out, const system_record *tree, int format, uint32_t detail, const char *device,
                  bool driver_loaded, bool err_warn);

}  // namespace rux_status
