// Storage-device control codes of the low-level format: the format request
// and the capacity query, both on the channel-0 pipeline through the card
// services table.
#include <cstring>

#include "kernel/core/norwyn_ioctl_handlers.h"

// Starts the format; a refusal is answered without copying the record
// back, a started format copies it back with its registry number.
NORWYN_HANDLER(norwyn_ioctl_format) {
  norwyn_ioctl_format_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (dev->card == nullptr || dev->card->format_start == nullptr) return -EOPNOTSUPP;
  int rc = dev->card->format_start(pl, &rec);
  if (rc < 0) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

// Fills the default and largest format size; negative answers as they are.
NORWYN_HANDLER(norwyn_ioctl_get_capacity) {
  norwyn_ioctl_capacity_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (dev->card == nullptr || dev->card->format_capacity == nullptr) return -EOPNOTSUPP;
  int rc = dev->card->format_capacity(pl, &rec);
  if (rc < 0) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}
