// Byte-range reads of an erase block through whole-page reads, for the
// pipeline's clients that read records at byte offsets of an EB (the
// format's opener scans and the attach's opener and metadata reads).
//
// Contract:
// - brellan_eb_read reads `len` bytes from byte `off` of EB `eb` of the
//   pipeline into `buf`: each page the range touches is read whole
//   (synchronously, without retries) into a page-sized buffer and the
//   bytes asked for are copied out.
// - A page read that answers uncorrectable with a decodable header
//   (BRELLAN_EECC_HDR_OK, as an erased page reads) counts as read: its
//   bytes tell the caller what the page holds.
// - 0; -EINVAL when a page of the EB has no length or the range ends
//   beyond the EB; -ENOMEM without a page buffer; another page read's
//   error as it came. The page buffer is freed on every path.
#pragma once

#include <cstdint>

struct brellan_pipeline;

int brellan_eb_read(brellan_pipeline *pl, uint16_t eb, uint32_t off, void *buf, uint32_t len);
