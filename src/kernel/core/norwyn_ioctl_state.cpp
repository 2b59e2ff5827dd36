// Device lock, beacon and pipeline state codes, and the answers of storage
// device codes while the pipeline has no storage device.
#include <cstring>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

bool client_attached(brellan_pipeline *pl) {
  return pl->client_kind == QOR_CLIENT_KIND_DEVICE &&
         qor_state_value(&pl->client_state) == QOR_CLIENT_ATTACHED;
}

}  // namespace

// The device lock. The owner is the caller as the transport identifies it
// (the record's word only for callers inside the module host), and only
// that owner may release it; force release stays the administrator's way
// out and is logged.
constexpr uint32_t kInterruptTimerRegister = 0x94;
constexpr uint32_t kLockInterruptTimer = 1000000;

NORWYN_HANDLER(norwyn_ioctl_lock) {
  norwyn_ioctl_lock_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  int rc = 0;
  switch (rec.operation) {
    case NORWYN_LOCK_TAKE: {
      int32_t now = kqor_atomic_add(int32_t(1), &pl->lock_count);
      if (now > 1) {
        kqor_atomic_sub(int32_t(1), &pl->lock_count);
        rc = -EBUSY;
      } else {
        __atomic_store_n(&pl->lock_owner, norwyn_ioctl_caller_pid(rec.owner), __ATOMIC_RELEASE);
        // The tool owns the card now: the master slows every pipeline's
        // interrupt timer so completions stop competing with it.
        if ((pl->master == nullptr || pl->master == pl) && dev->card != nullptr &&
            dev->card->write_all_pipelines != nullptr) {
          pl->interrupt_timer = kLockInterruptTimer;
          dev->card->write_all_pipelines(dev, kInterruptTimerRegister, kLockInterruptTimer);
        }
        if (dev->card != nullptr && dev->card->lock_taken != nullptr) dev->card->lock_taken(dev);
      }
      break;
    }
    case NORWYN_LOCK_QUERY:
      rc = kqor_atomic_read(&pl->lock_count) != 0 ? -EBUSY : 0;
      break;
    case NORWYN_LOCK_RELEASE: {
      if (kqor_atomic_read(&pl->lock_count) != 0 &&
          norwyn_ioctl_caller_pid(pl->lock_owner) != pl->lock_owner) {
        rc = -EPERM;
        break;
      }
      int32_t now = kqor_atomic_sub(int32_t(1), &pl->lock_count);
      if (now == 0) {
        __atomic_store_n(&pl->lock_owner, NORWYN_LOCK_NO_OWNER, __ATOMIC_RELEASE);
        if (dev->card != nullptr && dev->card->lock_released != nullptr) dev->card->lock_released(dev);
      } else {
        if (now < 0) kqor_atomic_add(int32_t(1), &pl->lock_count);
        rc = -EINVAL;
      }
      break;
    }
    case NORWYN_LOCK_FORCE_RELEASE:
      if (kqor_atomic_read(&pl->lock_count) != 0)
        kqor_info("%s: device lock of process %u force-released\n",
                  norwyn_nand_get_bus_name(dev), pl->lock_owner);
      kqor_atomic_set(&pl->lock_count, 0);
      __atomic_store_n(&pl->lock_owner, NORWYN_LOCK_NO_OWNER, __ATOMIC_RELEASE);
      break;
    default:
      return -EINVAL;
  }
  rec.owner = __atomic_load_n(&pl->lock_owner, __ATOMIC_ACQUIRE);
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_beacon) {
  norwyn_ioctl_beacon_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (dev->card == nullptr || dev->card->board_beacon == nullptr) return -ENOTTY;
  int rc = dev->card->board_beacon(dev, &rec.request);
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_get_state) {
  norwyn_ioctl_state_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (rec.channel >= dev->channel_count) return -EINVAL;
  brellan_pipeline *ch = dev->channels[rec.channel];
  if (qor_state_value(&ch->channel_state) == NORWYN_CHANNEL_BAD)
    rec.client_state = QOR_CLIENT_FAILED;
  else
    rec.client_state = uint32_t(qor_state_value(&ch->client_state));
  // All ones when the client reports no progress.
  const int progress = dev->card && dev->card->client_progress ? dev->card->client_progress(ch) : -1;
  rec.progress = progress < 0 ? 0xFFFFFFFFu : uint32_t(progress);
  rec.client_magic[0] = ch->client_magic[0];
  rec.client_magic[1] = ch->client_magic[1];
  // While a client runs the word is its number; once none runs it is the
  // result of the last one (a system error number, 0 success), which is how
  // a format's caller learns how its format ended.
  if (ch->client_kind != 0)
    rec.client_number = ch->client_number;
  else
    rec.client_number = uint32_t(ch->client_result < 0 ? -ch->client_result : ch->client_result);
  rec.client_kind = ch->client_kind;
  uint32_t reasons = ((dev->flags >> 1) & 0x7Fu) | (dev->flags & 0x3F00u);
  const bool nomem = dev->last_attach_result == -ENOMEM;
  if (nomem) reasons |= 0x80u;
  rec.minimal_reasons = reasons;
  rec.minimal = ((dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) != 0 || nomem) ? 1 : 0;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_needs_store) {
  if (pl->client_device == nullptr) return -ENODEV;
  return -EOPNOTSUPP;
}

NORWYN_HANDLER(norwyn_ioctl_set_write_mode) {
  if (pl->client_device == nullptr) {
    kqor_info("%s: Cannot set reduced-write mode: device not attached.\n",
              norwyn_nand_get_bus_name(dev));
    return -EINVAL;
  }
  return -EOPNOTSUPP;
}

NORWYN_HANDLER(norwyn_ioctl_needs_device) {
  if (pl->client_device == nullptr) return -EINVAL;
  return -EOPNOTSUPP;
}

NORWYN_HANDLER(norwyn_ioctl_get_groomer_stats) {
  if (!client_attached(pl)) {
    norwyn_ioctl_groomer_stats_t rec;
    memset(&rec, 0, sizeof rec);
    int crc = norwyn_copy_out(arg, &rec, sizeof rec);
    return crc != 0 ? crc : -1;
  }
  return -EOPNOTSUPP;
}

NORWYN_HANDLER(norwyn_ioctl_not_yet) { return -EOPNOTSUPP; }
