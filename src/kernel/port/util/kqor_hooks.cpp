// Hooks without work in this port.
#include "kernel/port/util/kqor_hooks.h"

// The hooks ignore their arguments and keep no state, so a count given to kqor_set_gd_in_flight is
// dropped and kqor_get_gd_in_flight still answers 0 afterwards.
int kqor_register_blkdev_pre_init(void *pci_dev) { return 0; }
void kqor_disk_stat_read_update(void *disk, uint64_t sectors) {}
void kqor_disk_stat_write_update(void *disk, uint64_t sectors) {}
int kqor_get_gd_in_flight(void *disk) { return 0; }
void kqor_set_gd_in_flight(void *disk, int count) {}
void kqor_set_write_holdoff(void *bdev) {}
void kqor_clear_write_holdoff(void *bdev) {}
void kqor_mark_lock_pending(void *disk) {}
void kqor_unmark_lock_pending(void *disk) {}
int qor_wait_for_dev(void *dev) { return 0; }
