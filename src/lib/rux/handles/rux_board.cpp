// Board-information and product-identity decoders, OEM tables, semaphores.
#include "lib/rux/handles/rux_board.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "abi/pci/ids.h"

namespace rux {

namespace {

// Settings of this build: the private enterprise numbers behind the OEM
// codes (the card maker first), and the PCI subsystem vendors that identify
// an OEM board when the identity PROM names none.
constexpr uint32_t kEnterpriseNumbers[9] = {61000, 61001, 61002, 61003, 61004, 61005, 61006, 61007, 61008};
// The code is stored explicitly because the list has gaps: the fourth row stands for code 7.
struct vendor_row {
  uint32_t vendor;
  uint64_t code;
};
constexpr vendor_row kOemVendors[4] = {
    {KQOR_PCI_VENDOR_ID, 0}, {0x103C, 1}, {0x7A21, 2}, {0x7A27, 7}};

constexpr uint32_t kIdentityText = 128;  // identity strings: at most 127 characters

// True for an attribute that the decoders must leave as it is.
bool skipped(const skip_set &skip, uint32_t attr) { return skip.count(attr) != 0; }

void store_text(handle_base *h, uint32_t attr, const uint8_t *record) {
  char buf[kIdentityText];
  tlv_record_string(record, buf, sizeof buf);
  h->set_cached_string(attr, buf, kIdentityText);
}

}  // namespace

// The code is the number's position in the table, so 61002 gives 2 and reordering the table would
// change the codes. A null code pointer just tests membership; on false the output is untouched.
bool oem_from_enterprise_number(uint32_t number, uint64_t *code) {
  for (uint64_t i = 0; i < 9; ++i)
    if (kEnterpriseNumbers[i] == number) {
      if (code) *code = i;
      return true;
    }
  return false;
}

// Same contract as oem_from_enterprise_number, but the code comes from the row instead of its
// position.
bool oem_from_pci_vendor(uint32_t vendor, uint64_t *code) {
  for (const vendor_row &r : kOemVendors)
    if (r.vendor == vendor) {
      if (code) *code = r.code;
      return true;
    }
  return false;
}

// Takes the zero-based kind as cached in board_kind. Kinds not listed, including those above 15,
// count as one module; the kinds answering false have no count, and the output is left alone.
bool expected_modules_of_kind(uint64_t kind, uint16_t *count) {
  uint16_t n = 1;
  switch (kind) {
    case 1: case 2: case 13: n = 2; break;
    case 3: case 4: n = 8; break;
    case 5: case 6: case 7: case 8: case 9: case 12: case 15: return false;
    default: break;
  }
  if (count) *count = n;
  return true;
}

// Walks the records of the cursor's current block. Unknown tags and out-of-range values are passed
// over without an error, so the attribute keeps whatever state it had.
void board_handle::decode_board_info(tlv_cursor *cursor, const skip_set &skip) {
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor)) {
    switch (tlv_record_tag(r)) {
      case 1: if (!skipped(skip, attr::serial_number)) store_text(this, attr::serial_number, r); break;
      case 2: if (!skipped(skip, attr::board_name)) store_text(this, attr::board_name, r); break;
      case 3: {
        uint16_t code = tlv_record_u16(r);
        // Records number the kinds from 1, the cache from 0: a record of 4 is cached as 3, for
        // which expected_modules_of_kind gives 8. The lower bound also keeps 0 from wrapping
        // around in the subtraction.
        if (!skipped(skip, attr::board_kind) && code >= 1 && code <= 16) set_cached_u64(attr::board_kind, code - 1u);
        break;
      }
      case 4: if (!skipped(skip, attr::part_number_ea)) store_text(this, attr::part_number_ea, r); break;
      case 5: if (!skipped(skip, attr::part_number_legacy)) store_text(this, attr::part_number_legacy, r); break;
      case 6: if (!skipped(skip, attr::required_pcie_bandwidth_mbps)) set_cached_u32(attr::required_pcie_bandwidth_mbps, tlv_record_u32(r)); break;
      case 7: {
        uint8_t v = tlv_record_u8(r);
        if (skipped(skip, attr::powercut_holdup_type)) break;
        // Values 1 and 2 trade places between the record and the cache, so v cannot be stored
        // directly. Anything above 2 stores nothing.
        if (v == 1) set_cached_u64(attr::powercut_holdup_type, 2);
        else if (v == 2) set_cached_u64(attr::powercut_holdup_type, 1);
        else if (v == 0) set_cached_u64(attr::powercut_holdup_type, 0);
        break;
      }
      case 8: {
        uint8_t v = tlv_record_u8(r);
        if (!skipped(skip, attr::external_power_requirement) && v <= 2) set_cached_u64(attr::external_power_requirement, v);
        break;
      }
      case 9: if (!skipped(skip, attr::has_adapter)) set_cached_u8(attr::has_adapter, tlv_record_flag(r) ? 1 : 0); break;
      default: break;
    }
  }
}

// Works like decode_board_info, except that two cases depend on more than their own record: the
// legacy part number may be derived from tag 4, and a refused OEM number affects later tag 8
// records.
void product_handle::decode_product_identity(tlv_cursor *cursor, const skip_set &skip) {
  bool oem_refused = false;  // an unknown OEM number blocks later ones of the block
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor)) {
    switch (tlv_record_tag(r)) {
      case 1: if (!skipped(skip, attr::product_name)) store_text(this, attr::product_name, r); break;
      case 2: if (!skipped(skip, attr::product_name_short)) store_text(this, attr::product_name_short, r); break;
      case 3: if (!skipped(skip, attr::part_number_sku)) store_text(this, attr::part_number_sku, r); break;
      case 4: {
        if (skipped(skip, attr::part_number_pa)) break;
        store_text(this, attr::part_number_pa, r);
        // The derived number is only a fallback and gives way to one already cached. A board-info
        // record that comes later sets the attribute without this test. Skipping part_number_pa
        // also skips the derivation.
        if (has_cached_string(attr::part_number_legacy) || skipped(skip, attr::part_number_legacy)) break;
        // part_number_legacy: the first '-' removed, cut before the first '_'.
        char buf[kIdentityText];
        tlv_record_string(r, buf, sizeof buf);
        // The regions overlap, hence memmove, and the extra byte moves the terminator. For example
        // "900-12345-01_A" becomes "90012345-01_A", and the cut below leaves "90012345-01"; the
        // second dash stays.
        if (char *dash = strchr(buf, '-')) memmove(dash, dash + 1, strlen(dash + 1) + 1);
        if (char *under = strchr(buf, '_')) *under = '\0';
        set_cached_string(attr::part_number_legacy, buf, kIdentityText);
        break;
      }
      case 5: if (!skipped(skip, attr::part_number_ma)) store_text(this, attr::part_number_ma, r); break;
      case 6: if (!skipped(skip, attr::oem_sku)) store_text(this, attr::oem_sku, r); break;
      case 7: if (!skipped(skip, attr::oem_serial_number)) store_text(this, attr::oem_serial_number, r); break;
      case 8: {
        // A refusal does not undo a code that an earlier record of the block has already set.
        if (skipped(skip, attr::oem) || oem_refused) break;
        char buf[kIdentityText];
        tlv_record_string(r, buf, sizeof buf);
        char *end = nullptr;
        // strtoul reports overflow through errno but does not reset it on success, so a stale
        // value would reject a good number.
        errno = 0;
        unsigned long n = strtoul(buf, &end, 10);
        uint64_t code = 0;
        // The whole text must be a number, so empty text and "61003x" are refused. The range test
        // has to precede the cast where long has 64 bits: 4295028299 would otherwise be cut to
        // 61003 and match code 3.
        if (end != buf && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFul &&
            oem_from_enterprise_number((uint32_t)n, &code))
          set_cached_u64(attr::oem, code);
        else
          oem_refused = true;
        break;
      }
      case 9: if (!skipped(skip, attr::oem_part_number_replacement)) store_text(this, attr::oem_part_number_replacement, r); break;
      case 10: if (!skipped(skip, attr::qor_serial_number)) store_text(this, attr::qor_serial_number, r); break;
      case 11: if (!skipped(skip, attr::min_driver_version)) store_text(this, attr::min_driver_version, r); break;
      default: break;
    }
  }
}

// The block walk and the record walk inside the decoders share one cursor, so a block is decoded
// before the cursor moves on. Other block types are ignored, and the result is 0 in every case.
qor_error_code_t adapter_base_handle::apply_identity_blocks(const tlv_image *image, const skip_set &skip) {
  tlv_cursor cursor;
  for (const uint8_t *b = tlv_first_block(image, &cursor); b; b = tlv_next_block(&cursor)) {
    switch (tlv_block_type(b)) {
      case 1: decode_product_identity(&cursor, skip); break;
      case 2: decode_board_info(&cursor, skip); break;
      default: break;
    }
    uint64_t kind = 0;
    uint16_t count = 0;
    // Tried after each block, so it works whichever block supplies board_kind, or if it was cached
    // beforehand. A kind without a known count leaves num_expected_hvl unchanged.
    if (!skipped(skip, attr::num_expected_hvl) && get_cached_u64(attr::board_kind, &kind) && expected_modules_of_kind(kind, &count))
      set_cached_u16(attr::num_expected_hvl, count);
  }
  return 0;
}

qor_error_code_t thread_helpers::post(sem_t *sem, qor_error_t *err) {
  // The null test short-circuits, so sem_post is not called on null; both cases report the same
  // error.
  if (!sem || sem_post(sem) != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  return 0;
}

// The caller passes the initialised flag because a sem_t cannot be asked whether it was set up.
// Blocks without a timeout until the semaphore is posted.
qor_error_code_t thread_helpers::wait(sem_t *sem, bool initialised, qor_error_t *err) {
  if (!initialised || !sem) return qor_error_set(QOR_ERR_INITIALIZATION_FAILED, 0, err);
  int r;
  // A signal handler can interrupt sem_wait with EINTR before the semaphore is taken, so that case
  // waits again instead of being reported as a failure.
  do r = sem_wait(sem);
  while (r != 0 && errno == EINTR);
  if (r != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  return 0;
}

}  // namespace rux
