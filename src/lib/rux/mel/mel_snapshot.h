// The event log snapshot: a card's usage history, the erase counts of its
// LEBs and its media event log packed into one 128 KiB zlib image, kept in
// a window of the card's NOR flash across a firmware update and the format
// that follows it, and restored into the driver afterwards; also for two
// devices merged into one (build_merged) and one device split into two
// (restore with split).
//
// Contract:
//  - the image is a zlib stream (default level) of the payload followed by
//    zero bytes: history record (16,028 bytes), u32 n, n u32 erase counts
//    (0xFFFFFFFF: bad or unread), the log as one-line XML without actions,
//    and a NUL;
//  - unpacking checks everything it reads against what was inflated: the
//    stream must end inside the image, n must not exceed 16,382, the counts
//    must lie inside the payload and the text must end with its NUL there;
//    an image that fails any of these is error 95, never a restore of
//    garbage;
//  - a merge renumbers chips for the doubled channel and refuses (error 11,
//    before anything is written) a log whose renumbered chips fall outside
//    the channel's 480;
//  - the results are the library's error codes (0 success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

constexpr uint32_t kMelSnapshotImageSize = 0x20000;
constexpr uint32_t kMelSnapshotNorBase = 0x1DE0000;
constexpr uint32_t kMelSnapshotHistorySize = 16028;
constexpr uint32_t kMelSnapshotMaxLebs = 16382;
constexpr uint32_t kMelSnapshotMaxPayload = 16u << 20;

struct mel_snapshot_payload {
  std::vector<uint8_t> history;        // kMelSnapshotHistorySize bytes
  std::vector<uint32_t> erase_counts;  // one per LEB
  std::string log;                     // one-line XML
};

// Payload <-> image. pack: 0, 93 when the stream exceeds the image, 11 on
// a compression error. unpack: 0 or 95.
uint32_t mel_snapshot_pack(const mel_snapshot_payload &payload, uint8_t *image);
uint32_t mel_snapshot_unpack(const uint8_t *image, mel_snapshot_payload *payload);

// The log text transformations (one-line XML in and out; false for a text
// that does not parse or, for merge, chips beyond the channel).
bool mel_snapshot_strip_actions(const std::string &in, std::string *out);
bool mel_snapshot_merge_logs(const std::string &first, const std::string &second, std::string *out);
bool mel_snapshot_split_log(const std::string &in, int part, std::string *out);

// History merge and split (the four u64 counters at 28, 36, 44 and 52).
bool mel_snapshot_merge_history(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                                std::vector<uint8_t> *out);
void mel_snapshot_split_history(std::vector<uint8_t> *history);

// Whole operations on device objects (kind 11).
qor_error_code_t mel_snapshot_build(rux_handle_t device, uint8_t *image, qor_error_t *err);
qor_error_code_t mel_snapshot_build_merged(rux_handle_t first, rux_handle_t second, uint8_t *image,
                                           qor_error_t *err);
qor_error_code_t mel_snapshot_restore(rux_handle_t device, const uint8_t *image, bool split, int part,
                                      qor_error_t *err);

// Marks the board identity for a controller change: the identity request
// with operation 2 (flag set) or 1 and the 16-bit value. The request's
// result (0 or -1 with errno), or 1 when the device has no open control
// descriptor.
int mel_snapshot_mark_mid(rux_handle_t device, bool flag, uint16_t value);

// The NOR window: 0, 22 when offset + size passes the window's 128 KiB, or
// the programming result (erase, program, verify).
int mel_snapshot_write_nor(reg_port &port, const uint8_t *data, uint32_t size, uint32_t offset);
int mel_snapshot_read_nor(reg_port &port, uint8_t *data, uint32_t size, uint32_t offset);

}  // namespace rux
