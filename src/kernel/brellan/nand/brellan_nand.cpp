/*
 * Prepares a channel record, gives it register access and frees its tables. brellan_nand_use_csr
 * installs the two static accessors in io, and brellan_nand_read and brellan_nand_write go through
 * those pointers. While the pointers are null, reads give 0 and writes are dropped.
 */
#include "kernel/brellan/nand/brellan_nand.h"

#include <cstring>

#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

uint32_t csr_read(void *ctx, uint32_t reg) {
  brellan_nand_csr *c = static_cast<brellan_nand_csr *>(ctx);
  if (!c->indirect) return kqor_csr_read_direct(c->ctrl + reg);
  return brellan_ctrl_read_indirect(c->ctrl, reg, c->indirect_lock);
}

void csr_write(void *ctx, uint32_t reg, uint32_t value) {
  brellan_nand_csr *c = static_cast<brellan_nand_csr *>(ctx);
  // Writes go straight to the window even when reads are indirect.
  kqor_csr_write(value, c->ctrl + reg);
}

}  // namespace

void brellan_nand_prom_defaults(brellan_nand_prom *prom) {
  std::memset(prom, 0, sizeof *prom);
  prom->two_plane = 2;
  prom->max_banks = 256;
  prom->block_base = 0;
  prom->block_count = 0xFFFF;
  prom->cell_mode = BRELLAN_NAND_NO_PROM_CELL_MODE;
}

void brellan_nand_init(brellan_nand *ch, const char *name, brellan_req_engine *e) {
  ch->name = name;
  ch->e = e;
  ch->ctrl_bar_offset = e ? e->geo.ctrl_window_offset : 0;
  brellan_nand_prom_defaults(&ch->prom);
  ch->ecc_limit = 100;
  ch->default_read_opcode = 0x90;
  ch->iface[0] = 0;
  ch->iface[1] = ch->iface[2] = 1;
  // A repeated call restores the defaults but must not reinitialise the locks.
  if (!ch->ready) {
    norwyn_init_spin(&ch->eq_lock, "qor_eq");
    norwyn_init_spin(&ch->ecc_count_lock, "ecc-count-lock");
    ch->ready = true;
  }
}

void brellan_nand_release(brellan_nand *ch) {
  // Clearing pointer and count together makes a second release a no-op and keeps the size passed
  // to kqor_vfree in step with the table.
  if (ch->soft_ecc_corrections) {
    kqor_vfree(ch->soft_ecc_corrections, sizeof(uint64_t) * ch->soft_ecc_count);
    ch->soft_ecc_corrections = nullptr;
    ch->soft_ecc_count = 0;
  }
  if (ch->page_skip) {
    kqor_vfree(ch->page_skip, sizeof(uint16_t) * ch->page_skip_entries);
    ch->page_skip = nullptr;
    ch->page_skip_entries = 0;
  }
}

void brellan_nand_use_csr(brellan_nand *ch, volatile uint8_t *ctrl, bool indirect, norwyn_spinlock *indirect_lock) {
  ch->csr.ctrl = ctrl;
  // Without a lock, reads fall back to the direct path.
  ch->csr.indirect = indirect && indirect_lock != nullptr;
  ch->csr.indirect_lock = indirect_lock;
  // ctx points into the channel itself, so the record must not be moved afterwards.
  ch->io = {&ch->csr, csr_read, csr_write};
}

uint32_t brellan_nand_read(brellan_nand *ch, uint32_t reg) { return ch->io.read ? ch->io.read(ch->io.ctx, reg) : 0; }

void brellan_nand_write(brellan_nand *ch, uint32_t reg, uint32_t value) {
  if (ch->io.write) ch->io.write(ch->io.ctx, reg, value);
}

bool brellan_mask_empty(const uint8_t *mask) {
  for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BYTES; i++)
    if (mask[i]) return false;
  return true;
}
