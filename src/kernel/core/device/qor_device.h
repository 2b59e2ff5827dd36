// The storage device: one per attached pipeline.
//
// A pipeline whose card holds a formatted log carries one qor_device. The
// device embeds its data log first (so a qor_log* of a device's log is the
// device), owns the range trees of its metadata tree, the SCSI logical unit,
// the persistent parameter store and the storage-unit registry, and is
// listed in qor_device_list under qor_attach_lk.
//
// States (QOR_DEV_*, kqor_state.h) move STARTING -> ATTACHING -> RUNNING
// (exposed) -> QUIESCING_BDEV -> QUIESCING_DATA_CHANNEL ->
// CHECKPOINTING_METADATA -> QUIESCING_METADATA_CHANNEL -> STOPPED;
// UNRECOVERABLE_ERROR is final until a detach frees the device.
//
// `flags` changes only by atomic bit operations (QOR_DEVF_*). `users` is 1
// while creation and attach run; the block front end's open and release
// add and remove one; a detach that is not forced refuses while it is
// non-zero.
#pragma once

#include <cstdint>

#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/log/write/qor_write_complete.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_state.h"

struct brellan_pipeline;
struct norwyn_nand_device;
struct brellan_req_engine;
struct qor_mdtree;
struct qor_log_lebs;
struct qor_eb_row;
struct qor_pps;
struct qor_vsu_registry;
struct qor_blk_file_list;
struct kqor_scsi_lu;

// Bits of qor_device::flags.
enum : uint32_t {
  QOR_DEVF_READ_ONLY = 0,      // set by qor_device_set_read_only
  QOR_DEVF_DETACHING = 2,      // a detach is in progress
  QOR_DEVF_MD_FROM_CKPT = 3,   // the metadata was loaded from the checkpoint
  QOR_DEVF_LU_EXISTS = 4,      // the SCSI unit and the log information nodes exist
  QOR_DEVF_WALKED = 5,         // taken by a walk of the list (detach-all, shutdown)
};

// Bits of the attach flags word.
enum : uint32_t {
  QOR_ATTACH_EXPOSE = 1u << 0,
  QOR_ATTACH_AUTO = 1u << 1,
  QOR_ATTACH_FORCE_RESCAN = 1u << 2,
  QOR_ATTACH_NO_SCAN = 1u << 3,
  QOR_ATTACH_NO_CACHE_SCAN = 1u << 4,
  QOR_ATTACH_GROOM_OFF = 1u << 5,
  QOR_ATTACH_READ_ONLY = 1u << 6,
};

// Write modes (qor_device::write_mode): QOR_WRITE_MODE_* of
// log/space/qor_log_space.h, the one list the reservation reads too.

#define QOR_DEVICE_MAX_INDEX 1024U

// The device's block statistics, under "qor_stats".
struct qor_device_stats {
  uint64_t reads_issued;
  uint64_t reads_in_flight;
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint64_t discards_issued;
  uint64_t sectors_discarded;
};

// The format information read from the erase-block headers at attach.
struct qor_device_format {
  uint32_t sector_size;
  uint64_t sector_count;
  uint8_t cache_format;
  uint8_t sparse_format;
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint8_t volume_id[16];
};

struct qor_device_agents;
struct qor_device_vbm;

struct qor_device {
  struct qor_log log;  // first: the log's owner is the device
  struct qor_device *next, *prev;  // qor_device_list, under qor_attach_lk
  struct qor_state state;          // "qor_dev_state", QOR_DEV_*
  norwyn_spinlock stats_lock;      // "qor_stats"
  norwyn_spinlock istats_lock;     // "qor_istats"
  struct qor_device_stats stats;
  uint32_t expose;
  uint32_t flags;  // QOR_DEVF_*, atomic bit operations only
  uint32_t users;  // atomic
  char name[32];   // "qorhvl%u"
  uint32_t index;  // below QOR_DEVICE_MAX_INDEX + 1
  uint32_t write_mode;
  uint32_t write_mode_reason;
  uint32_t forced_detach;
  uint64_t last_reduced_write_us;  // the previous write in reduced-write mode
  struct brellan_pipeline *pipeline;
  struct qor_log_lebs *lebs;  // the records read from the openers at attach
  struct qor_mdtree *md;
  struct qor_device_agents *agents;  // groomer control, groomer and selector (qor_device_agents.h)
  struct qor_device_vbm *vbm;        // validity bitmaps on media (qor_device_vbm.h); persistent trim only
  struct kqor_scsi_lu *lu;
  struct qor_pps *pstore;
  struct qor_vsu_registry *vsus;
  struct qor_device_format format;
  void *bdev;  // the port's block-device handle; never set on this platform
  // The log's channel over the pipeline: the pipeline's side of it, the
  // table handed to the log (the pipe's, with the client state of the
  // pipeline itself), and the EB information rows the log's records use.
  struct brellan_log_pipe lpipe;
  struct qor_log_pipe_ops pipe_ops;
  struct qor_log_channel channel;
  struct qor_eb_row *rows;
  uint32_t row_count;
  uint32_t attach_flags;
  uint8_t pipe_up;
  uint8_t created;  // qor_log_create succeeded (the attach clean-up destroys it)
  // The forced detach after a failure runs on this work item (never on the
  // thread that reported the failure); `fail_queued` is set while queued.
  norwyn_work fail_work;
  uint32_t fail_queued;
  uint32_t in_fail_work;  // the work item runs the detach (it must not wait for itself)
  uint32_t creating;      // qor_device_create has not yet let go of the device
  // The block front end's view of the pipeline and the log (set by the
  // attach): the request engine its bios take requests from, the write
  // counters handed to the log (qor_log_set_write_account) and what a
  // completed write is recorded into.
  struct brellan_req_engine *engine;
  struct qor_write_account account;
  struct qor_write_target write_target;
  struct qor_blk_file_list *blk_files;  // the open block files (core/blockfile)
};
