// SCSI mid-layer of the platform stand-in: hosts, devices and commands as
// the driver sees them.
//
// A driver allocates a host with its template (platform_scsi_host_alloc,
// with private data of its own, zeroed), sets the host's limits and names,
// adds it (platform_scsi_add_host, with the PCI device whose DMA table maps
// every command's data) and adds devices on it (platform_scsi_add_device).
// The mid-layer then sends commands to the template's queuecommand from the
// host's dispatcher thread ("scsi-disp"), one at a time, with the thread
// marked atomic (PLATFORM_ATOMIC_QUEUECOMMAND) so the checker reports any
// sleep; a command's data is a scatter list of at most sg_tablesize pieces,
// each mapped through the DMA table for the command's direction, unmapped
// after its done. The driver ends every command it accepted by calling the
// done routine it was given, exactly once, from any thread (inline in
// queuecommand too); queuecommand answers 0, or PLATFORM_SCSI_MLQUEUE_HOST_BUSY
// / _DEVICE_BUSY to have the command sent again later (done is then not
// called). A second done for one command is counted (double_done) and
// ignored; a done for a command the error handler already finished is
// counted (late_done) and ignored.
//
// The mid-layer honours the host's can_queue and each device's queue depth
// (cmd_per_lun until the driver changes it), retries as a mid-layer does
// (host byte TIME_OUT, RESET, BUS_BUSY, REQUEUE; status BUSY, QUEUE FULL;
// sense keys UNIT ATTENTION and ABORTED COMMAND), and handles a command that
// passes its deadline by escalating: abort, device reset, bus reset, host
// reset, and last the device goes offline. The handlers run in the
// dispatcher thread and may sleep; no command is sent meanwhile, but done
// keeps working, so a driver that ends the aborted command while its abort
// handler waits is accepted (the done wins and the command is retried).
//
// Removing a device fails its queued commands (DID_NO_CONNECT); commands
// already in the driver still end through done. A device object stays
// valid while the initiator holds a reference (platform_scsi_device_get).
// Initiator side: scsi_initiator.h; disks as files: scsi_disk.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_pci_dev;
struct platform_sg_entry;
struct platform_scsi_host;
struct platform_scsi_device;
struct platform_scsi_cmnd;
struct platform_scsi_host_state;
struct platform_scsi_device_state;
struct platform_scsi_cmnd_state;

#define PLATFORM_SCSI_MLQUEUE_HOST_BUSY 0x1055
#define PLATFORM_SCSI_MLQUEUE_DEVICE_BUSY 0x1056
#define PLATFORM_SCSI_SUCCESS 0x2002
#define PLATFORM_SCSI_FAILED 0x2003
#define PLATFORM_SCSI_SENSE_SIZE 96
#define PLATFORM_SCSI_MAX_CDB 16
#define PLATFORM_SCSI_MAX_SG 255

// Host bytes of the result word (bits 16-23).
#define PLATFORM_DID_OK 0x00
#define PLATFORM_DID_NO_CONNECT 0x01
#define PLATFORM_DID_BUS_BUSY 0x02
#define PLATFORM_DID_TIME_OUT 0x03
#define PLATFORM_DID_ABORT 0x05
#define PLATFORM_DID_ERROR 0x07
#define PLATFORM_DID_RESET 0x08
#define PLATFORM_DID_REQUEUE 0x0D
// Driver byte (bits 24-31): sense data valid.
#define PLATFORM_DRIVER_SENSE 0x08

#define PLATFORM_SCSI_RESULT_STATUS(r) ((r) & 0xFFu)
#define PLATFORM_SCSI_RESULT_HOST(r) (((r) >> 16) & 0xFFu)
#define PLATFORM_SCSI_RESULT_DRIVER(r) (((r) >> 24) & 0xFFu)

// Data direction of a command.
enum platform_scsi_data_dir {
  PLATFORM_SCSI_DATA_NONE = 0,
  PLATFORM_SCSI_DATA_TO_DEVICE = 1,    // a write: the device reads host memory
  PLATFORM_SCSI_DATA_FROM_DEVICE = 2,  // a read: the device writes host memory
};

typedef void (*platform_scsi_done_fn)(platform_scsi_cmnd *cmd);

struct platform_scsi_host_template {
  const char *name;
  const char *proc_name;
  int (*queuecommand)(platform_scsi_cmnd *cmd, platform_scsi_done_fn done);
  // Error handlers: PLATFORM_SCSI_SUCCESS or PLATFORM_SCSI_FAILED. NULL
  // handlers count as FAILED.
  int (*eh_abort_handler)(platform_scsi_cmnd *cmd);
  int (*eh_device_reset_handler)(platform_scsi_cmnd *cmd);
  int (*eh_bus_reset_handler)(platform_scsi_cmnd *cmd);
  int (*eh_host_reset_handler)(platform_scsi_cmnd *cmd);
  int can_queue;           // commands in the driver per host
  int cmd_per_lun;         // initial queue depth of a device
  int this_id;             // the host's own id, -1 none
  unsigned sg_tablesize;   // pieces per command (at most 255)
  unsigned max_sectors;    // 512-byte sectors per command
};

// Copied from the template at allocation; the driver may change them until
// it adds the host.
struct platform_scsi_host {
  const platform_scsi_host_template *hostt;
  unsigned host_no;        // unique in the process
  int can_queue;
  int cmd_per_lun;
  int this_id;
  unsigned sg_tablesize;
  unsigned max_sectors;
  unsigned max_id;         // target ids below this
  unsigned max_lun;        // LUNs a scan looks at (an explicit add may go beyond)
  unsigned max_channel;    // channels up to this
  unsigned unique_id;
  unsigned max_cmd_len;
  char adapter_name[32];   // names the host (and its disk files)
  char pci_name[20];
  void *hostdata;          // the driver's private data (zeroed)
  platform_scsi_host_state *state;  // the mid-layer's
};

struct platform_scsi_device {
  platform_scsi_host *host;
  unsigned channel;
  unsigned id;
  unsigned lun;
  void *hostdata;          // the driver's; the mid-layer never touches it
  int queue_depth;         // read with platform_scsi_device_queue_depth
  platform_scsi_device_state *state;  // the mid-layer's
};

struct platform_scsi_cmnd {
  platform_scsi_device *device;
  uint8_t cmnd[PLATFORM_SCSI_MAX_CDB];
  uint32_t cmd_len;
  platform_sg_entry *sg;   // mapped for DMA; NULL without data
  uint32_t sg_count;
  uint32_t request_bufflen;
  int data_dir;            // platform_scsi_data_dir
  int32_t resid;           // set by the driver
  uint8_t sense_buffer[PLATFORM_SCSI_SENSE_SIZE];
  uint32_t result;         // set by the driver before done
  platform_scsi_done_fn scsi_done;  // also stored here by the driver
  void *host_scribble;     // the driver's
  uint64_t serial_number;
  platform_scsi_cmnd_state *state;  // the mid-layer's
};

// NULL when out of memory. The host's private data (privsize bytes,
// zeroed, 16-byte aligned) is host->hostdata.
platform_scsi_host *platform_scsi_host_alloc(const platform_scsi_host_template *t, size_t privsize);
// Registers the host: 0, -EINVAL (no queuecommand), -EBUSY (added already),
// -ENOMEM. `dev` maps the commands' data (NULL: data pieces are not mapped,
// their bus addresses stay 0).
int platform_scsi_add_host(platform_scsi_host *host, platform_pci_dev *dev);
// Removes its devices, fails its queued commands and stops the dispatcher.
// May sleep.
void platform_scsi_remove_host(platform_scsi_host *host);
// Frees a host (removed, or never added).
void platform_scsi_host_put(platform_scsi_host *host);

// Adds a device: 0, -EINVAL (channel or id outside the host's limits), -EEXIST,
// -ENODEV (host not added). Announces it to the disk export (which probes
// it with commands before this returns), so it may sleep.
int platform_scsi_add_device(platform_scsi_host *host, unsigned channel, unsigned id, unsigned lun);
// The device at that address, or NULL. No reference is taken: the driver
// uses it until it removes it.
platform_scsi_device *platform_scsi_device_lookup(platform_scsi_host *host, unsigned channel, unsigned id,
                                                  unsigned lun);
// Removes a device (the disk export's file goes first). May sleep.
void platform_scsi_remove_device(platform_scsi_device *sdev);
// Calls fn for every device of the host, under the mid-layer's lock (fn
// must not add or remove devices).
void platform_scsi_host_for_each_device(platform_scsi_host *host, void (*fn)(platform_scsi_device *, void *),
                                        void *arg);
// Sets the device's queue depth (at least 1); answers the depth set.
int platform_scsi_change_queue_depth(platform_scsi_device *sdev, int depth);
int platform_scsi_device_queue_depth(platform_scsi_device *sdev);

// Copies between a buffer and the command's data pieces (CPU copies):
// answers the bytes copied, at most the pieces' total.
size_t platform_scsi_sg_copy_from_buffer(platform_scsi_cmnd *cmd, const void *buf, size_t len);
size_t platform_scsi_sg_copy_to_buffer(platform_scsi_cmnd *cmd, void *buf, size_t len);

// Counters of a host since it was added.
struct platform_scsi_host_stats {
  uint64_t queuecommand_calls;
  uint64_t host_busy;        // queuecommand answered host busy
  uint64_t device_busy;      // queuecommand answered device busy
  uint64_t completed;        // done calls accepted
  uint64_t double_done;      // a second done for one command
  uint64_t late_done;        // done after the error handler finished the command
  uint64_t retries;
  uint64_t timeouts;
  uint64_t aborts;           // abort handler calls
  uint64_t device_resets;
  uint64_t bus_resets;
  uint64_t host_resets;
  uint64_t offlined;         // devices taken offline by the error handler
  uint32_t max_outstanding;  // most commands in the driver at once
  uint32_t outstanding;      // commands in the driver now
};
void platform_scsi_get_host_stats(platform_scsi_host *host, platform_scsi_host_stats *out);
// Most commands one device had in the driver at once.
uint32_t platform_scsi_device_max_outstanding(platform_scsi_device *sdev);

// Hosts added now (the module host checks for leftovers).
int platform_scsi_host_count(void);
