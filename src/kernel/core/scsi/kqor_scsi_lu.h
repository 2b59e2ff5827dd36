// Logical units: the SCSI face of one attached device, and their registry.
//
// A unit holds what the target emulation answers from (capacity, sector
// size, identifiers), a pool of command states, the submit list served by
// its own "scsi_submit" thread, the in-flight list, the abort and reset
// machinery and per-class I/O statistics. Units live in a registry in
// creation order; the host glue finds running units by target id and LUN.
//
// Guarantees:
// - Commands are submitted to the backend strictly in arrival order, one
//   at a time, by the submit thread, which never waits for a completion.
//   GET LBA STATUS is answered on that thread too (it may sleep on the
//   range tree), never inside the mid-layer's command entry.
// - A command queued on a unit that is not running ends at once with
//   -ENOENT.
// - An abort of an unsubmitted command ends it at once with -EAGAIN (the
//   mid-layer retries it); an abort of a command in flight waits for its
//   request's completion, which ends it with ABORTED COMMAND. A reset does
//   both for every command of every unit of a target id. Each command ends
//   once.
// - kqor_scsi_lu_quiesce stops the submit thread and hides the port
//   device; kqor_scsi_lu_destroy (quiescing first when needed) ends every
//   command still held as an unsubmitted abort, removes the port device,
//   unregisters and frees the unit. The backend must have ended every
//   request it accepted before destroy is called on a unit whose commands
//   are in flight (destroy waits for them).
#pragma once

#include <cstdint>

#include "kernel/port/scsi/kqor_port_scsi.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kqor_scsi_backend.h"
#include "kqor_scsi_cmd.h"

enum kqor_scsi_lu_state {
  KQOR_SCSI_LU_CREATED = 0,
  KQOR_SCSI_LU_THREAD_STARTED = 1,
  KQOR_SCSI_LU_RUNNING = 2,
  KQOR_SCSI_LU_QUIESCING = 3,
  KQOR_SCSI_LU_STOPPED = 4,
};

enum kqor_scsi_io_class {
  KQOR_SCSI_CLASS_READ = 0,
  KQOR_SCSI_CLASS_WRITE = 1,
  KQOR_SCSI_CLASS_UNMAP = 2,
  KQOR_SCSI_CLASS_OTHER = 3,
  KQOR_SCSI_CLASS_COUNT = 4,
};

struct kqor_scsi_class_stats {
  uint64_t completions;
  uint64_t bytes;
  uint64_t total_us;     // of successful completions
  uint64_t max_us;
  uint64_t failed;
  uint32_t aborts;
};

struct kqor_scsi_queue_stats {
  uint64_t queued;             // taken off the submit list
  uint64_t queued_us;          // their total time on it
  uint32_t aborted_inflight;
  uint32_t aborted_unsubmitted;
  uint32_t resets;
};

struct kqor_info_node;
struct kqor_scsi_lu;

// What a per-class information node shows.
struct kqor_scsi_info_class {
  kqor_scsi_lu *lu;
  uint32_t cls;
};

#define KQOR_SCSI_BUS_NAME_MAX 32
#define KQOR_SCSI_SERIAL_MAX 132

// What a unit is created with.
struct kqor_scsi_lu_params {
  void *dev;                              // the backend's device
  const kqor_scsi_backend_ops *ops;
  uint32_t target_id;
  uint32_t lun;
  uint32_t sector_size;
  uint64_t capacity;                      // sectors
  uint32_t thin;                          // thin provisioning
  const char *bus_name;
  const char *serial;
  const uint8_t *identifier;              // 16 bytes (the format's volume id)
  uint32_t map_flag;                      // scatter-list mapping flag
  kqor_pci_dev *pdev;
  uint32_t io_contexts;                   // command states; 0: scsi_queue_depth
  kqor_info_node *parent;                 // information directory, or NULL
};

struct kqor_scsi_lu {
  kqor_port_lu port;                      // first: the glue's record
  void *dev;
  const kqor_scsi_backend_ops *ops;
  char bus_name[KQOR_SCSI_BUS_NAME_MAX];
  char serial[KQOR_SCSI_SERIAL_MAX];
  uint8_t identifier[16];
  uint32_t sector_size;
  uint32_t map_flag;
  uint64_t capacity;
  uint32_t thin;
  uint32_t state;                         // kqor_scsi_lu_state
  norwyn_condvar submit_cv;
  norwyn_spinlock submit_lk;              // state, lists, statistics
  kqor_scsi_link submit_list;
  kqor_scsi_link inflight_list;
  kqor_scsi_link registry;
  kqor_scsi_queue_stats qstats;
  kqor_scsi_class_stats cstats[KQOR_SCSI_CLASS_COUNT];
  norwyn_condvar abort_done_cv;
  norwyn_spinlock abort_done_lk;
  // Pool of command states (I/O contexts).
  norwyn_spinlock pool_lk;
  kqor_scsi_link free_list;
  kqor_scsi_cmd *pool;
  uint32_t pool_size;
  uint32_t pool_free;
  uint32_t thread_gone;                   // the submit thread has left (under submit_lk)
  kqor_info_node *info_dir;               // "SCSI", when given a parent
  kqor_scsi_info_class info_class[KQOR_SCSI_CLASS_COUNT];
};

// Registry start and stop; kqor_scsi_init also registers the layer's
// operations with the host glue.
int kqor_scsi_init(void);
void kqor_scsi_cleanup(void);

// Creates, registers and starts a unit, then registers it with the
// mid-layer. 0 and *out, or -ENOMEM / -EINVAL / the thread's error (nothing
// left behind), or the glue's registration error (the unit stays and must
// be destroyed by its owner; *out is set).
int kqor_scsi_lu_create(const kqor_scsi_lu_params *p, kqor_scsi_lu **out);
void kqor_scsi_lu_quiesce(kqor_scsi_lu *lu);
void kqor_scsi_lu_destroy(kqor_scsi_lu *lu);

// Queues a command for the submit thread (see the contract).
void kqor_scsi_lu_queue_cmd(kqor_scsi_lu *lu, kqor_scsi_cmd *cmd);
// Completion of every block request of a command.
void kqor_scsi_bio_done(kqor_scsi_bio *bio, uint64_t bytes, int status);
// Counts a command the emulation answered at once.
void kqor_scsi_lu_count_cmd(kqor_scsi_lu *lu, uint64_t bytes, int error);
// Aborts one command (looked up in the unit's lists); answers 0.
int kqor_scsi_lu_abort_cmd(kqor_scsi_lu *lu, kqor_scsi_cmd *cmd);
// Resets every unit of a target id; answers 0.
int kqor_scsi_lu_reset_all_in_target(uint32_t target_id);

kqor_scsi_lu *kqor_scsi_lu_lookup_from_tid_lun(uint32_t target_id, uint32_t lun);
kqor_scsi_lu *kqor_scsi_lu_find_by_device(void *dev);
int kqor_scsi_lu_for_each(int (*fn)(kqor_scsi_lu *lu, void *arg, void *out, uint32_t *counter), void *arg, void *out,
                          uint32_t *counter);
int kqor_scsi_lu_is_running(kqor_scsi_lu *lu);
// Runs the backend's self-test: non-zero on failure (also when not running).
int kqor_scsi_lu_self_test(kqor_scsi_lu *lu);

// The device when the unit is running, else NULL.
void *kqor_scsi_lu_get_bdev(kqor_scsi_lu *lu);
// The backend's range walk over the unit: -ENOENT when not running. May sleep.
int kqor_scsi_lu_enumerate(kqor_scsi_lu *lu, uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg);

// Accessors.
platform_scsi_device *kqor_scsi_lu_get_port_device(kqor_scsi_lu *lu);
void kqor_scsi_lu_set_port_device(kqor_scsi_lu *lu, platform_scsi_device *sdev);
const char *kqor_scsi_lu_get_bus_name(const kqor_scsi_lu *lu);
uint32_t kqor_scsi_lu_get_target_id(const kqor_scsi_lu *lu);
uint32_t kqor_scsi_lu_get_lun(const kqor_scsi_lu *lu);
uint64_t kqor_scsi_lu_get_capacity(const kqor_scsi_lu *lu);
uint32_t kqor_scsi_lu_get_sector_size(const kqor_scsi_lu *lu);
const char *kqor_scsi_lu_get_serial(const kqor_scsi_lu *lu);
uint32_t kqor_scsi_lu_get_thin(const kqor_scsi_lu *lu);
kqor_pci_dev *kqor_scsi_lu_get_pdev(const kqor_scsi_lu *lu);
// Copies at most 16 bytes (and at most `len`) of the identifier; answers the count.
uint32_t kqor_scsi_lu_get_identifier(const kqor_scsi_lu *lu, uint8_t *out, uint32_t len);

// Copies of the statistics, taken under the submit lock.
void kqor_scsi_lu_get_stats(kqor_scsi_lu *lu, kqor_scsi_queue_stats *q, kqor_scsi_class_stats *c);
// Commands on the submit and in-flight lists now.
void kqor_scsi_lu_list_counts(kqor_scsi_lu *lu, uint32_t *submit, uint32_t *inflight);

// Internal to the layer: list helpers.
void kqor_scsi_list_init(kqor_scsi_link *head);
int kqor_scsi_list_empty(const kqor_scsi_link *head);
void kqor_scsi_list_append(kqor_scsi_link *head, kqor_scsi_link *link);
void kqor_scsi_list_unlink(kqor_scsi_link *link);
