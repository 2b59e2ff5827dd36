// The driver's entry points that a registration of the caching product
// hands back (the registration record's words from byte 64, in the order
// of kernel/core/hooks/qor_ambryl_entries.def), backed by the calls of
// the attached storage device.
//
// Contract:
// - qor_device_ambryl_install() (module start, with the block layer) gives
//   the hooks the table below; qor_device_ambryl_remove() (module stop)
//   takes it back, so a later registration hands back zeros.
// - Every entry that works on a device takes the attached storage device
//   first (the product finds it with kqor_qor_device_from_nand_dev). Shapes:
//     destage start, update, complete, clean range:
//                         int (qor_device *, void *record) over the device's
//                         destager (kernel/agents/destager): start installs
//                         the job record (qor_destage_job), update takes the
//                         record's rate and parameter into the installed job
//                         (-ENOENT when none), complete gives a buffer back
//                         (-EINVAL for one the destager did not hand over),
//                         clean range marks a qor_clean_range_record clean.
//                         A device without a destager (its log is not
//                         cache-formatted) answers -EOPNOTSUPP.
//     dirty packets:      uint64_t (qor_device *) -> the log's dirty packets
//                         (0 without a destager)
//     usage snapshot:     int (qor_device *, qor_ambryl_usage *)
//     open / close:       int (qor_device *, int open): qor_open / qor_release
//     parameter store:    the qor_pps_* calls with the device in place of
//                         the store; -ENODEV when the device has none
//                         (is-started answers 0 then)
//     block requests:     kqor_bio_submit, kqor_bio_alloc,
//                         kqor_bio_try_alloc, kqor_bio_free themselves
//     find unit by id:    int (qor_device *, uint32_t id, qor_vsu **)
//     unit no-op:         int (void): 0
//     unit information:   int (qor_device *, const qor_vsu *, qor_vsu *copy)
//                         the unit's record under the registry's lock
//                         (without its node pointer)
//     unit id:            uint32_t (const qor_vsu *)
//     find unit by uuid:  int (qor_device *, const uint8_t uuid[16], qor_vsu **):
//                         -ENXIO without a registry, -ENOENT when none matches
//     discard unit:       int (qor_device *, const qor_vsu *): the unit's
//                         whole range discarded synchronously (its status)
//     unit size:          uint64_t (const qor_vsu *, uint64_t *out): the
//                         unit's length in sectors, also stored in *out
//   The unit calls answer -ENXIO on a device without a registry.
#pragma once

#include <cstdint>

#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_enum.h"
#include "kernel/core/vsu/qor_vsu.h"

struct qor_device;
struct kqor_bio;

// The usage record of the snapshot entry.
struct qor_ambryl_usage {
  uint32_t valid_packets;   // valid units of the LEBs in the log
  uint32_t lebs;            // LEBs of the log's range
  uint64_t total_packets;   // LEBs x units per LEB
  uint32_t packet_bytes;    // data bytes of a packet (the sector size)
  uint32_t free_percent;    // free LEBs x 100 / LEBs
  uint32_t free_lebs;
  uint32_t reserved;
  uint64_t append_sequence; // sequence number of the append LEB (0 none)
};

typedef int (*qor_ambryl_device_record_fn)(struct qor_device *d, void *record);
typedef uint64_t (*qor_ambryl_dirty_fn)(struct qor_device *d);
typedef int (*qor_ambryl_usage_fn)(struct qor_device *d, struct qor_ambryl_usage *out);
typedef int (*qor_ambryl_open_close_fn)(struct qor_device *d, int open);
typedef int (*qor_ambryl_pps_started_fn)(struct qor_device *d);
typedef int (*qor_ambryl_pps_format_fn)(struct qor_device *d, uint32_t hint_bytes);
typedef int (*qor_ambryl_pps_get_fn)(struct qor_device *d, const qor_pps_key *key, void *buffer, uint32_t length,
                                     uint32_t *value_bytes);
typedef int (*qor_ambryl_pps_set_fn)(struct qor_device *d, const qor_pps_key *key, const void *value, uint32_t length);
typedef int (*qor_ambryl_pps_delete_fn)(struct qor_device *d, const qor_pps_key *key);
typedef int (*qor_ambryl_pps_key_fn)(struct qor_device *d, qor_pps_cursor *cursor);
typedef int (*qor_ambryl_pps_identity_fn)(struct qor_device *d, const uint8_t *identity, uint16_t *id);
typedef int (*qor_ambryl_pps_uuid_fn)(struct qor_device *d, uint16_t id, uint8_t *identity);
typedef int (*qor_ambryl_pps_id_delete_fn)(struct qor_device *d, uint16_t id);
typedef int (*qor_ambryl_bio_submit_fn)(struct kqor_bio *bio);
typedef struct kqor_bio *(*qor_ambryl_bio_alloc_fn)(struct qor_device *d);
typedef void (*qor_ambryl_bio_free_fn)(struct kqor_bio *bio);
typedef int (*qor_ambryl_vsu_by_id_fn)(struct qor_device *d, uint32_t id, qor_vsu **unit);
typedef int (*qor_ambryl_vsu_nop_fn)(void);
typedef int (*qor_ambryl_vsu_info_fn)(struct qor_device *d, const qor_vsu *unit, qor_vsu *copy);
typedef uint32_t (*qor_ambryl_vsu_id_fn)(const qor_vsu *unit);
typedef int (*qor_ambryl_vsu_by_uuid_fn)(struct qor_device *d, const uint8_t *uuid, qor_vsu **unit);
typedef int (*qor_ambryl_vsu_discard_fn)(struct qor_device *d, const qor_vsu *unit);
typedef uint64_t (*qor_ambryl_vsu_size_fn)(const qor_vsu *unit, uint64_t *out);

void qor_device_ambryl_install(void);
void qor_device_ambryl_remove(void);

// The destager's services over the device (the groomer's urgency, the
// storage units' limits and accounting, the forward map's unmap), for a
// cache-format log's destager: the ditch of returned data.
struct qor_destager_ops;
void qor_device_ambryl_destager_ops(struct qor_device *d, struct qor_destager_ops *ops);
