// Start and stop of the hardware layer, and the module-wide objects that
// every card shares.
//
// init_qor_brellan runs once before the PCI driver is registered: it
// prints the banner and "Brellan driver <release> loading...", then creates
// the attach lock "qor_attach_lk" and condition variable "qor_attach_cv",
// the adapter mutex "qor_i2s_adapter", the throttle object "qor_throttle",
// the device list, the device operations table, the configuration table,
// the indirect-read lock "qor_indir_read" and the request object caches
// ("brellan_request", "norwyn_ioctx"); when the information tree has a
// root it adds the directory "brellan". Only the caches can fail the start,
// which then undoes everything it made and returns their error.
// cleanup_qor_brellan runs after every card is gone and undoes it all.
#pragma once

#include <cstdint>

#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_slab.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_REQUEST_OBJECT_SIZE 2048u
#define BRELLAN_REQUEST_OBJECT_ALIGN 32u
#define BRELLAN_IOCTX_OBJECT_SIZE 408u
#define BRELLAN_IOCTX_OBJECT_ALIGN 8u

extern norwyn_spinlock qor_attach_lk;
extern norwyn_condvar qor_attach_cv;
extern kqor_cache brellan_request_cache;
extern kqor_cache norwyn_ioctx_cache;
extern kqor_info_node *brellan_info_dir;
// Card numbers handed out by the PCI probe, from 0.
extern uint32_t brellan_card_count;

int init_qor_brellan(void);
void cleanup_qor_brellan(void);

// Named extension points of the hardware layer; they have no effect.
int brellan_hw_start_hook(void);
void brellan_hw_stop_hook(void);
void brellan_hw_attach_hook(void);
void brellan_hw_detach_hook(void);
