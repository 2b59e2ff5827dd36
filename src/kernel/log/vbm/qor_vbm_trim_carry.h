// Carrying trim notes out of an EB that is about to be erased.
//
// A trim note unmaps data older than its position wherever that data lies.
// While a LEB older than the note is still in the log, it may hold copies
// of the trimmed sectors, and a rescan after an unclean stop would map
// them again once the note is erased with its EB. So before an EB of a log
// with persistent trim is reclaimed, every trim note in it that may still
// matter is appended again at the append point, each entry carrying the
// position it trims below (an entry whose position was 0, the note's own,
// gets the note's original position): the copy unmaps only what the
// original did.
//
// Contract:
// - qor_vbm_carry_trim_notes(vbm, eb): with the EB still linked, walks
//   its entries (a log reader over the page_source operation's pages,
//   which steps over pads as the rescan does) and appends
//   (waited for, through append_unit) each trim note with an entry whose
//   position's LEB sequence is not below the oldest other LEB of the log.
//   Nothing is read when no other LEB is as old as the EB. 0, or the first
//   walk or append error (the caller then keeps the EB); 0 at once when
//   the bookkeeping is off, the log has no persistent trim, or the
//   operations are missing.
// - qor_vbm_trim_note_fill(note, sector_bytes, own_position, oldest_seq):
//   the pure step: fills the note's zero positions with own_position and
//   answers 1 when an entry's position has a sequence (position >> 24)
//   not below oldest_seq. `note` is the packet's sector (the note's bytes
//   8.. of its unit: u16 entry count at 2, 24-byte entries from 8).
#pragma once

#include <cstdint>

#include "kernel/log/vbm/qor_vbm.h"

#define QOR_VBM_TRIM_NOTE_LBA 0xFFFFFFFFFF79E0ull
#define QOR_VBM_TRIM_NOTE_SPAN 16u

int qor_vbm_carry_trim_notes(struct qor_vbm *vbm, uint16_t eb);
int qor_vbm_trim_note_fill(uint8_t *note, uint32_t sector_bytes, uint64_t own_position, uint64_t oldest_seq);
