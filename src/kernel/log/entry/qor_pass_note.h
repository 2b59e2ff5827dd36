// The pass-over note: a record that names a page of an EB that an attach
// found unreadable at the end of that EB's written part and passed over
// (a page torn by a power cut, or one a failed checkpoint could not
// program), so that every later rescan passes over it too.
//
// Why it is needed: a rescan takes such a page as the end of the log only
// while it can tell it from a page that went bad after it was written
// (a torn page is the last written page of the tail EB; a failed
// checkpoint's pages follow checkpoint records). Once the attach has moved
// the append point on and data follows in newer EBs, the page looks like
// any other bad page in the middle of the log, and refusing it would leave
// a card that no longer attaches after the next power cut. The note
// records the attach's decision on the media: the page is passed over
// where a note names it with the sequence the EB still has.
//
// Contract:
// - The note is one system packet (opcode 0xA0) at QOR_SYS_LBA_PASS_NOTE;
//   its sector starts with `qor_pass_note` (little-endian, zero after it).
// - qor_pass_note_fill(note, eb, page, sequence) builds the record;
//   qor_pass_note_names(unit, eb, page, sequence) answers 1 when `unit`
//   (the packet header and at least the record's bytes) is a pass-over
//   note for that page of that EB's incarnation.
// - The note stays valid while the EB it names holds that sequence; the
//   groomer carries a live note out of an EB it reclaims and drops a dead
//   one (log/passnote).
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_PASS_NOTE_MAGIC 0x50534E54u  // "TNSP" on media

struct qor_pass_note {
  uint32_t magic;
  uint16_t eb;
  uint16_t zero_6;
  uint32_t page;
  uint32_t zero_12;
  uint64_t sequence;
};
static_assert(sizeof(qor_pass_note) == 24, "pass-over note size");
static_assert(offsetof(qor_pass_note, eb) == 4);
static_assert(offsetof(qor_pass_note, page) == 8);
static_assert(offsetof(qor_pass_note, sequence) == 16);

void qor_pass_note_fill(struct qor_pass_note *note, uint16_t eb, uint32_t page, uint64_t sequence);
int qor_pass_note_names(const uint8_t *unit, uint16_t eb, uint32_t page, uint64_t sequence);
// The note in `unit` (header and record): 1 with its fields, 0 when the
// unit is no pass-over note.
int qor_pass_note_decode(const uint8_t *unit, struct qor_pass_note *out);
