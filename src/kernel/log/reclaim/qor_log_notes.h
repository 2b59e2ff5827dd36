// The records the log and the format write into the log stream about EBs
// themselves: the EB note, the erase note and the format stamp, each
// appended synchronously through a log channel.
//
// Contract:
// - Every record is one unit of the stream, as the reader skips it: the
//   8-byte packet header the pipeline lays down (opcode and address), then
//   one sector (the channel's sector size) of record bytes, zero after the
//   record's own fields.
// - qor_log_append_record_sync queues one record and waits for its
//   completion: 0 when it is on the media, the completion's error, or the
//   queueing error (-ENODEV without an append slot; -EINVAL for a length
//   that is not whole 8-byte words or a channel without a sector size).
// - qor_log_write_eb_note: opcode 0xA0 at 0xfffffffffc0000 + EB; erase
//   count of the row (+ 1 with `after_erase`), the row's time stamp, and
//   twice each of the eight LEB-map words (the pipeline's lebmap_values;
//   zero without it).
// - qor_log_write_erase_note: opcode 0xA0 at 0xffffffffff79d0; the EB, the
//   row's erase count and time stamp, and with `with_map` the 64 bytes of
//   per-bank LEB-map values (flag byte 9 set).
// - qor_log_write_format_stamp: opcode 0x88 at address 0 with a zero
//   sector: the first eight bytes of the entry are 0x88 then seven zeros.
//   A format writes it last; a log whose written part ends with it (only
//   EB notes before it) is a freshly formatted one (see README.md).
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_channel.h"

#define QOR_LOG_FORMAT_STAMP_ADDR 0ull

int qor_log_append_record_sync(const struct qor_log_channel *ch, uint8_t opcode, uint64_t addr, const void *data,
                               uint32_t len);
int qor_log_write_eb_note(const struct qor_log_channel *ch, uint16_t eb, const struct qor_eb_row *row,
                          int after_erase);
int qor_log_write_erase_note(const struct qor_log_channel *ch, uint16_t eb, const struct qor_eb_row *row,
                             int with_map);
int qor_log_write_format_stamp(const struct qor_log_channel *ch);
