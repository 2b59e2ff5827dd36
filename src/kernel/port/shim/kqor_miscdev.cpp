// Misc devices over the platform's socket-served devices.
#include "kernel/port/shim/kqor_miscdev.h"

#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/miscdev.h"

namespace {

// One registration: the platform's record and the driver's device.
struct kqor_misc_reg {
  platform_miscdevice pm;  // first: the platform hands back &pm
  kqor_miscdevice *km;
};

// f_misc holds the address of pm, and as pm is the first member this is also the address of the
// whole registration. Each trampoline starts here to get from an open file to the driver's
// operations.
kqor_miscdevice *driver_dev(platform_file *file) {
  return reinterpret_cast<kqor_misc_reg *>(file->f_misc)->km;
}

unsigned tramp_poll(platform_file *file, platform_poll_table *pt) {
  kqor_miscdevice *km = driver_dev(file);
  // A driver without a poll operation reports no events.
  if (km->fops->poll == nullptr) return 0;
  // The driver's file and table types are the platform's objects under other names, so the
  // pointers are only cast; kqor_file_get_private and kqor_pollwait cast them back.
  return km->fops->poll(reinterpret_cast<kqor_file *>(file), reinterpret_cast<kqor_poll_table *>(pt));
}

long tramp_ioctl(platform_file *file, unsigned int cmd, unsigned long arg) {
  kqor_miscdevice *km = driver_dev(file);
  // ENOTTY is the customary answer of a device that does not support an ioctl.
  if (km->fops->unlocked_ioctl == nullptr) return -ENOTTY;
  return km->fops->unlocked_ioctl(reinterpret_cast<kqor_file *>(file), cmd, arg);
}

int tramp_open(platform_inode *inode, platform_file *file) {
  kqor_miscdevice *km = driver_dev(file);
  // Open and release are optional, and a missing one counts as success.
  if (km->fops->open == nullptr) return 0;
  return km->fops->open(reinterpret_cast<kqor_inode *>(inode), reinterpret_cast<kqor_file *>(file));
}

int tramp_release(platform_inode *inode, platform_file *file) {
  kqor_miscdevice *km = driver_dev(file);
  if (km->fops->release == nullptr) return 0;
  return km->fops->release(reinterpret_cast<kqor_inode *>(inode),
                           reinterpret_cast<kqor_file *>(file));
}

// One table serves all devices registered here, because driver_dev finds the driver's own
// operations for each file.
const platform_file_operations kqor_tramp_fops = {
    nullptr, tramp_poll, tramp_ioctl, tramp_open, tramp_release,
};

// Only the address matters: it gives norwyn_get_this_module a unique, non-null value to return.
char this_module_token;

}  // namespace


int kqor_misc_register(kqor_miscdevice *misc) {
  if (misc == nullptr || misc->fops == nullptr || misc->name == nullptr) return -EINVAL;
  // A non-null platform field marks a device as registered, so the caller must clear it before the
  // first registration.
  if (misc->platform != nullptr) return -EBUSY;
  auto *reg = new (std::nothrow) kqor_misc_reg{};
  if (reg == nullptr) return -ENOMEM;
  reg->pm.minor = int(misc->minor);
  // The name is not copied here, and reg keeps a pointer to misc, so both must stay valid while
  // the device is registered.
  reg->pm.name = misc->name;
  reg->pm.fops = &kqor_tramp_fops;
  reg->km = misc;
  // The driver's record knows its registration before the platform shows
  // the device: the first open may arrive as soon as the socket exists.
  misc->platform = reg;
  int rc = platform_misc_register(&reg->pm);
  if (rc != 0) {
    // Cleared so that another attempt is not refused with -EBUSY.
    misc->platform = nullptr;
    delete reg;
    return rc;
  }
  return 0;
}

int kqor_misc_deregister(kqor_miscdevice *misc) {
  if (misc == nullptr || misc->platform == nullptr) return -EINVAL;
  auto *reg = static_cast<kqor_misc_reg *>(misc->platform);
  int rc = platform_misc_deregister(&reg->pm);
  delete reg;
  // Lets the same structure be registered again and makes a second deregistration answer -EINVAL.
  misc->platform = nullptr;
  return rc;
}

uint32_t kqor_iminor(const kqor_inode *inode) {
  return platform_iminor(reinterpret_cast<const platform_inode *>(inode));
}

void *kqor_file_get_private(const kqor_file *file) {
  return reinterpret_cast<const platform_file *>(file)->private_data;
}

void kqor_file_set_private(kqor_file *file, void *data) {
  reinterpret_cast<platform_file *>(file)->private_data = data;
}

void kqor_poll_init(kqor_poll_queue *q) {
  auto *pq = new (std::nothrow) platform_poll_queue{};
  if (pq != nullptr) platform_poll_queue_init(pq, "norwyn_poll");
  // This is null when memory ran out; wake, wait and destroy test for that and then do nothing.
  q->impl = pq;
}

void kqor_poll_destroy(kqor_poll_queue *q) {
  auto *pq = static_cast<platform_poll_queue *>(q->impl);
  if (pq == nullptr) return;
  platform_poll_queue_destroy(pq);
  delete pq;
  // Makes a repeated destroy, or a late wake, do nothing once the queue is gone.
  q->impl = nullptr;
}

void kqor_poll_wake(kqor_poll_queue *q) {
  auto *pq = static_cast<platform_poll_queue *>(q->impl);
  if (pq != nullptr) platform_poll_queue_wake(pq);
}

void kqor_pollwait(kqor_file *file, kqor_poll_queue *q, kqor_poll_table *pt) {
  auto *pq = static_cast<platform_poll_queue *>(q->impl);
  if (pq != nullptr)
    platform_poll_wait(reinterpret_cast<platform_file *>(file), pq,
                       reinterpret_cast<platform_poll_table *>(pt));
}

void *norwyn_get_this_module(void) { return &this_module_token; }
