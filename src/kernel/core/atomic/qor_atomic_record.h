// The discard record of a partial atomic write, appended by the attach
// that found it, over the device's pipeline.
//
// Contract:
// - qor_atomic_write_discard_record(device): appends the log's pending
//   discard record (log/enumrange) as one unit, waits for it and marks its
//   unit valid where it landed, so the groomer carries the record while it
//   still names a live LEB. 0 when none is pending; else 0 or the append's
//   error (the record is freed either way).
// - qor_atomic_unit_prepare / qor_atomic_unit_submit: the append hooks
//   (log/enumrange's form): `count` packets of `opcode` at lba.. with one
//   sector of `payload` each, taken from the pipeline's pool with waiting;
//   done(cookie, status, eb, byte_offset) gets where the first landed.
#pragma once

#include <cstdint>

struct qor_device;

int qor_atomic_write_discard_record(struct qor_device *device);
int qor_atomic_unit_prepare(void *device, uint8_t opcode, uint64_t lba, uint32_t count, const void *payload,
                            void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset), void *cookie,
                            void **handle);
void qor_atomic_unit_submit(void *device, void *handle);
