// Board and product levels of a card, the identity decoders, and the
// semaphore helpers.
//
// A card's identity PROM carries TLV blocks (lib/tlv): type 1 product
// identity, type 2 board information, type 3 product configuration (decoded
// by the device base, rux_hvl_base.h). The decoders here turn the records of
// one block into cached attributes of the handle; they never fail, a record
// they do not accept is skipped, and an attribute in the caller's skip set is
// never set. The OEM code tables are settings of this build.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <set>

#include "lib/rux/handles/rux_handle.h"
#include "lib/tlv/tlv.h"

namespace rux {

using skip_set = std::set<uint32_t>;

class board_handle : public access_handle {
 public:
  // Records of a type-2 block (the cursor stands on it).
  void decode_board_info(tlv_cursor *cursor, const skip_set &skip);
};

class product_handle : public board_handle {
 public:
  // Records of a type-1 block (the cursor stands on it).
  void decode_product_identity(tlv_cursor *cursor, const skip_set &skip);
};

class adapter_base_handle : public product_handle {
 public:
  qor_error_code_t open(qor_error_t *err) override = 0;
  qor_error_code_t close(qor_error_t *err) override = 0;
  bool is_open(qor_error_t *err) override = 0;
  // Product-identity and board-information blocks of the image, then the
  // expected module count of the board kind; answers 0.
  qor_error_code_t apply_identity_blocks(const tlv_image *image, const skip_set &skip);
};

// OEM code (0-8) of a private enterprise number; false when not listed.
bool oem_from_enterprise_number(uint32_t number, uint64_t *code);
// OEM code of a PCI subsystem vendor id (maker 0, three OEMs 1, 2, 7).
bool oem_from_pci_vendor(uint32_t vendor, uint64_t *code);
// Storage modules a board kind carries; false when the kind gives none.
bool expected_modules_of_kind(uint64_t kind, uint16_t *count);

struct thread_helpers {
  static qor_error_code_t post(sem_t *sem, qor_error_t *err);
  static qor_error_code_t wait(sem_t *sem, bool initialised, qor_error_t *err);
};

}  // namespace rux
