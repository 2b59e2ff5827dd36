// Report of the collected tree in the chosen form: the text form (summary
// and driver lines, then the text report), the XML or the JSON document.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tools/status/status_tree.h"

namespace rux_status {

// format: 0 text, 1 XML, 2 JSON.
void print_report(FILE *out, const system_record *tree, int format, uint32_t detail, const char *device,
                  bool driver_loaded, bool err_warn);

}  // namespace rux_status
