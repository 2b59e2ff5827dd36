// Control devices and the registry of nand devices.
//
// Every registered nand device has a control device "wyc<N>" (a misc
// device, minors 254 down to 1) whose open, release, poll and ioctl are
// served here; the ioctl hands each request to norwyn_control_ioctl
// (norwyn_ioctl.h). The registry is a list, newest first, changed under the
// mutex "qor_layer". An open finds its device under that mutex and counts
// itself on the device; unregistration removes the control device (which
// ends every open file) and waits until no open file is left, so an open
// file never outlives its device.
//
// init_qor_dev / cleanup_qor_dev start and stop the storage layer: the
// configuration hash line, the cache of low-level user requests, the
// registry and the information root "norwyn" with its "version" node
// (the module publishes the tree's file view, kqor_info_fs.h). Both are
// safe to call when the other half did not run.
#pragma once

#include <cstdint>

#include "kernel/core/qor_nand_dev.h"

extern const kqor_file_operations norwyn_control_ops;

int norwyn_control_open(kqor_inode *inode, kqor_file *file);
int norwyn_control_release(kqor_inode *inode, kqor_file *file);
unsigned norwyn_control_ioctl_poll(kqor_file *file, kqor_poll_table *pt);
long norwyn_control_ioctl_internal(kqor_file *file, unsigned int command, unsigned long argument);

int norwyn_create_control_device(norwyn_nand_device *dev);
int norwyn_destroy_control_device(norwyn_nand_device *dev);

int norwyn_register_device(norwyn_nand_device *dev, uint32_t number);
int norwyn_unregister_device(norwyn_nand_device *dev);
norwyn_nand_device *norwyn_nand_get_first(void);
norwyn_nand_device *norwyn_nand_get_next(norwyn_nand_device *dev);

kqor_miscdevice *norwyn_nand_get_miscdev(norwyn_nand_device *dev);
uint32_t norwyn_nand_get_devnum(norwyn_nand_device *dev);
const char *norwyn_nand_get_bus_name(const norwyn_nand_device *dev);
const char *norwyn_nand_get_dev_name(const norwyn_nand_device *dev);
kqor_pci_dev *norwyn_nand_get_pci_dev(norwyn_nand_device *dev);
kqor_poll_queue *nand_device_get_poll_struct(norwyn_nand_device *dev);
int is_nand_device_event_set(norwyn_nand_device *dev);
// Card management: replaces the set of active alert bits and wakes pollers
// when any is set.
void norwyn_nand_set_event_flag(norwyn_nand_device *dev, uint32_t bits);

int norwyn_do_shutdown(void);

int init_qor_dev(void);
void cleanup_qor_dev(void);

int dbgs_create_flags_dir(kqor_info_node *parent);
int dbgs_delete_flags_dir(kqor_info_node **node);
