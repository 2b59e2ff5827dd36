// The card's report of a read whose packet header did not match the
// expected tag.
//
// The request owning the failing depacketizer command is looked up among
// the issued reads by its depacketizer window. None: 0 (the completion
// service reports the tag as slipped and fails the channel). Already
// failed: 1, nothing else. Otherwise the mismatch is logged with the
// request, the request fails (-5, failure mask cleared), and a request
// not yet reissued is asked to retry once (status -1024, retry address =
// its physical start); a reissued one fails the channel quietly. 1.
//
// Called from the completion service (interrupt side); the read ring is
// read with atomic loads, the request fields written are its own.
#pragma once

#include <cstdint>

#include "kernel/brellan/issue/brellan_issue.h"

// `tag`: depacketizer commands performed before the failing one; words:
// received low, received high, expected low, expected high.
int brellan_report_magic_mismatch(brellan_issue_state *s, uint32_t tag, const uint32_t words[4]);
// The completion ring's depacketizer-failure slot (ctx: the issue state).
int brellan_issue_depacketizer_failure(void *ctx, uint32_t tag, const uint32_t words[4]);
