// The NAND array of one card: the pages of every chip, kept in a sparse
// file of the card directory, with the rules of NAND media enforced.
//
// Files (card directory; with no directory both live in anonymous memory):
//   nand.bin    raw pages (page + spare bytes), chip major: offset =
//               page_index x raw page (nand_geometry.h); sparse, so an
//               array that was never written costs no disk
//   nand.state  one byte per page: 0 erased, 1 programmed, 2 torn (a
//               program cut by power loss); mapped into memory
// Both are sized from the geometry when opened; an existing pair of the
// same size is taken over as it is (the array survives a power cycle).
//
// Rules: erase sets every page of a block to erased (reads 0xFF; the block's
// file range is punched out again); a page is programmed once between two
// erases: programming a page that is not erased is refused with status
// 0xE1, leaves the page as it was and counts program_not_erased; reads of an
// erased page give 0xFF. Operations outside the geometry count address_bad
// and do nothing (status 0xE1). Status bytes: kStatusOk 0xE0 passed,
// kStatusFail 0xE1 failed.
//
// Journal (nand_journal.h): with the journal on, every operation that
// changed the media is appended to it. replay() builds a new array from a
// prefix of a journal. Costs one vector append (and the program's payload)
// per operation.
//
// Every program is one pwrite of one raw page. Reads copy from a read-only
// shared mapping of nand.bin (the page cache the writes go through, so they
// see every program at once) and need no system call; where the file cannot
// be mapped they are one pread each. Thread-safe (one lock per array).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cardsim/nand/nand_checker.h"
#include "cardsim/nand/nand_geometry.h"
#include "cardsim/nand/nand_journal.h"

namespace cardsim {

constexpr uint8_t kStatusOk = 0xE0, kStatusFail = 0xE1;

enum class PageState : uint8_t { erased = 0, programmed = 1, torn = 2 };

class NandArray {
 public:
  // `dir` empty: memory only. `checker` (may be null) counts violations;
  // without one the array keeps its own (checker()).
  static std::unique_ptr<NandArray> open(const std::string &dir, const NandGeometry &g, NandChecker *checker,
                                         std::string *error);
  ~NandArray();
  NandArray(const NandArray &) = delete;
  NandArray &operator=(const NandArray &) = delete;

  const NandGeometry &geometry() const { return g_; }
  NandChecker &checker() { return *checker_; }

  uint8_t erase(uint32_t bank, uint32_t pad, uint32_t block);
  // Writes `len` bytes (at most a raw page) from the page's start; the rest
  // of the raw page reads 0xFF.
  uint8_t program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data, size_t len);
  // A program cut by power loss: only the first `keep` bytes of `data`
  // reach the page; the page is then torn (written).
  uint8_t program_torn(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data, size_t len,
                       size_t keep);
  // An erase cut by power loss: the first half of the block's pages.
  uint8_t erase_torn(uint32_t bank, uint32_t pad, uint32_t block);
  // `len` bytes of the raw page from `offset` (bytes past the raw page read
  // 0xFF). False (and 0xFF bytes) outside the geometry.
  bool read(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, uint8_t *out, size_t offset,
            size_t len) const;
  PageState page_state(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page) const;

  // ---- journal ----
  void set_journal(bool on);
  bool journal_on() const;
  NandJournal journal() const;
  size_t journal_size() const;
  void clear_journal();
  // A new array (in `dir`, or in memory) with the first `prefix` records
  // of `journal` applied in order.
  static std::unique_ptr<NandArray> replay(const NandJournal &journal, size_t prefix, const NandGeometry &g,
                                           const std::string &dir, std::string *error);
  // As replay, with the last of the `prefix` records cut by a power loss,
  // as a harsh cut during that operation leaves the media: a program keeps
  // the first `keep` bytes of its payload (the rest of the raw page reads
  // 0xFF, the page is torn), an erase erases the first half of the block's
  // pages. A prefix of 0 replays nothing.
  static std::unique_ptr<NandArray> replay_torn(const NandJournal &journal, size_t prefix, size_t keep,
                                                const NandGeometry &g, const std::string &dir, std::string *error);
  // Same page states and the same bytes in every written page; false with
  // the first difference in `difference`.
  bool same_contents(const NandArray &other, std::string *difference) const;

 private:
  NandArray(const NandGeometry &g) : g_(g) {}
  bool locate(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const char *op) const;
  uint8_t do_erase(uint32_t bank, uint32_t pad, uint32_t block, bool torn);
  uint8_t do_program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data, size_t len,
                     size_t keep, bool torn);
  void read_locked(uint64_t index, uint8_t *out, size_t offset, size_t len) const;

  NandGeometry g_;
  NandChecker own_checker_;
  NandChecker *checker_ = &own_checker_;
  mutable std::mutex mu_;
  int data_fd_ = -1, state_fd_ = -1;
  uint8_t *state_ = nullptr;
  size_t state_len_ = 0;
  const uint8_t *data_map_ = nullptr;  // nand.bin mapped read-only, or null
  size_t data_map_len_ = 0;
  bool journal_on_ = true;
  NandJournal journal_;
};

}  // namespace cardsim
