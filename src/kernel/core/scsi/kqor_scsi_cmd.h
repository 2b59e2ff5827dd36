// The driver-side state of one SCSI command, and its life cycle.
//
// A command state comes from its unit's pool of I/O contexts
// (kqor_scsi_cmd_alloc, never waits), carries the embedded port record the
// host glue reads, the block request that moves its data, the SCSI status
// and sense it will end with, and the links of the unit's submit and
// in-flight lists.
//
// Guarantees:
// - kqor_scsi_cmd_rcvd answers 1 when the command was queued on the unit's
//   submit thread (READ, WRITE, UNMAP, GET LBA STATUS) and ends later;
//   otherwise the command has been ended through the host glue's completor
//   before it returns, and the answer is 0 or the error that ended it
//   (-ENOMEM: the glue answers host busy and the mid-layer sends it again).
//   It never sleeps.
// - kqor_scsi_cmd_complete ends a command: CHECK CONDITION writes the
//   fixed-format sense into the mid-layer's sense buffer first; the glue's
//   completor is called exactly once per command, then the state goes back
//   to the pool. The only exception is a continuation that keeps the
//   command open (UNMAP's next descriptor), which ends it later.
#pragma once

#include <cstdint>

#include "kernel/port/scsi/kqor_port_scsi.h"
#include "kqor_scsi_backend.h"

struct kqor_scsi_lu;
struct kqor_sgl;
struct platform_scsi_cmnd;

// Intrusive list link (the unit's submit, in-flight and free lists).
struct kqor_scsi_link {
  kqor_scsi_link *prev;
  kqor_scsi_link *next;
};

// Which list a command is on.
enum kqor_scsi_cmd_list {
  KQOR_SCSI_ON_NONE = 0,
  KQOR_SCSI_ON_SUBMIT = 1,
  KQOR_SCSI_ON_INFLIGHT = 2,
};

struct kqor_scsi_cmd;
typedef int (*kqor_scsi_continuation)(kqor_scsi_cmd *cmd, int status);

struct kqor_scsi_cmd {
  kqor_port_cmd port;          // first: the glue hands this pointer back
  kqor_scsi_bio bio;           // the block request carrying the data
  const uint8_t *cdb;
  kqor_sgl *sgl;               // its own list (the pool's), reset at release
  kqor_scsi_link link;         // submit or in-flight list, or the free list
  uint32_t on_list;            // kqor_scsi_cmd_list
  kqor_scsi_lu *lu;
  uint64_t bytes_done;
  uint32_t status;             // SCSI status
  uint32_t sense_key;
  uint32_t asc_ascq;
  uint32_t seq;
  uint8_t owns_bio;            // the request was never handed to the backend
  uint8_t in_use;
  kqor_scsi_continuation continuation;
  void *continuation_arg;
  void *abort_mark;            // set while an abort waits for it (or unsubmitted)
  // UNMAP: the parameter list copied in and the next descriptor's offset.
  uint8_t *param;
  uint32_t param_len;
  uint32_t param_end;          // end of the descriptors taken
  uint32_t next_desc;
  int last_status;
  // GET LBA STATUS: starting LBA and allocation length.
  uint64_t gls_lba;
  uint32_t gls_alloc;
};

// Takes a state from the unit's pool without waiting and fills its port
// record from the mid-layer command. 0, -ENOENT (unit not running) or
// -ENOMEM (none free).
int kqor_scsi_cmd_alloc(kqor_scsi_cmd **out, kqor_scsi_lu *lu, platform_scsi_cmnd *scmd);
// Decodes and answers or queues the command (see above).
int kqor_scsi_cmd_rcvd(kqor_scsi_cmd *cmd);
// Ends a command: bytes moved by its request, error (0 or negative errno,
// reported to the glue as it is), status of its block request (0, -EAGAIN
// for aborted, or the failure).
void kqor_scsi_cmd_complete(kqor_scsi_cmd *cmd, uint64_t bytes, int error, int status);
// Unlinks the state, resets its list and returns it to the pool.
void kqor_scsi_cmd_release(kqor_scsi_cmd *cmd);
// Copies answer data to the command's data buffer and adds `len` to
// bytes_done: 0 or the copy's error.
int kqor_scsi_cmd_copy_out(kqor_scsi_cmd *cmd, const void *buf, uint32_t len);
// Sets the status and sense a command ends with (CHECK CONDITION).
void kqor_scsi_cmd_check(kqor_scsi_cmd *cmd, uint32_t sense_cond);

// Accessors.
kqor_scsi_bio *kqor_scsi_cmd_get_bio(kqor_scsi_cmd *cmd);
kqor_scsi_lu *kqor_scsi_cmd_get_lu(kqor_scsi_cmd *cmd);
uint32_t kqor_scsi_cmd_get_seq(const kqor_scsi_cmd *cmd);
const char *kqor_scsi_cmd_bus_name(const kqor_scsi_cmd *cmd);
kqor_scsi_cmd *kqor_scsi_cmd_from_link(kqor_scsi_link *link);
int kqor_scsi_bio_is_read(const kqor_scsi_bio *bio);
int kqor_scsi_bio_is_write(const kqor_scsi_bio *bio);

// The mark that tags commands aborted before they were submitted.
extern char kqor_scsi_unsubmitted_mark;
