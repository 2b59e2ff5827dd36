// The control protocol's code table, its filters and the dispatcher.
#include "kernel/core/norwyn_ioctl.h"

#include <cerrno>
#include <cstring>

#include "abi/control/codes.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

// The lock and minimal columns of the code list, and its handler "none".
constexpr norwyn_lock_rule N = NORWYN_LOCKED_REFUSED;
constexpr norwyn_lock_rule L = NORWYN_LOCKED_ALLOWED;
constexpr norwyn_lock_rule O = NORWYN_LOCKED_OWNER;
constexpr uint8_t M = 1;
constexpr uint8_t _ = 0;
constexpr norwyn_ioctl_handler norwyn_ioctl_none = nullptr;  // the code has a fixed answer

constexpr norwyn_ioctl_code code_table[] = {
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  {NORWYN_IOCTL_##name, "NORWYN_IOCTL_" #name, lock, minimal, norwyn_ioctl_##handler, answer},
#include "abi/control/codes.def"
};

constexpr uint32_t code_count = sizeof code_table / sizeof code_table[0];
static_assert(code_count == NORWYN_IOCTL_CODE_COUNT, "every code once");

// One handler per exact code: no two codes share a type and number, and a
// code with a handler has no fixed answer.
constexpr bool codes_distinct() {
  for (uint32_t i = 0; i < code_count; ++i) {
    for (uint32_t j = i + 1; j < code_count; ++j) {
      if ((code_table[i].code & 0xFFFFu) == (code_table[j].code & 0xFFFFu)) return false;
    }
  }
  return true;
}
static_assert(codes_distinct(), "each type and number names one code");

constexpr bool same_text(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) \
  static_assert((answer) == 0 || same_text(#handler, "none"), #name ": a handler or a fixed answer");
#include "abi/control/codes.def"

const norwyn_ioctl_code *find_code(uint32_t code) {
  for (const norwyn_ioctl_code &c : code_table) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// The register codes pass in lock mode only for the lock owner: the record
// must be readable and name the owner, and a caller that came over a
// connection must itself be the owner.
bool owner_passes(brellan_pipeline *pl, void *arg) {
  norwyn_ioctl_reg_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return false;
  uint32_t owner = __atomic_load_n(&pl->lock_owner, __ATOMIC_ACQUIRE);
  return rec.owner == owner && norwyn_ioctl_caller_pid(rec.owner) == owner;
}

}  // namespace

const norwyn_ioctl_code *norwyn_ioctl_table(uint32_t *count) {
  if (count != nullptr) *count = code_count;
  return code_table;
}

uint32_t norwyn_ioctl_caller_pid(uint32_t record_word) {
  uint32_t pid = kqor_current_pid();
  return pid != 0 ? pid : record_word;
}

int norwyn_control_ioctl(norwyn_nand_device *dev, uint32_t code, void *arg) {
  if (dev == nullptr) {
    kqor_info("control_ioctl() nand_dev is NULL\n");
    return -EINVAL;
  }
  brellan_pipeline *pl = dev->channels[0] != nullptr ? dev->channels[0] : &dev->pipeline;
  const norwyn_ioctl_code *c = find_code(code);

  if (__atomic_load_n(&pl->lock_count, __ATOMIC_ACQUIRE) != 0) {
    bool pass = c != nullptr && (c->lock_mode == NORWYN_LOCKED_ALLOWED ||
                                 (c->lock_mode == NORWYN_LOCKED_OWNER && owner_passes(pl, arg)));
    if (!pass) {
      kqor_info("%s: IOCTL 0x%x unsupported in lock mode\n", norwyn_nand_get_bus_name(dev), code);
      return -EINVAL;
    }
  }
  if ((dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) != 0 && (c == nullptr || !c->minimal_mode)) {
    kqor_info("%s: IOCTL 0x%x unsupported in minimal mode\n", norwyn_nand_get_bus_name(dev), code);
    return -EINVAL;
  }
  if (c != nullptr && c->handler != nullptr) return c->handler(arg, dev, pl);
  if (c != nullptr && c->fixed_answer != 0) return c->fixed_answer;
  kqor_err("%s: Unhandled ioctl: 0x%x\n", norwyn_nand_get_bus_name(dev), code);
  return -ENOTTY;
}
