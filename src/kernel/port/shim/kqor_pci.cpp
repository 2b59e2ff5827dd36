// PCI device glue; see kqor_pci.h.
#include "kernel/port/shim/kqor_pci.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "platform/pci.h"

// ---- device state ----
int kqor_pci_enable_device(kqor_pci_dev *dev) { return platform_pci_enable_device(dev); }
void kqor_pci_disable_device(kqor_pci_dev *dev) { platform_pci_disable_device(dev); }
void kqor_pci_set_master(kqor_pci_dev *dev) { platform_pci_set_master(dev); }
int kqor_pci_set_dma_mask(kqor_pci_dev *dev, uint64_t mask) { return platform_pci_set_dma_mask(dev, mask); }
int kqor_pci_request_regions(kqor_pci_dev *dev, const char *name) {
  return platform_pci_request_regions(dev, name);
}
void kqor_pci_release_regions(kqor_pci_dev *dev) { platform_pci_release_regions(dev); }

int kqor_pci_enable_msi(kqor_pci_dev *dev) { return platform_pci_enable_msi(dev); }
void kqor_pci_disable_msi(kqor_pci_dev *dev) { platform_pci_disable_msi(dev); }

// Read-modify-write of the 16-bit word at offset 4, so the other command bits keep their values.
// With cmd 0x0006, enable 0 writes 0x0406, while enable 1 gives 0x0006 again and writes nothing.
void kqor_brellan_intx(kqor_pci_dev *dev, int enable) {
  uint16_t cmd;
  // After a failed read cmd holds no usable value, so nothing is written; the caller is not told.
  if (kqor_pci_read_config_word(dev, 4, &cmd)) return;
  uint16_t want = enable ? uint16_t(cmd & ~0x0400) : uint16_t(cmd | 0x0400);
  if (want != cmd) kqor_pci_write_config_word(dev, 4, want);
}

// ---- configuration space ----
int kqor_pci_config_read(kqor_pci_dev *dev, uint32_t offset, unsigned width, uint32_t *value) {
  if (!dev || !value) return -EINVAL;
  return platform_pci_read_config(dev, offset, width, value);
}

int kqor_pci_config_write(kqor_pci_dev *dev, uint32_t offset, unsigned width, uint32_t value) {
  if (!dev) return -EINVAL;
  // Drops the bits above the access width: width 1 turns 0x1234 into 0x34. Width 4 is left out
  // because shifting a 32-bit value by 32 is undefined.
  if (width < 4) value &= (1u << (8 * width)) - 1;
  return platform_pci_write_config(dev, offset, width, value);
}

uint32_t kqor_pci_config_size(kqor_pci_dev *dev) { return platform_pci_config_size(dev); }

// Reads into a local first, so *value changes only when the read succeeds. A negative where is
// refused before the cast, which would turn it into a huge unsigned offset.
int kqor_pci_read_config_byte(kqor_pci_dev *dev, int where, uint8_t *value) {
  uint32_t v;
  if (where < 0 || !value) return -EINVAL;
  int rc = kqor_pci_config_read(dev, uint32_t(where), 1, &v);
  if (!rc) *value = uint8_t(v);
  return rc;
}
int kqor_pci_read_config_word(kqor_pci_dev *dev, int where, uint16_t *value) {
  uint32_t v;
  if (where < 0 || !value) return -EINVAL;
  int rc = kqor_pci_config_read(dev, uint32_t(where), 2, &v);
  if (!rc) *value = uint16_t(v);
  return rc;
}
int kqor_pci_read_config_dword(kqor_pci_dev *dev, int where, uint32_t *value) {
  if (where < 0 || !value) return -EINVAL;
  return kqor_pci_config_read(dev, uint32_t(where), 4, value);
}
int kqor_pci_write_config_byte(kqor_pci_dev *dev, int where, uint8_t value) {
  return where < 0 ? -EINVAL : kqor_pci_config_write(dev, uint32_t(where), 1, value);
}
int kqor_pci_write_config_word(kqor_pci_dev *dev, int where, uint16_t value) {
  return where < 0 ? -EINVAL : kqor_pci_config_write(dev, uint32_t(where), 2, value);
}
int kqor_pci_write_config_dword(kqor_pci_dev *dev, int where, uint32_t value) {
  return where < 0 ? -EINVAL : kqor_pci_config_write(dev, uint32_t(where), 4, value);
}

// ---- BARs ----
uint64_t kqor_pci_resource_start(kqor_pci_dev *dev, int bar) { return platform_pci_resource_start(dev, bar); }

uint32_t kqor_pci_resource_len(kqor_pci_dev *dev, int bar) {
  uint64_t start = platform_pci_resource_start(dev, bar), end = platform_pci_resource_end(dev, bar);
  // With both ends 0 the formula below would give a length of 1. The end address is inclusive:
  // 0xF0000000 to 0xF0003FFF gives 0x4000.
  if (!start && !end) return 0;
  return uint32_t(end - start + 1);
}

// ---- identity ----
uint32_t kqor_pci_get_vendor(kqor_pci_dev *dev) { return platform_pci_vendor(dev); }
uint32_t kqor_pci_get_devnum(kqor_pci_dev *dev) { return platform_pci_device(dev); }
uint32_t kqor_pci_get_subsystem_vendor(kqor_pci_dev *dev) { return platform_pci_subsystem_vendor(dev); }
uint32_t kqor_pci_get_subsystem_device(kqor_pci_dev *dev) { return platform_pci_subsystem_device(dev); }
uint32_t kqor_pci_get_domain(kqor_pci_dev *dev) { return uint32_t(platform_pci_domain(dev)); }
uint32_t kqor_pci_get_bus(kqor_pci_dev *dev) {
  return uint32_t(platform_pci_bus_number(platform_pci_dev_bus(dev)));
}
// devfn packs the device number above three function bits: 0x1A is device 3, function 2.
uint32_t kqor_pci_get_devicenum(kqor_pci_dev *dev) { return (platform_pci_devfn(dev) >> 3) & 0x1F; }
uint32_t kqor_pci_get_function(kqor_pci_dev *dev) { return platform_pci_devfn(dev) & 7; }
const char *kqor_pci_name(kqor_pci_dev *dev) { return platform_pci_name(dev); }
void *kqor_pci_get_drvdata(kqor_pci_dev *dev) { return platform_pci_get_drvdata(dev); }
void kqor_pci_set_drvdata(kqor_pci_dev *dev, void *data) { platform_pci_set_drvdata(dev, data); }
int kqor_pci_get_node(kqor_pci_dev *dev) { return -1; }

// ---- hierarchy ----
kqor_pci_bus *kqor_bus_from_pci_dev(kqor_pci_dev *dev) { return dev ? platform_pci_dev_bus(dev) : nullptr; }
kqor_pci_bus *kqor_pci_bus_parent(kqor_pci_bus *bus) { return platform_pci_bus_parent(bus); }
kqor_pci_dev *kqor_pci_bus_self(kqor_pci_bus *bus) { return platform_pci_bus_self(bus); }
int kqor_pci_bus_istop(kqor_pci_bus *bus) { return platform_pci_bus_self(bus) == nullptr; }
int kqor_pci_bus_number(kqor_pci_bus *bus) { return platform_pci_bus_number(bus); }

kqor_pci_dev *kqor_pci_get_device(uint32_t vendor, uint32_t device, kqor_pci_dev *from) {
  return platform_pci_get_device(vendor, device, from);
}
void kqor_pci_dev_put(kqor_pci_dev *dev) { platform_pci_dev_put(dev); }

// ---- physical slot from the firmware routing table ----
namespace {
// Together with the length this covers 0xE0000 up to the 1 MiB boundary.
constexpr uint64_t kBiosArea = 0xE0000;
constexpr size_t kBiosAreaLen = 128 * 1024;

// Maps the area on each call and takes the slot number out before unmapping. A failed mapping
// answers 0 just like a missing entry, so kqor_pci_get_slot goes on to the next bridge.
uint32_t find_slot_number_bios(kqor_pci_dev *dev) {
  const void *area = platform_bios_map(kBiosArea, kBiosAreaLen);
  if (!area) {
    kqor_print(KQOR_ERR_PREFIX "%s: could not map bios\n", kqor_pci_name(dev));
    return 0;
  }
  uint32_t slot = kqor_pir_find_slot(static_cast<const uint8_t *>(area), kBiosAreaLen, kqor_pci_get_bus(dev),
                                     platform_pci_devfn(dev));
  platform_bios_unmap(area);
  return slot;
}
}  // namespace

uint32_t kqor_pir_find_slot(const uint8_t *area, size_t len, uint32_t bus, uint32_t devfn) {
  if (!area || len < 32) return 0;
  // The table header is looked for on 16-byte boundaries, and a candidate needs its full 32 header
  // bytes inside the area.
  for (size_t off = 0; off + 32 <= len; off += 16) {
    const uint8_t *h = area + off;
    if (memcmp(h, "$PIR", 4) != 0 || h[4] != 0) continue;
    uint16_t version = uint16_t(h[4] | (h[5] << 8));
    uint16_t size = uint16_t(h[6] | (h[7] << 8));
    // The first signature with a zero low version byte settles the search: a wrong version or size
    // answers 0 instead of trying later boundaries. Both fields are little-endian, so version
    // bytes 00 01 read as 0x0100.
    if (version != 0x0100 || size <= 32 || size % 16) return 0;
    // Entries must lie inside the mapped area.
    size_t end = off + size <= len ? off + size : len;
    // Entries of 16 bytes follow the 32-byte header, so a size of 64 holds two, at off + 32 and
    // off + 48. A matching entry with slot 0 is passed over, as a later one may still name a slot.
    for (size_t e = off + 32; e + 16 <= end; e += 16) {
      const uint8_t *ent = area + e;
      if (ent[0] == bus && ent[1] == devfn && ent[14] != 0) return ent[14];
    }
    return 0;
  }
  return 0;
}

uint32_t kqor_pci_get_slot(kqor_pci_dev *dev) {
  if (!dev) return 0;
  uint32_t slot = find_slot_number_bios(dev);
  if (slot) return slot;
  kqor_pci_bus *bus = kqor_bus_from_pci_dev(dev);
  // A bus without a bridge device ends the climb with 0, as there is nothing further up to look
  // for.
  kqor_pci_dev *bridge = bus ? kqor_pci_bus_self(bus) : nullptr;
  if (!bridge) return 0;
  slot = find_slot_number_bios(bridge);
  if (slot) return slot;
  kqor_pci_bus *parent = kqor_pci_bus_parent(bus);
  kqor_pci_dev *above = parent ? kqor_pci_bus_self(parent) : nullptr;
  if (!above) return 0;
  return find_slot_number_bios(above);
}

// ---- NUMA override ----
namespace {
const char *const *g_numa_list;
int g_numa_count;
}  // namespace

// Keeps the caller's array itself, not a copy. A count of 0 or less clears both values, and the
// lookup then stops at its null list test.
void kqor_set_numa_node_override_list(const char *const *entries, int count) {
  g_numa_list = count > 0 ? entries : nullptr;
  g_numa_count = count > 0 ? count : 0;
}

// The first entry whose name matches decides, even when it is malformed; later entries for the
// same name are not looked at. *node is written only on success.
int kqor_get_numa_node_override(kqor_pci_dev *dev, const char *name, int *node) {
  if (!name || !node || !g_numa_list) return -ENOENT;
  size_t n = strlen(name);
  for (int i = 0; i < g_numa_count; i++) {
    const char *e = g_numa_list[i];
    // The colon must follow the name directly, so wyc1 does not match "wyc10:0". An entry shorter
    // than the name already fails strncmp, so e[n] is read only within the text.
    if (!e || strncmp(e, name, n) != 0 || e[n] != ':') continue;
    const char *p = e + n + 1;
    long v = 0;
    bool digits = false;
    // The bound keeps v from overflowing: digits are taken only while v is below 100000, so v
    // never exceeds 999999. A digit left over, as in 1000000, makes the entry malformed below.
    while (*p >= '0' && *p <= '9' && v < 100000) {
      v = v * 10 + (*p - '0');
      p++;
      digits = true;
    }
    // The digits flag catches an entry that ends at the colon, which would otherwise pass as node
    // 0.
    if (!digits || *p) {
      kqor_print(KQOR_ERR_PREFIX "%s: malformed numa_node_override parameter ignored.\n", name);
      return -ENOENT;
    }
    *node = int(v);
    return 0;
  }
  return -ENOENT;
}
