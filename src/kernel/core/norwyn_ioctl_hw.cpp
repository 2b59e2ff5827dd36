// Register, PCI configuration, PCIe link, channel lock and hardware
// control codes of the control protocol.
//
// Offsets that come from a tool are checked before anything is touched: a
// register access must lie wholly inside the card's register mapping (the
// register BAR) and be naturally aligned, a configuration access inside
// the function's configuration space; otherwise the request answers
// -EINVAL. A channel unlock without a matching lock, and a channel reinit
// while a storage device or a format owns the channel, are refused; a
// reinit answers the restart's own result. On a card whose controller
// registers are read through the indirect window, a register read inside
// the device's controller window is the driver's own windowed read under
// its lock, so a tool never drives the window itself. Card registers, the PCI
// Express capability and channel dumps are reached through the card's
// services; a card without one answers as a card without that feature.
#include <cerrno>
#include <cstring>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "abi/control/control.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_pci.h"
#include "abi/pci/ids.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_uaccess.h"

#define HW_HANDLER NORWYN_HANDLER

namespace {

int copy_in(void *to, const void *from, size_t n) { return norwyn_copy_in(to, from, n); }
int copy_out(void *to, const void *from, size_t n) { return norwyn_copy_out(to, from, n); }

constexpr uint32_t kTimer0 = 0x94, kTimer1 = 0x98, kTimerA = 0xA0, kTimerB = 0x90;
constexpr uint32_t kTemperature = 0x510, kTimingCtl = 0x1044, kTiming = 0x1048,
                   kBankTiming = 0x104C;

// The card's register services, or NULL when it lacks either of them or
// the pipeline has no register mapping.
const qor_card_ops *registers(norwyn_nand_device *dev, brellan_pipeline *pl) {
  const qor_card_ops *ops = dev->card;
  if (ops == nullptr || ops->read_register == nullptr || ops->write_register == nullptr)
    return nullptr;
  return pl->csr.ctrl != nullptr ? ops : nullptr;
}

unsigned pci_width(uint32_t code) { return code == 0 ? 1 : code == 1 ? 2 : code == 2 ? 4 : 0; }

int pci_config(void *arg, norwyn_nand_device *dev, bool write) {
  norwyn_ioctl_reg_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  if (rec.status != 1) return -EINVAL;
  unsigned width = pci_width(rec.width);
  int rc = -EINVAL;
  if (width != 0 && dev->pci_dev != nullptr) {
    if (write) {
      rc = kqor_pci_config_write(dev->pci_dev, rec.offset, width, uint32_t(rec.value));
    } else {
      uint32_t v = 0;
      rc = kqor_pci_config_read(dev->pci_dev, rec.offset, width, &v);
      if (rc == 0) rec.value = v;
    }
  }
  rec.status = rc == 0 ? 1 : 0;
  int crc = copy_out(arg, &rec, sizeof rec);
  return crc ? crc : rc;
}

// On a card whose controller registers cannot be read directly, a read of
// the device's controller window is made through the card's register
// service, which performs the windowed read under the driver's own lock: a
// tool never drives the window select itself, so it cannot race the
// driver's windowed reads (nor the driver its own).
bool indirect_register(norwyn_nand_device *dev, uint32_t offset) {
  if (!dev->csr.indirect || dev->csr.ctrl == nullptr || registers(dev, &dev->pipeline) == nullptr) return false;
  uint32_t ctrl = uint32_t(dev->csr.ctrl - dev->csr.bar);
  return offset >= ctrl && offset - ctrl < 0x2000u;
}

// The window select of an indirect card belongs to the driver's windowed
// read: a tool that wrote it would change the register the driver's next
// read returns, between its select and its data read.
bool window_select(norwyn_nand_device *dev, uint32_t offset, unsigned width) {
  if (!indirect_register(dev, offset)) return false;
  uint32_t reg = offset - uint32_t(dev->csr.ctrl - dev->csr.bar);
  return reg <= BRELLAN_INDIRECT_SELECT && BRELLAN_INDIRECT_SELECT < reg + width;
}

uint64_t read_indirect(norwyn_nand_device *dev, uint32_t offset, unsigned width) {
  uint32_t reg = offset - uint32_t(dev->csr.ctrl - dev->csr.bar);
  uint64_t v = dev->card->read_register(&dev->pipeline, reg);
  if (width == 8) v |= uint64_t(dev->card->read_register(&dev->pipeline, reg + 4)) << 32;
  return v;
}

int csr_access(void *arg, norwyn_nand_device *dev, bool write) {
  norwyn_ioctl_reg_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  volatile uint8_t *bar = dev->csr.bar;
  if (bar == nullptr) return -ENODEV;  // no register mapping
  unsigned width = rec.width == 2 ? 4 : rec.width == 3 ? 8 : 0;
  if (width == 0) return -EINVAL;
  int rc;
  if (write) {
    if (window_select(dev, rec.offset, width)) return -EPERM;
    uint64_t v = width == 4 ? (rec.value & 0xFFFFFFFFu) : rec.value;
    rc = kqor_csr_write_checked(bar, rec.offset, width, v);
  } else {
    uint64_t v = 0;
    rc = kqor_csr_read_checked(bar, rec.offset, width, &v);
    if (rc == 0 && indirect_register(dev, rec.offset)) v = read_indirect(dev, rec.offset, width);
    if (rc == 0) rec.value = v;
  }
  if (rc != 0) return rc;
  return copy_out(arg, &rec, sizeof rec);
}

int channel_of(void *arg, norwyn_nand_device *dev, brellan_pipeline **out) {
  uint32_t ch = 0;
  if (copy_in(&ch, arg, sizeof ch)) return -EFAULT;
  if (ch >= dev->channel_count || dev->channels[ch] == nullptr) return -EINVAL;
  *out = dev->channels[ch];
  return 0;
}

// Device error bits and link values of one function, from its PCI Express
// capability.
int link_values(const qor_card_ops *ops, kqor_pci_dev *p, norwyn_ioctl_pcie_link_values_t *v) {
  uint8_t cap = 0;
  if (ops == nullptr || ops->pcie_find_capability == nullptr) return -ENOTTY;
  if (ops->pcie_find_capability(p, &cap) != 0) return -ENOTTY;
  uint16_t status = 0, link_status = 0;
  uint32_t first = 0, devcap = 0, linkcap = 0, slotcap = 0;
  kqor_pci_read_config_dword(p, cap, &first);
  kqor_pci_read_config_dword(p, cap + 0x04, &devcap);
  kqor_pci_read_config_word(p, cap + 0x0A, &status);
  kqor_pci_read_config_dword(p, cap + 0x0C, &linkcap);
  kqor_pci_read_config_word(p, cap + 0x12, &link_status);
  v->device_errors = status & 0xF;
  v->max_speed = linkcap & 0xF;
  v->max_width = (linkcap >> 4) & 0x3F;
  v->cur_speed = link_status & 0xF;
  v->cur_width = (link_status >> 4) & 0x3F;
  uint32_t value, scale;
  if (first & (1u << 24)) {
    kqor_pci_read_config_dword(p, cap + 0x14, &slotcap);
    value = (slotcap >> 7) & 0xFF;
    scale = (slotcap >> 15) & 3;
  } else {
    value = (devcap >> 18) & 0xFF;
    scale = (devcap >> 26) & 3;
  }
  static const uint32_t mult[4] = {1000, 100, 10, 1};
  v->slot_power_mw = value * mult[scale];
  return 0;
}

// The switch port above the card: climbs at most one level past the
// board's own bridges.
kqor_pci_dev *switch_port(kqor_pci_dev *p) {
  kqor_pci_bus *bus = kqor_bus_from_pci_dev(p);
  for (int pass = 0; pass < 2 && bus != nullptr; pass++) {
    if (kqor_pci_bus_istop(bus)) return nullptr;
    kqor_pci_dev *b = kqor_pci_bus_self(bus);
    if (b == nullptr) return nullptr;
    kqor_pci_bus *parent = kqor_pci_bus_parent(bus);
    kqor_pci_dev *pb =
        parent != nullptr && !kqor_pci_bus_istop(parent) ? kqor_pci_bus_self(parent) : nullptr;
    if (parent == nullptr || pb == nullptr || pass == 1 ||
        !kqor_pci_is_board_vendor(kqor_pci_get_vendor(pb)))
      return b;
    bus = parent;
  }
  return nullptr;
}

uint32_t div_up(uint64_t a, uint64_t b) { return b == 0 ? 0 : uint32_t((a + b - 1) / b); }

}  // namespace

HW_HANDLER(norwyn_ioctl_pci_config_read) { return pci_config(arg, dev, false); }
HW_HANDLER(norwyn_ioctl_pci_config_write) { return pci_config(arg, dev, true); }
HW_HANDLER(norwyn_ioctl_csr_read) { return csr_access(arg, dev, false); }
HW_HANDLER(norwyn_ioctl_csr_write) { return csr_access(arg, dev, true); }

HW_HANDLER(norwyn_ioctl_channel_lock) {
  brellan_pipeline *ch = nullptr;
  int rc = channel_of(arg, dev, &ch);
  if (rc) return rc;
  norwyn_mutex_lock(&ch->coarse_lock);
  if (ch->channel_lock_refusal == 0) {
    ch->channel_lock_count++;
  } else {
    rc = -EBUSY;
  }
  norwyn_mutex_unlock(&ch->coarse_lock);
  return rc;
}

HW_HANDLER(norwyn_ioctl_channel_unlock) {
  brellan_pipeline *ch = nullptr;
  int rc = channel_of(arg, dev, &ch);
  if (rc) return rc;
  norwyn_mutex_lock(&ch->coarse_lock);
  if (ch->channel_lock_count == 0)
    rc = -EINVAL;  // no lock to give back
  else
    ch->channel_lock_count--;
  norwyn_mutex_unlock(&ch->coarse_lock);
  return rc;
}

HW_HANDLER(norwyn_ioctl_channel_reinit) {
  brellan_pipeline *ch = nullptr;
  int rc = channel_of(arg, dev, &ch);
  if (rc) return rc;
  norwyn_mutex_lock(&ch->coarse_lock);
  // A restart clears the append point under a storage device or a format.
  bool owned = ch->channel_lock_refusal != 0 || ch->client_device != nullptr ||
               ch->log != nullptr || ch->client_kind != 0 || ch->attach_count != 0;
  norwyn_mutex_unlock(&ch->coarse_lock);
  if (owned) {
    const char *name = dev->card != nullptr && dev->card->device_name != nullptr
                           ? dev->card->device_name(dev)
                           : norwyn_nand_get_bus_name(dev);
    kqor_info("%s: channel reinit refused: the channel is in use\n", name);
    return -EBUSY;
  }
  if (dev->card == nullptr || dev->card->restart_channel == nullptr) return -ENOTTY;
  return dev->card->restart_channel(ch);
}

HW_HANDLER(norwyn_ioctl_get_pcie_errors) {
  norwyn_ioctl_pcie_errors_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  memset(&rec, 0, sizeof rec);
  if (!pl->bus_enumerated || dev->pci_dev == nullptr) return -ENOTTY;
  rec.bus = uint8_t(kqor_pci_get_bus(dev->pci_dev));
  rec.device = uint8_t(kqor_pci_get_devicenum(dev->pci_dev));
  rec.function = uint8_t(kqor_pci_get_function(dev->pci_dev));
  norwyn_ioctl_pcie_link_values_t v = {};
  if (link_values(dev->card, dev->pci_dev, &v) != 0) return -ENOTTY;
  rec.device_errors = v.device_errors;
  if (kqor_pci_dev *port = switch_port(dev->pci_dev)) {
    norwyn_ioctl_pcie_link_values_t pv = {};
    if (link_values(dev->card, port, &pv) != 0) return -ENOTTY;
    rec.port_errors = pv.device_errors;
    rec.port_found = 1;
  }
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_get_pcie_link) {
  norwyn_ioctl_pcie_link_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  memset(&rec, 0, sizeof rec);
  if (!pl->bus_enumerated || dev->pci_dev == nullptr) return -ENOTTY;
  rec.bus = uint8_t(kqor_pci_get_bus(dev->pci_dev));
  rec.device = uint8_t(kqor_pci_get_devicenum(dev->pci_dev));
  rec.function = uint8_t(kqor_pci_get_function(dev->pci_dev));
  if (link_values(dev->card, dev->pci_dev, &rec.card) != 0) return -ENOTTY;
  if (kqor_pci_dev *port = switch_port(dev->pci_dev)) {
    if (link_values(dev->card, port, &rec.port) != 0) return -ENOTTY;
    rec.port_found = 1;
    rec.port_bus = uint8_t(kqor_pci_get_bus(port));
    rec.port_device = uint8_t(kqor_pci_get_devicenum(port));
    rec.port_function = uint8_t(kqor_pci_get_function(port));
    rec.port_vendor_id = kqor_pci_get_vendor(port);
    rec.port_device_id = kqor_pci_get_devnum(port);
    rec.port_subsystem_vendor_id = uint16_t(kqor_pci_get_subsystem_vendor(port));
    rec.port_subsystem_device_id = uint16_t(kqor_pci_get_subsystem_device(port));
  }
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_set_intr_timers) {
  norwyn_ioctl_intr_timers_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  const qor_card_ops *ops = registers(dev, pl);
  if (ops == nullptr) return -ENODEV;
  if (rec.timer0) ops->write_register(pl, kTimer0, rec.timer0);
  if (rec.timer1) ops->write_register(pl, kTimer1, rec.timer1);
  return 0;
}

HW_HANDLER(norwyn_ioctl_get_intr_timers) {
  norwyn_ioctl_intr_timers_t rec;
  memset(&rec, 0, sizeof rec);
  const qor_card_ops *ops = registers(dev, pl);
  if (ops == nullptr) return -ENODEV;
  brellan_pipeline *m = pl->master ? pl->master : pl;
  rec.timer0 = ops->read_register(pl, kTimer0);
  rec.monitor = ops->read_register(m, kTemperature) & 0xFFFF;
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_timing_control) {
  norwyn_ioctl_timing_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  const qor_card_ops *ops = registers(dev, pl);
  if (ops == nullptr) return -ENODEV;
  uint64_t f = pl->clock;
  if (rec.operation == 1) {
    uint32_t v = ops->read_register(pl, kTiming);
    rec.field_lo = uint16_t(v & 0x7FFF);
    rec.bit15 = uint8_t((v >> 15) & 1);
    rec.field_hi = uint16_t((v >> 16) & 0x7FFF);
    rec.bit31 = uint8_t(v >> 31);
    uint32_t banks = pl->geom.banks < 8 ? pl->geom.banks : 8;
    for (uint32_t k = 0; k < 8; k++)
      rec.bank_ns[k] =
          k < banks ? div_up(uint64_t(ops->read_register(pl, kBankTiming + 4 * k)) * 1000000000u, f)
                    : 0;
  } else if (rec.operation == 0) {
    if (rec.program) {
      ops->write_register(pl, kTimerA, 1);
      ops->write_register(pl, kTimerB, 1);
      ops->write_register(pl, kTimer0, 1);
      ops->write_register(pl, kTimer1, div_up(f * 500, 1000000));
    } else {
      ops->write_register(pl, kTimerA, pl->saved_timer_registers[0]);
      ops->write_register(pl, kTimerB, pl->saved_timer_registers[1]);
      ops->write_register(pl, kTimer0, pl->saved_timer_registers[2]);
      ops->write_register(pl, kTimer1, pl->saved_timer_registers[3]);
    }
    ops->write_register(pl, kTimingCtl, 0);
    uint32_t v = (uint32_t(rec.field_lo) & 0x7FFF) | (uint32_t(rec.bit15 & 1) << 15) |
                 ((uint32_t(rec.field_hi) & 0x7FFF) << 16) | (uint32_t(rec.bit31 & 1) << 31);
    ops->write_register(pl, kTiming, v);
  } else {
    return -EINVAL;
  }
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_set_ecc_level) {
  uint32_t level = 0;
  if (copy_in(&level, arg, sizeof level)) return -EFAULT;
  dev->ecc_level = level;
  return 0;
}

HW_HANDLER(norwyn_ioctl_get_led_state) {
  norwyn_ioctl_led_state_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  memset(rec.states, 0, sizeof rec.states);
  memset(rec.driver_values, 0, sizeof rec.driver_values);
  if (dev->card != nullptr && dev->card->get_led_state != nullptr) dev->card->get_led_state(dev, &rec);
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_pmp_query) {
  norwyn_ioctl_pmp_power_t rec;
  memset(&rec, 0, sizeof rec);
  if (dev->card != nullptr && dev->card->pmp_power != nullptr) dev->card->pmp_power(dev, &rec.power_mw);
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_pcie_counters_dump) {
  uint32_t selector = 0;
  if (copy_in(&selector, arg, sizeof selector)) return -EFAULT;
  const char *reason = nullptr;
  if (selector == 0 || (selector & 1))
    reason = "State dump requested.";
  else if (selector & 2)
    reason = "PCIe link counters requested.";
  else
    return -EINVAL;
  if (dev->card == nullptr || dev->card->channel_dump == nullptr) return -ENOTTY;
  dev->card->channel_dump(pl, reason);
  return 0;
}

// The pad mask (switched-off pads). The setter's own status is not
// reported: the answer is the mask read back.
HW_HANDLER(norwyn_ioctl_get_pad_mask) {
  const qor_card_ops *ops = dev->card;
  if (ops == nullptr || ops->get_pad_mask == nullptr) return -EOPNOTSUPP;
  norwyn_ioctl_pad_mask_t rec;
  std::memset(&rec, 0, sizeof rec);
  ops->get_pad_mask(pl, rec.words);
  return copy_out(arg, &rec, sizeof rec);
}

HW_HANDLER(norwyn_ioctl_set_pad_mask) {
  const qor_card_ops *ops = dev->card;
  if (ops == nullptr || ops->get_pad_mask == nullptr || ops->set_pad_mask == nullptr) return -EOPNOTSUPP;
  norwyn_ioctl_pad_mask_t rec;
  if (copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  ops->set_pad_mask(pl, rec.words);
  std::memset(&rec, 0, sizeof rec);
  ops->get_pad_mask(pl, rec.words);
  return copy_out(arg, &rec, sizeof rec);
}
