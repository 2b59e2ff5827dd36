// Exit statuses of library error codes (see exit_status.h).
#include "tools/update/exit_status.h"

namespace rux_update {

int exit_status_for(qor_error_code_t code) {
  if ((code >> 32) != 0 || (code & 0xFFFFFFFFu) > kExitTableLast) return 1;
  switch (uint32_t(code)) {
#define EXIT_STATUS(c, s) \
  case c:                 \
    return s;
#include "tools/update/exit_status.def"
#undef EXIT_STATUS
    default:
      return 1;
  }
}

}  // namespace rux_update
