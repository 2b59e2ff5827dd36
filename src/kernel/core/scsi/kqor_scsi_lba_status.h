// GET LBA STATUS, answered on the unit's submit thread.
//
// The receipt checks the CDB and queues the command; the submit thread
// walks the backend's ranges (which may sleep on the range tree) and
// copies out the answer. The answer buffer is never larger than what the
// walk can fill: the 8-byte header and one 16-byte descriptor per range,
// and at most the allocation length. Ranges longer than a descriptor's
// 32-bit block count are reported as several descriptors.
#pragma once

struct kqor_scsi_cmd;

// Answers the command's data (status and sense set in it): 0, or the error
// that ends it (-ENOMEM when no answer buffer can be had: retryable).
int kqor_scsi_lba_status_answer(kqor_scsi_cmd *cmd);
