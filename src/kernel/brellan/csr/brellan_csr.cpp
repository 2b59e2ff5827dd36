/*
 * Maps a pipeline's register windows and reads and writes the registers in them. The setup must
 * run first, since the accessors add offsets to the bases it stored. A controller read takes the
 * indirect path when the flag is set, under one lock shared by both pipelines.
 */
#include "kernel/brellan/csr/brellan_csr.h"

#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_time.h"

norwyn_spinlock indirect_read_spinlock;

void brellan_csr_windows_setup(brellan_csr_windows *win, volatile uint8_t *bar, uint32_t index, bool indirect) {
  win->bar = bar;
  win->handle = nullptr;
  win->indirect = indirect;
  if (!bar) {
    win->ctrl = win->dma0 = win->dma1 = win->pcie = nullptr;
    return;
  }
  if (index == 1) {
    win->ctrl = bar + BRELLAN_CTRL_OFFSET_P1;
    win->dma0 = bar + 0x0200;
    win->dma1 = bar + 0x2100;
    win->pcie = bar + 0x4100;
  } else {
    win->ctrl = bar + BRELLAN_CTRL_OFFSET_P0;
    win->dma0 = bar + 0x0000;
    win->dma1 = bar + 0x2000;
    win->pcie = bar + 0x4000;
  }
}

uint32_t brellan_ctrl_read_indirect(volatile uint8_t *ctrl, uint32_t reg, norwyn_spinlock *lock) {
  // The lock has to span select, settle and read: another reader changing the select in between
  // would make the data register answer for the wrong offset.
  norwyn_spin_lock_irqsave_nested(lock, 1);
  kqor_csr_write(reg, ctrl + BRELLAN_INDIRECT_SELECT);  // the write carries the full barrier
  kqor_udelay(BRELLAN_INDIRECT_SETTLE_US);
  uint32_t v = kqor_csr_read_direct(ctrl + BRELLAN_INDIRECT_DATA);
  norwyn_spin_unlock_irqrestore(lock);
  return v;
}

uint32_t brellan_ctrl_read_direct(const brellan_csr_windows *win, uint32_t reg) {
  return kqor_csr_read_direct(win->ctrl + reg);
}

uint32_t brellan_ctrl_read(const brellan_csr_windows *win, uint32_t reg) {
  if (win->indirect) return brellan_ctrl_read_indirect(win->ctrl, reg, &indirect_read_spinlock);
  return kqor_csr_read_direct(win->ctrl + reg);
}

uint32_t brellan_csr_read(const brellan_csr_windows *win, const volatile void *address) {
  const volatile uint8_t *a = static_cast<const volatile uint8_t *>(address);
  // Only the 0x2000 bytes from ctrl count as controller registers; for pipeline 0 that is BAR +
  // 0x8000 to 0x9FFF. Other addresses are read directly even with the flag set.
  if (win->indirect && win->ctrl && a >= win->ctrl && a < win->ctrl + 0x2000)
    return brellan_ctrl_read_indirect(win->ctrl, uint32_t(a - win->ctrl), &indirect_read_spinlock);
  return kqor_csr_read_direct(address);
}

void brellan_ctrl_write(const brellan_csr_windows *win, uint32_t reg, uint32_t value) {
  kqor_csr_write(value, win->ctrl + reg);
}
