// The validity bitmap of a data log in memory: one bit per data unit of
// every erase block (1 = the unit holds live data), together with the
// valid-unit count of each LEB.
//
// Contract:
// - Bit (EB x VBM stride + unit). EBs are indexed absolutely, and the
//   bitmap covers the pipeline's EB count x stride bits: every EB owns
//   whole leaves, leaf EB x (VBM blocks per EB) + i being the i-th bitmap
//   block of the EB (metadata address 0xfffffffef70000 + leaf, kind 1).
// - Bit changes are atomic word operations: a set from a write completion
//   and a clear from an invalidation that meet in one word both take
//   effect. Valid-unit counts change only by atomic add and subtract, and
//   only by the bits that really flipped, so a count stays the popcount of
//   its EB's bits even when a range is set twice. In cache format a set
//   also takes the LEB's "bitmap_data_lock" (the scans test bits under it).
// - Range updates end an EB where qor_log_eb_data_units says and go on in
//   the next EB of the log order.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"

#define QOR_VBM_BLOCK_BASE 0xfffffffef70000ull
#define QOR_VBM_BLOCK_KIND 1u

int qor_log_vbm_create(struct qor_log_lebs *lebs);
void qor_log_vbm_destroy(struct qor_log_lebs *lebs);
// Data page of the i-th bitmap block of an EB.
int qor_log_vbm_leaf(struct qor_log_lebs *lebs, uint16_t eb, uint32_t i, void **out);
int qor_log_vbm_zero_blocks(struct qor_log_lebs *lebs, uint16_t eb);

int qor_log_vbm_test(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u);
void qor_log_vbm_assign(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, int on);
uint32_t qor_log_vbm_valid_run(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n);
uint32_t qor_log_vbm_next_valid(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n);
// Moves *position over invalid units to the next valid one or to `end`;
// 0 at `end`, else `limit` when it is below 2, else the valid run there
// (at most min(end - position, limit)).
uint32_t qor_log_vbm_next_run(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t *position, uint32_t end,
                              uint32_t limit);
// Sets n bits within one EB and counts them, without the LEB lock (rebuilds
// that own the log alone).
int qor_log_vbm_set_range_nolock(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n);
// Marks n units from u valid (invalid), continuing into the following EBs.
// 0, -EINVAL when the range runs past the end of the log.
int qor_log_vbm_set_range(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n);
int qor_log_vbm_clear_range(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n);
// No note the log writes about EBs (EB note, erase note, trim note)
// leaves its unit valid, on the live log or in a rescan: the synchronous
// record append does not learn where a note landed, so the live log could
// neither mark it nor retire it later, and both roads must agree on every
// bit. Notes are therefore never copied by the groomer; the erase count
// they carry lives on in the checkpoint's per-LEB records and the openers.
//
// An EB note of LEB `leb` was found at unit `unit` of EB `eb`: the LEB
// records the note's position (its bitmap bit stays as it is).
void qor_log_eb_note_moved(struct qor_log_lebs *lebs, uint16_t leb, uint16_t eb, uint32_t unit);
// LEB `leb` left the free list to be written: its opener now carries what
// its EB note held, so the LEB forgets the note's position. No bit
// changes.
void qor_log_eb_note_retire(struct qor_log_lebs *lebs, uint16_t leb);
