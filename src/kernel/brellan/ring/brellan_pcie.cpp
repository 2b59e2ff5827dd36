// The card's PCIe interface block (see brellan_pcie.h).
#include "kernel/brellan/ring/brellan_pcie.h"

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"

// Enables and resets the card's PCIe interface block with register writes in a fixed order,
// keeping no state and reading nothing back.
#define BRELLAN_PCIE_CONTROL 0u
#define BRELLAN_PCIE_RX_MODE 1u
#define BRELLAN_PCIE_RESET 2u
#define BRELLAN_PCIE_ENABLE 25u
#define BRELLAN_PCIE_SMALL_RX 0x800000u

namespace {
// Words are 4 bytes wide, so word 25 lies at byte 100.
volatile uint8_t *word(volatile uint8_t *pcie, uint32_t n) { return pcie + 4u * n; }
}  // namespace

void brellan_pcie_core_enable(volatile uint8_t *pcie) {
  kqor_csr_write(1, word(pcie, BRELLAN_PCIE_ENABLE));
  kqor_csr_write(2, word(pcie, BRELLAN_PCIE_CONTROL));
}

void brellan_pcie_core_reset(volatile uint8_t *pcie) {
  kqor_csr_write(0x80000000u, word(pcie, BRELLAN_PCIE_RESET));
  kqor_csr_write(0, word(pcie, BRELLAN_PCIE_RESET));
  // The module parameter is read at each reset rather than cached.
  kqor_csr_write(use_large_pcie_rx_buffer ? 0u : BRELLAN_PCIE_SMALL_RX, word(pcie, BRELLAN_PCIE_RX_MODE));
  kqor_csr_write(3, word(pcie, BRELLAN_PCIE_CONTROL));
}
