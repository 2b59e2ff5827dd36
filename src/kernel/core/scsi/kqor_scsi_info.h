// A unit's information nodes: under the directory it was given, "SCSI"
// holds "qstats/values" (queue counters) and "iostats/hdr", "read",
// "write", "unmap" and "other" (per-class counters). Reading a counter
// node shows the counters and resets them. Internal to the SCSI layer.
#pragma once

struct kqor_scsi_lu;
struct kqor_info_node;

// 0, or the information tree's error (nothing left behind).
int kqor_scsi_info_create(kqor_scsi_lu *lu, kqor_info_node *parent);
void kqor_scsi_info_remove(kqor_scsi_lu *lu);
