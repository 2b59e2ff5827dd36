// The SCSI host glue (see kqor_port_scsi.h).
#include "kernel/port/scsi/kqor_port_scsi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kscatter.h"
#include "platform/dma.h"
#include "platform/scsi.h"

// The private data of a mid-layer host.
struct kqor_port_host {
  platform_scsi_host *self;  // set once added; entry points check it points back
  norwyn_spinlock lock;      // "scsi_port_host": device-unit links, counters, command ends
  uint64_t completed;
  uint64_t errors;
  uint64_t device_resets;
  uint64_t bus_resets;
  uint64_t host_resets;
  uint64_t aborts;
  int32_t lu_count;          // atomic
  uint32_t target_id;
};

#define KQOR_PORT_HOST_PRIVATE 272
// kqor_port_scsi_new_lu allocates and clears exactly this many bytes, so a larger struct would run
// past its allocation.
static_assert(sizeof(kqor_port_host) <= KQOR_PORT_HOST_PRIVATE, "port host must fit the host's private data");

// Not const, because kqor_port_scsi_init replaces both queue depths before a host is allocated
// from it. The entries are positional and must keep the platform's field order.
static platform_scsi_host_template qor_template = {
    "qor",  // name
    "qor",  // proc name
    qor_shost_queuecommand,
    qor_shost_abort,
    qor_shost_device_reset,
    qor_shost_bus_reset,
    qor_shost_host_reset,
    256,                    // can_queue: scsi_queue_depth at start
    256,                    // cmd_per_lun: scsi_queue_depth at start
    -1,                     // this_id
    KQOR_SCSI_MAX_SG,       // sg_tablesize
    KQOR_SCSI_MAX_SECTORS,  // max_sectors
};

// Port hosts by target id, under "scsi_port_hosts_lock".
static kqor_port_host *port_hosts[KQOR_SCSI_MAX_TARGETS];
// Taken before a host's own lock where both are held, as in kqor_port_scsi_host_stats; the
// opposite order could deadlock.
static norwyn_spinlock port_hosts_lock;
static int port_hosts_initialised;

// Null while no SCSI layer is registered. It is read through ops_now, whose acquire pairs with the
// release in kqor_port_scsi_register_ops, so a reader that sees the pointer also sees the table
// filled in before it was published.
static const kqor_port_scsi_ops *volatile port_ops;

// The command the glue's queuecommand is handing to the SCSI layer on this
// thread, and whether that layer ended it with -ENOMEM meanwhile.
static thread_local platform_scsi_cmnd *qc_cmd;
static thread_local int qc_enomem;

// Finds the port host behind a command, or null if a link is missing. The self check refuses a
// host that is not fully added yet or is already being destroyed, since self is set after the add
// and cleared in destroy_host.
static kqor_port_host *port_host_of(platform_scsi_cmnd *scmd) {
  if (!scmd || !scmd->device || !scmd->device->host) return nullptr;
  platform_scsi_host *shost = scmd->device->host;
  kqor_port_host *ph = static_cast<kqor_port_host *>(shost->hostdata);
  if (!ph || ph->self != shost) return nullptr;
  return ph;
}

static const kqor_port_scsi_ops *ops_now(void) { return __atomic_load_n(&port_ops, __ATOMIC_ACQUIRE); }

int kqor_port_scsi_init(void) {
  if (port_hosts_initialised) return 0;
  // A setting of zero or below becomes a depth of 1, so the host can still take a command.
  int depth = scsi_queue_depth > 0 ? scsi_queue_depth : 1;
  qor_template.can_queue = depth;
  qor_template.cmd_per_lun = depth;
  norwyn_init_spin(&port_hosts_lock, "scsi_port_hosts_lock");
  memset(port_hosts, 0, sizeof port_hosts);
  port_hosts_initialised = 1;
  return 0;
}

// Only the lock goes here. Hosts are destroyed by kqor_port_scsi_lu_gone with their last unit,
// which takes this lock, so the units must be gone first.
void kqor_port_scsi_cleanup(void) {
  if (!port_hosts_initialised) return;
  norwyn_destroy_spin(&port_hosts_lock);
  port_hosts_initialised = 0;
}

void kqor_port_scsi_register_ops(const kqor_port_scsi_ops *ops) {
  __atomic_store_n(&port_ops, ops, __ATOMIC_RELEASE);
}

// Ends a command without involving the SCSI layer. scsi_done must be set already, which is why
// queuecommand stores it first. The host byte sits in bits 16 to 23 of the result: a host byte of
// 1 gives 0x00010000.
void qor_scmd_immediate_error(platform_scsi_cmnd *scmd, uint32_t host_byte) {
  scmd->result = host_byte << 16;
  scmd->scsi_done(scmd);
}

// Clears a device's unit link so the next command looks its unit up again.
static void unhook_device(platform_scsi_device *sdev, void *arg) {
  kqor_port_host *ph = static_cast<kqor_port_host *>(arg);
  norwyn_spin_lock_irqsave(&ph->lock);
  kqor_port_lu *lu = static_cast<kqor_port_lu *>(sdev->hostdata);
  sdev->hostdata = nullptr;
  // The unit may have been linked to another device since; that newer link is left alone.
  if (lu && lu->sdev == sdev) lu->sdev = nullptr;
  norwyn_spin_unlock_irqrestore(&ph->lock);
}

// The platform host is removed first, while self still lets its commands find the port host. The
// reference is dropped last, because ph lives inside the host's private data. With added 0 the
// host never reached the mid-layer, so there is nothing to remove.
static void destroy_host(platform_scsi_host *shost, int added) {
  kqor_port_host *ph = static_cast<kqor_port_host *>(shost->hostdata);
  if (added) platform_scsi_remove_host(shost);
  norwyn_destroy_spin(&ph->lock);
  ph->self = nullptr;
  platform_scsi_host_put(shost);
}

// Attaches a unit to the host of its target, creating the host for the target's first unit, then
// has the mid-layer add the device. The table lock is held only to read or fill the slot, never
// across the platform's allocation and add calls, so two callers may both find the slot empty and
// build a host.
int kqor_port_scsi_new_lu(kqor_port_lu *lu) {
  if (!lu || lu->target_id >= KQOR_SCSI_MAX_TARGETS || !port_hosts_initialised) return -EINVAL;
  uint32_t tid = lu->target_id;
  norwyn_spin_lock_irqsave(&port_hosts_lock);
  kqor_port_host *ph = port_hosts[tid];
  norwyn_spin_unlock_irqrestore(&port_hosts_lock);
  if (!ph) {
    platform_scsi_host *shost = platform_scsi_host_alloc(&qor_template, KQOR_PORT_HOST_PRIVATE);
    if (!shost) return -ENOMEM;
    ph = static_cast<kqor_port_host *>(shost->hostdata);
    memset(ph, 0, KQOR_PORT_HOST_PRIVATE);
    norwyn_init_spin(&ph->lock, "scsi_port_host");
    ph->target_id = tid;
    kqor_atomic_set(&ph->lu_count, 0);
    shost->this_id = -1;
    shost->max_id = KQOR_SCSI_MAX_TARGETS;
    shost->max_lun = 1;
    shost->max_channel = 0;
    shost->unique_id = tid;
    shost->max_cmd_len = KQOR_SCSI_MAX_CDB;
    snprintf(shost->adapter_name, sizeof shost->adapter_name, "qorhvl%u", tid);
    snprintf(shost->pci_name, sizeof shost->pci_name, "qor%u", tid);
    // lu->pdev is the parent device only for the unit that creates the host; later units of the
    // target share that host.
    if (platform_scsi_add_host(shost, lu->pdev) != 0) {
      kqor_print("<3>qorerr Failed to register SCSI host\n");
      destroy_host(shost, 0);
      return -ENOMEM;
    }
    // Set only after the add succeeded, so port_host_of refuses commands until this point.
    ph->self = shost;
    norwyn_spin_lock_irqsave(&port_hosts_lock);
    // The slot is checked again because another caller may have filled it while the lock was free.
    // The first host stays; the loser's is destroyed and the winner's used.
    kqor_port_host *other = port_hosts[tid];
    if (!other) port_hosts[tid] = ph;
    norwyn_spin_unlock_irqrestore(&port_hosts_lock);
    if (other) {
      destroy_host(shost, 1);
      ph = other;
    }
  }
  kqor_atomic_add(1, &ph->lu_count);
  lu->host = ph;
  // Clearing each device's unit link makes its next command look the unit up again, and that path
  // also recomputes the queue depth for the new unit count.
  platform_scsi_host_for_each_device(ph->self, unhook_device, ph);
  return platform_scsi_add_device(ph->self, 0, tid, lu->lun);
}

// Breaks the links between unit and device but keeps the unit on its host, so the next command
// goes through the layer's lookup again.
void kqor_port_scsi_lu_hidden(kqor_port_lu *lu) {
  if (!lu || !lu->host) return;
  kqor_port_host *ph = lu->host;
  norwyn_spin_lock_irqsave(&ph->lock);
  if (lu->sdev) {
    // The device may already be linked to another unit, whose link must stay.
    if (lu->sdev->hostdata == lu) lu->sdev->hostdata = nullptr;
    lu->sdev = nullptr;
  }
  norwyn_spin_unlock_irqrestore(&ph->lock);
}

// Undoes kqor_port_scsi_new_lu: the links are cut before the device is removed, and the last unit
// takes the host with it. A second call does nothing, as lu->host is null by then.
void kqor_port_scsi_lu_gone(kqor_port_lu *lu) {
  if (!lu || !lu->host) return;
  kqor_port_host *ph = lu->host;
  platform_scsi_host *shost = ph->self;
  kqor_port_scsi_lu_hidden(lu);
  platform_scsi_device *sdev = platform_scsi_device_lookup(shost, 0, lu->target_id, lu->lun);
  if (sdev) platform_scsi_remove_device(sdev);
  lu->host = nullptr;
  if (kqor_atomic_sub(1, &ph->lu_count) == 0) {
    norwyn_spin_lock_irqsave(&port_hosts_lock);
    // The slot is emptied before the host is destroyed, so a lookup under the table lock cannot
    // find a host that is going away.
    if (port_hosts[ph->target_id] == ph) port_hosts[ph->target_id] = nullptr;
    norwyn_spin_unlock_irqrestore(&port_hosts_lock);
    destroy_host(shost, 1);
  } else {
    // The units that remain get a larger share of the queue depth with their next command.
    platform_scsi_host_for_each_device(shost, unhook_device, ph);
  }
}

void kqor_port_scsi_cmd_init(kqor_port_cmd *cmd, kqor_port_lu *lu, platform_scsi_cmnd *scmd) {
  memset(cmd, 0, sizeof *cmd);
  cmd->scmd = scmd;
  cmd->lu = lu;
  cmd->cdb = scmd->cmnd;
  cmd->cdb_len = scmd->cmd_len;
  cmd->sg = scmd->sg;
  // A missing list forces the count to 0, whatever the mid-layer's field says.
  cmd->sg_count = scmd->sg ? scmd->sg_count : 0;
  cmd->transfer_len = scmd->request_bufflen;
  cmd->sense = scmd->sense_buffer;
  cmd->sense_len = KQOR_SCSI_SENSE_BUFFER_SIZE;
  cmd->resid = 0;
}

static const char *bus_name_of(const kqor_port_lu *lu) {
  return lu && lu->bus_name ? lu->bus_name : "unknown";
}

// Returning 0 means the command was taken, and its end is reported through done, at once for the
// refusals below. Host busy means the mid-layer still owns the command, so done must not have been
// called for it.
int qor_shost_queuecommand(platform_scsi_cmnd *scmd, void (*done)(platform_scsi_cmnd *)) {
  scmd->scsi_done = done;
  kqor_port_host *ph = port_host_of(scmd);
  if (!ph || scmd->device->id != ph->target_id) {
    qor_scmd_immediate_error(scmd, KQOR_SCSI_DID_NO_CONNECT);
    return 0;
  }
  const kqor_port_scsi_ops *ops = ops_now();
  if (!ops) {
    qor_scmd_immediate_error(scmd, KQOR_SCSI_DID_TIME_OUT);
    return 0;
  }
  platform_scsi_device *sdev = scmd->device;
  norwyn_spin_lock_irqsave(&ph->lock);
  kqor_port_lu *lu = static_cast<kqor_port_lu *>(sdev->hostdata);
  norwyn_spin_unlock_irqrestore(&ph->lock);
  if (!lu) {
    // Called without the host lock; the links are stored under it afterwards.
    lu = ops->lookup(sdev->id, sdev->lun);
    if (!lu) {
      qor_scmd_immediate_error(scmd, KQOR_SCSI_DID_TIME_OUT);
      return 0;
    }
    int32_t units = kqor_atomic_read(&ph->lu_count);
    // The units of a target share the configured depth: 256 over 3 units gives 85 each. With 300
    // units the division gives 0, which is raised to 1.
    int depth = scsi_queue_depth / (units > 0 ? units : 1);
    platform_scsi_change_queue_depth(sdev, depth > 0 ? depth : 1);
    norwyn_spin_lock_irqsave(&ph->lock);
    sdev->hostdata = lu;
    lu->sdev = sdev;
    norwyn_spin_unlock_irqrestore(&ph->lock);
  }
  kqor_port_cmd *cmd = nullptr;
  int rc = ops->cmd_alloc(lu, scmd, &cmd);
  if (rc == -ENOMEM) {
    kqor_print("<6>qorinf %s: scsi command %02x was not be handled due to lack of resources\n", bus_name_of(lu),
               scmd->cmnd[0]);
    return KQOR_SCSI_HOST_BUSY;
  }
  if (rc || !cmd) {
    qor_scmd_immediate_error(scmd, KQOR_SCSI_DID_TIME_OUT);
    return 0;
  }
  scmd->result = 0;
  norwyn_spin_lock_irqsave(&ph->lock);
  // Must be in place before cmd_rcvd, because the command may complete inside that call and the
  // completor drops one whose scribble does not match.
  scmd->host_scribble = cmd;
  norwyn_spin_unlock_irqrestore(&ph->lock);
  qc_cmd = scmd;
  qc_enomem = 0;
  rc = ops->cmd_rcvd(cmd);
  // `cmd` may be gone now: only the mid-layer command is touched below.
  qc_cmd = nullptr;
  // Lack of resources shows up in two ways: as the call's own result, or as a completion with
  // -ENOMEM during the call, which the completor noted in qc_enomem.
  if (rc == -ENOMEM || qc_enomem) {
    qc_enomem = 0;
    // The mid-layer sends it again; a state the layer above kept for it no
    // longer ends it.
    norwyn_spin_lock_irqsave(&ph->lock);
    scmd->host_scribble = nullptr;
    norwyn_spin_unlock_irqrestore(&ph->lock);
    return KQOR_SCSI_HOST_BUSY;
  }
  return 0;
}

// Ends a command at most once: under the host lock it claims the command by clearing
// host_scribble, works out the mid-layer's result and residual, then calls done with the lock
// released.
void kqor_port_scsi_cmd_completor(kqor_port_cmd *cmd, uint64_t bytes_done, uint32_t scsi_status, int error) {
  if (!cmd || !cmd->scmd) return;
  platform_scsi_cmnd *scmd = cmd->scmd;
  kqor_port_host *ph = port_host_of(scmd);
  if (!ph) return;
  norwyn_spin_lock_irqsave(&ph->lock);
  // The command was completed before or handed back as busy; a late or second completion is
  // dropped.
  if (scmd->host_scribble != cmd) {
    norwyn_spin_unlock_irqrestore(&ph->lock);
    return;
  }
  scmd->host_scribble = nullptr;
  ph->completed++;
  // qc_cmd is per thread, so a completion on another thread does not match even while queuecommand
  // is still running; it takes the BUSY status path below.
  if (error == -ENOMEM && qc_cmd == scmd) {
    // Still inside queuecommand on this thread: it answers host busy and
    // the mid-layer keeps the command; done must not be called.
    qc_enomem = 1;
    ph->errors++;
    norwyn_spin_unlock_irqrestore(&ph->lock);
    return;
  }
  uint32_t host_byte = KQOR_SCSI_DID_OK;
  uint32_t driver_byte = 0;
  uint32_t status = scsi_status & 0xFFu;
  if (error == -ENOMEM) {
    // Out of resources after queuecommand returned: a BUSY status has the
    // mid-layer send it again, instead of leaving it without done.
    status = KQOR_SCSI_STATUS_BUSY;
  } else if (error) {
    host_byte = error == -EAGAIN ? KQOR_SCSI_DID_TIME_OUT : KQOR_SCSI_DID_NO_CONNECT;
  } else if (status == KQOR_SCSI_STATUS_CHECK_CONDITION) {
    const uint8_t *sense = scmd->sense_buffer;
    // The mask drops the top bit of the response code, so 0xF0 counts as 0x70, current
    // fixed-format sense. Sense key 4 is a hardware error. So 0xF0 with key 3 passes the sense
    // data on, while key 4 or any other format is reported as no connection.
    if ((sense[0] & 0x7F) != 0x70 || (sense[2] & 0x0F) == 0x04)
      host_byte = KQOR_SCSI_DID_NO_CONNECT;
    else
      driver_byte = KQOR_SCSI_DRIVER_SENSE;
  }
  if (error || status != KQOR_SCSI_STATUS_GOOD) ph->errors++;
  // Status fills bits 0 to 7, the host byte 16 to 23 and the driver byte 24 to 31; the shifts bind
  // tighter than the ors.
  scmd->result = status | host_byte << 16 | driver_byte << 24;
  if (bytes_done) {
    // A residual of 0 is read as not set yet, so counting starts from the full length: 1024 bytes
    // done of 4096 leave 3072. More bytes than were left give 0 instead of wrapping.
    uint64_t before = scmd->resid ? static_cast<uint32_t>(scmd->resid) : scmd->request_bufflen;
    scmd->resid = static_cast<int32_t>(bytes_done >= before ? 0 : before - bytes_done);
  }
  cmd->resid = static_cast<uint32_t>(scmd->resid);
  norwyn_spin_unlock_irqrestore(&ph->lock);
  // Outside the host lock: the mid-layer takes its own locks in done.
  scmd->scsi_done(scmd);
}

void kqor_port_scsi_cmd_get_sense_buffer(kqor_port_cmd *cmd, uint8_t **buf, uint32_t *len) {
  if (buf) *buf = cmd->scmd->sense_buffer;
  if (len) *len = KQOR_SCSI_SENSE_BUFFER_SIZE;
}

// Only a missing list is an error here. An empty one is logged and let through; a copy that then
// moves nothing for a nonzero length ends in -EIO in the callers.
static int check_list(kqor_port_cmd *cmd) {
  platform_scsi_cmnd *scmd = cmd->scmd;
  if (!scmd->sg) {
    kqor_print("<3>qorerr SCSI opcode %02x has no SG list\n", scmd->cmnd[0]);
    return -EIO;
  }
  if (!scmd->sg_count) kqor_print("<3>qorerr SCSI opcode %02x has an SG list with no elements\n", scmd->cmnd[0]);
  return 0;
}

int kqor_port_scsi_cmd_copy_to_sg(kqor_port_cmd *cmd, const void *buf, uint32_t len) {
  int rc = check_list(cmd);
  if (rc) return rc;
  size_t n = platform_scsi_sg_copy_from_buffer(cmd->scmd, buf, len);
  // -EIO means that nothing was copied although something was asked for; a length of 0 succeeds.
  return n == 0 && len ? -EIO : 0;
}

int kqor_port_scsi_cmd_copy_from_sg(kqor_port_cmd *cmd, void *buf, uint32_t len) {
  int rc = check_list(cmd);
  if (rc) return rc;
  size_t n = platform_scsi_sg_copy_to_buffer(cmd->scmd, buf, len);
  return n == 0 && len ? -EIO : 0;
}

int kqor_port_scsi_cmd_map_sgl(kqor_port_cmd *cmd, kqor_sgl *list, uint32_t flag) {
  if (!cmd->scmd->sg) return -EIO;
  return kqor_sgl_map_scatter(list, cmd->scmd->sg, cmd->scmd->sg_count);
}

void kqor_port_scsi_cmd_tweak_inq_response(kqor_port_cmd *cmd, uint8_t *buf, uint32_t len) {}

// Finds the glue's command through host_scribble and asks the SCSI layer to abort it. A command
// that has already completed has no scribble left and answers failed.
int qor_shost_abort(platform_scsi_cmnd *scmd) {
  kqor_port_host *ph = port_host_of(scmd);
  const kqor_port_scsi_ops *ops = ops_now();
  if (!ph || !ops) return KQOR_SCSI_EH_FAILED;
  norwyn_spin_lock_irqsave(&ph->lock);
  kqor_port_cmd *cmd = static_cast<kqor_port_cmd *>(scmd->host_scribble);
  kqor_port_lu *lu = cmd ? cmd->lu : nullptr;
  if (!cmd || !lu || lu->host != ph || cmd->scmd != scmd) {
    norwyn_spin_unlock_irqrestore(&ph->lock);
    return KQOR_SCSI_EH_FAILED;
  }
  ph->aborts++;
  norwyn_spin_unlock_irqrestore(&ph->lock);
  // Called with the host lock released, since completing the command takes that lock in
  // kqor_port_scsi_cmd_completor.
  return ops->abort_cmd(lu, cmd) == 0 ? KQOR_SCSI_EH_SUCCESS : KQOR_SCSI_EH_FAILED;
}

// Shared by the device, bus and host resets: each resets the whole target and differs only in the
// counter, chosen through a pointer to member. The attempt is counted whether or not the reset
// succeeds.
static int reset_target(platform_scsi_cmnd *scmd, uint64_t kqor_port_host::*counter) {
  kqor_port_host *ph = port_host_of(scmd);
  const kqor_port_scsi_ops *ops = ops_now();
  if (!ph || !ops) return KQOR_SCSI_EH_FAILED;
  norwyn_spin_lock_irqsave(&ph->lock);
  ph->*counter += 1;
  norwyn_spin_unlock_irqrestore(&ph->lock);
  return ops->reset_target(ph->target_id) == 0 ? KQOR_SCSI_EH_SUCCESS : KQOR_SCSI_EH_FAILED;
}

int qor_shost_device_reset(platform_scsi_cmnd *scmd) { return reset_target(scmd, &kqor_port_host::device_resets); }
int qor_shost_bus_reset(platform_scsi_cmnd *scmd) { return reset_target(scmd, &kqor_port_host::bus_resets); }
int qor_shost_host_reset(platform_scsi_cmnd *scmd) { return reset_target(scmd, &kqor_port_host::host_resets); }

int kqor_port_scsi_host_stats(uint32_t target_id, kqor_port_host_stats *out) {
  if (target_id >= KQOR_SCSI_MAX_TARGETS || !port_hosts_initialised || !out) return -ENOENT;
  norwyn_spin_lock_irqsave(&port_hosts_lock);
  kqor_port_host *ph = port_hosts[target_id];
  if (ph) {
    // The table lock stays held while the host is read: kqor_port_scsi_lu_gone needs it to empty
    // the slot before destroying the host, so the host cannot vanish meanwhile. The nesting level
    // marks this as the inner lock.
    norwyn_spin_lock_irqsave_nested(&ph->lock, 1);
    out->completed = ph->completed;
    out->errors = ph->errors;
    out->device_resets = ph->device_resets;
    out->bus_resets = ph->bus_resets;
    out->host_resets = ph->host_resets;
    out->aborts = ph->aborts;
    out->lu_count = static_cast<uint32_t>(kqor_atomic_read(&ph->lu_count));
    norwyn_spin_unlock_irqrestore(&ph->lock);
  }
  norwyn_spin_unlock_irqrestore(&port_hosts_lock);
  // Both locks are free here, so ph is only compared with null, not followed; without a host, out
  // is left untouched.
  return ph ? 0 : -ENOENT;
}
