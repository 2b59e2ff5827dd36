/*
 * Loads a pipeline's identity from tagged board-information images and copies parts of it to the
 * pipeline and the device. brellan_midprom_load_all resets the identity, walks the valid slots of
 * the master's key table and has each image split into blocks, with one handler per known block
 * type reading the records. The handlers share a load context whose presence mask collects the
 * sections seen and any failure, and the final result is judged from that mask. Images are applied
 * in turn onto the same fields, so their order matters. The key table has to be filled before
 * loading.
 */
#include "kernel/brellan/board/brellan_identity.h"

#include "abi/identity/board_info_tags.h"
#include "abi/version.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

uint32_t (*brellan_board_power_class)(uint32_t kind) = nullptr;

namespace {

// This driver's release, compared with the minimum a board asks for.
const char *const kReleaseText[3] = {NORWYN_RELEASE_MAJOR_TEXT, NORWYN_RELEASE_MINOR_TEXT, NORWYN_RELEASE_MICRO_TEXT};

// Kinds 1..16 (index 0 unused).
const bool kBoardSerial[17] = {false, false, false, false, false, false, true, true, true,
                               true,  true,  false, true,  false, true,  true,  true};
// Kinds 7, 8, 14, 15 and 16 are set in both tables, so one serial record fills the board and the
// adapter fields. Kinds 5 and 13 are in neither; board_block treats 5 on its own.
const bool kAdapterSerial[17] = {false, true,  true,  true,  true,  false, false, true,  true,
                                 false, false, true,  false, false, true,  true,  true};

uint32_t power_class_of(uint32_t kind) { return brellan_board_power_class ? brellan_board_power_class(kind) : 0; }

// size counts the terminator. A piece that does not fit is dropped whole rather than cut, so the
// text stays terminated.
void append(char *text, uint32_t size, const char *more) {
  uint32_t have = uint32_t(kqor_strlen(text)), add = uint32_t(kqor_strlen(more));
  if (have + add < size) kqor_memcpy(text + have, more, add + 1);
}

struct load_ctx {
  brellan_pipeline *pl;
  norwyn_nand_device *dev;
  uint32_t *presence;
  const char *name;
};

void product_block(load_ctx *c, tlv_cursor *cur) {
  brellan_identity *id = &c->pl->identity;
  for (const uint8_t *r = tlv_first_record(cur); r; r = tlv_next_record(cur)) {
    switch (tlv_record_tag(r)) {
      case BRELLAN_BI_PRODUCT_NAME:
        tlv_record_string(r, id->product_name, sizeof(id->product_name));
        kqor_strncpy(c->dev->product_name, id->product_name, sizeof(c->dev->product_name) - 1);
        break;
      case BRELLAN_BI_PRODUCT_SERIAL:
        tlv_record_string(r, id->product_text2, sizeof(id->product_text2));
        break;
      case BRELLAN_BI_PRODUCT_MIN_DRIVER:
        tlv_record_string(r, id->min_driver_version, sizeof(id->min_driver_version));
        // A driver that is too old is flagged for minimal mode, but the section still counts as
        // present and the load goes on.
        if (!brellan_min_driver_version_ok(id->min_driver_version)) {
          kqor_print(KQOR_ERR_PREFIX "%s MINIMAL MODE DRIVER: Driver version %s.%s.%s less than minimum %s\n",
                     c->name, kReleaseText[0], kReleaseText[1], kReleaseText[2], id->min_driver_version);
          c->dev->flags |= BRELLAN_MINIMAL | BRELLAN_MINIMAL_DRIVER_TOO_OLD;
        }
        break;
      default:
        break;
    }
  }
  *c->presence |= BRELLAN_MID_HAS_PRODUCT;
}

// The serial may come before or after the kind, so the loop only gathers both; the serial fields
// are decided once the block has been read.
void board_block(load_ctx *c, tlv_cursor *cur) {
  brellan_identity *id = &c->pl->identity;
  norwyn_nand_device *dev = c->dev;
  char serial[BRELLAN_ID_TEXT_MAX + 1] = {0};
  bool have_serial = false;
  uint32_t kind = 0;
  for (const uint8_t *r = tlv_first_record(cur); r; r = tlv_next_record(cur)) {
    switch (tlv_record_tag(r)) {
      case BRELLAN_BI_BOARD_SERIAL:
        tlv_record_string(r, serial, sizeof(serial));
        have_serial = true;
        break;
      case BRELLAN_BI_BOARD_KIND:
        kind = tlv_record_u16(r);
        id->board_kind = kind;
        break;
      case BRELLAN_BI_BOARD_PCIE_BANDWIDTH:
        id->pcie_bandwidth_mbs = tlv_record_u32(r);
        kqor_print(KQOR_INFO_PREFIX "%s: Required PCIE bandwidth %u.%03u GBytes per sec\n", c->name,
                   id->pcie_bandwidth_mbs / 1000, id->pcie_bandwidth_mbs % 1000);
        break;
      case BRELLAN_BI_BOARD_HOLDUP_TYPE: {
        // Values of 3 and above are recorded but do not raise the flush support. Below that the
        // highest value wins: 2 replaces 1, and a later 1 leaves 2 in place.
        uint32_t holdup = tlv_record_u8(r);
        id->powercut_holdup_type = holdup;
        if (holdup < 3 && holdup > id->powercut_flush_support) id->powercut_flush_support = holdup;
        if (holdup < 3 && holdup > c->pl->powercut_flush_support) c->pl->powercut_flush_support = holdup;
        break;
      }
      case BRELLAN_BI_BOARD_MIN_FAN_RPM:
        id->min_fan_rpm = tlv_record_u16(r);
        kqor_print(KQOR_INFO_PREFIX "%s: Minimum Fan Speed Threshold %u RPM\n", c->name, id->min_fan_rpm);
        break;
      default:
        break;
    }
  }
  if (kind >= 6 && kind <= 16 && kBoardSerial[kind] && have_serial) {
    char text[BRELLAN_SERIAL_TEXT_LEN];
    // The text stays within BRELLAN_ID_TEXT_MAX characters even with the suffixes below, so
    // BRELLAN_SERIAL_TEXT_LEN must be larger than that to hold the terminator.
    kqor_strncpy(text, serial, BRELLAN_ID_TEXT_MAX);
    text[BRELLAN_ID_TEXT_MAX] = '\0';
    // Kind 14 adds the route from the master's pmp_address, whose first byte is a count. With the
    // address {2, 1, 3} a serial AB12 becomes AB12-13. Eight entries of three digits and the dash
    // need 25 characters, which fit in suffix.
    if (kind == 14) {
      uint8_t n = c->pl->master ? c->pl->master->pmp_address[0] : c->pl->pmp_address[0];
      const uint8_t *route = (c->pl->master ? c->pl->master : c->pl)->pmp_address + 1;
      char part[8];
      char suffix[64] = "-";
      for (uint32_t i = 0; i < n && i < 8; i++) {
        kqor_snprintf(part, sizeof(part), "%u", route[i]);
        append(suffix, sizeof(suffix), part);
      }
      if (n) append(text, BRELLAN_ID_TEXT_MAX + 1, suffix);
    }
    // Index 0 keeps the plain serial; index 1 turns AB12 into AB12P1, so pipelines sharing one
    // board record get separate texts and hashes.
    if (c->pl->index >= 1) {
      char part[16];
      kqor_snprintf(part, sizeof(part), "P%u", c->pl->index);
      append(text, BRELLAN_ID_TEXT_MAX + 1, part);
    }
    kqor_strncpy(dev->serial_text, text, sizeof(dev->serial_text) - 1);
    kqor_strncpy(c->pl->serial_number, text, sizeof(c->pl->serial_number) - 1);
    dev->serial = brellan_serial_hash(text);
    kqor_print(KQOR_INFO_PREFIX "%s: Board serial number is %s\n", c->name, text);
  }
  // The kind, power class and known flag are set even when no serial was found. A kind outside the
  // adapter table, such as 6, leaves dev->board_kind alone and shows only in id->board_kind.
  if (kind >= 1 && kind <= 16 && kAdapterSerial[kind]) {
    if (have_serial) {
      kqor_print(KQOR_INFO_PREFIX "%s: Adapter serial number is %s\n", c->name, serial);
      kqor_strncpy(dev->adapter_serial_text, serial, sizeof(dev->adapter_serial_text) - 1);
      dev->adapter_serial = brellan_serial_hash(serial);
    }
    dev->board_kind = kind;
    dev->power_class = power_class_of(kind);
    dev->adapter_identity_known = true;
  }
  // Kind 5 is a fallback: it is stored as kind 4, and only if no adapter identity is known yet.
  // The branch above has no such test, so a later block of an adapter kind replaces what was set
  // here.
  if (kind == 5 && !dev->adapter_identity_known) {
    if (have_serial) {
      kqor_print(KQOR_INFO_PREFIX "%s: adapter serial number is %s\n", c->name, serial);
      kqor_strncpy(dev->adapter_serial_text, serial, sizeof(dev->adapter_serial_text) - 1);
      dev->adapter_serial = brellan_serial_hash(serial);
    }
    dev->board_kind = 4;
    dev->power_class = power_class_of(4);
    dev->adapter_identity_known = true;
  }
}

void config_block(load_ctx *c, tlv_cursor *cur) {
  brellan_identity *id = &c->pl->identity;
  brellan_pipeline *pl = c->pl;
  const char *n = c->name;
  bool have_mask = false;
  for (const uint8_t *r = tlv_first_record(cur); r; r = tlv_next_record(cur)) {
    uint8_t tag = tlv_record_tag(r);
    switch (tag) {
      case BRELLAN_BI_CONFIG_DEFAULT_CAPACITY_MB:
        id->default_capacity_mb = tlv_record_u32(r);
        pl->default_format_size_mb = id->default_capacity_mb;
        kqor_print(KQOR_INFO_PREFIX "%s: Default capacity        %u.%03u GBytes\n", n,
                   id->default_capacity_mb / 1000, id->default_capacity_mb % 1000);
        break;
      case BRELLAN_BI_CONFIG_SECTOR_SIZE:
        id->default_sector_size = tlv_record_u32(r);
        kqor_print(KQOR_INFO_PREFIX "%s: Default sector size     %u bytes\n", n, id->default_sector_size);
        if (id->default_sector_size != 512)
          kqor_print(KQOR_INFO_PREFIX "%s:        but limited by OS to %u bytes\n", n, 512u);
        // The pipeline gets 512 whatever the record says; the recorded size is kept in the
        // identity.
        pl->sector_size = 512;
        break;
      case BRELLAN_BI_CONFIG_ENDURANCE_TB:
        id->rated_endurance_tb = tlv_record_u32(r);
        // Terabytes become gigabytes here, while the message shows petabytes: 17500 is stored as
        // 17500000 and printed as 17.500.
        c->dev->lifetime.endurance_gb = id->rated_endurance_tb * 1000u;
        kqor_print(KQOR_INFO_PREFIX "%s: Rated endurance         %u.%03u PBytes\n", n,
                   id->rated_endurance_tb / 1000, id->rated_endurance_tb % 1000);
        break;
      case BRELLAN_BI_CONFIG_DUAL_PLANE:
        id->nand_feature_switch = tlv_record_flag(r);
        break;
      case BRELLAN_BI_CONFIG_SM_MODE:
        id->enhanced_mlc = tlv_record_flag(r);
        break;
      case BRELLAN_BI_CONFIG_LIFETIME_CAPABLE:
      case BRELLAN_BI_CONFIG_LIFETIME_ALLOW_DISABLE:
      case BRELLAN_BI_CONFIG_LIFETIME_ALLOW_ENABLE:
      case BRELLAN_BI_CONFIG_LIFETIME_ALLOW_CONFIG:
        // Tag 6 lands in slot 0 and tag 9 in slot 3, so renumbering these tags would shift the
        // switches.
        id->lifetime_switches[tag - 6] = tlv_record_flag(r);
        c->dev->lifetime.switches[tag - 6] = id->lifetime_switches[tag - 6];
        break;
      case BRELLAN_BI_CONFIG_LIFESPAN_DAYS:
        id->rated_lifespan_days = tlv_record_u16(r);
        c->dev->lifetime.lifespan_days = id->rated_lifespan_days;
        kqor_print(KQOR_INFO_PREFIX "%s: Rated Lifespan          %u years\n", n, id->rated_lifespan_days / 365);
        break;
      case BRELLAN_BI_CONFIG_RESTRICTED_BASE:
        id->nand_tunable11 = tlv_record_u16(r);
        break;
      case BRELLAN_BI_CONFIG_RESTRICTED_EXTENT:
        id->nand_tunable12 = tlv_record_u16(r);
        break;
      case BRELLAN_BI_CONFIG_TEMP_RANGE_C:
        id->temp_range_c = tlv_record_u16(r);
        kqor_print(KQOR_INFO_PREFIX "%s: %uC temp range hardware found\n", n, id->temp_range_c);
        break;
      case BRELLAN_BI_CONFIG_CONTROLLER_TUNABLE:
        id->controller_tunable = tlv_record_u8(r);
        break;
      case BRELLAN_BI_CONFIG_NAND_MODULE_MASK:
        id->nand_module_mask = tlv_record_u8(r);
        have_mask = true;
        break;
      case BRELLAN_BI_CONFIG_NAND_TUNABLE19:
        id->nand_tunable19 = tlv_record_u8(r);
        break;
      case BRELLAN_BI_CONFIG_NAND_TUNABLE20:
        id->nand_tunable20 = tlv_record_u16(r);
        break;
      case BRELLAN_BI_CONFIG_NAND_TUNABLE21:
        id->nand_tunable21 = tlv_record_u16(r);
        break;
      case BRELLAN_BI_CONFIG_NAND_TUNABLE22:
        id->nand_tunable22 = tlv_record_u8(r);
        break;
      case BRELLAN_BI_CONFIG_MAX_CAPACITY_MB:
        id->max_capacity_mb = tlv_record_u32(r);
        pl->max_format_size_mb = id->max_capacity_mb;
        kqor_print(KQOR_INFO_PREFIX "%s: Maximum capacity        %u.%03u GBytes\n", n, id->max_capacity_mb / 1000,
                   id->max_capacity_mb % 1000);
        break;
      case BRELLAN_BI_CONFIG_VIRTUAL_CONTROLLERS:
        id->virtual_controllers = tlv_record_u8(r);
        pl->virtual_controllers = id->virtual_controllers;
        break;
      default:
        break;
    }
  }
  // Tested only if a mask record was seen, so that a missing one is not taken for a mask of 0. The
  // present mask is the master's, and 0 there skips the test. A mismatch sets minimal-mode flags
  // without failing the load.
  if (have_mask) {
    brellan_pipeline *m = pl->master ? pl->master : pl;
    uint32_t present = m->nand_present_mask;
    if (present != 0 && present != id->nand_module_mask) {
      kqor_print(KQOR_ERR_PREFIX "%s MINIMAL MODE DRIVER: NAND Module Mask (0x%x) doesn't match NAND Present Mask (0x%x)\n",
                 n, id->nand_module_mask, present);
      c->dev->flags |= BRELLAN_MINIMAL | BRELLAN_MINIMAL_NAND;
    }
  }
  *c->presence |= BRELLAN_MID_HAS_CONTROLLER;
}

void adapter_block(load_ctx *c, tlv_cursor *cur) {
  for (const uint8_t *r = tlv_first_record(cur); r; r = tlv_next_record(cur)) {
    if (tlv_record_tag(r) != BRELLAN_BI_ADAPTER_EXTERNAL_POWER_OVERRIDE) continue;
    c->dev->external_power_override = true;
    kqor_print(KQOR_INFO_PREFIX "%s: MID: external_power_override enabled\n", c->name);
  }
  *c->presence |= BRELLAN_MID_HAS_ADAPTER;
}

void extended_block(load_ctx *c, tlv_cursor *cur) {
  brellan_identity *id = &c->pl->identity;
  uint32_t highest_timing = 0;
  for (const uint8_t *r = tlv_first_record(cur); r; r = tlv_next_record(cur)) {
    uint8_t tag = tlv_record_tag(r);
    switch (tag) {
      case BRELLAN_BI_EXTENDED_NAND_FEATURE_WORD:
        id->nand_feature_word = tlv_record_u32(r);
        break;
      case BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST:
      case BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST + 1:
      case BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST + 2:
      case BRELLAN_BI_EXTENDED_NAND_TIMING_LAST:
        id->nand_timing[tag - BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST] = tlv_record_u16(r);
        if (tag > highest_timing) highest_timing = tag;
        break;
      case BRELLAN_BI_EXTENDED_EQ_BLOB_FIRST:
      case BRELLAN_BI_EXTENDED_EQ_BLOB_LAST: {
        uint32_t i = tag - BRELLAN_BI_EXTENDED_EQ_BLOB_FIRST;
        uint32_t len = tlv_record_length(r);
        // A blob over the limit is not copied and marks the load as failed, but the remaining
        // records are still read.
        if (len > BRELLAN_EQ_BLOB_MAX) {
          kqor_print(KQOR_ERR_PREFIX "%s: equalization %u blob is too long\n", c->name, i + 1);
          *c->presence |= BRELLAN_MID_FAILED;
        } else {
          id->eq_blob_len[i] = tlv_record_copy(r, id->eq_blob[i], BRELLAN_EQ_BLOB_MAX);
        }
        break;
      }
      case BRELLAN_BI_EXTENDED_RETENTION_FIRST: {
        uint32_t v = tlv_record_u16(r);
        // Only this first slot accepts two scales: 90 becomes 90000 while 1500 stays 1500. The
        // slots below always multiply, so 1500 there becomes 1500000.
        id->retention[0] = v < 1000 ? v * 1000 : v;
        break;
      }
      case BRELLAN_BI_EXTENDED_RETENTION_FIRST + 1:
      case BRELLAN_BI_EXTENDED_RETENTION_LAST:
        id->retention[tag - BRELLAN_BI_EXTENDED_RETENTION_FIRST] = uint32_t(tlv_record_u16(r)) * 1000u;
        break;
      case BRELLAN_BI_EXTENDED_READ_RETRY_TUNABLE:
        id->read_retry_tunable = tlv_record_u16(r);
        break;
      case BRELLAN_BI_EXTENDED_EQUALIZATION:
        id->equalization_switch = tlv_record_flag(r);
        break;
      case BRELLAN_BI_EXTENDED_AGING_FACTOR_X100: {
        int v = tlv_record_u16(r);
        // Both ends are accepted: 100 and 2000 pass, while 99 and 2001 fail the load and leave the
        // stored factor as it was.
        if (v < 100 || v > 2000) {
          kqor_print(KQOR_ERR_PREFIX "%s: Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n",
                     c->name, v);
          *c->presence |= BRELLAN_MID_FAILED;
        } else {
          id->aging_factor_x100 = uint32_t(v);
        }
        break;
      }
      default:
        break;
    }
  }
  // The count reaches up to the highest tag seen and is not the number of records: with only the
  // first and third timing it is 3, and slot 1 keeps its earlier value or the 0 from the reset.
  if (highest_timing) id->nand_timing_count = highest_timing - BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST + 1;
  *c->presence |= BRELLAN_MID_HAS_NAND;
}

}  // namespace

bool brellan_board_serial_applies(uint32_t kind) { return kind >= 1 && kind <= 16 && kBoardSerial[kind]; }
bool brellan_adapter_serial_applies(uint32_t kind) { return kind >= 1 && kind <= 16 && kAdapterSerial[kind]; }

// A base-257 polynomial that wraps modulo 2^64: AB gives 65 * 257 + 66 = 16771, and an empty text
// gives 0. Bytes are read as unsigned so that those above 127 do not count as negative.
uint64_t brellan_serial_hash(const char *text) {
  uint64_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) h = h * 257 + *p;
  return h;
}

// Answers 1 when this release meets the minimum. Parts are compared in order and the first
// difference decides: for a release 4.3.7 a minimum of 4.2.9 passes on 2 < 3, while 4.4.0 fails. A
// minimum of just 4 passes, as its only part is equal.
int brellan_min_driver_version_ok(const char *text) {
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    int digits = 0;
    int v = kqor_stoi(p, &digits);
    int release_digits = 0;
    uint32_t release = uint32_t(kqor_stoi(kReleaseText[i], &release_digits));
    if (uint32_t(v) < release) return 1;
    if (uint32_t(v) > release) return 0;
    p += digits;
    if (*p != '.') return 1;
    p++;
  }
  return 1;
}

void brellan_set_eeprom_peripheral_keys(brellan_pipeline *m) {
  static const struct {
    int key;
    uint32_t address;
  } keys[] = {{1, BRELLAN_MID_EEPROM_ADAPTER_A}, {2, BRELLAN_MID_EEPROM_ADAPTER_B}, {3, BRELLAN_MID_EEPROM_MAIN}, {8, 0xC4}};
  // Clearing first drops the earlier keys, also in slots 4 to 6, which brellan_midprom_load_all
  // tries but this function does not fill. Keys for those slots must be set after this call.
  kqor_memset(m->peripheral_keys, 0, sizeof(m->peripheral_keys));
  kqor_memset(m->peripheral_key_valid, 0, sizeof(m->peripheral_key_valid));
  for (const auto &k : keys) {
    brellan_mid_key key;
    brellan_mid_key_eeprom(&key, k.address);
    kqor_memcpy(m->peripheral_keys[k.key], key.bytes, 16);
    m->peripheral_key_valid[k.key] = 1;
  }
}

void brellan_identity_reset(brellan_pipeline *pl, norwyn_nand_device *dev) {
  brellan_identity *id = &pl->identity;
  // Has to come before the assignments below, which set the fields whose default is not 0.
  kqor_memset(id, 0, sizeof(*id));
  id->nand_feature_switch = 2;
  id->value256 = 256;
  id->controller_tunable = 0xFF;
  id->nand_tunable11 = id->nand_tunable12 = 0xFFFF;
  id->nand_tunable19 = id->nand_tunable22 = 0xFF;
  id->nand_tunable20 = id->nand_tunable21 = 0xFFFF;
  id->read_retry_tunable = 0xFFFF;
  id->temp_range_c = 85;
  pl->powercut_flush_support = 0;
  dev->lifetime.lifespan_days = 0;
  dev->lifetime.endurance_gb = 0;
  dev->board_kind = 0;
}

int brellan_apply_board_info(brellan_pipeline *pl, norwyn_nand_device *dev, const tlv_image *image,
                             uint32_t *presence) {
  load_ctx c{pl, dev, presence, brellan_dev_name(dev)};
  tlv_cursor cur;
  int blocks = 0;
  // The handlers advance the same cursor through a block's records before it moves to the next
  // block. Blocks of unknown type are skipped but still counted, so the result tells whether the
  // image held any block at all.
  for (const uint8_t *b = tlv_first_block(image, &cur); b; b = tlv_next_block(&cur)) {
    blocks++;
    switch (tlv_block_type(b)) {
      case BRELLAN_BI_PRODUCT:
        product_block(&c, &cur);
        break;
      case BRELLAN_BI_BOARD:
        board_block(&c, &cur);
        break;
      case BRELLAN_BI_CONFIG:
        config_block(&c, &cur);
        break;
      case BRELLAN_BI_ADAPTER:
        adapter_block(&c, &cur);
        break;
      case BRELLAN_BI_EXTENDED:
        extended_block(&c, &cur);
        break;
      default:
        break;
    }
  }
  return blocks;
}

int brellan_mid_load_location(brellan_pipeline *pl, const brellan_mid_key *location, norwyn_nand_device *dev,
                              uint32_t *presence) {
  brellan_mid_cache_entry *e = nullptr;
  if (brellan_mid_lookup(dev, location, &e) != 0 || !e) return -1;
  // Cached entries never change until a flush, which only the control
  // path and teardown run on this device.
  int blocks = brellan_apply_board_info(pl, dev, &e->image, presence);
  if (e->converted) pl->identity.upgrade_detection = 1;
  // An image without any block counts as a failure, which lets the search over slots 4 to 6 go on
  // to the next one.
  return blocks > 0 ? 0 : -1;
}

int brellan_midprom_load_all(brellan_pipeline *pl, norwyn_nand_device *dev) {
  brellan_identity_reset(pl, dev);
  const char *name = brellan_dev_name(dev);
  // The reset has already run, so a disabled load leaves the defaults in place and still answers
  // 0.
  if (brellan_load_midprom == 0) {
    kqor_print(KQOR_ERR_PREFIX "%s: brellan_load_midprom disabled!\n", name);
    return 0;
  }
  // The keys come from the master, yet the results are written to pl, so each pipeline sharing a
  // master builds its own identity.
  brellan_pipeline *m = pl->master ? pl->master : pl;
  uint32_t presence = 0;
  brellan_mid_key key;
  // Slots 1 to 3 are all applied and a failure in one is ignored here; a section that is missing
  // as a result shows up in the presence mask.
  for (int k = 1; k <= 3; k++) {
    if (!m->peripheral_key_valid[k]) continue;
    kqor_memcpy(key.bytes, m->peripheral_keys[k], 16);
    brellan_mid_load_location(pl, &key, dev, &presence);
  }
  // Slots 4 to 6 are alternatives: the first that loads ends the search.
  for (int k = 4; k <= 6; k++) {
    if (!m->peripheral_key_valid[k]) continue;
    kqor_memcpy(key.bytes, m->peripheral_keys[k], 16);
    if (brellan_mid_load_location(pl, &key, dev, &presence) == 0) break;
  }
  pl->identity.presence = presence;
  int rc = 0;
  // Each missing section is reported instead of stopping at the first, and one is enough to fail.
  // The adapter section is not required.
  if (!(presence & BRELLAN_MID_HAS_PRODUCT)) {
    kqor_print(KQOR_ERR_PREFIX "%s: MID missing Product section.\n", name);
    rc = -1;
  }
  if (!(presence & BRELLAN_MID_HAS_CONTROLLER)) {
    kqor_print(KQOR_ERR_PREFIX "%s: MID missing Controller section.\n", name);
    rc = -1;
  }
  if (!(presence & BRELLAN_MID_HAS_NAND)) {
    kqor_print(KQOR_ERR_PREFIX "%s: MID missing NAND section.\n", name);
    rc = -1;
  }
  if (presence & BRELLAN_MID_FAILED) rc = -1;
  return rc;
}
