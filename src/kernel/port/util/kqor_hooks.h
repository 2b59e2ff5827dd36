// Block-layer and SCSI hooks that have nothing to do in this port. Each
// answers 0 or nothing; the block and SCSI front ends call them at the
// points where another port would update disk statistics, in-flight
// counts, write hold-off or lock bookkeeping.
#pragma once

#include <cstdint>

int kqor_register_blkdev_pre_init(void *pci_dev);
void kqor_disk_stat_read_update(void *disk, uint64_t sectors);
void kqor_disk_stat_write_update(void *disk, uint64_t sectors);
int kqor_get_gd_in_flight(void *disk);
void kqor_set_gd_in_flight(void *disk, int count);
void kqor_set_write_holdoff(void *bdev);
void kqor_clear_write_holdoff(void *bdev);
void kqor_mark_lock_pending(void *disk);
void kqor_unmark_lock_pending(void *disk);
int qor_wait_for_dev(void *dev);
