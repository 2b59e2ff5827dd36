// The on-media descriptor of a virtual storage unit: one logical sector in
// the 64 descriptor slots from QOR_VSU_DESC_LBA on, the record below at
// byte 0 and zeros after it. A magic of 0 marks an empty slot, a zero type
// identity a free or removed one. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_VSU_DESC_MAGIC 0x75090C49u
#define QOR_VSU_DESC_VERSION 2u
#define QOR_VSU_DESC_BYTES 144u
#define QOR_VSU_DESC_LBA 0xFFFFFFFAF5C000ull
#define QOR_VSU_SLOTS 64u
// Logical sectors from here up hold driver metadata, never a unit's data.
#define QOR_VSU_METADATA_LBA 0xFFFFFF00000000ull

struct qor_vsu_descriptor {
  uint32_t magic;
  uint32_t version;
  uint32_t size;  // QOR_VSU_DESC_BYTES
  uint32_t zero0;
  uint32_t sector_bytes;
  uint32_t zero1;
  uint64_t zero2;
  uint8_t attributes[32];
  uint8_t type_uuid[16];
  uint8_t unit_uuid[16];
  uint64_t logical_base;
  uint64_t logical_length;
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint64_t usage;
  uint64_t zero3;
};
static_assert(sizeof(qor_vsu_descriptor) == QOR_VSU_DESC_BYTES, "descriptor size");
static_assert(offsetof(qor_vsu_descriptor, magic) == 0, "magic");
static_assert(offsetof(qor_vsu_descriptor, version) == 4, "version");
static_assert(offsetof(qor_vsu_descriptor, size) == 8, "size");
static_assert(offsetof(qor_vsu_descriptor, sector_bytes) == 16, "sector size");
static_assert(offsetof(qor_vsu_descriptor, attributes) == 32, "attributes");
static_assert(offsetof(qor_vsu_descriptor, type_uuid) == 64, "type uuid");
static_assert(offsetof(qor_vsu_descriptor, unit_uuid) == 80, "unit uuid");
static_assert(offsetof(qor_vsu_descriptor, logical_base) == 96, "logical base");
static_assert(offsetof(qor_vsu_descriptor, logical_length) == 104, "logical length");
static_assert(offsetof(qor_vsu_descriptor, reserved_sectors) == 112, "reserved sectors");
static_assert(offsetof(qor_vsu_descriptor, max_sectors) == 120, "maximum sectors");
static_assert(offsetof(qor_vsu_descriptor, usage) == 128, "usage");
static_assert(offsetof(qor_vsu_descriptor, zero3) == 136, "zero");

// The three known type identities; units are created of type B only.
extern const uint8_t qor_vsu_type_a[16];
extern const uint8_t qor_vsu_type_b[16];
extern const uint8_t qor_vsu_type_c[16];
int qor_vsu_type_known(const uint8_t *type_uuid);
