// The module-wide throttle object "qor_throttle": one slot per physical
// card slot, shared by the pipelines (and the cards) that sit in it.
//
// A slot carries the words that its users share: the owner of the slot's
// two-wire bus behind the board switch (`i2s_owner`, 0xFFFFFFFF until the
// first selection), and the slot's power-cut flush mode (0 unset,
// 1 disabled, 2 enabled). The power and thermal code adds its own
// figures here. Slots are found or added under the object's mutex and live
// until the hardware layer stops; a pipeline keeps pointers into its slot.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_I2S_OWNER_NONE 0xFFFFFFFFu

#define BRELLAN_POWERCUT_FLUSH_UNSET 0u
#define BRELLAN_POWERCUT_FLUSH_DISABLED 1u
#define BRELLAN_POWERCUT_FLUSH_ENABLED 2u

struct brellan_throttle_slot {
  brellan_throttle_slot *next;
  uint64_t key;  // identity of the physical slot
  uint32_t users;
  uint32_t i2s_owner;
  uint32_t powercut_flush_mode;
};

struct brellan_throttle {
  norwyn_mutex lock;  // "qor_throttle"
  brellan_throttle_slot *slots;
  uint32_t slot_count;
  bool ready;
};

extern brellan_throttle brellan_global_throttle;

void brellan_throttle_init(brellan_throttle *t);
// Frees every slot, then the mutex.
void brellan_throttle_free(brellan_throttle *t);
// The slot of `key`, added when absent (*added = 1 then); null without memory.
brellan_throttle_slot *brellan_throttle_get_slot(brellan_throttle *t, uint64_t key, int *added);
