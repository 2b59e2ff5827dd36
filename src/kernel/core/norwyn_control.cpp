// Control devices, the nand device registry, per-device information nodes
// and the storage layer's start and stop.
#include "kernel/core/norwyn_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/core/kqor_info_fs.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_slab.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Build configuration hash printed at start.
#define QOR_CONFIG_HASH "5f3c9a1e7b2d4c6a8e0f1b3d5c7a9e2f4b6d8c0a"
#define NORWYN_USER_LL_REQUEST_BYTES 3960u

namespace {

// Keeps the storage devices in a doubly linked ring and gives each a control device and a subtree
// of information nodes. init_qor_dev comes first, since it prepares the lock, the ring and the
// tree's root. A device then goes through setup and register, and later through unregister and
// teardown. An open finds its device by minor number and counts itself in open_files, and
// unregister waits for that count to reach zero. The layer mutex is held while devices are linked,
// unlinked, matched by an open or shut down.
norwyn_mutex qor_layer;
norwyn_spinlock mem_cache_lock;
kqor_cache ll_request_cache;
bool qor_dev_started;
bool ll_cache_created;
// The registered list: a head that links to itself when empty.
norwyn_nand_device list_head;

bool list_empty() { return list_head.next == &list_head; }

void list_init() {
  // With the head linked to itself, both neighbours exist at every insertion and removal, so
  // neither needs a case for the empty ring.
  list_head.next = &list_head;
  list_head.prev = &list_head;
}

// ---- per-device information nodes ----

int show_bus_id(void *data, uint32_t, kqor_info_data *h) {
  auto *dev = static_cast<norwyn_nand_device *>(data);
  const char *name = dev->pci_dev != nullptr ? kqor_pci_name(dev->pci_dev)
                                             : norwyn_nand_get_bus_name(dev);
  kqor_info_printf(h, "%s\n", name);
  return 0;
}

int show_client(void *data, uint32_t, kqor_info_data *h) {
  auto *pl = static_cast<brellan_pipeline *>(data);
  kqor_info_printf(h, "%s\n", pl->client_name != nullptr ? pl->client_name : "");
  return 0;
}

int show_stats(void *data, uint32_t, kqor_info_data *h) {
  auto *pl = static_cast<brellan_pipeline *>(data);
  for (int k = 0; k < BRELLAN_REQ_TYPES; ++k) {
    const uint64_t *c = pl->stats[k];
    // The second column is derived: with c[0] at 10 and c[3] at 7 it shows 3. The two zero columns
    // are constants that hold their place in the row.
    kqor_info_printf(h, "%d %20.lu %5.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", k,
                     (unsigned long)c[3], (unsigned long)(c[0] - c[3]), (unsigned long)c[2], 0ul,
                     0ul, (unsigned long)c[4], (unsigned long)c[6], (unsigned long)c[5]);
  }
  return 0;
}

int show_interval_stats(void *data, uint32_t, kqor_info_data *h) {
  auto *pl = static_cast<brellan_pipeline *>(data);
  // Only the pass that fills a buffer moves the baseline: a pass that only
  // measures the text must not eat the interval it is about to show.
  const bool consume = kqor_info_data_size(h) != 0;
  // Held across the whole loop so that the printed differences and the new baseline come from the
  // same counters. A count added between the two by a writer under this lock would otherwise
  // appear in no interval.
  norwyn_spin_lock_irqsave(&pl->stats_lock);
  for (int k = 0; k < BRELLAN_REQ_TYPES; ++k) {
    uint64_t *c = pl->stats[k];
    uint64_t *b = pl->interval_stats[k];
    // Each figure is the growth since the last consuming read: a counter at 150 with a baseline of
    // 100 shows 50, and the baseline then becomes 150.
    kqor_info_printf(h, "%d %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", k,
                     (unsigned long)(c[3] - b[3]), (unsigned long)(c[2] - b[2]), 0ul, 0ul,
                     (unsigned long)(c[4] - b[4]), (unsigned long)(c[5] - b[5]),
                     (unsigned long)(c[6] - b[6]));
    if (consume) memcpy(b, c, sizeof(uint64_t) * BRELLAN_REQ_COUNTERS);
  }
  norwyn_spin_unlock_irqrestore(&pl->stats_lock);
  return 0;
}

void create_device_nodes(norwyn_nand_device *dev) {
  kqor_info_node *root = kqor_info_get_root();
  // Nodes are optional: without a root, or when a creation below fails, the device still
  // registers, with fewer nodes or none.
  if (root == nullptr) return;
  if (kqor_info_create_dir(root, dev->dev_name, &dev->info_dir) != 0) return;
  kqor_info_create_text(dev->info_dir, "bus_id", 0444, show_bus_id, dev);
  if (kqor_info_create_dir(dev->info_dir, "channels", &dev->channels_dir) != 0) return;
  for (uint32_t i = 0; i < dev->channel_count; ++i) {
    brellan_pipeline *pl = dev->channels[i];
    // Room for the ten digits of the largest 32-bit index and the terminator.
    char name[16];
    snprintf(name, sizeof name, "%u", i);
    // This handle is not kept, because the channel's directory is removed along with the device's
    // directory.
    kqor_info_node *ch = nullptr;
    // A channel that fails is skipped, and the remaining ones still get their nodes.
    if (kqor_info_create_dir(dev->channels_dir, name, &ch) != 0) continue;
    kqor_info_create_text(ch, "client", 0444, show_client, pl);
    kqor_info_create_text(ch, "stats", 0444, show_stats, pl);
    kqor_info_create_text(ch, "interval-stats", 0444, show_interval_stats, pl);
    kqor_info_node *geom = nullptr;
    if (kqor_info_create_dir(ch, "geom", &geom) != 0) continue;
    // Pairs each node name with the address of the live geometry field. The nodes read the field
    // in place, so later changes show up, and the pipeline must outlive its nodes.
    struct {
      const char *name;
      uint32_t *field;
    } const fields[] = {
        {"num-erase-blocks", &pl->geom.eb_count},
        {"block-num-pages", &pl->geom.block_pages},
        {"page-size", &pl->geom.page_size},
        {"planes", &pl->geom.planes},
        {"data-pads", &pl->geom.data_pads},
        {"total-pads", &pl->geom.total_pads},
        {"banks", &pl->geom.banks},
        {"ecc_correctable", &pl->geom.ecc_correctable},
        {"ecc_chunk_size", &pl->geom.ecc_chunk_size},
        {"ecc_chunk_size_raw", &pl->geom.ecc_chunk_size_raw},
        {"ecc_expected_bits", &pl->geom.ecc_expected_bits},
        {"ecc_hw_correction", &pl->geom.ecc_hw_correction},
    };
    // The size of 4 and the unsigned 32-bit type must match the fields in the table; mode 0444
    // makes the nodes read-only.
    for (const auto &f : fields)
      kqor_info_create_var(geom, f.name, KQOR_INFO_U32, 0444, f.field, 4);
  }
}

void remove_device_nodes(norwyn_nand_device *dev) {
  // The device directory goes with everything below it.
  dev->channels_dir = nullptr;
  kqor_info_remove_node(&dev->info_dir);
}

}  // namespace

// ---- file operations ----

const kqor_file_operations norwyn_control_ops = {
    nullptr,
    norwyn_control_ioctl_poll,
    norwyn_control_ioctl_internal,
    norwyn_control_open,
    norwyn_control_release,
};

int norwyn_control_open(kqor_inode *inode, kqor_file *file) {
  uint32_t minor = kqor_iminor(inode);
  norwyn_nand_device *found = nullptr;
  norwyn_mutex_lock(&qor_layer);
  for (norwyn_nand_device *d = list_head.next; d != &list_head; d = d->next) {
    // The minor alone is not enough: while a control device is being created, the field holds
    // numbers that are still being tried, and platform has been cleared.
    if (d->registered && d->miscdev.platform != nullptr && d->miscdev.minor == minor) {
      found = d;
      // Counted while qor_layer is still held, and unlinking needs that mutex, so the device is
      // still in the ring at this point. The order is qor_layer first, then open_lock.
      norwyn_spin_lock(&d->open_lock);
      ++d->open_files;
      norwyn_spin_unlock(&d->open_lock);
      break;
    }
  }
  norwyn_mutex_unlock(&qor_layer);
  if (found == nullptr) {
    kqor_err("Can't map misc device minor %d to norwyn_nand_device\n", int(minor));
    return -ENODEV;
  }
  kqor_file_set_private(file, found);
  return 0;
}

int norwyn_control_release(kqor_inode *inode, kqor_file *file) {
  auto *dev = static_cast<norwyn_nand_device *>(kqor_file_get_private(file));
  if (dev == nullptr) return 0;
  // Cleared before the count drops, since the device may be torn down once the count is zero. A
  // second release finds null and leaves the count alone.
  kqor_file_set_private(file, nullptr);
  norwyn_spin_lock(&dev->open_lock);
  if (dev->open_files > 0) --dev->open_files;
  // Signalled with open_lock held, so the waiter in norwyn_unregister_device cannot go on until
  // this thread unlocks.
  if (dev->open_files == 0) norwyn_condvar_broadcast(&dev->open_cv);
  norwyn_spin_unlock(&dev->open_lock);
  return 0;
}

unsigned norwyn_control_ioctl_poll(kqor_file *file, kqor_poll_table *pt) {
  auto *dev = static_cast<norwyn_nand_device *>(kqor_file_get_private(file));
  if (dev == nullptr) return 0;
  // Joins the queue before testing the flag. An event that arrives in between is then either seen
  // by the test or wakes the queue; the other order could miss it.
  kqor_pollwait(file, &dev->poll_queue, pt);
  return is_nand_device_event_set(dev) ? (KQOR_POLLIN | KQOR_POLLPRI) : 0;
}

long norwyn_control_ioctl_internal(kqor_file *file, unsigned int command, unsigned long argument) {
  auto *dev = static_cast<norwyn_nand_device *>(kqor_file_get_private(file));
  int rc = norwyn_control_ioctl(dev, uint32_t(command), reinterpret_cast<void *>(argument));
  return long(rc);
}

// ---- control device lifetime ----

int norwyn_create_control_device(norwyn_nand_device *dev) {
  memset(&dev->miscdev, 0, sizeof dev->miscdev);
  dev->miscdev.name = dev->dev_name;
  dev->miscdev.fops = &norwyn_control_ops;
  int rc = -ENODEV;
  // Takes the first free minor from the top: with 254 and 253 in use, the device gets 252. Zero is
  // not tried, and below it marks a device that got no minor.
  for (uint32_t minor = 254; minor >= 1; --minor) {
    dev->miscdev.minor = minor;
    rc = kqor_misc_register(&dev->miscdev);
    if (rc == 0) return 0;
  }
  dev->miscdev.minor = 0;
  kqor_err("%s Unable to initialize misc device '%s'\n", norwyn_nand_get_bus_name(dev),
           dev->dev_name);
  // The error of the last attempt, for minor 1.
  return rc;
}

int norwyn_destroy_control_device(norwyn_nand_device *dev) {
  kqor_info("%s: destroying device %d\n", norwyn_nand_get_bus_name(dev), int(dev->devnum));
  // A null platform, as left by the memset at creation, means there is nothing to deregister, so
  // this also works after a failed creation.
  if (dev->miscdev.platform != nullptr) kqor_misc_deregister(&dev->miscdev);
  return 0;
}

// ---- registry ----

int norwyn_register_device(norwyn_nand_device *dev, uint32_t number) {
  norwyn_mutex_lock(&qor_layer);
  // New devices go right behind the head, so the ring runs from newest to oldest: after
  // registering A and then B, norwyn_nand_get_first returns B.
  dev->next = list_head.next;
  dev->prev = &list_head;
  // Must come before the next line, which overwrites the only link from the head to the old first
  // device.
  list_head.next->prev = dev;
  list_head.next = dev;
  dev->registered = 1;
  // Released before the control device appears, because an open can follow at once and needs this
  // mutex.
  norwyn_mutex_unlock(&qor_layer);
  // The device is complete before it shows: its information nodes first,
  // the control device last, so whoever sees the control device finds the
  // device registered and its nodes in place.
  create_device_nodes(dev);
  // On an error the device stays linked with its nodes; norwyn_unregister_device handles that
  // state and undoes it.
  return norwyn_create_control_device(dev);
}

int norwyn_unregister_device(norwyn_nand_device *dev) {
  // The reverse: the control device goes first (which ends its open files),
  // then the device leaves the registry and its nodes go.
  norwyn_destroy_control_device(dev);
  // Wait for any release still on its way so no file refers to the device
  // after this returns.
  norwyn_spin_lock(&dev->open_lock);
  while (dev->open_files != 0) norwyn_condvar_wait(&dev->open_cv, &dev->open_lock);
  norwyn_spin_unlock(&dev->open_lock);
  norwyn_mutex_lock(&qor_layer);
  // From here an open no longer matches the device, though it stays linked so that walks over the
  // ring still pass through it.
  dev->registered = 0;
  norwyn_mutex_unlock(&qor_layer);
  // Called without qor_layer, so that mutex and the tree's are not nested here. Show callbacks can
  // still run until this returns, so the device's data must stay valid up to then.
  remove_device_nodes(dev);
  norwyn_mutex_lock(&qor_layer);
  dev->prev->next = dev->next;
  dev->next->prev = dev->prev;
  // Linked to itself, the device counts as outside the ring: norwyn_nand_get_next returns null for
  // it.
  dev->next = dev->prev = dev;
  norwyn_mutex_unlock(&qor_layer);
  return 0;
}

norwyn_nand_device *norwyn_nand_get_first(void) {
  // The null test covers a call before init_qor_dev, when the zeroed head does not yet link to
  // itself.
  return list_empty() || list_head.next == nullptr ? nullptr : list_head.next;
}

norwyn_nand_device *norwyn_nand_get_next(norwyn_nand_device *dev) {
  // A walk ends at the head, which is not a real device, or at a device that is not in the ring.
  if (dev == nullptr || dev->next == &list_head || dev->next == dev) return nullptr;
  return dev->next;
}

// ---- accessors ----

kqor_miscdevice *norwyn_nand_get_miscdev(norwyn_nand_device *dev) { return &dev->miscdev; }
uint32_t norwyn_nand_get_devnum(norwyn_nand_device *dev) { return dev->devnum; }

const char *norwyn_nand_get_bus_name(const norwyn_nand_device *dev) {
  if (dev == nullptr || dev->bus_name == nullptr || dev->bus_name[0] == '\0') return "wyc??";
  return dev->bus_name;
}

const char *norwyn_nand_get_dev_name(const norwyn_nand_device *dev) {
  if (dev == nullptr || dev->dev_name[0] == '\0') return "wyc??";
  return dev->dev_name;
}

kqor_pci_dev *norwyn_nand_get_pci_dev(norwyn_nand_device *dev) { return dev->pci_dev; }
kqor_poll_queue *nand_device_get_poll_struct(norwyn_nand_device *dev) { return &dev->poll_queue; }

int is_nand_device_event_set(norwyn_nand_device *dev) {
  norwyn_spin_lock_irqsave(&dev->event_lock);
  int set = dev->event_flag != 0;
  norwyn_spin_unlock_irqrestore(&dev->event_lock);
  return set;
}

void norwyn_nand_set_event_flag(norwyn_nand_device *dev, uint32_t bits) {
  norwyn_spin_lock_irqsave(&dev->event_lock);
  // Replaces the flag rather than adding bits: 2 after 1 leaves 2, and 0 clears the event.
  dev->event_flag = bits;
  norwyn_spin_unlock_irqrestore(&dev->event_lock);
  // Done after the unlock because a woken poller takes event_lock to test the flag. Clearing the
  // flag wakes nobody.
  if (bits != 0) kqor_poll_wake(&dev->poll_queue);
}

// ---- device set-up ----

void norwyn_nand_device_setup(norwyn_nand_device *dev, uint32_t devnum) {
  dev->next = dev->prev = dev;
  dev->devnum = devnum;
  snprintf(dev->dev_name, sizeof dev->dev_name, "wyc%u", devnum);
  dev->channel_count = 1;
  // The single channel is the pipeline embedded in the device, so the structure must not be moved
  // or copied after this call.
  dev->channels[0] = &dev->pipeline;
  dev->owner = dev;
  norwyn_init_spin(&dev->event_lock, "norwyn_event");
  norwyn_init_spin(&dev->open_lock, "norwyn_open");
  norwyn_condvar_init(&dev->open_cv, "norwyn_open");
  kqor_poll_init(&dev->poll_queue);
  dev->pipeline.dev = dev;
  // A master chosen beforehand is kept, so the field must hold either null or a valid pipeline
  // before set-up.
  if (dev->pipeline.master == nullptr) dev->pipeline.master = &dev->pipeline;
  dev->pipeline.lock_owner = NORWYN_LOCK_NO_OWNER;
}

// Call it only after norwyn_unregister_device has returned: open files use the poll queue, and
// their release uses the condition variable and open_lock.
void norwyn_nand_device_teardown(norwyn_nand_device *dev) {
  kqor_poll_destroy(&dev->poll_queue);
  norwyn_condvar_destroy(&dev->open_cv);
  norwyn_destroy_spin(&dev->open_lock);
  norwyn_destroy_spin(&dev->event_lock);
}

// ---- shutdown and module hooks ----

int norwyn_do_shutdown(void) {
  norwyn_mutex_lock(&qor_layer);
  for (norwyn_nand_device *d = list_head.next; d != &list_head; d = d->next) {
    // Devices without a card or a shutdown hook are passed over.
    if (d->card == nullptr || d->card->board_shutdown == nullptr) continue;
    // The hook runs with qor_layer held, so it must not register or unregister devices, which take
    // the same mutex.
    int status = d->card->board_shutdown(d);
    // A failure is only logged: the remaining devices are still shut down and the function returns
    // 0.
    if (status != 0)
      kqor_err("device %s shut down with code %d...\n", norwyn_nand_get_dev_name(d), status);
  }
  norwyn_mutex_unlock(&qor_layer);
  return 0;
}

int init_qor_dev(void) {
  if (qor_dev_started) return 0;
  kqor_info("RUX configuration hash: %s\n", QOR_CONFIG_HASH);
  norwyn_init_spin(&mem_cache_lock, "mem-cache-lock");
  // A failed cache does not stop the start; the result is kept so that clean-up destroys the cache
  // only if it was created.
  ll_cache_created = __kqor_create_cache(&ll_request_cache, "norwyn_user_ll_request",
                                         NORWYN_USER_LL_REQUEST_BYTES, 8) == 0;
  norwyn_mutex_init(&qor_layer, "qor_layer");
  // Must precede the first registration, which writes through the head's next pointer, null until
  // now.
  list_init();
  // Devices registered without a root would get no information nodes.
  kqor_info_create_root();
  qor_dev_started = true;
  return 0;
}

void cleanup_qor_dev(void) {
  if (!qor_dev_started) return;
  // The file view looks up nodes by path, so it goes before the tree it reads.
  kqor_info_fs_unregister();  // when the module published it
  kqor_info_node *root = kqor_info_get_root();
  // Removing the root takes the whole tree with it. Devices must be unregistered by now, since
  // that step uses both their nodes and the mutex destroyed next.
  kqor_info_remove_node(&root);
  norwyn_mutex_destroy(&qor_layer);
  if (ll_cache_created) kqor_cache_destroy(&ll_request_cache);
  ll_cache_created = false;
  norwyn_destroy_spin(&mem_cache_lock);
  qor_dev_started = false;
}

// Creates nothing and reports success, so the caller has no node from here to delete.
int dbgs_create_flags_dir(kqor_info_node *parent) { return 0; }

int dbgs_delete_flags_dir(kqor_info_node **node) {
  // Accepts a null pointer or an empty handle, so it can be called even when no directory was
  // created.
  if (node != nullptr && *node != nullptr) kqor_info_remove_node(node);
  return 0;
}
