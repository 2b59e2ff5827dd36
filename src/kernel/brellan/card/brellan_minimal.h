// Registration of a pipeline's device with the control plane, its minimal
// mode, and the card services the control plane calls.
//
// brellan_nand_device_register: a device in minimal mode registers its
// control device "wyc<N>" and starts its automatic attach; any other
// device first starts its data channel, creates its information nodes and
// usage history through brellan_datapath, then registers. A failure undoes
// everything device init made, so the attach can free or retry the device.
// brellan_nand_device_unregister is the reverse.
//
// brellan_datapath holds the data-path steps of a pipeline (init, start,
// stop, teardown, nodes, history). Until the NAND request path joins, its
// init checks the system monitor (-4096 when the controller reports a
// hardware failure) and otherwise answers -EOPNOTSUPP, so every pipeline
// runs in minimal mode; its stop masks the pipeline's interrupts and
// switches its PCIe interface word 25 on, as a stopped pipeline does.
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct norwyn_nand_device;
struct qor_card_ops;

#define BRELLAN_HW_FAILURE (-4096)
#define BRELLAN_CHANNEL_FAILED (-1030)

struct brellan_datapath_ops {
  int (*pipeline_init)(brellan_pipeline *pl, norwyn_nand_device *dev);
  int (*pipeline_start)(brellan_pipeline *pl);
  void (*pipeline_stop)(brellan_pipeline *pl, norwyn_nand_device *dev);
  void (*pipeline_teardown)(brellan_pipeline *pl);
  int (*proc_setup)(norwyn_nand_device *dev);
  void (*proc_remove)(norwyn_nand_device *dev);
  int (*history_init)(norwyn_nand_device *dev);
  void (*history_free)(norwyn_nand_device *dev);
};
extern brellan_datapath_ops brellan_datapath;

// The system monitor's voltage check: true when the controller's core or
// auxiliary voltage code lies outside its range.
bool brellan_sysmon_hw_failure(brellan_pipeline *pl);
int brellan_minimal_pipeline_init(brellan_pipeline *pl, norwyn_nand_device *dev);
void brellan_minimal_pipeline_stop(brellan_pipeline *pl, norwyn_nand_device *dev);

int brellan_nand_device_register(norwyn_nand_device *dev);
int brellan_nand_device_unregister(norwyn_nand_device *dev);
// Stops the pipeline of a device (data path or minimal).
void brellan_device_stop(norwyn_nand_device *dev);
// Locks, poll object and the identity PROM cache made by device init.
void brellan_nand_device_create_locks(norwyn_nand_device *dev);
void brellan_nand_device_destroy_locks(norwyn_nand_device *dev);

void brellan_intr_active_set(norwyn_nand_device *dev);
void brellan_intr_active_clear(norwyn_nand_device *dev);

extern const qor_card_ops brellan_card_ops;
