// Board information images: what the driver puts into the TLV image of an
// identity PROM, the conversion of an older MID image into it, and the
// virtual controller rewrite of a split card's product configuration.
//
// Block types: 1 product identity, 2 board information, 3 product
// configuration, 4 adapter options, 5 extended configuration. A conversion
// never fails on missing or corrupt MID records: the records that depend
// on them are left out and the default tags remain.
//
// Six property names (P1 to P6) select MID property records: P1 the NAND
// feature switch, P2 and P3 two NAND tunables, P4 the enhanced-MLC value,
// P5 product aliases and P6 the adapter's external power override. The
// driver keeps them complemented (every byte inverted); a property matches
// when its name begins with the stored name.
#pragma once

#include <cstdint>

#include "kernel/brellan/board/brellan_mid.h"

struct norwyn_nand_device;

#define BRELLAN_MID_PROPERTY_NAMES 6
// The plain text of property name i (0 for P1), decoded into `out`.
const char *brellan_mid_property_name(int i, char *out, uint32_t size);
// True when `name` begins with stored property name i.
bool brellan_mid_property_matches(int i, const char *name);

// 0, -EINVAL (behind-PMP key), -ENOMEM, -EFAULT (address not 0xA0/0xA8/0xB0).
int brellan_mid_to_board_info(tlv_image *buffer, const brellan_mid_key *key);
int brellan_board_info_from_main_mid(const tlv_image *mid, tlv_image *info);
int brellan_board_info_from_adapter_mid(const tlv_image *mid, tlv_image *info);
int brellan_board_info_add_identity(const tlv_image *mid, tlv_image *info);
int brellan_board_info_add_label(const tlv_image *mid, tlv_image *info);

// Scaling of a capacity value for the virtual controller rewrite: total
// pads P, parity width W, current controllers V, requested count c. False
// (value untouched) when a divisor would be zero.
bool brellan_vc_scale(uint32_t value, bool multiple, uint32_t count, uint32_t pads, uint32_t parity,
                      uint32_t current, uint32_t *out);
// 0 when configured (or already so), 1 otherwise.
int brellan_configure_virtual_controller(norwyn_nand_device *dev, int multiple, uint32_t count);
