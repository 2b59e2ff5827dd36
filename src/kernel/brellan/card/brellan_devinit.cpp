// Device initialisation, minimal mode and firmware checks; see brellan_devinit.h.
#include "kernel/brellan/card/brellan_devinit.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/brellan/monitor/brellan_throttle.h"
#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/board/brellan_pmp_keys.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {


// Brings up one pipeline's device: it wires the pipeline, then reads the firmware revision, board
// identity and power situation, and last starts the data path. Trouble on the way is recorded as
// reason bits in dev->flags instead of ending the init, and those bits decide near the end whether
// the pipeline init runs at all. A virtual controller copies state from its master, so the master
// must have been through here first. The firmware check and the power-list parser are helpers of
// that sequence.
void minimal(norwyn_nand_device *dev, uint32_t word, const char *what) {
  dev->flags |= word;
  kqor_err("%s: MINIMAL MODE DRIVER: %s\n", dev->display_name, what);
}

// Splits a packed version into 10-bit fields: 0x70040D gives 7, 1 and 13. Major sits highest, so
// packed words can also be compared directly as integers.
void fw_fields(uint32_t v, uint32_t *major, uint32_t *minor, uint32_t *micro) {
  *major = (v >> 20) & 0x3FF;
  *minor = (v >> 10) & 0x3FF;
  *micro = v & 0x3FF;
}

}  // namespace

// The init calls the board through these four pointers, so a replacement has to be in place before
// it runs.
bool (*brellan_smp_boot_mode)(norwyn_nand_device *dev) = brellan_smp_boot_mode_probe;
int (*brellan_identity_load)(brellan_pipeline *pl, norwyn_nand_device *dev) = brellan_midprom_load_all;
bool (*brellan_power_monitor_present)(norwyn_nand_device *dev) = brellan_power_chip_present;
bool (*brellan_switch_external_power)(norwyn_nand_device *dev) = brellan_switch_external_power_probe;

uint32_t brellan_firmware_revision(const brellan_csr_windows *win) {
  uint32_t sel = brellan_ctrl_read(win, BRELLAN_REG_CONTROLLER_REVISION);
  // A register value of 9322 becomes revision 109322 here.
  if (sel == BRELLAN_REVISION_OFFSET_MARK) return brellan_ctrl_read(win, BRELLAN_REG_FW_REVISION) + 100000u;
  if (sel == BRELLAN_INDIRECT_MARKER) return brellan_ctrl_read(win, BRELLAN_REG_FW_REVISION);
  return sel;
}

// Revision and version are separate registers and both must pass. The tests run in order and the
// first refusal returns, so one message at most explains a refusal.
int brellan_check_firmware_version(brellan_pipeline *pl) {
  const char *name = brellan_dev_name(pl->dev);
  uint32_t revision = brellan_firmware_revision(&pl->csr);
  uint32_t version = brellan_ctrl_read(&pl->csr, BRELLAN_REG_FW_VERSION);
  uint32_t major, minor, micro;
  fw_fields(version, &major, &minor, &micro);
  // Tested before the minimum, because a value with bit 30 or 31 set is numerically large and
  // would pass it. An all-ones read from a lost device is refused here too.
  if ((revision >> 30) != 0) {
    kqor_err("%s: ERROR: The QOR firmware is a poisoned version - Internal use only! ver = 0x%08X.\n", name,
             revision);
    return -1;
  }
  kqor_info("%s: Firmware version %u.%u.%u %u\n", name, major, minor, micro, revision);
  if (revision < BRELLAN_MIN_REVISION) {
    kqor_err("%s: Firmware version %u or greater is required. Current firmware version is %u.\n", name,
             BRELLAN_MIN_REVISION, revision);
    return -1;
  }
  if (version < BRELLAN_MIN_FW_VERSION) {
    kqor_err("%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n", name, 7,
             1, 13, int(major), int(minor), int(micro));
    return -1;
  }
  // The limit itself is accepted: 0x7007FF is 7.1.1023, and the next word, 0x700800, is the 7.2.0
  // of the message.
  if (version > BRELLAN_MAX_FW_VERSION) {
    kqor_err("%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n", name,
             int(major), int(minor), int(micro), 7, 2, 0);
    return -1;
  }
  return 0;
}

void brellan_print_smp_versions(brellan_pipeline *pl) {
  // Two known flags, then the APP and BOOT versions of the controller and
  // the adapter microcontrollers (four bytes each, most significant first).
  const uint8_t *v = pl->smp_versions;
  const char *name = brellan_dev_name(pl->dev);
  // Each flag guards its own eight bytes, so a microcontroller whose flag is zero prints nothing.
  if (v[0]) {
    kqor_info("%s: SMP Controller Firmware APP  version %u.%u.%u %u\n", name, v[2], v[3], v[4], v[5]);
    kqor_info("%s: SMP Controller Firmware BOOT version %u.%u.%u %u\n", name, v[6], v[7], v[8], v[9]);
  }
  if (v[1]) {
    kqor_info("%s: SMP Adapter    Firmware APP  version %u.%u.%u %u\n", name, v[10], v[11], v[12], v[13]);
    kqor_info("%s: SMP Adapter    Firmware BOOT version %u.%u.%u %u\n", name, v[14], v[15], v[16], v[17]);
  }
}

// Walks the list element by element without changing it; the first element that names the serial
// ends the scan, even if a later one names it again.
int brellan_external_power_match(const char *list, const char *serial, uint32_t *limit_mw) {
  if (list == nullptr || serial == nullptr || list[0] == 0 || serial[0] == 0) return 0;
  size_t n = kqor_strlen(serial);
  const char *p = list;
  while (true) {
    const char *comma = qor_strchr(p, ',');
    size_t len = comma ? size_t(comma - p) : kqor_strlen(p);
    const char *colon = nullptr;
    // Bounded by this element's length, so a colon in a later element is not taken for this one's.
    for (size_t i = 0; i < len; i++)
      if (p[i] == ':') {
        colon = p + i;
        break;
      }
    size_t serial_len = colon ? size_t(colon - p) : len;
    // Comparing lengths first keeps serial 123 from matching an element 1234, or the reverse.
    if (serial_len == n && kqor_strncmp(p, serial, n) == 0) {
      if (colon) {
        char watts[16];
        // For "123:25" the element is 6 long and the serial 3, which leaves 2 characters of watts.
        size_t wl = len - serial_len - 1;
        // Leaves room for the terminator; an empty or longer number is ignored.
        if (wl > 0 && wl < sizeof watts) {
          kqor_memcpy(watts, colon + 1, wl);
          watts[wl] = 0;
          char *end = nullptr;
          unsigned long w = kqor_strtoul(watts, &end, 10);
          // 25 watts gives 24750 mW. The whole text must be a number, and the bound of 4000000
          // keeps the product within 32 bits.
          if (end != watts && *end == 0 && w != 0 && w < 4000000) *limit_mw = uint32_t(w * 1000 - 250);
        }
      }
      // Malformed or zero watts still count as a match, with the limit left as the caller set it.
      return 1;
    }
    if (!comma) return 0;
    p = comma + 1;
  }
}

int brellan_nand_device_init(norwyn_nand_device *dev, uint32_t card_number, uint32_t pipeline_index,
                             norwyn_nand_device *master) {
  brellan_pipeline *pl = &dev->pipeline;
  // A null master means this device is its own master, so the code below can use master without
  // testing it.
  if (master == nullptr) master = dev;
  brellan_pipeline *mpl = &master->pipeline;
  bool is_master = master == dev;

  // 1-2. Notices, the device list and the master chain.
  if (include_devices[0] && exclude_devices[0])
    kqor_info("Parameter 'exclude_devices' takes precedence over 'include_devices' when both are specified.\n");
  brellan_device_list_add(dev);
  // Comes before the first register access, since the reads below go through pl->csr.
  brellan_pipeline_wire(pl, dev, pipeline_index, is_master ? nullptr : mpl, dev->csr.bar, dev->csr.indirect, nullptr);
  if (is_master) {
    pl->next = nullptr;
    kqor_info("%s: Starting master controller\n", dev->display_name);
  } else {
    pl->next = nullptr;  // the wiring linked it after the master
    kqor_info("%s: Starting virtual controller\n", dev->display_name);
  }

  // 3-5. Names, operations, locks.
  dev->card_number = card_number;
  dev->devnum = card_number;
  dev->ops = &brellan_device_ops_table;
  dev->owner = dev;
  kqor_snprintf(dev->dev_name, sizeof dev->dev_name, "wyc%u", card_number);
  brellan_nand_device_create_locks(dev);

  // Firmware revision and bus enumeration.
  pl->firmware_revision = brellan_firmware_revision(&pl->csr);
  // All ones is what a PCI read returns when the device no longer answers. The init goes on, and
  // the firmware check further down puts the device in minimal mode.
  if (pl->firmware_revision == 0xFFFFFFFFu) {
    kqor_err("%s: Startup detected lost bus enumeration.\n", dev->display_name);
    pl->bus_enumerated = 0;
  } else {
    pl->bus_enumerated = 1;
  }

  // Limits.
  pl->sector_size = 512;
  pl->space_figures[0] = 10000 + 300;
  pl->space_figures[1] = uint32_t(10000 - capacity_warning_threshold);
  pl->space_figures[2] = 10000 + 100;
  pl->space_figures[3] = 10000 - 200;
  pl->claim_count = 0;
  pl->claim_owner = 0xFFFFFFFFu;
  pl->i2s_adapter = &brellan_i2s_adapter_mutex;
  // Must stay ahead of the first minimal() call, or the reasons gathered so far would be lost.
  dev->flags = 0;

  // Board microcontroller in its boot loader.
  if (brellan_smp_boot_mode(dev)) minimal(dev, BRELLAN_REASON_SMP, "SMP Firmware not in Run mode.");

  // The master's link to the power management processor and its
  // peripheral keys: the identity PROMs, indicators and power monitor are
  // behind the processors when the board has one, else on the two-wire bus.
  if (is_master) {
    vart_link_init(dev);
    brellan_monitor_state_init(dev);
    // The link init above has to run before dev->vart is tested. The choice of keys must also
    // precede the identity load, which reads the PROMs they lead to.
    if (dev->vart != nullptr && (brellan_ctrl_read(&pl->csr, VART_FEATURES_REG) & VART_FEATURE_PMP)) {
      brellan_set_pmp_peripheral_keys(pl, dev->smp ? dev->smp->node_info : nullptr);
      // With an address, the sensors come from the processors above the card.
      if (dev->smp != nullptr && brellan_pmp_present(dev)) dev->smp->use_pmp = true;
    } else {
      brellan_set_eeprom_peripheral_keys(pl);
    }
    pl->indicator_refresh = [](brellan_pipeline *p) { brellan_activity_update(p->dev); };
  }

  // Dual pipeline support of this platform.
  dev->controller_count = 1;
  if ((brellan_ctrl_read(&pl->csr, BRELLAN_REG_CAPABILITY) & 0x7F) == BRELLAN_FW_KIND_SPLIT) {
    uint32_t count = brellan_ctrl_read(&pl->csr, BRELLAN_REG_PIPELINES);
    if (count != BRELLAN_INDIRECT_MARKER) {
      // Two or more pipelines only log the message; controller_count then stays at 1.
      if (int32_t(count) >= 2)
        kqor_err("%s: This firmware indicates support for dual pipeline, but this platform does not. Expect one "
                 "half the normal capacity.\n",
                 dev->display_name);
      else
        dev->controller_count = count;
    }
  }

  // Board identity.
  if (brellan_identity_load(pl, dev) != 0) minimal(dev, BRELLAN_REASON_MID, "failed to load midprom data");

  // Memory preallocation.
  dev->expected_io_size = uint32_t(expected_io_size);
  dev->preallocate = brellan_device_in_list(preallocate_memory, dev->serial_text) ? 1 : 0;
  dev->preallocate_mb = uint32_t(preallocate_mb);
  // The pipeline gets its own copies before pipeline_init runs.
  pl->preallocate = dev->preallocate;
  pl->preallocate_mb = dev->preallocate_mb;
  pl->expected_io_size = dev->expected_io_size;

  // Adapter identity.
  if (dev->adapter_serial == 0) {
    // A card without an adapter serial stands in as its own adapter, so the override list and the
    // throttle slot below work with the card's serial.
    dev->adapter_serial = dev->serial;
    kqor_snprintf(dev->adapter_serial_text, sizeof dev->adapter_serial_text, "%lu", (unsigned long)dev->serial);
  }
  if (dev->mezzanine_mid_present) kqor_info("%s: Mezzanine Adapter MID detected\n", dev->display_name);

  // 14-15. Slot power limit and the external power override.
  if (global_slot_power_limit_mw <= 0) global_slot_power_limit_mw = BRELLAN_DEFAULT_SLOT_POWER_MW;
  if (dev->adapter_serial_text[0] && external_power_override[0]) {
    // Starts from the present limit, so an element without watts keeps it.
    uint32_t limit = dev->slot_power_limit_mw;
    if (brellan_external_power_match(external_power_override, dev->adapter_serial_text, &limit)) {
      dev->external_power_override = true;
      dev->slot_power_limit_mw = limit;
    }
  }

  // Power source by board kind.
  dev->power_monitor_present = brellan_power_monitor_present(dev);
  dev->external_power_connected = false;
  switch (dev->board_kind) {
    case 2:
    case 3:
      dev->external_power_connected = brellan_switch_external_power(dev);
      // Any one of the three is enough: an override, external power or a power monitor.
      if (!dev->external_power_override && !dev->external_power_connected && !dev->power_monitor_present)
        minimal(dev, BRELLAN_REASON_POWER, "Insufficient power available.");
      break;
    case 4:
      dev->external_power_connected = true;
      break;
    case 14:
      // Only the master asks the power management processor; a virtual controller takes over the
      // answer its master stored.
      dev->external_power_connected =
          is_master ? brellan_pmp_external_power_ok(dev) != 0 : master->external_power_connected;
      break;
    default:
      break;
  }
  if (dev->external_power_connected) kqor_info("%s: External power connected\n", dev->display_name);

  // PCIe power monitoring.
  if (dev->power_monitor_present) {
    // Zero here means no limit was given, so this test must come before the default is filled in
    // below. An override without watts then leaves monitoring off, while one of 50 watts sets
    // 49750 and turns it on.
    if (dev->slot_power_limit_mw == 0 && (dev->external_power_override || dev->external_power_connected)) {
      kqor_info("%s: Adapter: external power override enabled\n", dev->display_name);
    } else {
      dev->pcie_power_monitoring = true;
    }
    // The global value was made positive above, so the limit is non-zero from here on.
    if (dev->slot_power_limit_mw == 0) dev->slot_power_limit_mw = uint32_t(global_slot_power_limit_mw);
    dev->thermal_monitoring = true;
  }

  // 18-20. Firmware, parameter, master.
  if (brellan_check_firmware_version(pl) != 0) minimal(dev, BRELLAN_REASON_FIRMWARE, "firmware is incompatible.");
  if (force_minimal_mode) minimal(dev, BRELLAN_REASON_FORCED, "forced by module parameter.");
  // Minimal mode spreads from the master to its virtual controllers.
  if (!is_master && (master->flags & BRELLAN_MINIMAL))
    minimal(dev, BRELLAN_REASON_FORCED, "pipeline 0 is in minimal mode.");

  // Throttle slot of the adapter.
  int added = 0;
  // Slots are looked up by adapter serial, so cards on one adapter share one; added tells whether
  // this call created it.
  brellan_throttle_slot *slot = brellan_throttle_get_slot(&brellan_global_throttle, dev->adapter_serial, &added);
  if (slot != nullptr) {
    slot->users++;
    pl->throttle_slot = slot;
    // Points into the shared slot, so its users see the same owner field.
    pl->i2s_owner = &slot->i2s_owner;
  }

  // Boards of kinds 4 and 5 without processor sensors: the sensor
  // microcontroller of source 4 (and of source 2 on the slot's first card).
  brellan_smp *msmp = master->smp;
  if ((dev->board_kind == 4 || dev->board_kind == 5) && msmp != nullptr && !msmp->use_pmp) {
    msmp->temp_mcu[4] = msmp->power_mcu[4] = BRELLAN_I2S_SENSOR_MCU;
    if (added) msmp->temp_mcu[2] = msmp->power_mcu[2] = 0x8C;
  }

  // Minimal mode or the pipeline init.
  int result = 0;
  // Every earlier reason has been collected by now; with any set, the reset register is written
  // and cleared and the pipeline init is skipped.
  if (dev->flags & BRELLAN_MINIMAL) {
    brellan_ctrl_write(&pl->csr, BRELLAN_REG_RESET, 0x20000000u);
    brellan_ctrl_write(&pl->csr, BRELLAN_REG_RESET, 0);
  } else {
    // Known codes are tested before the general negative case so that each gets its own reason. A
    // failure leaves result at 0; only a non-negative code is passed on.
    int rc = brellan_datapath.pipeline_init(pl, dev);
    if (rc == -4) {
      minimal(dev, BRELLAN_REASON_DUAL_PLANE, "dual plane mode failed.");
    } else if (rc == -1024) {
      minimal(dev, BRELLAN_REASON_NAND, "unsupported NAND.");
    } else if (rc == BRELLAN_HW_FAILURE) {
      minimal(dev, BRELLAN_REASON_HW_FAILURE, "hardware failure.");
    } else if (rc < 0) {
      // Sets the flags directly because this message also carries the error code.
      dev->flags |= BRELLAN_REASON_CHANNEL;
      kqor_err("%s: MINIMAL MODE DRIVER: General channel initialization failure. error code:%d\n",
               dev->display_name, rc);
    } else {
      result = rc;
    }
  }

  // The indicators and the slot's power-cut flush mode.
  if (is_master) {
    // The indicators' blink rates: rate 0 duty and prescaler, rate 1 duty
    // and prescaler.
    brellan_i2s_lock(pl);
    // If the select fails, the blink rates are left as they are and the init continues.
    if (brellan_i2s_select(pl, 0) == 0) {
      brellan_led_set_pwm0(dev, 128);
      brellan_led_set_psc0(dev, 96);
      brellan_led_set_pwm1(dev, 128);
      brellan_led_set_psc1(dev, 32);
    }
    brellan_i2s_unlock(pl);
    if (slot != nullptr) slot->powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_DISABLED;
    brellan_activity_update(dev);
  }

  // A pipeline in minimal mode never attaches.
  dev->attach_disabled = dev->flags & BRELLAN_MINIMAL;
  // Zero is also returned in minimal mode, so callers must look at the flags to tell the two
  // apart.
  return result;
}
