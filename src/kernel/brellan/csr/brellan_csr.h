// Register windows of a pipeline and the indirect register read.
//
// A pipeline reaches its card through five windows of the register BAR:
// the controller window (ctrl: BAR + 0x8000, pipeline 1 BAR + 0x10000), two
// DMA windows and the PCIe interface window. Register offsets named for the
// controller are offsets in ctrl. On a card whose controller registers
// cannot be read directly (`indirect` set), a controller read goes through
// the window select at ctrl + 0xFFC and the data register at ctrl + 0x3C,
// under the module-wide spin lock "qor_indir_read" (interrupts saved,
// nesting class 1), held for exactly one read: the lock is the innermost of
// the driver and the interrupt entry takes it too. Writes are always direct.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_CTRL_OFFSET_P0 0x8000u
#define BRELLAN_CTRL_OFFSET_P1 0x10000u
#define BRELLAN_INDIRECT_SELECT 0xFFCu
#define BRELLAN_INDIRECT_DATA 0x3Cu
#define BRELLAN_INDIRECT_SETTLE_US 50u
#define BRELLAN_INDIRECT_MARKER 0xCAFECAFEu

struct brellan_csr_windows {
  volatile uint8_t *bar;   // base of the mapped register BAR
  volatile uint8_t *ctrl;  // controller window
  volatile uint8_t *dma0;  // first DMA/command window (doorbell at +0x118)
  volatile uint8_t *dma1;  // second DMA window
  volatile uint8_t *pcie;  // PCIe interface window
  void *handle;            // access handle; null in this port
  bool indirect;           // controller reads go through the indirect window
};

// The module-wide indirect-read lock, set up by init_qor_brellan.
extern norwyn_spinlock indirect_read_spinlock;

// Fills the windows of pipeline `index` (0 or 1) of a BAR mapped at `bar`.
void brellan_csr_windows_setup(brellan_csr_windows *win, volatile uint8_t *bar, uint32_t index, bool indirect);

// Reads the register at absolute address `address`; a controller-window
// address goes through the indirect window when the flag is set.
uint32_t brellan_csr_read(const brellan_csr_windows *win, const volatile void *address);
// Controller register `reg` (offset in ctrl), indirect when the flag is set.
uint32_t brellan_ctrl_read(const brellan_csr_windows *win, uint32_t reg);
// Controller register read that never uses the indirect window.
uint32_t brellan_ctrl_read_direct(const brellan_csr_windows *win, uint32_t reg);
// One read of controller register `reg` through the indirect window of the
// controller window at `ctrl`, under `lock` (the module's "qor_indir_read",
// or a test's own).
uint32_t brellan_ctrl_read_indirect(volatile uint8_t *ctrl, uint32_t reg, norwyn_spinlock *lock);
void brellan_ctrl_write(const brellan_csr_windows *win, uint32_t reg, uint32_t value);
