// The control protocol's dispatcher.
//
// norwyn_control_ioctl(dev, code, argument) filters a request by the
// device's lock mode (the channel-0 pipeline's device-lock count is
// nonzero: only codes marked for lock mode pass; the register codes only
// for the lock owner) and then by minimal mode (flags bit 0: only codes
// marked for minimal mode pass), each refusal logged at information level
// and answered -EINVAL, and then runs the one handler of the exact 32-bit
// code. Codes without a handler answer their fixed value, or log
// "Unhandled ioctl" and answer -ENOTTY. `argument` is the caller's address
// of the record; handlers copy with kqor_copy_from_user/kqor_copy_to_user
// and answer -EFAULT when a copy does not complete. Records copied out
// are cleared before they are filled.
#pragma once

#include <cstdint>

#include "kernel/core/qor_nand_dev.h"

int norwyn_control_ioctl(norwyn_nand_device *dev, uint32_t code, void *argument);

enum norwyn_lock_rule : uint8_t {
  NORWYN_LOCKED_REFUSED = 0,
  NORWYN_LOCKED_ALLOWED = 1,
  NORWYN_LOCKED_OWNER = 2,  // only when the record's owner word is the lock owner
};

typedef int (*norwyn_ioctl_handler)(void *argument, norwyn_nand_device *dev,
                                    brellan_pipeline *pl);

struct norwyn_ioctl_code {
  uint32_t code;
  const char *name;
  norwyn_lock_rule lock_mode;
  uint8_t minimal_mode;         // 1: passes in minimal mode
  norwyn_ioctl_handler handler;  // NULL: fixed answer
  int fixed_answer;             // without a handler; 0 means "Unhandled ioctl"
};

// The whole code table, one entry per line of abi/control/codes.def in its
// order (NORWYN_IOCTL_CODE_COUNT entries).
const norwyn_ioctl_code *norwyn_ioctl_table(uint32_t *count);
