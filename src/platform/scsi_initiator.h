// Initiator side of the platform's SCSI mid-layer: how tests and the disk
// export send commands to a SCSI device.
//
// A request carries a CDB, a data buffer and its direction. The mid-layer
// cuts the buffer into pieces (at 4 KiB page boundaries, or into a given
// number of pieces at irregular boundaries from a seed), at most the host's
// sg_tablesize, maps them through the host's DMA table, and sends the
// command through the host's dispatcher, obeying the queue limits, the
// retry rules and the error handling of scsi.h. When the request is final
// its outputs are filled and `complete` runs in the dispatcher thread (it
// must be short and must not wait for another request of the same host);
// platform_scsi_execute waits for it instead.
//
// Devices are found by adapter name and address and held by a reference,
// so a device removed meanwhile stays a valid object whose requests fail
// with DID_NO_CONNECT and error -ENODEV.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/scsi.h"

struct platform_scsi_request {
  // In.
  uint8_t cdb[PLATFORM_SCSI_MAX_CDB];
  uint32_t cdb_len;
  void *data;               // may be NULL when data_len is 0
  uint32_t data_len;        // at most max_sectors * 512 bytes
  int data_dir;             // platform_scsi_data_dir
  uint32_t pieces;          // 0: one per page touched; else this many (1..sg_tablesize)
  uint32_t split_seed;      // with pieces: irregular boundaries (0: equal pieces)
  uint32_t timeout_ms;      // per attempt; 0: 30,000
  int retries;              // allowed retries; negative: 5
  void (*complete)(platform_scsi_request *req, void *ctx);
  void *ctx;
  // Out.
  uint32_t result;          // the last attempt's result word
  uint8_t status;           // SCSI status byte
  uint8_t host_byte;
  uint8_t driver_byte;
  uint8_t sense[PLATFORM_SCSI_SENSE_SIZE];
  int32_t resid;
  uint32_t attempts;        // commands sent (retries + 1)
  int error;                // 0 when sent; -ENODEV (device gone or offline), -EINVAL
  // The mid-layer's.
  void *internal;
};

// A request ready to fill: zeroed, retries -1.
void platform_scsi_request_init(platform_scsi_request *req);

// The device at (channel, id, lun) of the host named `adapter`, with a
// reference, or NULL.
platform_scsi_device *platform_scsi_device_get(const char *adapter, unsigned channel, unsigned id, unsigned lun);
// A further reference to a device.
void platform_scsi_device_hold(platform_scsi_device *sdev);
void platform_scsi_device_put(platform_scsi_device *sdev);
// 1 while the device is added and online.
int platform_scsi_device_online(platform_scsi_device *sdev);

// Queues a request: 0 (complete will run), -EINVAL (bad request: no CDB,
// too long, data without direction), -ENODEV (device removed or offline;
// complete does not run).
int platform_scsi_submit(platform_scsi_device *sdev, platform_scsi_request *req);
// Submits and waits for the final answer: 0 (outputs filled; check status
// and host byte) or the submit error. Must not be called from the host's
// dispatcher thread. May sleep.
int platform_scsi_execute(platform_scsi_device *sdev, platform_scsi_request *req);

// Error handling on demand, run in the dispatcher as a deadline would:
// handler is one of the kinds below; `req` (submitted, not yet final) picks
// the command, or NULL for a stand-in command of the device (resets only).
// Answers the handler's SUCCESS / FAILED, or -ENOENT when the request has
// no command in the driver, -ENODEV when the device is gone. On SUCCESS a
// command of the device that saw no done is finished as reset (and retried).
enum platform_scsi_eh_kind {
  PLATFORM_SCSI_EH_ABORT = 0,
  PLATFORM_SCSI_EH_DEVICE_RESET = 1,
  PLATFORM_SCSI_EH_BUS_RESET = 2,
  PLATFORM_SCSI_EH_HOST_RESET = 3,
};
int platform_scsi_error_handler(platform_scsi_device *sdev, int kind, platform_scsi_request *req);

// Decoding helpers: a fixed- or descriptor-format sense's key, ASC and ASCQ
// (0 and 0 when there is none).
void platform_scsi_sense_decode(const uint8_t *sense, size_t len, uint8_t *key, uint8_t *asc, uint8_t *ascq);
