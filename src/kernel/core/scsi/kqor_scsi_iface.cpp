// The storage interface (see kqor_scsi_iface.h).
#include "kqor_scsi_iface.h"

#include <cstdio>

#include "kernel/port/scsi/kqor_port_scsi.h"
#include "kqor_scsi_lu.h"

namespace {

// Set only when both the glue and the SCSI layer are up, so a teardown after a failed start, or a
// second teardown, does nothing.
bool g_started;

}  // namespace

int kqor_init_storage_interface(void) {
  int rc = kqor_port_scsi_init();
  if (rc) return rc;
  rc = kqor_scsi_init();
  if (rc) {
    kqor_port_scsi_cleanup();
    return rc;
  }
  g_started = true;
  return 0;
}

void kqor_teardown_storage_interface(void) {
  if (!g_started) return;
  // Reverse of the start order, so the SCSI layer goes while the glue is still there.
  kqor_scsi_cleanup();
  kqor_port_scsi_cleanup();
  g_started = false;
}

int kqor_scsi_attach_device(kqor_scsi_attach_info *info) {
  snprintf(info->name, sizeof info->name, "qorhvl%u", info->nand_index);
  kqor_scsi_lu_params p{};
  p.dev = info->dev;
  p.ops = info->ops;
  p.target_id = info->nand_index;
  p.lun = 0;
  p.sector_size = info->sector_size;
  // Either format gives the fixed capacity, but only the sparse one also makes the unit thin.
  p.capacity = info->cache_format || info->sparse_format ? KQOR_SCSI_SPARSE_CAPACITY : info->formatted_sectors;
  p.thin = info->sparse_format ? 1 : 0;
  p.bus_name = info->nand_name;
  p.serial = info->serial;
  p.identifier = info->volume_id;
  p.map_flag = info->map_flag;
  p.pdev = info->pdev;
  p.io_contexts = info->io_contexts;
  p.parent = info->info_parent;
  kqor_scsi_lu *lu = nullptr;
  int rc = kqor_scsi_lu_create(&p, &lu);
  if (rc) {
    // Creation can fail with a partly built unit handed back, which must be destroyed here.
    if (lu) kqor_scsi_lu_destroy(lu);
    info->lu = nullptr;
    return rc;
  }
  info->lu = lu;
  return 0;
}

void kqor_scsi_detach_device(kqor_scsi_attach_info *info) {
  if (!info->lu) return;
  // The unit is quiesced before the hook tells the device so, and destroyed only after that.
  kqor_scsi_lu_quiesce(info->lu);
  if (info->quiescing) info->quiescing(info->dev);
  kqor_scsi_lu_destroy(info->lu);
  info->lu = nullptr;
}
