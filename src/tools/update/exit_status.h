// The tools' exit statuses for library error codes: codes 0 to 47 of
// domain 0 through the table of exit_status.def, every other code and
// every other domain 1.
#pragma once

#include "lib/qor/qor_error.h"

namespace rux_update {

constexpr uint32_t kExitTableLast = 47;
int exit_status_for(qor_error_code_t code);

}  // namespace rux_update
