// The storage interface: the SCSI front end's start and stop, and the
// attach-time entry that turns an attached device into a logical unit.
//
// The storage device hands over what the unit needs through a narrow
// record (kqor_scsi_attach_info) instead of itself: its nand device's
// number, name and serial number, the format's sector size, sector count,
// kind and volume id, the pipeline's mapping flag, the card's PCI device,
// and the backend table its blocks are reached through.
//
// Guarantees:
// - kqor_init_storage_interface starts the host glue's host list and the
//   unit registry, and registers the layer's operations with the glue; on
//   failure nothing stays started. kqor_teardown_storage_interface undoes it.
// - kqor_scsi_attach_device names the device "qorhvl%u" (nand device
//   number) and creates its unit: target id = that number, LUN 0,
//   capacity 2^48 sectors on a cache- or sparse-format device and the
//   formatted sector count otherwise, thin provisioning = sparse format.
//   On success the caller moves the device to RUNNING; on failure the unit
//   is already taken down again.
// - kqor_scsi_detach_device quiesces the unit, calls the record's
//   `quiescing` hook (the device moves to QUIESCING_BDEV) and destroys it.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"
#include "kqor_scsi_backend.h"

struct kqor_scsi_lu;
struct kqor_info_node;

#define KQOR_SCSI_DEVICE_NAME_MAX 32
// Capacity of a cache- or sparse-format device, in sectors.
#define KQOR_SCSI_SPARSE_CAPACITY (1ull << 48)

struct kqor_scsi_attach_info {
  // In.
  uint32_t nand_index;             // the nand device's number
  const char *nand_name;           // bus name of the unit
  const char *serial;              // the nand device's serial number string
  uint32_t sector_size;
  uint64_t formatted_sectors;
  uint32_t cache_format;
  uint32_t sparse_format;
  uint8_t volume_id[16];
  uint32_t map_flag;
  kqor_pci_dev *pdev;
  void *dev;                       // the backend's device
  const kqor_scsi_backend_ops *ops;
  uint32_t io_contexts;            // 0: scsi_queue_depth
  void (*quiescing)(void *dev);    // detach: the unit has stopped (may be NULL)
  kqor_info_node *info_parent;     // directory for the unit's nodes, or NULL
  // Out.
  char name[KQOR_SCSI_DEVICE_NAME_MAX];
  kqor_scsi_lu *lu;
};

int kqor_init_storage_interface(void);
void kqor_teardown_storage_interface(void);
int kqor_scsi_attach_device(kqor_scsi_attach_info *info);
void kqor_scsi_detach_device(kqor_scsi_attach_info *info);
