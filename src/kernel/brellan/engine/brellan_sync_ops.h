// Synchronous operations on the media of one pipeline.
//
// Each operation takes a request from the pool, waiting for one
// (-ENOMEM when the pool gives none, e.g. on a BAD channel), builds the
// request of its kind, submits it and sleeps until it completes
// (brellan_sync.h), and answers the request's status: 0 or a negative
// errno, -1024 for a read that stayed uncorrectable. Buffers are kernel
// memory mapped into the request's scatter-gather list; when that mapping
// fails the operation answers -EFAULT and the request goes back to the
// pool unsubmitted. Arguments that can never make a valid request are
// refused with -EINVAL before a request is taken.
//
// Every request is built the same way for every caller:
//
//   operation                  type                  class  flags added       data kind
//   append_sync                append                caller                   raw data
//   set_append_point           set append point      2                        -
//   advance_append_point       advance append point  2                        -
//   close_append_point         close append_point    2                        -
//   barrier                    barrier               2 or 3                   -
//   page_program               page program          2                        raw data
//   erase_block                erase                 3      FRONT | GROOMER   -
//   read_sync                  read                  3      caller's          raw data
//   read_packets_sync / async  read                  3      PACKETS_MASK      packets
//
// plus REQ_SYNC_WAIT on every waiting request.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_sync.h"

// Appends whole pages (`length` a non-zero multiple of the page size) at
// the append point with the log's identity pair; `addr_out` (optional)
// gets where they landed.
int brellan_append_sync(brellan_req_engine *e, const brellan_packet_format *identity, uint64_t *addr_out,
                        const void *buffer, uint32_t length, uint32_t queue_class);
// Moves the append point to `addr`; `addr_out` (optional) gets the
// request's address after completion.
int brellan_sync_set_append_point(brellan_req_engine *e, uint64_t addr, uint64_t *addr_out);
// Advances (closes) the append point by `count` erase blocks; `eb_out`
// (optional) gets the erase block of the resulting address.
int brellan_sync_advance_append_point(brellan_req_engine *e, const brellan_packet_format *identity, uint16_t count,
                                      uint16_t *eb_out);
int brellan_sync_close_append_point(brellan_req_engine *e, const brellan_packet_format *identity, uint16_t count,
                                    uint16_t *eb_out);
// A barrier in the log's stream; ordered when brellan_sync_barrier_class
// says so.
int brellan_sync_barrier(const brellan_sync_channel *channel, uint32_t flags);
// Programs whole pages at `addr`; `mask_out` (optional, 60 bytes) is
// cleared first and gets the failure mask.
int brellan_sync_page_program(brellan_req_engine *e, uint64_t addr, const void *buffer, uint32_t length,
                              uint8_t *mask_out);
// Erases erase block `eb`, ahead of queued work, on the groomer's queue,
// with the caller's request flags; `mask_out` as for a page program.
int brellan_sync_erase_block(brellan_req_engine *e, uint16_t eb, uint8_t *mask_out, uint64_t flags);
// Reads `size` bytes (whole pages of the EB as the media table lays them
// out, from the start of a page); `flags` are request flags (REQ_NO_RETRY for a plain
// read, REQ_NO_RETRY_MSG for a probe). Unaligned addresses and sizes are
// logged and refused.
int brellan_read_sync(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags);
// A read of pages that may be erased or written, made without retries and
// quietly (`flags` are added): a page that reads uncorrectable but not
// erased is read again with the read retry, which rebuilds a chip lost
// under the append stream from the parity pad (brellan_read_async.h); when
// nothing rebuilds it, the plain read's bytes and status are answered.
int brellan_read_sync_written(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags);
// The same read as a scan read (REQ_SCAN added): the pipeline charges the
// bits it corrects to their dies in `area` (BRELLAN_SCAN_AREA_WORDS u32,
// cleared by the caller, left as the completion filled it): word 0 the
// largest correction of one chunk, word 1 that chunk's worst die, word
// 2 + die the die's corrected bits (die = (bank x planes + plane) x pads +
// pad of the decoder's layout).
#define BRELLAN_SCAN_AREA_WORDS (3856u / 4u)
int brellan_read_sync_scan(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags,
                           uint32_t *area);
// The same scan read with data pad `pad` of the page's bank left out: its
// bytes are rebuilt from the bank's header pad (the parity of the data
// pads), so the read depends on the header pad where a plain read does
// not (BRELLAN_NO_RETRY_STEP: a plain scan read). The pad must be a data
// pad of the bank in the EB's LEB map record; -EINVAL for a pad the read
// word cannot carry. No read retry message or die report follows.
int brellan_read_sync_scan_pad(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags,
                               uint32_t *area, uint32_t pad);
// Reads `count` packets of the identity's payload size starting at `addr`,
// the first with logical address `lba`, expecting packet opcode `opcode`.
int brellan_read_packets_sync(brellan_req_engine *e, uint64_t addr, const brellan_packet_format *identity,
                              void *buffer, uint32_t count, uint64_t lba, uint8_t opcode);
// The same read without waiting: the callback gets the request when it
// completes (the completion frees it). Answers -EINVAL, -ENOMEM or -EFAULT
// when nothing was submitted, else the submission's validation result: a
// submitted request belongs to the pipeline either way (a refused one
// completes through the fail queue, its callback seeing the error).
int brellan_read_packets_async(brellan_req_engine *e, uint64_t addr, const brellan_packet_format *identity,
                               void *buffer, uint32_t count, uint64_t lba, uint8_t opcode,
                               brellan_callback_fn callback, void *context, uint32_t argument);
