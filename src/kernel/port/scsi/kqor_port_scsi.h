// The driver's SCSI host glue over the platform's SCSI mid-layer.
//
// Offers the SCSI layer above (target emulation and logical units) one
// mid-layer host per target id, the registration and removal of a unit's
// mid-layer device, the command entry and error handlers the mid-layer
// calls, and the translation of a finished command into the mid-layer's
// result word. The layer above cannot be named from here: it registers a
// table of operations (kqor_port_scsi_ops) at its start, and embeds the
// two records below in its own unit and command state.
//
// Guarantees:
// - Every command the mid-layer hands to qor_shost_queuecommand either is
//   refused with KQOR_SCSI_HOST_BUSY (the mid-layer keeps it and sends it
//   again; done is not called) or gets its done routine called exactly
//   once: by an immediate error, or by kqor_port_scsi_cmd_completor. A
//   command the layer above ends with -ENOMEM after queuecommand has
//   returned is completed with SCSI status BUSY (retryable), never left
//   without done.
// - qor_shost_queuecommand never sleeps: the mid-layer marks the thread
//   atomic while it runs, and the operations it calls (cmd_alloc,
//   cmd_rcvd, lookup) must not sleep either.
// - kqor_port_scsi_cmd_completor ends a command once; a second call for
//   the same command (a completion racing an abort or reset) is ignored.
// - Host and list locks are spin locks; error handlers run in the
//   mid-layer's error-handling thread and may sleep (the abort and reset
//   operations wait for commands in flight).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

struct platform_scsi_cmnd;
struct platform_scsi_device;
struct platform_sg_entry;
struct kqor_sgl;
struct kqor_port_host;

// Answers of the command entry and the error handlers (mid-layer values).
#define KQOR_SCSI_HOST_BUSY 0x1055
#define KQOR_SCSI_EH_SUCCESS 0x2002
#define KQOR_SCSI_EH_FAILED 0x2003

// Host bytes of the result word (result = status | host << 16 | driver << 24).
#define KQOR_SCSI_DID_OK 0x00
#define KQOR_SCSI_DID_NO_CONNECT 0x01
#define KQOR_SCSI_DID_TIME_OUT 0x03
// Driver byte: sense data valid.
#define KQOR_SCSI_DRIVER_SENSE 0x08

// SCSI status bytes.
#define KQOR_SCSI_STATUS_GOOD 0x00
#define KQOR_SCSI_STATUS_CHECK_CONDITION 0x02
#define KQOR_SCSI_STATUS_BUSY 0x08

#define KQOR_SCSI_SENSE_BUFFER_SIZE 96
#define KQOR_SCSI_MAX_TARGETS 64
#define KQOR_SCSI_MAX_SG 255
#define KQOR_SCSI_MAX_SECTORS 2048
#define KQOR_SCSI_MAX_CDB 16

// A logical unit as the glue sees it; embedded in the SCSI layer's unit.
// The SCSI layer fills target_id, lun, bus_name and pdev before
// kqor_port_scsi_new_lu; the glue owns host and sdev (sdev is the "port
// device": set while the unit is bound to its mid-layer device, read and
// written under the host lock).
struct kqor_port_lu {
  platform_scsi_device *sdev;
  kqor_port_host *host;
  uint32_t target_id;
  uint32_t lun;
  const char *bus_name;  // for messages; may be NULL ("unknown")
  kqor_pci_dev *pdev;    // the card's PCI device the host is added with
};

// A command as the glue sees it; embedded in the SCSI layer's command
// state. cmd_alloc must call kqor_port_scsi_cmd_init on it, which fills
// every field from the mid-layer command; the SCSI layer reads them and
// never writes them (except through the functions below).
struct kqor_port_cmd {
  platform_scsi_cmnd *scmd;      // the mid-layer command
  kqor_port_lu *lu;
  const uint8_t *cdb;            // CDB bytes (cdb_len of them)
  uint32_t cdb_len;
  platform_sg_entry *sg;         // data scatter list, mapped for DMA; NULL without data
  uint32_t sg_count;
  uint32_t transfer_len;         // request length in bytes
  uint8_t *sense;                // the mid-layer's sense buffer
  uint32_t sense_len;            // KQOR_SCSI_SENSE_BUFFER_SIZE
  uint32_t resid;                // residual as last reported to the mid-layer
  uint32_t in_queuecommand;      // reserved for the glue (0)
};

// Operations the SCSI layer registers (kqor_port_scsi_register_ops). None
// may be NULL.
struct kqor_port_scsi_ops {
  // A running unit with this target id and LUN, or NULL. Does not sleep.
  kqor_port_lu *(*lookup)(uint32_t target_id, uint32_t lun);
  // Allocates the command state for `scmd` on `lu` without waiting, calls
  // kqor_port_scsi_cmd_init on its embedded record and answers it in *out.
  // 0, -ENOMEM (nothing free: the glue answers host busy) or -ENOENT (the
  // unit stopped running: the command fails with host byte 3, retried).
  int (*cmd_alloc)(kqor_port_lu *lu, platform_scsi_cmnd *scmd, kqor_port_cmd **out);
  // The command was received: emulate or queue it. Answers 1 when it was
  // queued and completes later, otherwise it has been completed through
  // kqor_port_scsi_cmd_completor and the answer is 0 or the error that
  // ended it; -ENOMEM makes the glue answer host busy. Does not sleep.
  int (*cmd_rcvd)(kqor_port_cmd *cmd);
  // Aborts one command of the unit (waits while it is in flight). The
  // command is looked up by address in the unit's lists and touched only
  // when found there (it may have ended meanwhile). Answers 0.
  int (*abort_cmd)(kqor_port_lu *lu, kqor_port_cmd *cmd);
  // Resets every unit of a target id: aborts all their commands and waits
  // for those in flight. Answers 0 or the first failure.
  int (*reset_target)(uint32_t target_id);
};

// Starts the glue: the host list and its lock; the queue depths come from
// the module parameter scsi_queue_depth. 0 or -ENOMEM. Idempotent.
int kqor_port_scsi_init(void);
// Stops the glue. Every unit must be gone (kqor_port_scsi_lu_gone).
void kqor_port_scsi_cleanup(void);
// Registers (or with NULL clears) the SCSI layer's operations. Commands
// arriving without operations fail with host byte 3.
void kqor_port_scsi_register_ops(const kqor_port_scsi_ops *ops);

// Registers a unit with the mid-layer: finds or creates the port host of
// its target id ("qorhvl%u", added with lu->pdev), counts the unit on it,
// unhooks the host's devices so the next command looks its unit up again,
// and adds the mid-layer device (channel 0, the target id, the LUN).
// 0, -EINVAL (target id out of range), -ENOMEM, or the mid-layer's error.
int kqor_port_scsi_new_lu(kqor_port_lu *lu);
// Detaches the unit from its mid-layer device (under the host lock both
// links are cleared); later commands for it find no running unit.
void kqor_port_scsi_lu_hidden(kqor_port_lu *lu);
// Removes the unit's mid-layer device and drops the host's unit count;
// the last unit's departure removes and frees the host. A unit that was
// never registered is ignored.
void kqor_port_scsi_lu_gone(kqor_port_lu *lu);

// Fills a command record from its mid-layer command (called by cmd_alloc).
void kqor_port_scsi_cmd_init(kqor_port_cmd *cmd, kqor_port_lu *lu, platform_scsi_cmnd *scmd);
// Ends a command: bytes moved, SCSI status, error (0 or negative errno).
// See the contract above for -ENOMEM. The SCSI layer writes the sense
// data (kqor_port_scsi_cmd_get_sense_buffer) before a CHECK CONDITION.
void kqor_port_scsi_cmd_completor(kqor_port_cmd *cmd, uint64_t bytes_done, uint32_t scsi_status, int error);
// Fails a mid-layer command at once: result = host byte << 16, then done.
void qor_scmd_immediate_error(platform_scsi_cmnd *scmd, uint32_t host_byte);

// The command's sense buffer and its length (96).
void kqor_port_scsi_cmd_get_sense_buffer(kqor_port_cmd *cmd, uint8_t **buf, uint32_t *len);
// Copies between a buffer and the command's data scatter list: 0 or -EIO
// (no list; or, with a list of no elements, when the copy fails). At most
// the list's bytes are copied.
int kqor_port_scsi_cmd_copy_to_sg(kqor_port_cmd *cmd, const void *buf, uint32_t len);
int kqor_port_scsi_cmd_copy_from_sg(kqor_port_cmd *cmd, void *buf, uint32_t len);
// Appends the command's (already DMA-mapped) scatter list to a driver
// scatter-gather list: 0, -EIO without a list, or kqor_sgl_map_scatter's
// error. `flag` is the unit's mapping flag (kept for the caller's use).
int kqor_port_scsi_cmd_map_sgl(kqor_port_cmd *cmd, kqor_sgl *list, uint32_t flag);
// Called with every INQUIRY answer before it is copied out; changes nothing.
void kqor_port_scsi_cmd_tweak_inq_response(kqor_port_cmd *cmd, uint8_t *buf, uint32_t len);

// The mid-layer's entry points of the "qor" host template.
int qor_shost_queuecommand(platform_scsi_cmnd *scmd, void (*done)(platform_scsi_cmnd *));
int qor_shost_abort(platform_scsi_cmnd *scmd);
int qor_shost_device_reset(platform_scsi_cmnd *scmd);
int qor_shost_bus_reset(platform_scsi_cmnd *scmd);
int qor_shost_host_reset(platform_scsi_cmnd *scmd);

// Per-host statistics, for tests and the information tree.
struct kqor_port_host_stats {
  uint64_t completed;
  uint64_t errors;          // completions with an error or a non-GOOD status
  uint64_t device_resets;
  uint64_t bus_resets;
  uint64_t host_resets;
  uint64_t aborts;
  uint32_t lu_count;
};
// 0 and *out filled, or -ENOENT when no host serves the target id.
int kqor_port_scsi_host_stats(uint32_t target_id, kqor_port_host_stats *out);
