/*
 * Keeps the module-wide list of devices and supplies small helpers that resolve a device's name,
 * lock state and identity cache owner. It also wires a pipeline to its device, master and register
 * windows. The list is circular around a static head and changed only under its spinlock. Wiring
 * the master first lets a second pipeline link to it and share its device's cache, and settings
 * kept in the throttle slot are reached through the master.
 */
#include "kernel/brellan/card/brellan_card.h"

#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/port/util/kqor_string.h"

// An empty list is the head pointing to itself, so adding needs no null checks.
brellan_list_link brellan_device_list = {&brellan_device_list, &brellan_device_list};
norwyn_spinlock brellan_device_list_lock;

brellan_device_ops brellan_device_ops_table;

// Inserts just before the head, so a walk along `next` meets devices in the order they were added.
void brellan_device_list_add(norwyn_nand_device *dev) {
  norwyn_spin_lock_irqsave(&brellan_device_list_lock);
  brellan_list_link *l = &dev->list;
  l->prev = brellan_device_list.prev;
  l->next = &brellan_device_list;
  brellan_device_list.prev->next = l;
  brellan_device_list.prev = l;
  norwyn_spin_unlock_irqrestore(&brellan_device_list_lock);
}

// Clearing the links makes a second removal harmless, as does the null check for a zeroed device
// that was never added.
void brellan_device_list_remove(norwyn_nand_device *dev) {
  norwyn_spin_lock_irqsave(&brellan_device_list_lock);
  brellan_list_link *l = &dev->list;
  if (l->next && l->prev) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
  }
  l->next = l->prev = nullptr;
  norwyn_spin_unlock_irqrestore(&brellan_device_list_lock);
}

// Steps back from the embedded link to its device. The head has no device around it and gives
// null, which can end a walk.
norwyn_nand_device *brellan_device_of_link(brellan_list_link *link) {
  if (!link || link == &brellan_device_list) return nullptr;
  return reinterpret_cast<norwyn_nand_device *>(reinterpret_cast<uint8_t *>(link) -
                                                __builtin_offsetof(norwyn_nand_device, list));
}

const char *brellan_dev_name(const norwyn_nand_device *dev) {
  if (!dev) return BRELLAN_NO_NAME;
  if (dev->bus_name && dev->bus_name[0]) return dev->bus_name;
  if (dev->display_name[0]) return dev->display_name;
  return BRELLAN_NO_NAME;
}

bool brellan_device_locked(const norwyn_nand_device *dev) {
  return dev && kqor_atomic_read(&dev->pipeline.lock_count) != 0;
}

norwyn_nand_device *brellan_mid_cache_dev(norwyn_nand_device *dev) {
  if (!dev) return nullptr;
  return dev->mid_cache_owner ? dev->mid_cache_owner : dev;
}

int brellan_device_status_hook(norwyn_nand_device *) { return 0; }

int brellan_powercut_flush_control(norwyn_nand_device *dev, uint32_t *code) {
  if (!dev || !code) return -22;
  brellan_pipeline *master = dev->pipeline.master ? dev->pipeline.master : &dev->pipeline;
  brellan_throttle_slot *slot = master->throttle_slot;
  if (*code == 2) {
    *code = (slot && slot->powercut_flush_mode == BRELLAN_POWERCUT_FLUSH_ENABLED) ? 1 : 0;
    return 0;
  }
  // Without a throttle slot the setting is dropped but the call still answers 0, and a later query
  // reports 0.
  if (slot)
    slot->powercut_flush_mode = *code == 1 ? BRELLAN_POWERCUT_FLUSH_ENABLED : BRELLAN_POWERCUT_FLUSH_DISABLED;
  // The monitor thread refreshes the indicator itself while it runs.
  if (!kqor_test_bit(BRELLAN_PF_SMP_RUNNING_BIT, &master->flags) && dev->pipeline.indicator_refresh)
    dev->pipeline.indicator_refresh(&dev->pipeline);
  return 0;
}

void brellan_pipeline_wire(brellan_pipeline *pl, norwyn_nand_device *dev, uint32_t index, brellan_pipeline *master,
                           volatile uint8_t *bar, bool indirect, brellan_throttle_slot *slot) {
  pl->dev = dev;
  pl->index = index;
  pl->master = master ? master : pl;
  if (master && master != pl) master->next = pl;
  brellan_csr_windows_setup(&pl->csr, bar, index, indirect);
  brellan_nand_init(&pl->nand, dev ? dev->display_name : BRELLAN_NO_NAME, &pl->reqs);
  brellan_nand_use_csr(&pl->nand, pl->csr.ctrl, indirect, &indirect_read_spinlock);
  pl->nand.ctrl_bar_offset = pl->csr.ctrl ? uint32_t(pl->csr.ctrl - bar) : 0;
  pl->nand.flags = &pl->flags;
  if (dev) {
    dev->csr = pl->csr;
    dev->owner = dev;
    dev->channel_count = 1;
    dev->channels[0] = pl;
    dev->pipeline_index = index;
    // Devices other than the master's borrow its cache; a null owner makes brellan_mid_cache_dev
    // return the device itself.
    if (master && master != pl && master->dev) dev->mid_cache_owner = master->dev;
  }
  pl->slot_master = index == 0 ? 1 : 0;
  pl->i2s_adapter = &brellan_i2s_adapter_mutex;
  pl->throttle_slot = slot;
  pl->i2s_owner = slot ? &slot->i2s_owner : nullptr;
  // Zero is not the "none" value of these fields, so zeroed memory alone would not do.
  pl->lock_owner = NORWYN_LOCK_NO_OWNER;
  pl->claim_owner = 0xFFFFFFFFu;
  pl->marked_eb = 0xFFFF;
}
