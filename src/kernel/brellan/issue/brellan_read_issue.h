// Issue of the request types that leave the append point alone: erase,
// read, masked page read, page program; and the NAND read encoding.
//
// A read is made of whole chunks (C logical bytes, C' NAND bytes each):
// the bytes before the first wanted byte inside the first chunk and the
// bytes after the last wanted one inside the last chunk are read and
// dropped by the depacketizer. What lies after the delivered data is the
// pending discard; the next read (or masked read) drops it first, so the
// read stream stays in step across requests. Tag-checked reads compare
// each packet's header with the expected address (card increments bits
// 0-31 only; a run that would wrap is checked in two commands).
//
// A read that would run past the EB's last page is refused before any
// command goes out: the request fails with -22 ("spans LEBs") and the
// stream is not disturbed (only the earlier pending discard is dropped).
//
// report_addr of an issued read: NAND offset in bits 0-31, EB in 32-47,
// page in 48-63.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/issue/brellan_issue.h"


// NAND reads of `bytes` logical bytes (whole chunks) from the request's
// report_addr: 0, or -22 (nothing queued) when the pages of the EB end
// first.
int brellan_encode_read_command(brellan_issue_state *s, brellan_request *request, uint32_t bytes);
// Drops the pending discard with one drop command (pipeline quiesce).
void brellan_issue_drop_pending(brellan_issue_state *s, brellan_request *request);
