// Appends of whole packets over the device's pipeline, prepared and
// submitted apart: the groomer's copies (gathered from its slots) and the
// discard record of a partial atomic write are built like this.
//
// Contract:
// - qor_device_append_prepare(device, opcode, lba, count, payload, done,
//   cookie, handle): a request of `count` packets of `opcode` at lba..,
//   one sector of `payload` each, as a host write of those sectors would
//   make it, taken from the pipeline's pool with waiting. 0 with the
//   request in *handle; -EINVAL without a pipeline or for 0 packets,
//   -ENOMEM, or -EFAULT when the payload cannot be mapped (nothing left
//   behind on an error).
// - qor_device_append_prepare_segments(device, opcode, lba, count, pieces,
//   npieces, done, cookie, handle): the same request with its payload
//   gathered from a list of pieces (qor_append_segment.h) instead of one
//   buffer: each piece is mapped into the request's scatter-gather list in
//   order, nothing is copied, and the pieces must stay allocated and
//   untouched until `done` has run. -EINVAL too when the pieces do not add
//   up to `count` sectors or there are none; -EFAULT when they need more
//   scatter-gather entries than a request holds.
//   qor_device_append_prepare is this with one piece.
// - qor_device_append_submit(device, handle): submits it; `done(cookie,
//   status, eb, byte_offset)` then runs exactly once, with where the first
//   packet landed (a refused request still completes, with its error).
// - qor_device_append_cancel(device, handle): gives a prepared request back
//   unsubmitted; `done` is not called.
#pragma once

#include <cstdint>

#include "kernel/agents/groomer/qor_append_segment.h"

struct qor_device;

int qor_device_append_prepare(void *device, uint8_t opcode, uint64_t lba, uint32_t count, const void *payload,
                              void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset),
                              void *cookie, void **handle);
int qor_device_append_prepare_segments(void *device, uint8_t opcode, uint64_t lba, uint32_t count,
                                     const struct qor_append_segment *pieces, uint32_t npieces,
                                     void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset),
                                     void *cookie, void **handle);
void qor_device_append_submit(void *device, void *handle);
void qor_device_append_cancel(void *device, void *handle);
