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

// The slot key is the adapter serial number (device init falls back to
// the board's own serial without an adapter identity). Of the two ways a
// slot could be named, the PCI slot identity and the adapter serial, the
// serial is the one every pipeline of a card, and every card on one
// adapter, sees alike before the power checks run, and it does not depend
// on what the platform reports as a slot number (often none). Adding
// answers *added = 1 for the pipeline that created the slot: that
// pipeline is the slot master.
struct brellan_throttle_slot {
  brellan_throttle_slot *next;
  uint64_t key;  // adapter serial number
  uint32_t power_level;  // the master's power throttle level, 0-256; slaves copy it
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
