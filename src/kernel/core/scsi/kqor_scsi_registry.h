// The registry of logical units: a list in creation order under the spin
// lock "scsi_lus_lock". Internal to the SCSI layer; kqor_scsi_lu.h offers
// the lookups.
#pragma once

#include <cstdint>

struct kqor_scsi_lu;

#define KQOR_SCSI_REGISTRY_MAX_PER_TARGET 256u

int kqor_scsi_registry_init(void);
void kqor_scsi_registry_cleanup(void);
void kqor_scsi_registry_add(kqor_scsi_lu *lu);
void kqor_scsi_registry_remove(kqor_scsi_lu *lu);
// Up to `max` units of a target id in registry order; answers how many.
uint32_t kqor_scsi_registry_units_of_target(uint32_t target_id, kqor_scsi_lu **out, uint32_t max);
// LUNs of the units of a target id in registry order (at most `max`).
uint32_t kqor_scsi_registry_luns_of_target(uint32_t target_id, uint32_t *luns, uint32_t max);
