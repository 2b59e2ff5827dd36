// The card's PCIe interface block (a window of the card, shared by its
// pipelines): word 0 control, word 1 receive buffer mode, word 2 reset,
// word 25 enable.
//
// Enable writes 1 to word 25, then 2 to word 0. Reset pulses word 2
// (0x80000000, then 0), sets the receive buffer mode (0 with the module
// parameter use_large_pcie_rx_buffer, else 0x800000) and writes 3 to word 0.
#pragma once

#include <cstdint>

void brellan_pcie_core_enable(volatile uint8_t *pcie);
void brellan_pcie_core_reset(volatile uint8_t *pcie);
