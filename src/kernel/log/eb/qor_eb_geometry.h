// Erase-block geometry: the sizes of an EB's packet space, and the
// conversions between EB positions (a byte offset in the packet space) and
// media addresses {EB, page, byte offset within the page}.
//
// The packet space of an EB is its pages in order; page p belongs to bank
// p mod B and to row p / B; every page of a bank holds that bank's packet
// bytes, and a row holds their sum R.
//
// Contract:
// - Every size answers 0 for EB 65535, for an EB at or above the
//   pipeline's EB count and for an EB without a LEB map record; conversions
//   answer -EINVAL for them. Nothing divides by a geometry word without
//   checking it: a zero bank count, row size or chunk size gives 0 or
//   -EINVAL.
// - For every position below qor_eb_packet_count, qor_eb_packet_pos_to_addr
//   and qor_eb_addr_to_packet_pos are inverse, and so are the data-to-raw
//   and raw-to-data offset conversions (for raw offsets that start a data
//   byte). Arithmetic is 64-bit; a result that does not fit its field is
//   -ERANGE.
// - The EB's packet bytes are cached in word 164 of its information row
//   (the log's `usable_bytes`); qor_eb_info_reset_cached_sizes must be
//   called whenever the EB's LEB map record changes: it clears words 164
//   and 165 and computes word 164 again from the new record.
// - An EB's data units are qor_eb_data_units: the log layout's one count
//   (qor_log_layout_data_units) of the EB's packet bytes.
#pragma once

#include <cstdint>

#include "kernel/log/eb/qor_eb_dev.h"

struct qor_log_layout;

void qor_eb_info_reset_cached_sizes(const struct qor_eb_dev *dev, uint16_t eb);

// Pages of the EB that hold data: pages per block less the reserved tail
// pages when the EB's status is 0 and its row marks reduced pages.
uint32_t qor_eb_usable_pages(const struct qor_eb_dev *dev, uint16_t eb);
// R: packet bytes of one row of pages.
uint32_t qor_eb_row_packet_bytes(const struct qor_eb_dev *dev, uint16_t eb);
// Bytes of the EB's packet space: usable pages / B x R (cached in word 164).
uint32_t qor_eb_packet_count(const struct qor_eb_dev *dev, uint16_t eb);
// Usable pages / B x the sum of the banks' data bytes.
uint32_t qor_eb_raw_packet_count(const struct qor_eb_dev *dev, uint16_t eb);
// The data units of the EB in a log of this layout.
uint32_t qor_eb_data_units(const struct qor_eb_dev *dev, const struct qor_log_layout *layout, uint16_t eb);

// Per page (its bank = page mod B).
uint32_t qor_eb_page_packets(const struct qor_eb_dev *dev, uint16_t eb, uint32_t page);
uint32_t qor_eb_page_bank_value(const struct qor_eb_dev *dev, uint16_t eb, uint32_t page);
uint32_t qor_eb_page_plane_mask(const struct qor_eb_dev *dev, uint16_t eb, uint32_t page);
uint32_t qor_eb_page_plane_bytes(const struct qor_eb_dev *dev, uint16_t eb, uint32_t page);
// Byte position of the page's start in the packet space.
uint32_t qor_eb_page_to_packet_offset(const struct qor_eb_dev *dev, uint16_t eb, uint32_t page);

// The bank's first-plane share converted from raw to data bytes
// (q = share / W; q x D + min(share - q x W, D)) when `on`, else 0.
uint32_t qor_eb_bank_limit_if(const struct qor_eb_dev *dev, uint16_t eb, uint32_t bank, int on);
// The converted share, or with `rest` the bank's packet bytes less it.
uint32_t qor_eb_bank_limit_or_rest(const struct qor_eb_dev *dev, uint16_t eb, uint32_t bank, int rest);
// The first-plane share, or with `rest` the bank's data bytes less it.
uint32_t qor_eb_bank_count_or_rest(const struct qor_eb_dev *dev, uint16_t eb, uint32_t bank, int rest);

// Address to position; `page_bytes` (may be null) gets the page's packet
// bytes. EB 65535 gives {0, 65535}, page bytes 0 and 0. -EINVAL for an EB
// without packet space or a page at or past the pages per block; -ERANGE
// when the position does not fit 32 bits.
int qor_eb_addr_to_packet_pos(const struct qor_eb_dev *dev, uint64_t address, struct qor_eb_pos *position,
                              uint32_t *page_bytes);
// Position to address: page = B x (offset / R) + the whole banks that fit
// into offset mod R, offset = what is left. -EINVAL for an EB without
// packet space.
int qor_eb_packet_pos_to_addr(const struct qor_eb_dev *dev, const struct qor_eb_pos *position, uint64_t *address);
// The offset field from data to raw bytes (x + (W - D) x (x / D)) and back
// (x - (W - D) x (x / W)).
int qor_eb_addr_logical_to_phys_page(const struct qor_eb_dev *dev, uint64_t address, uint64_t *out);
int qor_eb_addr_phys_to_logical_page(const struct qor_eb_dev *dev, uint64_t address, uint64_t *out);
int qor_eb_packet_pos_to_phys_addr(const struct qor_eb_dev *dev, const struct qor_eb_pos *position, uint64_t *address);
int qor_eb_phys_addr_to_packet_pos(const struct qor_eb_dev *dev, uint64_t address, struct qor_eb_pos *position);
// (x mod G + x) / G for the offset field x and G data pads (0 without).
uint32_t qor_eb_addr_page_group(const struct qor_eb_dev *dev, uint64_t address);

// offset += n: 0 while it stays below qor_eb_packet_count, else -EINVAL
// (the offset stays advanced, saturating at 2^32 - 1).
int qor_eb_pos_advance(const struct qor_eb_dev *dev, struct qor_eb_pos *position, uint64_t n);
// Moves an address n bytes on, page by page, with page sizes of
// qor_eb_page_bank_value (..._pages) or qor_eb_page_packets (..._packets):
// -EINVAL when it moves onto the first page past the usable pages (the
// address is then left on that page).
int qor_eb_pos_advance_pages(const struct qor_eb_dev *dev, uint64_t *address, uint64_t n);
int qor_eb_pos_advance_packets(const struct qor_eb_dev *dev, uint64_t *address, uint64_t n);
// Offset 0 of the next page; -EINVAL when that is past the usable pages.
int qor_eb_pos_next_page(const struct qor_eb_dev *dev, uint64_t *address);
// Rounds the offset down to the start of its bank's page in its row, or up
// to the next bank's start when `round_up` is 1 and it is not on one;
// answers the packet bytes of the bank the offset lay in (0 without packet
// space).
uint32_t qor_eb_pos_align_bank(const struct qor_eb_dev *dev, struct qor_eb_pos *position, int round_up);
