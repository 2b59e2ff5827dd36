/*
 * Turns a MID image into a TLV board information image, and rewrites stored configuration images
 * when a card changes between single and multiple virtual controllers. For a conversion,
 * brellan_mid_to_board_info picks a converter by the key's address, lets it fill a scratch image
 * and copies that over the caller's buffer. Converters work block by block: open a block, add the
 * records whose source parsed, seal it, then open the next. The virtual controller path instead
 * reads existing images at successively shorter addresses, copies their records with the
 * capacities rescaled, and writes them back.
 */
#include "kernel/brellan/board/brellan_board_info.h"

#include <cerrno>

#include "abi/identity/board_info_tags.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Property names as the manufacturing data writes them, kept complemented.
template <size_t N>
struct stored_name {
  // N counts the terminator, so "alias" takes six bytes, the last being 0xFF; name_ref leaves that
  // one out and has length 5.
  uint8_t bytes[N];
  constexpr stored_name(const char (&text)[N]) : bytes{} {
    for (size_t i = 0; i < N; i++) bytes[i] = uint8_t(~uint8_t(text[i]));
  }
};
constexpr stored_name kP1("nand_feature");
constexpr stored_name kP2("nand_tune_a");
constexpr stored_name kP3("nand_tune_b");
constexpr stored_name kP4("emlc");
constexpr stored_name kP5("alias");
constexpr stored_name kP6("ext_power_override");

struct name_ref {
  const uint8_t *bytes;
  uint32_t length;  // without the complemented terminator
};
// Indexed by the P1 to P6 enum below, so both must keep the same order.
const name_ref kNames[BRELLAN_MID_PROPERTY_NAMES] = {
    {kP1.bytes, sizeof(kP1.bytes) - 1}, {kP2.bytes, sizeof(kP2.bytes) - 1}, {kP3.bytes, sizeof(kP3.bytes) - 1},
    {kP4.bytes, sizeof(kP4.bytes) - 1}, {kP5.bytes, sizeof(kP5.bytes) - 1}, {kP6.bytes, sizeof(kP6.bytes) - 1},
};

enum { P1, P2, P3, P4, P5, P6 };

// Leading decimal number of a text; false when it does not start with a digit.
bool leading_number(const char *s, uint32_t *out) {
  // Text after the digits is ignored, so "31x" gives 31. On false *out is left unset, which is why
  // callers test the result before they read the number.
  if (!(s[0] >= '0' && s[0] <= '9')) return false;
  uint32_t v = 0;
  // Reading stops after ten digits, which bounds the length but not the value: ten digits can pass
  // 32 bits, and 4294967296 wraps to 0.
  for (int i = 0; s[i] >= '0' && s[i] <= '9' && i < 10; i++) v = v * 10 + uint32_t(s[i] - '0');
  *out = v;
  return true;
}

struct parse_buffers {
  brellan_mid_identity *id;
  brellan_mid_board_record *board;
  brellan_mid_label *label;
  brellan_mid_property *prop;
};

// All four allocations are tried even after one fails, so on false some pointers may be set.
// Callers start from a zeroed struct and call free_buffers in either case.
bool alloc_buffers(parse_buffers *b) {
  b->id = static_cast<brellan_mid_identity *>(kqor_malloc(sizeof(brellan_mid_identity)));
  b->board = static_cast<brellan_mid_board_record *>(kqor_malloc(sizeof(brellan_mid_board_record)));
  b->label = static_cast<brellan_mid_label *>(kqor_malloc(sizeof(brellan_mid_label)));
  b->prop = static_cast<brellan_mid_property *>(kqor_malloc(sizeof(brellan_mid_property)));
  return b->id && b->board && b->label && b->prop;
}

void free_buffers(parse_buffers *b) {
  if (b->id) kqor_free(b->id, sizeof(*b->id));
  if (b->board) kqor_free(b->board, sizeof(*b->board));
  if (b->label) kqor_free(b->label, sizeof(*b->label));
  if (b->prop) kqor_free(b->prop, sizeof(*b->prop));
}

// Callers pass 32 bytes, enough for the 20 digits of the largest 64-bit value and its terminator.
void serial_text(const brellan_mid_identity *id, char *out, uint32_t size) {
  kqor_snprintf(out, size, "%lu", static_cast<unsigned long>(brellan_mid_serial_number(id)));
}

// A starting value by part number; flags in the board record may override it in
// brellan_board_info_add_identity.
uint32_t part_default_holdup(uint32_t part) {
  switch (part) {
    case 1192:
    case 1440:
    case 1770:
    case 1900:
    case 2100:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

const char *brellan_mid_property_name(int i, char *out, uint32_t size) {
  if (i < 0 || i >= BRELLAN_MID_PROPERTY_NAMES || !out || size == 0) return nullptr;
  // A short buffer gets a truncated but terminated name: size 4 turns "alias" into "ali".
  uint32_t n = kNames[i].length < size - 1 ? kNames[i].length : size - 1;
  for (uint32_t k = 0; k < n; k++) out[k] = char(~kNames[i].bytes[k]);
  out[n] = '\0';
  return out;
}

// Trailing characters are accepted, so "alias2" matches P5 just as "alias" does.
bool brellan_mid_property_matches(int i, const char *name) {
  if (i < 0 || i >= BRELLAN_MID_PROPERTY_NAMES) return false;
  for (uint32_t k = 0; k < kNames[i].length; k++)
    if (uint8_t(name[k]) != uint8_t(~kNames[i].bytes[k])) return false;  // also stops at the name's NUL
  return true;
}

// Adds the board block. An identity or board record that does not parse merely leaves out its
// fields; -1 comes from a failed allocation, block open or seal.
int brellan_board_info_add_identity(const tlv_image *mid, tlv_image *info) {
  parse_buffers b{};
  if (!alloc_buffers(&b)) {
    free_buffers(&b);
    return -1;
  }
  bool have_id = brellan_mid_parse_identity(mid, b.id) == 0;
  bool have_board = brellan_mid_parse(mid, b.board) == 0;
  uint8_t *blk = tlv_block_open(info, BRELLAN_BI_BOARD);
  if (!blk) {
    free_buffers(&b);
    return -1;
  }
  uint32_t holdup = 0;
  if (have_id) {
    char serial[32];
    serial_text(b.id, serial, sizeof(serial));
    tlv_add_string(&info->used, blk, BRELLAN_BI_BOARD_SERIAL, serial);
    tlv_add_string(&info->used, blk, BRELLAN_BI_BOARD_NAME, b.id->text[1]);
    tlv_add_u16(&info->used, blk, BRELLAN_BI_BOARD_KIND, uint16_t(brellan_mid_board_kind(b.id)));
    tlv_add_string(&info->used, blk, BRELLAN_BI_BOARD_PART_LEGACY, b.id->text[2]);
    // The part number sets the default and the board flags come after it, so the flags win. Part
    // 1440 starts at 2, becomes 1 with flag bit 5 set, and stays 2 with neither bit 5 nor bit 1.
    // Bit 5 is tested first and wins when both are set.
    holdup = part_default_holdup(brellan_mid_part_number(b.id));
  }
  if (have_board) {
    // An all-ones value is treated as not set and gets no record.
    if (b.board->e != BRELLAN_MID_ALL_ONES32) tlv_add_u32(&info->used, blk, BRELLAN_BI_BOARD_PCIE_BANDWIDTH, b.board->e);
    if (b.board->flags & (1u << 5))
      holdup = 1;
    else if (b.board->flags & (1u << 1))
      holdup = 2;
    tlv_add_u8(&info->used, blk, BRELLAN_BI_BOARD_HAS_ADAPTER, uint8_t(b.board->flags & 1));
  }
  // Written even when neither record parsed, with the value 0 in that case.
  tlv_add_u8(&info->used, blk, BRELLAN_BI_BOARD_HOLDUP_TYPE, uint8_t(holdup));
  int rc = tlv_block_seal(&info->used, blk);
  free_buffers(&b);
  return rc ? -1 : 0;
}

// Adds the product block from the label, the alias properties and the serial number. As with the
// identity, a source that does not parse is skipped and the block is still sealed.
int brellan_board_info_add_label(const tlv_image *mid, tlv_image *info) {
  parse_buffers b{};
  if (!alloc_buffers(&b)) {
    free_buffers(&b);
    return -1;
  }
  bool have_label = brellan_mid_parse_label(mid, b.label) == 0;
  bool have_id = brellan_mid_parse_identity(mid, b.id) == 0;
  bool have_board = brellan_mid_parse(mid, b.board) == 0;
  uint8_t *blk = tlv_block_open(info, BRELLAN_BI_PRODUCT);
  if (!blk) {
    free_buffers(&b);
    return -1;
  }
  if (have_label) {
    tlv_add_string(&info->used, blk, BRELLAN_BI_PRODUCT_NAME, b.label->text[0]);
    // The second label text goes under tag 3 when it starts with "FS" and under tag 6 otherwise.
    // The second character is read after the first has matched, so an empty text is not read past
    // its terminator.
    bool fs = b.label->text[1][0] == 'F' && b.label->text[1][1] == 'S';
    tlv_add_string(&info->used, blk, fs ? 3 : 6, b.label->text[1]);
  }
  // There is no stop at the first match: each of the seven slots whose name matches adds its own
  // replacement record.
  for (uint32_t i = 0; i < 7; i++)
    if (brellan_mid_parse_property(mid, i, b.prop) == 0 && brellan_mid_property_matches(P5, b.prop->name))
      tlv_add_string(&info->used, blk, BRELLAN_BI_PRODUCT_OEM_PART_REPLACEMENT, b.prop->value);
  // Flag bit 0 suppresses the serial here. The main-board conversion does not come here with that
  // bit set, so the test matters for the adapter conversion and for direct callers.
  if (have_id && (!have_board || !(b.board->flags & 1))) {
    char serial[32];
    serial_text(b.id, serial, sizeof(serial));
    tlv_add_string(&info->used, blk, BRELLAN_BI_PRODUCT_SERIAL, serial);
  }
  int rc = tlv_block_seal(&info->used, blk);
  free_buffers(&b);
  return rc ? -1 : 0;
}

// Builds board, configuration, extended and, depending on flag bit 0, product blocks in that
// order. rc stays -1 until the last step, so any break reports failure through the one exit that
// frees the buffers, leaving in info what was built so far.
int brellan_board_info_from_main_mid(const tlv_image *mid, tlv_image *info) {
  parse_buffers b{};
  if (!alloc_buffers(&b)) {
    free_buffers(&b);
    return -1;
  }
  int rc = -1;
  tlv_image_init(info);
  do {
    if (brellan_board_info_add_identity(mid, info)) break;
    uint8_t *blk = tlv_block_open(info, BRELLAN_BI_CONFIG);
    if (!blk) break;
    tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_TUNABLE18, 1000);
    tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_TUNABLE16, 300);
    tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_TUNABLE17, 100);
    bool have_id = brellan_mid_parse_identity(mid, b.id) == 0;
    bool have_board = brellan_mid_parse(mid, b.board) == 0;
    bool board_identity = false;  // flags bit 0
    if (have_board) {
      // Without an identity both numbers are 0, so the exception for part 1198 below cannot apply.
      uint32_t part = have_id ? brellan_mid_part_number(b.id) : 0;
      uint32_t rev = have_id ? brellan_mid_part_revision(b.id) : 0;
      uint64_t f = b.board->flags;
      // An all-ones capacity is left out. Exactly 353000 is stored as 352000; other values go in
      // unchanged.
      if (b.board->a != BRELLAN_MID_ALL_ONES32)
        tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_DEFAULT_CAPACITY_MB, b.board->a == 353000 ? 352000 : b.board->a);
      if (b.board->b != BRELLAN_MID_ALL_ONES32) tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_SECTOR_SIZE, b.board->b);
      if (b.board->c != BRELLAN_MID_ALL_ONES32) tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_ENDURANCE_TB, b.board->c);
      // The bit number doubles as the record tag, and clear bits are written too: flags 0x140 give
      // tags 6 and 8 the value 1 and tags 7 and 9 the value 0.
      for (int bit = 6; bit <= 9; bit++) tlv_add_u8(&info->used, blk, uint8_t(bit), uint8_t((f >> bit) & 1));
      if (b.board->f < 0xFFFF) tlv_add_u32(&info->used, blk, BRELLAN_BI_CONFIG_LIFESPAN_DAYS, b.board->f);
      tlv_add_u16(&info->used, blk, BRELLAN_BI_CONFIG_TEMP_RANGE_C, (f & (1u << 2)) ? 100 : 85);
      // Part 1198 gets this record without flag bit 3 at any revision except 1.
      if ((f & (1u << 3)) || (part == 1198 && rev != 1)) tlv_add_u8(&info->used, blk, BRELLAN_BI_CONFIG_CONTROLLER_TUNABLE, 144);
      board_identity = (f & 1) != 0;
    }
    for (uint32_t i = 0; i < 7; i++) {
      if (brellan_mid_parse_property(mid, i, b.prop) != 0) continue;
      const char *name = b.prop->name, *value = b.prop->value;
      uint32_t n;
      // No stored name is the beginning of another, so the order of these tests does not matter. A
      // new name that extends an existing one would have to be tested before it.
      if (brellan_mid_property_matches(P1, name)) {
        // Exactly "1" switches the feature on and any other text writes 0; without the property
        // there is no record at all.
        tlv_add_u8(&info->used, blk, BRELLAN_BI_CONFIG_DUAL_PLANE, kqor_strcmp(value, "1") == 0 ? 1 : 0);
      } else if (brellan_mid_property_matches(P2, name)) {
        // Zero or text without a leading digit adds no record; larger numbers keep their low 16
        // bits.
        if (leading_number(value, &n) && n >= 1) tlv_add_u16(&info->used, blk, BRELLAN_BI_CONFIG_RESTRICTED_BASE, uint16_t(n));
      } else if (brellan_mid_property_matches(P3, name)) {
        if (leading_number(value, &n) && n >= 31) tlv_add_u16(&info->used, blk, BRELLAN_BI_CONFIG_RESTRICTED_EXTENT, uint16_t(n));
      } else if (brellan_mid_property_matches(P4, name)) {
        // Unlike the two tunables above, this one has no lower limit, so "0" is recorded.
        if (leading_number(value, &n)) tlv_add_u8(&info->used, blk, BRELLAN_BI_CONFIG_SM_MODE, uint8_t(n));
      }
    }
    if (tlv_block_seal(&info->used, blk)) break;
    blk = tlv_block_open(info, BRELLAN_BI_EXTENDED);
    if (!blk) break;
    tlv_add_u32(&info->used, blk, BRELLAN_BI_EXTENDED_WORD12, 1);
    if (have_board) {
      uint32_t kind = b.board->kind;
      // Applies from kind 9 upward, while the records below need kind 12 exactly; 0xFFFF and above
      // counts as not set.
      if (kind >= 9 && b.board->values[3] < 0xFFFF) tlv_add_u32(&info->used, blk, BRELLAN_BI_EXTENDED_READ_RETRY_TUNABLE, b.board->values[3]);
      if (kind == 12) {
        if (b.board->g != BRELLAN_MID_ALL_ONES32) tlv_add_u32(&info->used, blk, BRELLAN_BI_EXTENDED_NAND_FEATURE_WORD, b.board->g);
        // The tag follows the array index, 3 for h[0] up to 6 for h[3]. An unset entry leaves a
        // gap, so without h[1] tag 4 is missing and the others keep their numbers.
        for (int i = 0; i < 4; i++)
          if (b.board->h[i] < 0xFFFF) tlv_add_u32(&info->used, blk, uint8_t(3 + i), b.board->h[i]);
      }
    }
    if (tlv_block_seal(&info->used, blk)) break;
    // With flag bit 0 set in the board record the image ends without a product block. A board
    // record that does not parse counts as the bit being clear.
    rc = (!have_board || !board_identity) ? brellan_board_info_add_label(mid, info) : 0;
  } while (false);
  free_buffers(&b);
  return rc;
}

// Builds board, product and adapter blocks in that order. Here the product block is added whatever
// flag bit 0 says; the bit just decides about the serial inside it.
int brellan_board_info_from_adapter_mid(const tlv_image *mid, tlv_image *info) {
  tlv_image_init(info);
  if (brellan_board_info_add_identity(mid, info)) return -1;
  if (brellan_board_info_add_label(mid, info)) return -1;
  auto *prop = static_cast<brellan_mid_property *>(kqor_malloc(sizeof(brellan_mid_property)));
  if (!prop) return -1;
  uint8_t *blk = tlv_block_open(info, BRELLAN_BI_ADAPTER);
  int rc = -1;
  if (blk) {
    // A record is added just for the value "1"; other values leave it out instead of writing 0,
    // and the block is sealed even when empty.
    for (uint32_t i = 0; i < 7; i++)
      if (brellan_mid_parse_property(mid, i, prop) == 0 && brellan_mid_property_matches(P6, prop->name) &&
          kqor_strcmp(prop->value, "1") == 0)
        tlv_add_u8(&info->used, blk, BRELLAN_BI_ADAPTER_EXTERNAL_POWER_OVERRIDE, 1);
    rc = tlv_block_seal(&info->used, blk) ? -1 : 0;
  }
  kqor_free(prop, sizeof(*prop));
  return rc;
}

// The converters read the MID from buffer while they fill info, so the result needs its own image
// until the final copy. On each error return buffer is unchanged.
int brellan_mid_to_board_info(tlv_image *buffer, const brellan_mid_key *key) {
  if (brellan_mid_key_behind_pmp(key)) return -EINVAL;
  auto *info = static_cast<tlv_image *>(kqor_malloc(sizeof(tlv_image)));
  if (!info) return -ENOMEM;
  kqor_memcpy(info, buffer, TLV_HEADER_SIZE);  // bytes 2-7 ride along untouched
  uint32_t address = brellan_mid_key_address(key);
  if (address == BRELLAN_MID_EEPROM_ADAPTER_A || address == BRELLAN_MID_EEPROM_ADAPTER_B) {
    brellan_board_info_from_adapter_mid(buffer, info);
  } else if (address == BRELLAN_MID_EEPROM_MAIN) {
    brellan_board_info_from_main_mid(buffer, info);
  } else {
    kqor_free(info, sizeof(*info));
    return -EFAULT;
  }
  // A conversion that stopped half-way still replaces the MID image.
  kqor_memcpy(buffer, info, sizeof(*info));
  kqor_free(info, sizeof(*info));
  return 0;
}

// ---- virtual controller rewrite ----

bool brellan_vc_scale(uint32_t v, bool multiple, uint32_t c, uint32_t pads, uint32_t parity, uint32_t current,
                      uint32_t *out) {
  // Rescales by the ratio of data pads, pads less parity, before and after the change. With 24
  // pads and parity 1, splitting in two turns 1000 into 1000 * 11 / 23 = 478. Going back, with 12
  // pads per controller and current 2, 478 * 23 / 11 = 999, which rounds up to 1000. The products
  // are 32-bit, so the value times the pad count must fit.
  if (c == 0 || pads < parity) return false;
  uint32_t d = pads - parity;
  if (d == 0) return false;
  uint32_t t;
  uint32_t x;
  // Below 2 current controllers, pads is taken as the whole card and divided by c; from 2 upward
  // it is taken as one controller's share and multiplied by c.
  if (current < 2) {
    // Checked before the subtraction, which is unsigned and would wrap to a huge pad count.
    if (pads / c < parity) return false;
    t = pads / c - parity;
    if (t == 0) return false;
    if (multiple) {
      *out = uint32_t(v * t) / d;
      return true;
    }
    x = uint32_t(v * d) / t;
  } else {
    t = c * pads - parity;
    if (t == 0) return false;
    if (multiple) {
      *out = uint32_t(v * d) / t;
      return true;
    }
    x = uint32_t(v * t) / d;
  }
  *out = ((x + 99) / 100) * 100;
  return true;
}

// Rewrites the stored images at the device's address and at each shorter prefix of it. Returns 0
// when an image already has the wanted mode or a rewrite was attempted, and 1 when nothing could
// be done.
int brellan_configure_virtual_controller(norwyn_nand_device *dev, int multiple, uint32_t count) {
  if (!dev) return 1;
  norwyn_nand_device *owner = brellan_mid_cache_dev(dev);
  brellan_pipeline *pl = &owner->pipeline;
  const char *name = brellan_dev_name(owner);
  const char *which = multiple ? "multiple" : "single";
  const char *plural = multiple ? "s" : "";
  kqor_print(KQOR_INFO_PREFIX "%s: Configuring for %s virtual controller%s.\n", name, which, plural);
  brellan_mid_key key;
  kqor_memset(&key, 0, sizeof(key));
  uint8_t len = pl->pmp_address[0];
  // The first byte is the address length and at most eight address bytes follow, which is why nine
  // bytes are copied into the key.
  if (len == 0 || len > 8) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unable to find address for virtual controller mid rewrite.\n", name);
    return 1;
  }
  kqor_memcpy(key.bytes, pl->pmp_address, 9);
  key.bytes[9] = 0;
  key.bytes[12] = 1;
  // Scaling needs a count and a geometry that divide; refuse before writing.
  uint32_t probe;
  // Whether scaling succeeds depends on the count and geometry, not on the value, so 1000 stands
  // in for any capacity. Once this passes, the calls in the loop succeed as well.
  if (!brellan_vc_scale(1000, multiple != 0, count ? count : 0, pl->geom.total_pads, pl->geom.parity_pads,
                        pl->virtual_controllers, &probe)) {
    kqor_print(KQOR_ERR_PREFIX "%s: Virtual controller MID rewrite failed.\n", name);
    return 1;
  }
  auto *old_img = static_cast<tlv_image *>(kqor_malloc(sizeof(tlv_image)));
  auto *new_img = static_cast<tlv_image *>(kqor_malloc(sizeof(tlv_image)));
  if (!old_img || !new_img) {
    if (old_img) kqor_free(old_img, sizeof(*old_img));
    if (new_img) kqor_free(new_img, sizeof(*new_img));
    return 1;
  }
  bool wrote = false;
  int result = -1;
  // Drops one address byte per round and zeroes the unused tail: length 3 tries three, two and
  // then one byte. A level that cannot be read is skipped.
  for (uint8_t l = len; l >= 1 && result < 0; l--) {
    key.bytes[0] = l;
    kqor_memset(key.bytes + 1 + l, 0, 8 - l);
    if (brellan_mid_read(owner, &key, old_img) != 0) continue;
    tlv_cursor cur;
    bool have_cfg = false, is_multiple = false;
    for (const uint8_t *blk = tlv_first_block(old_img, &cur); blk; blk = tlv_next_block(&cur)) {
      if (tlv_block_type(blk) != BRELLAN_BI_CONFIG) continue;
      have_cfg = true;
      // A value of 2 or more marks the image as multiple; a missing record or a lower value leaves
      // it single.
      const uint8_t *r = tlv_find_record(&cur, 24);
      if (r && tlv_record_u8(r) >= 2) is_multiple = true;
    }
    // An image without a configuration block does not count as configured, whichever mode is asked
    // for.
    if (have_cfg && is_multiple == (multiple != 0)) {
      kqor_print(KQOR_INFO_PREFIX "%s: Already configured for %s virtual controller%s.\n", name, which, plural);
      result = 0;
      break;
    }
    tlv_image_init(new_img);
    bool scaled = false;
    // The image is rebuilt instead of patched: blocks and records are copied in their old order,
    // with just the capacity and endurance records scaled and the controller count replaced.
    for (const uint8_t *blk = tlv_first_block(old_img, &cur); blk; blk = tlv_next_block(&cur)) {
      uint8_t type = tlv_block_type(blk);
      uint8_t *nb = tlv_block_open(new_img, type);
      if (!nb) break;
      for (const uint8_t *r = tlv_first_record(&cur); r; r = tlv_next_record(&cur)) {
        uint8_t tag = tlv_record_tag(r);
        if (type == BRELLAN_BI_CONFIG && (tag == BRELLAN_BI_CONFIG_DEFAULT_CAPACITY_MB || tag == BRELLAN_BI_CONFIG_MAX_CAPACITY_MB ||
                                         tag == BRELLAN_BI_CONFIG_ENDURANCE_TB)) {
          uint32_t v;
          if (brellan_vc_scale(tlv_record_u32(r), multiple != 0, count, pl->geom.total_pads, pl->geom.parity_pads,
                               pl->virtual_controllers, &v)) {
            tlv_add_u32(&new_img->used, nb, tag, v);
            scaled = true;
          } else {
            tlv_add_copy(&new_img->used, nb, r);
          }
        } else if (type == BRELLAN_BI_CONFIG && tag == BRELLAN_BI_CONFIG_VIRTUAL_CONTROLLERS) {
          // The old count is dropped here; a fresh one is added after the loop for multiple
          // controllers, and a single configuration ends up with none.
          continue;
        } else {
          tlv_add_copy(&new_img->used, nb, r);
        }
      }
      if (type == BRELLAN_BI_CONFIG && multiple) tlv_add_u8(&new_img->used, nb, BRELLAN_BI_CONFIG_VIRTUAL_CONTROLLERS, uint8_t(count));
      tlv_block_seal(&new_img->used, nb);
    }
    tlv_image_append_zero(new_img);
    // An image in which nothing was scaled is not written back, so levels without capacity or
    // endurance records stay as they are.
    if (scaled) {
      if (brellan_mid_write(owner, &key, new_img) != 0)
        kqor_print(KQOR_ERR_PREFIX "%s: Virtual controller MID rewrite failed.\n", name);
      wrote = true;
    }
  }
  kqor_free(old_img, sizeof(*old_img));
  kqor_free(new_img, sizeof(*new_img));
  if (result == 0) return 0;
  if (wrote) {
    // The flush comes once, after all levels have been visited.
    brellan_mid_cache_flush(owner);
    return 0;
  }
  return 1;
}
