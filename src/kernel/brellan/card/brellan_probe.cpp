// PCI probe, card attach, start-up reset and remove; see brellan_probe.h.
#include "kernel/brellan/card/brellan_probe.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_attach.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "abi/pci/ids.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

// Binds a PCI function to the driver and takes the binding down again. Probe enables the function
// and claims its regions, then attach builds a control structure that is kept as the device's
// driver data and passed to the mapping, reset and pipeline steps. The order matters: the BAR is
// mapped and the interrupt and register access modes are chosen before the reset uses them, and
// pipelines are attached only after the reset succeeds. When a step fails, attach detaches what it
// made and probe then releases the regions and disables the function.
uint32_t brellan_tool_wait_ms = 30000;

namespace {

constexpr uint32_t kPcieWindowControl = 0;
constexpr uint32_t kPcieWindowRxMode = 1;
constexpr uint32_t kPcieWindowReset = 2;

// Takes a word index, not a byte offset: word 2 lands at byte 8 of the PCIe window.
void pcie_write(brellan_csr_windows *w, uint32_t word, uint32_t value) {
  kqor_csr_write(value, w->pcie + 4 * word);
}

}  // namespace

// Compares element by element, by length first and then by bytes, so a prefix does not match: for
// "ab,abc" and the name "abc", the first element fails on length 2 against 3 and the second
// matches. Blanks are not trimmed, so "a, b" holds the element " b". An empty name is refused up
// front, or it would match an empty element between two commas.
int brellan_device_in_list(const char *list, const char *name) {
  if (list == nullptr || name == nullptr || name[0] == 0 || list[0] == 0) return 0;
  size_t n = kqor_strlen(name);
  const char *p = list;
  while (true) {
    const char *comma = qor_strchr(p, ',');
    size_t len = comma ? size_t(comma - p) : kqor_strlen(p);
    if (len == n && kqor_strncmp(p, name, n) == 0) return 1;
    if (!comma) return 0;
    p = comma + 1;
  }
}

int kqor_ignore_pci_device(kqor_pci_dev *pdev) {
  const char *name = kqor_pci_name(pdev);
  if (brellan_device_in_list(exclude_devices, name)) return -ENODEV;
  // An empty include list means no filter. Without this test the lookup would answer 0 for each
  // name and no device would be bound.
  if (include_devices[0] == 0) return 0;
  return brellan_device_in_list(include_devices, name) ? 0 : -ENODEV;
}

// Follows the linked list in configuration space, where each entry holds its id at ptr and the
// offset of the next entry at ptr + 1. `*cap` is written only on success.
int brellan_pcie_find_capability(kqor_pci_dev *pdev, uint8_t *cap) {
  uint8_t ptr = 0;
  kqor_pci_read_config_byte(pdev, 0x34, &ptr);
  // The count ends the walk on a list that links back to itself. The upper limit of 254 keeps ptr
  // + 1 inside the first 256 bytes.
  uint32_t count = 2048;
  while (ptr >= 1 && ptr <= 254 && count > 0) {
    uint8_t id = 0;
    if (kqor_pci_read_config_byte(pdev, ptr, &id) != 0) break;
    if (id == BRELLAN_PCIE_CAP_ID) {
      *cap = ptr;
      return 0;
    }
    if (kqor_pci_read_config_byte(pdev, ptr + 1, &ptr) != 0) break;
    count--;
  }
  kqor_err("%02x:%02x.%02x: Cannot read PCIe capabilities for device, off 0x%02X, cnt %u\n",
           kqor_pci_get_bus(pdev), kqor_pci_get_devicenum(pdev), kqor_pci_get_function(pdev), ptr, count);
  return -ENOTTY;
}

int brellan_pcie_clear_errors(kqor_pci_dev *pdev) {
  uint8_t cap = 0;
  int rc = brellan_pcie_find_capability(pdev, &cap);
  if (rc) return rc;
  uint16_t status = 0;
  // Offset 10 of the PCI Express capability is the device status register, whose low four bits are
  // the error bits.
  rc = kqor_pci_read_config_word(pdev, cap + 10, &status);
  if (rc) return rc;
  uint16_t bits = status & 0xF;
  if (bits == 0) return 0;
  // Bits 0 and 3 alone are cleared without a message: status 0x9 is silent, while 0x4 is logged.
  if ((bits & ~0x9u) != 0)
    kqor_info("%02x:%02x.%02x: Clearing PCIe errors (0x%x)\n", kqor_pci_get_bus(pdev), kqor_pci_get_devicenum(pdev),
              kqor_pci_get_function(pdev), bits);
  // Writing back the value just read clears the bits that were seen set; an error bit read as 0 is
  // written as 0 and keeps whatever has arrived since.
  return kqor_pci_write_config_word(pdev, cap + 10, status);
}

void brellan_pcie_clear_errors_upstream(kqor_pci_dev *pdev) {
  brellan_pcie_clear_errors(pdev);
  kqor_pci_bus *bus = kqor_bus_from_pci_dev(pdev);
  // At most a handful of levels: the board's switch and the port above it.
  for (int depth = 0; bus != nullptr && depth < 16; depth++) {
    if (kqor_pci_bus_istop(bus)) return;
    kqor_pci_dev *bridge = kqor_pci_bus_self(bus);
    if (bridge == nullptr) return;
    brellan_pcie_clear_errors(bridge);
    // The vendor is tested after the clear, so the first bridge of another vendor is still cleared
    // before the walk ends there.
    if (!kqor_pci_is_board_vendor(kqor_pci_get_vendor(bridge))) return;
    bus = kqor_pci_bus_parent(bus);
  }
}

int brellan_map_bar(brellan_pci_control *card) {
  int bar = kqor_pci_resource_start(card->pdev, 5) != 0 ? 5 : 0;
  kqor_info("%s: mapping controller on BAR %d\n", card->name, bar);
  uint64_t start = kqor_pci_resource_start(card->pdev, bar);
  uint64_t len = kqor_pci_resource_len(card->pdev, bar);
  // A BAR without an address or a length takes the same path as a failed mapping.
  void *map = start && len ? kqor_ioremap_nocache(start, len) : nullptr;
  if (map == nullptr) {
    kqor_err("%s: failed to map PCI BAR\n", card->name);
    return -ENOMEM;
  }
  card->bar = static_cast<volatile uint8_t *>(map);
  card->bar_len = len;
  return 0;
}

int brellan_card_reset(brellan_pci_control *card) {
  brellan_csr_windows *w = &card->csr;
  brellan_pcie_clear_errors_upstream(card->pdev);

  // The marker value in the busy register is not taken as a tool's hold, so the wait is skipped;
  // otherwise it would count as non-zero and run to the time limit.
  if (brellan_ctrl_read(w, BRELLAN_REG_TOOL_BUSY) != BRELLAN_INDIRECT_MARKER) {
    bool waited = false;
    // The clock counts microseconds: the default of 30000 ms becomes 30,000,000.
    uint64_t deadline = norwyn_getmicrotime() + uint64_t(brellan_tool_wait_ms) * 1000;
    while (brellan_ctrl_read(w, BRELLAN_REG_TOOL_BUSY) != 0) {
      if (!waited) kqor_info("%s: waiting for userspace tool(s)\n", card->name);
      waited = true;
      if (norwyn_getmicrotime() >= deadline) {
        kqor_err("%s: userspace tool(s) still hold the card after %u ms; giving up\n", card->name,
                 brellan_tool_wait_ms);
        return -EBUSY;
      }
      kqor_msleep(1);
    }
    if (waited) kqor_info("%s: done waiting for userspace tool(s)\n", card->name);
  }

  // A reset left unfinished is flushed before a new one starts.
  if (brellan_ctrl_read(w, BRELLAN_REG_RESET_STATUS) & 1) {
    kqor_info("%s: incomplete reset detected - flushing.\n", card->name);
    brellan_ctrl_write(w, BRELLAN_REG_RESET_FLUSH, 1);
    kqor_msleep(10);
    brellan_ctrl_write(w, BRELLAN_REG_RESET_FLUSH, 0);
  }
  brellan_ctrl_write(w, BRELLAN_REG_RESET, 0xFFFFFFFFu);
  kqor_msleep(10);
  brellan_ctrl_write(w, BRELLAN_REG_RESET, 0);
  kqor_msleep(10);
  brellan_ctrl_write(w, BRELLAN_REG_POWERCUT, 0);
  // The reset register stays at 1 while the PCIe window is programmed and returns to 0 only
  // afterwards. Keep the window writes between these two steps.
  brellan_ctrl_write(w, BRELLAN_REG_RESET, 1);

  pcie_write(w, kPcieWindowReset, 0x80000000u);
  pcie_write(w, kPcieWindowReset, 0);
  pcie_write(w, kPcieWindowRxMode, use_large_pcie_rx_buffer ? 0 : 0x800000u);
  pcie_write(w, kPcieWindowControl, 3);

  brellan_ctrl_write(w, BRELLAN_REG_RESET, 0);
  kqor_msleep(10);
  // Depends on card->msi, so the interrupt mode must be settled before this function is called.
  if (!card->msi) brellan_ctrl_write(w, BRELLAN_REG_INTR_LEGACY, 0);
  return 0;
}

int brellan_pci_attach(kqor_pci_dev *pdev, uint32_t card_number) {
  char card_name[BRELLAN_NAME_LEN];
  kqor_snprintf(card_name, sizeof card_name, "%.128s %.127s", "Brellan", kqor_pci_name(pdev));
  char dev_name[BRELLAN_DEV_NAME_LEN];
  kqor_snprintf(dev_name, sizeof dev_name, "wyc%u", card_number);

  int node = -1;
  if (kqor_get_numa_node_override(pdev, dev_name, &node) != 0) node = kqor_pci_get_node(pdev);

  brellan_pci_control *card = static_cast<brellan_pci_control *>(kqor_malloc_node(sizeof *card, node));
  if (card == nullptr) {
    kqor_err("%s: failed to get memory for control structure\n", card_name);
    return -ENOMEM;
  }
  kqor_memset(card, 0, sizeof *card);
  kqor_memcpy(card->name, card_name, sizeof card->name);
  card->pdev = pdev;
  // Stored before the first jump to the fail label, because brellan_pci_detach is handed only the
  // PCI device.
  kqor_pci_set_drvdata(pdev, card);

  int rc = brellan_map_bar(card);
  if (rc != 0) {
    kqor_err("%s: failed to get memory regions\n", card->name);
    goto fail;
  }

  if (!disable_msi && kqor_pci_enable_msi(pdev) == 0) {
    card->msi = true;
    kqor_info("%s: MSI enabled\n", card->name);
  }
  if (card->msi) {
    kqor_brellan_intx(pdev, 0);
    kqor_info("%s: using MSI interrupts\n", card->name);
  } else {
    kqor_brellan_intx(pdev, 1);
    kqor_info("%s: using legacy interrupts\n", card->name);
  }

  brellan_csr_windows_setup(&card->csr, card->bar, 0, false);
  card->handle = nullptr;
  brellan_ctrl_write(&card->csr, BRELLAN_INDIRECT_SELECT, BRELLAN_INDIRECT_SELECT);
  // Read with the direct accessor because the access mode is what is being decided here. It must
  // come before the reset, which reaches the registers through the same csr.
  if (brellan_ctrl_read_direct(&card->csr, BRELLAN_REG_FW_VERSION) == BRELLAN_INDIRECT_MARKER)
    card->csr.indirect = true;

  rc = brellan_card_reset(card);
  if (rc != 0) goto fail;

  rc = brellan_pci_attach_pipeline(pdev, card, 0, card_number, node);
  if (rc != 0) {
    kqor_err("%s: Master pipeline failed\n", card->name);
    goto fail;
  }

  if ((brellan_ctrl_read(&card->csr, BRELLAN_REG_CAPABILITY) & 0x7F) == BRELLAN_FW_KIND_SPLIT) {
    uint32_t raw = brellan_ctrl_read(&card->csr, BRELLAN_REG_PIPELINES);
    int32_t count = int32_t(raw);
    // The signed count also rejects huge values: 0x80000000 turns negative and fails the test for
    // at least 2.
    if (raw != BRELLAN_INDIRECT_MARKER && count >= 2) {
      if (uint32_t(count) > BRELLAN_MAX_PIPELINES) {
        kqor_err("%s: firmware reports %d pipelines; attaching the first %u\n", card->name, count,
                 BRELLAN_MAX_PIPELINES);
        count = int32_t(BRELLAN_MAX_PIPELINES);
      }
      for (int32_t i = 1; i < count; i++) {
        uint32_t number = kqor_atomic_add(uint32_t(1), &brellan_card_count) - 1;
        // The result is not acted on: pipeline 0 is already attached, so the card comes up with
        // the pipelines that succeeded.
        brellan_pci_attach_pipeline(pdev, card, uint32_t(i), number, node);
      }
    }
  }
  if (card->pipeline_count != 0) return 0;
  rc = -EINVAL;

fail:
  brellan_pci_detach(pdev);
  kqor_err("%s: Driver probe failed on all pipelines\n", card_name);
  // Only -EBUSY keeps its identity; a failed BAR mapping, -ENOMEM inside, leaves here as -EINVAL.
  // The message above uses the stack copy of the name, so nothing is read from the control
  // structure after the detach.
  return rc == -EBUSY ? -EBUSY : -EINVAL;
}

int brellan_pci_probe(kqor_pci_dev *pdev) {
  if (kqor_ignore_pci_device(pdev) != 0) {
    kqor_info("ignoring device %s\n", kqor_pci_name(pdev));
    return -ENODEV;
  }
  char name[BRELLAN_NAME_LEN];
  kqor_snprintf(name, sizeof name, "Brellan %.127s", kqor_pci_name(pdev));
  int rc = kqor_pci_enable_device(pdev);
  if (rc != 0) {
    kqor_err("%s: failed to enable pci device\n", name);
    return rc;
  }
  kqor_pci_set_master(pdev);
  rc = kqor_pci_request_regions(pdev, "brellan");
  if (rc != 0) {
    kqor_err("%s: failed to get memory regions\n", name);
    kqor_pci_disable_device(pdev);
    return rc;
  }
  kqor_pci_set_dma_mask(pdev, ~0ull);
  uint32_t number = kqor_atomic_add(uint32_t(1), &brellan_card_count) - 1;
  rc = brellan_pci_attach(pdev, number);
  // Attach has already undone its own steps, so only the two made here are reversed.
  if (rc != 0) {
    kqor_pci_release_regions(pdev);
    kqor_pci_disable_device(pdev);
  }
  return rc;
}

// Detaches first, while the regions are still claimed and the function is still enabled.
void brellan_pci_remove(kqor_pci_dev *pdev) {
  brellan_pci_detach(pdev);
  kqor_pci_release_regions(pdev);
  kqor_pci_disable_device(pdev);
}

int norwyn_fw_gen_too_old(kqor_pci_dev *pdev) {
  brellan_pci_control *card = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(pdev));
  if (card == nullptr || card->devices[0] == nullptr) return 2;
  // Bits 20-29 hold the generation: 0x00512345 gives 5 and answers 1, 0x00600000 gives 6 and
  // answers 0.
  uint32_t v = brellan_ctrl_read(&card->devices[0]->pipeline.csr, BRELLAN_REG_FW_VERSION);
  return ((v >> 20) & 0x3FF) < 6 ? 1 : 0;
}
