// The operation journal of a NAND array: every erase and program that
// reached the media, in order, with the program's payload, so that a test
// can rebuild the array as it stood after any prefix of operations (the
// state a power loss at that point leaves behind).
//
// A record is one media operation on one chip (one pad of one bank). A torn
// record is an operation cut by a power loss: a torn program carries only
// the bytes that reached the page (the rest of the raw page reads 0xFF and
// the page counts as written); a torn erase erased the first half of the
// block's pages (rounded down) and left the others as they were.
// Replaying records in order onto a fresh array gives the same contents and
// page states as the array had when the last replayed record was made.
#pragma once

#include <cstdint>
#include <vector>

namespace cardsim {

struct NandJournalRecord {
  enum Kind : uint8_t { erase, program };
  Kind kind = erase;
  bool torn = false;
  uint32_t bank = 0, pad = 0, block = 0, page = 0;
  std::vector<uint8_t> data;  // program: the bytes written from the page's start
};

using NandJournal = std::vector<NandJournalRecord>;

}  // namespace cardsim
