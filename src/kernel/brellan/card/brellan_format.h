// The low-level format of a pipeline as card management offers it to the
// control plane: the pipeline's side of the format's services over the
// request engine and the LEB map, the format request and the capacity
// query of the control records.
//
// Contract:
// - brellan_format_start converts the control record, starts the format
//   (log/format/qor_format.h) and writes the registry number back into the
//   record; its answers are the format's (-EINVAL refused input, -EBUSY a
//   storage device, an attach or a format owns the pipeline, -EAGAIN no
//   LEB map can be written here: a map of another controller split, or
//   ECC bypass). Nothing is erased before the request is accepted.
// - The client claim and release run under the pipeline mutex; the claim
//   refuses unless no storage device is attached or attaching, the client
//   is DETACHED, no client kind is set and no format is marked.
// - A format that ends well re-enables attach (its LEB map is on the media).
// - brellan_format_capacity fills the capacity query.
// - brellan_format_cancel ends a running format and waits for its thread
//   to give the pipeline back (the pipeline stop calls it).
// - brellan_format_progress: the running format's progress in percent, -1
//   when no format runs on the pipeline (the pipeline state request).
// - brellan_format_stored_info: the stored format record (the card
//   services' NV format query): the NV data's (monitor/qor_nv_data.h),
//   which the last format's first opener refreshed (version, capacity,
//   sector size, volume id, cache and sparse flags, fast-rescan level,
//   persistent trim and atomic writes, and the NV data's two flag bytes).
//   NV data that holds no format record (media formatted before the
//   record was kept there) answers from the openers: the lowest usable EB
//   of the channel-0 pipeline holding a valid one. 0, or -1 (format fields
//   cleared) without NV data, or without a record, a LEB map, a running
//   channel and any opener.
// - brellan_format_nv_media: the media behind the NV data's scan (the
//   openers of the pipeline's usable EBs, EB 0 never): 0, or -ENODEV
//   without a LEB map or a running channel (ops cleared).
// - The format's openers carry the NV data, refreshed as a commit; the
//   first one is the NV data's new format record.
// - brellan_format_detached_capacity: the sectors that all usable EBs of
//   the pipeline hold for a format of `sector_size` (0: the default),
//   fast-rescan level and cache flag, the same count the format checks a
//   request against (the capacity query with the client detached). 0, or
//   -EINVAL for a layout without data units.
#pragma once

#include <cstdint>

#include "abi/control/control.h"

#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/core/qor_nand_dev.h"

struct brellan_pipeline;

int brellan_format_start(brellan_pipeline *pl, norwyn_ioctl_format_t *req);
int brellan_format_capacity(brellan_pipeline *pl, norwyn_ioctl_capacity_t *q);
void brellan_format_cancel(brellan_pipeline *pl);
int brellan_format_progress(brellan_pipeline *pl);
int brellan_format_stored_info(norwyn_nand_device *dev, qor_nv_format_info *out);
int brellan_format_nv_media(brellan_pipeline *pl, qor_nv_media_ops *ops);
int brellan_format_detached_capacity(brellan_pipeline *pl, uint32_t sector_size, uint32_t fast_rescan,
                                     int cache_format, uint64_t *sectors);
