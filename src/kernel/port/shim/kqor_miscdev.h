// Misc character devices, open files and poll queues for the driver.
//
// kqor_misc_register publishes a device under its name with the wanted
// minor (1 to 254; -EBUSY when that minor is taken) and the driver's file
// operations; kqor_misc_deregister removes it again. The device's record is
// complete (its `platform` word set) before the device becomes visible, so
// an open may arrive as soon as it shows; deregistration hides the device
// first, then ends every open file and runs its release before it returns.
// Open, release, poll and ioctl run on the caller's connection, with the
// caller's memory reachable through kqor_uaccess.h.
//
// Poll queues: kqor_poll_init before use, kqor_pollwait registers the poll
// in progress, kqor_poll_wake wakes every poller (any context, never
// sleeps), kqor_poll_destroy when no poller can be registered any more.
#pragma once

#include <cstdint>

struct kqor_inode;
struct kqor_file;
struct kqor_poll_table;

#define KQOR_POLLIN 0x0001u
#define KQOR_POLLPRI 0x0002u

struct kqor_file_operations {
  void *owner;
  unsigned (*poll)(kqor_file *file, kqor_poll_table *pt);
  long (*unlocked_ioctl)(kqor_file *file, unsigned int cmd, unsigned long arg);
  int (*open)(kqor_inode *inode, kqor_file *file);
  int (*release)(kqor_inode *inode, kqor_file *file);
};

struct kqor_miscdevice {
  uint32_t minor;
  const char *name;
  const kqor_file_operations *fops;
  void *platform;  // the port's registration; NULL while not registered
};

int kqor_misc_register(kqor_miscdevice *misc);
int kqor_misc_deregister(kqor_miscdevice *misc);

// Minor number of an opened device (low 20 bits of the device number).
uint32_t kqor_iminor(const kqor_inode *inode);
void *kqor_file_get_private(const kqor_file *file);
void kqor_file_set_private(kqor_file *file, void *data);

struct kqor_poll_queue {
  void *impl;  // the platform's queue; NULL before init
};
void kqor_poll_init(kqor_poll_queue *q);
void kqor_poll_destroy(kqor_poll_queue *q);
void kqor_poll_wake(kqor_poll_queue *q);
void kqor_pollwait(kqor_file *file, kqor_poll_queue *q, kqor_poll_table *pt);

// The module's own handle (owner of its devices).
void *norwyn_get_this_module(void);
