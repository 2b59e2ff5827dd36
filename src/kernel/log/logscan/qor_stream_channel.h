// The footer road's reads over a data log's channel: the EB footer and the
// index chunks of an EB read through the channel's synchronous EB reads.
//
// Contract:
// - qor_stream_channel_init fills `src` for `log` (0), or answers -ENODEV
//   when the channel cannot read EBs; `src` is then left unusable.
// - read: `len` bytes at (eb, offset), through reads of the whole pages
//   that hold them (the read option is not used: the channel has no other
//   read mode).
// - read_packets: reads `units` consecutive units at (eb, offset); every
//   unit's packet header must carry `opcode` and the addresses `addr`,
//   `addr` + 1, ...; the units' sectors land back to back in `buf`. With
//   the channel's read_eb_async the read goes out without waiting (never
//   waiting for a request either: the next chunk of a chain is issued
//   from a completion) and `done` runs from the pipeline's completion
//   context; the call answers 0, or the submission's error (-EAGAIN when
//   no request is free at once; done then never runs). Without it the
//   read completes before the call returns. `done` gets 0, the read's
//   error, -EINVAL (a header that does not match: a torn or overwritten
//   chunk) or -ENOMEM.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_stream_source;

int qor_stream_channel_init(struct qor_log *log, struct qor_stream_source *src);
