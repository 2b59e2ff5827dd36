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
struct vendor_row {
  uint32_t vendor;
  uint64_t code;
};
constexpr vendor_row kOemVendors[4] = {
    {KQOR_PCI_VENDOR_ID, 0}, {0x103C, 1}, {0x7A21, 2}, {0x7A27, 7}};

constexpr uint32_t kIdentityText = 128;  // identity strings: at most 127 characters

bool skipped(const skip_set &skip, uint32_t attr) { return skip.count(attr) != 0; }

void store_text(handle_base *h, uint32_t attr, const uint8_t *record) {
  char buf[kIdentityText];
  tlv_record_string(record, buf, sizeof buf);
  h->set_cached_string(attr, buf, kIdentityText);
}

}  // namespace

bool oem_from_enterprise_number(uint32_t number, uint64_t *code) {
  for (uint64_t i = 0; i < 9; ++i)
    if (kEnterpriseNumbers[i] == number) {
      if (code) *code = i;
      return true;
    }
  return false;
}

bool oem_from_pci_vendor(uint32_t vendor, uint64_t *code) {
  for (const vendor_row &r : kOemVendors)
    if (r.vendor == vendor) {
      if (code) *code = r.code;
      return true;
    }
  return false;
}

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

void board_handle::decode_board_info(tlv_cursor *cursor, const skip_set &skip) {
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor)) {
    switch (tlv_record_tag(r)) {
      case 1: if (!skipped(skip, 331)) store_text(this, 331, r); break;
      case 2: if (!skipped(skip, 6)) store_text(this, 6, r); break;
      case 3: {
        uint16_t code = tlv_record_u16(r);
        if (!skipped(skip, 5) && code >= 1 && code <= 16) set_cached_u64(5, code - 1u);
        break;
      }
      case 4: if (!skipped(skip, 265)) store_text(this, 265, r); break;
      case 5: if (!skipped(skip, 266)) store_text(this, 266, r); break;
      case 6: if (!skipped(skip, 318)) set_cached_u32(318, tlv_record_u32(r)); break;
      case 7: {
        uint8_t v = tlv_record_u8(r);
        if (skipped(skip, 293)) break;
        if (v == 1) set_cached_u64(293, 2);
        else if (v == 2) set_cached_u64(293, 1);
        else if (v == 0) set_cached_u64(293, 0);
        break;
      }
      case 8: {
        uint8_t v = tlv_record_u8(r);
        if (!skipped(skip, 52) && v <= 2) set_cached_u64(52, v);
        break;
      }
      case 9: if (!skipped(skip, 121)) set_cached_u8(121, tlv_record_flag(r) ? 1 : 0); break;
      default: break;
    }
  }
}

void product_handle::decode_product_identity(tlv_cursor *cursor, const skip_set &skip) {
  bool oem_refused = false;  // an unknown OEM number blocks later ones of the block
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor)) {
    switch (tlv_record_tag(r)) {
      case 1: if (!skipped(skip, 298)) store_text(this, 298, r); break;
      case 2: if (!skipped(skip, 299)) store_text(this, 299, r); break;
      case 3: if (!skipped(skip, 269)) store_text(this, 269, r); break;
      case 4: {
        if (skipped(skip, 268)) break;
        store_text(this, 268, r);
        if (has_cached_string(266) || skipped(skip, 266)) break;
        // part_number_legacy: the first '-' removed, cut before the first '_'.
        char buf[kIdentityText];
        tlv_record_string(r, buf, sizeof buf);
        if (char *dash = strchr(buf, '-')) memmove(dash, dash + 1, strlen(dash + 1) + 1);
        if (char *under = strchr(buf, '_')) *under = '\0';
        set_cached_string(266, buf, kIdentityText);
        break;
      }
      case 5: if (!skipped(skip, 267)) store_text(this, 267, r); break;
      case 6: if (!skipped(skip, 245)) store_text(this, 245, r); break;
      case 7: if (!skipped(skip, 244)) store_text(this, 244, r); break;
      case 8: {
        if (skipped(skip, 242) || oem_refused) break;
        char buf[kIdentityText];
        tlv_record_string(r, buf, sizeof buf);
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(buf, &end, 10);
        uint64_t code = 0;
        if (end != buf && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFul &&
            oem_from_enterprise_number((uint32_t)n, &code))
          set_cached_u64(242, code);
        else
          oem_refused = true;
        break;
      }
      case 9: if (!skipped(skip, 243)) store_text(this, 243, r); break;
      case 10: if (!skipped(skip, 58)) store_text(this, 58, r); break;
      case 11: if (!skipped(skip, 228)) store_text(this, 228, r); break;
      default: break;
    }
  }
}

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
    if (!skipped(skip, 239) && get_cached_u64(5, &kind) && expected_modules_of_kind(kind, &count))
      set_cached_u16(239, count);
  }
  return 0;
}

qor_error_code_t thread_helpers::post(sem_t *sem, qor_error_t *err) {
  if (!sem || sem_post(sem) != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  return 0;
}

qor_error_code_t thread_helpers::wait(sem_t *sem, bool initialised, qor_error_t *err) {
  if (!initialised || !sem) return qor_error_set(QOR_ERR_INITIALIZATION_FAILED, 0, err);
  int r;
  do r = sem_wait(sem);
  while (r != 0 && errno == EINTR);
  if (r != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  return 0;
}

}  // namespace rux
